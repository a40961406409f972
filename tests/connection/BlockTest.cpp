/*
 * Pins down the behaviour of the byte block: how it grows, the wire forms its writers append and
 * how its readers take them back. Writers add at length while readers advance readPosition, so one
 * block serves both directions and most tests write first and then read from the start. Failed
 * reads, hostile lengths and random bytes check that the cursor stays between 0 and length. The
 * last tests cover misuse, which must end the process, and secret blocks, whose storage must be
 * wiped before release. The debug sink and the secure memory release hook are process-wide, so the
 * tests that set them also reset them.
 */
#include <gtest/gtest.h>

#include <openssl/bn.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/Memory.h"
#include "connection/transport/Block.h"
#include "platform/debugout.h"
#include "platform/securememory.h"
#include "tests/support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Takes everything from the start of the storage up to length, ignoring readPosition, so bytes
// already read are included.
Bytes Written(const _Block* block) { return Bytes(block->data, block->data + block->length); }

// The caller owns the block and must pass it to BlockFree. Its cursor is at 0, so the given bytes
// are all unread.
_Block* BlockOf(const Bytes& bytes) {
  _Block* block = BlockNew();
  BlockPutBytes(block, bytes.data(), static_cast<int32_t>(bytes.size()));
  return block;
}

// A block holding one SSH string of the given text.
_Block* StringBlock(const std::string& text) {
  _Block* block = BlockNew();
  // The length comes from size(), not from a terminator, so text with an embedded NUL goes in
  // whole, after its four-byte length.
  BlockPutString(block, text.data(), static_cast<int32_t>(text.size()));
  return block;
}

// Capacity changes only when length plus need exceeds it. The new capacity is then length + need +
// 64.
TEST(BlockTest, GrowsByLengthPlusNeedPlusSlackAndNeverShrinks) {
  _Block* block = BlockNew();
  EXPECT_EQ(block->capacity, 64);
  Bytes full(64, 0xab);
  // Exactly fills the initial 64 bytes, which must not trigger growth yet.
  BlockPutBytes(block, full.data(), 64);
  EXPECT_EQ(block->capacity, 64);
  // One byte too many: 64 held + 1 needed + 64 slack gives 129.
  BlockPutByte(block, 1);
  EXPECT_EQ(block->capacity, 129);
  EXPECT_EQ(block->length, 65);

  BlockReserve(block, 64);  // 65 + 64 fits in 129
  EXPECT_EQ(block->capacity, 129);
  BlockReserve(block, 100);  // 65 + 100 does not
  EXPECT_EQ(block->capacity, 65 + 100 + 64);
  EXPECT_EQ(block->length, 65);

  // Writing through the pointer does not change length; BlockExtend counts the bytes in
  // afterwards. The room must be reserved first, as the call above did. The three bytes land at 65
  // to 67, right after the 1 at index 64.
  memset(BlockWritePointer(block), 7, 3);
  BlockExtend(block, 3);
  EXPECT_EQ(block->length, 68);
  EXPECT_EQ(block->data[67], 7);
  EXPECT_EQ(block->data[64], 1);
  EXPECT_EQ(block->data[0], 0xab);

  // Clearing resets both positions but keeps the storage, so a reused block need not grow again.
  int32_t capacity = block->capacity;
  BlockClear(block);
  EXPECT_EQ(block->capacity, capacity);
  EXPECT_EQ(block->length, 0);
  EXPECT_EQ(block->readPosition, 0);
  BlockFree(block);
  _Block* pooled = BlockNew(kBlockPoolCapacity);
  EXPECT_EQ(pooled->capacity, 32768);
  EXPECT_EQ(pooled->length, 0);
  BlockFree(pooled);
}

TEST(BlockTest, WritersAppendTheWireForms) {
  struct Case {
    const char* name;
    std::function<void(_Block*)> write;
    Bytes expected;
  };
  // The empty middle name leaves two adjacent commas in the joined list. Its length is 10 + 1 + 0
  // + 1 + 1 = 13.
  const char* const three[] = {"aes128-cbc", "", "x"};
  const std::vector<Case> cases = {
      {"byte", [](_Block* b) { BlockPutByte(b, 0xfe); }, {0xfe}},
      {"bool", [](_Block* b) { BlockPutBool(b, true), BlockPutBool(b, false); }, {1, 0}},
      {"uint32", [](_Block* b) { BlockPutUint32(b, 0x01020304); }, {1, 2, 3, 4}},
      {"uint64", [](_Block* b) { BlockPutUint64(b, 0x0102030405060708ull); }, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"bytes", [](_Block* b) { BlockPutBytes(b, "ab", 2); }, {'a', 'b'}},
      {"string", [](_Block* b) { BlockPutString(b, "abc", 3); }, {0, 0, 0, 3, 'a', 'b', 'c'}},
      {"empty string", [](_Block* b) { BlockPutString(b, nullptr, 0); }, {0, 0, 0, 0}},
      {"cstring", [](_Block* b) { BlockPutCString(b, "hi"); }, {0, 0, 0, 2, 'h', 'i'}},
      {"name list of none", [](_Block* b) { BlockPutNameList(b, nullptr, 0); }, {0, 0, 0, 0}},
      {"name list of one", [three](_Block* b) { BlockPutNameList(b, three + 2, 1); }, {0, 0, 0, 1, 'x'}},
      {"name list of three",
       [three](_Block* b) { BlockPutNameList(b, three, 3); },
       {0, 0, 0, 13, 'a', 'e', 's', '1', '2', '8', '-', 'c', 'b', 'c', ',', ',', 'x'}},
  };
  for (const Case& c : cases) {
    // Starting from capacity 0 makes each writer that appends something grow the block first.
    _Block* block = BlockNew(0);
    c.write(block);
    EXPECT_EQ(Written(block), c.expected) << c.name;
    BlockFree(block);
  }
}

TEST(BlockTest, MpintFormRoundTrips) {
  struct Case {
    const char* hex;  // "-" prefix for negative
    Bytes expected;
  };
  // An mpint is big-endian with a length in front, and its top bit is the sign. 0x80 therefore
  // needs a leading zero byte and takes two bytes, while 0x7f takes one. Zero has no bytes at all,
  // and the 15-digit number gets its odd first digit padded to 0x09.
  const std::vector<Case> cases = {
      {"0", {0, 0, 0, 0}},
      {"80", {0, 0, 0, 2, 0x00, 0x80}},
      {"7f", {0, 0, 0, 1, 0x7f}},
      {"9a378f9b2e332a7", {0, 0, 0, 8, 0x09, 0xa3, 0x78, 0xf9, 0xb2, 0xe3, 0x32, 0xa7}},
      {"ff00", {0, 0, 0, 3, 0x00, 0xff, 0x00}},
  };
  for (const Case& c : cases) {
    BIGNUM* number = nullptr;
    // With a null pointer BN_hex2bn allocates the number, so it has to be freed below. It returns
    // the count of digits parsed, 0 on error.
    ASSERT_GT(BN_hex2bn(&number, c.hex), 0);
    _Block* block = BlockNew();
    BlockPutMpint(block, number);
    EXPECT_EQ(Written(block), c.expected) << c.hex;
    BIGNUM* back = nullptr;
    ASSERT_TRUE(BlockGetMpint(block, &back)) << c.hex;
    EXPECT_EQ(BN_cmp(number, back), 0) << c.hex;
    EXPECT_EQ(BlockRemaining(block), 0);
    BN_free(back);
    BN_free(number);
    BlockFree(block);
  }
}

TEST(BlockTest, IntegerReadersNeedTheirBytesAndDoNotMoveOnFailure) {
  // Three bytes are one short of a uint32, so both integer reads must fail and leave all three for
  // the byte reads that follow.
  _Block* block = BlockOf({0x12, 0x34, 0x56});
  uint32_t value32 = 0;
  EXPECT_FALSE(BlockGetUint32(block, &value32));
  EXPECT_EQ(block->readPosition, 0);
  uint64_t value64 = 0;
  EXPECT_FALSE(BlockGetUint64(block, &value64));
  EXPECT_EQ(block->readPosition, 0);
  uint8_t byte = 0;
  ASSERT_TRUE(BlockGetByte(block, &byte));
  EXPECT_EQ(byte, 0x12);
  bool flag = false;
  // Reads 0x34: any nonzero byte counts as true, not just 1.
  ASSERT_TRUE(BlockGetBool(block, &flag));
  EXPECT_TRUE(flag);
  // Appending after reads have begun leaves the cursor where it is. The unread 0x56 still comes
  // first, which is why one byte is skipped before the new integers.
  BlockPutUint32(block, 0xdeadbeef);
  BlockPutUint64(block, 0x8000000000000001ull);
  ASSERT_TRUE(BlockSkip(block, 1));
  ASSERT_TRUE(BlockGetUint32(block, &value32));
  EXPECT_EQ(value32, 0xdeadbeefu);
  ASSERT_TRUE(BlockGetUint64(block, &value64));
  EXPECT_EQ(value64, 0x8000000000000001ull);
  EXPECT_FALSE(BlockGetByte(block, &byte));
  BlockFree(block);

  _Block* zero = BlockOf({0});
  ASSERT_TRUE(BlockGetBool(zero, &flag));
  EXPECT_FALSE(flag);
  BlockFree(zero);
}

TEST(BlockTest, CursorOperations) {
  _Block* block = BlockOf({1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_TRUE(BlockSkip(block, 4));
  // Only four bytes lie behind the cursor and four ahead, so five is too far either way. A refused
  // or negative move leaves the cursor at 4.
  EXPECT_FALSE(BlockRewind(block, 5));
  EXPECT_EQ(block->readPosition, 4);
  EXPECT_FALSE(BlockSkip(block, 5));
  EXPECT_FALSE(BlockSkip(block, -1));
  EXPECT_FALSE(BlockRewind(block, -1));
  EXPECT_EQ(block->readPosition, 4);
  EXPECT_EQ(BlockRemaining(block), 4);
  EXPECT_EQ(*BlockReadPointer(block), 5);
  EXPECT_EQ(BlockWritePointer(block), block->data + 8);

  // The mark remembers position 4. The read of three moves to 7, leaving one byte, so the read of
  // two fails; returning to the mark undoes the successful read.
  BlockSetMark(block);
  uint8_t bytes[3];
  ASSERT_TRUE(BlockGetBytes(block, bytes, 3));
  EXPECT_EQ(Bytes(bytes, bytes + 3), (Bytes{5, 6, 7}));
  EXPECT_FALSE(BlockGetBytes(block, bytes, 2));
  BlockToMark(block);
  EXPECT_EQ(block->readPosition, 4);
  ASSERT_TRUE(BlockRewind(block, 4));
  EXPECT_TRUE(BlockSkip(block, 8));
  EXPECT_EQ(BlockRemaining(block), 0);

  // Truncation keeps the cursor inside the written bytes.
  BlockTruncate(block, 3);
  // The argument is the number of bytes to drop, not the new length: 8 - 3 = 5. The cursor stood
  // at 8 and is pulled back to 5, so nothing remains unread.
  EXPECT_EQ(block->length, 5);
  EXPECT_EQ(BlockRemaining(block), 0);
  BlockFree(block);
}

TEST(BlockTest, StringReadersCutAndConsumeTheWholeString) {
  std::string long300(300, 'q');
  long300[255] = 'L';  // the last character kept
  long300[256] = 'X';  // the first character cut
  _Block* block = StringBlock(long300);
  BlockPutByte(block, 0x55);
  // Room for 256 characters and the terminator, so the text is cut after index 255.
  char text[257];
  ASSERT_TRUE(BlockGetText(block, text, sizeof text));
  EXPECT_EQ(strlen(text), 256u);
  EXPECT_EQ(text[255], 'L');
  // The cursor passes the four length bytes and all 300 characters, including those cut. The 0x55
  // behind the string is then the next byte to read.
  EXPECT_EQ(block->readPosition, 304);
  BlockFree(block);

  std::string twenty = "0123456789abcdefghij";
  block = StringBlock(twenty);
  char into[16] = {};
  // On entry size is the room available, on return the full length of the string. A result above
  // the room given, here 20 against 10, tells the caller that the text was cut.
  int32_t size = 10;
  ASSERT_TRUE(BlockGetStringInto(block, into, &size));
  EXPECT_EQ(size, 20);
  EXPECT_EQ(std::string(into, 10), "0123456789");
  EXPECT_EQ(into[10], '\0');  // nothing written beyond the size given
  EXPECT_EQ(block->readPosition, 24);
  BlockFree(block);

  block = StringBlock(std::string("a\0b", 3));
  char* copy = nullptr;
  ASSERT_TRUE(BlockGetTextCopy(block, &copy));
  // Compares four bytes because the copy keeps the embedded NUL and adds a terminator of its own.
  // The caller releases it with MemFree.
  EXPECT_EQ(memcmp(copy, "a\0b\0", 4), 0);
  MemFree(copy);
  // Goes back over the four length bytes and three characters, so the same string can be read
  // again as a block.
  BlockRewind(block, 7);
  _Block* inner = nullptr;
  ASSERT_TRUE(BlockGetStringBlock(block, &inner));
  EXPECT_EQ(inner->capacity, 3);
  EXPECT_EQ(Written(inner), (Bytes{'a', 0, 'b'}));
  EXPECT_EQ(inner->readPosition, 0);
  BlockFree(inner);
  BlockFree(block);
}

// A string length beyond the unread bytes fails every string reader before it
// allocates, with the cursor after the length field.
TEST(BlockTest, StringLengthBeyondTheDataFailsWithoutAllocating) {
  // 5 is just one more than the four bytes that follow. 0x7fffffff is the largest signed 32-bit
  // value, and the last two would turn negative if taken as signed, so a signed comparison alone
  // could let them pass.
  const uint32_t lengths[] = {5, 0x00ffffff, 0x7fffffff, 0x80000000, 0xffffffff};
  const std::vector<std::pair<const char*, std::function<bool(_Block*)>>> readers = {
      {"into", [](_Block* b) { char d[8]; int32_t s = 8; return BlockGetStringInto(b, d, &s); }},
      {"text", [](_Block* b) { char d[8]; return BlockGetText(b, d, 8); }},
      {"copy", [](_Block* b) { char* t = nullptr; return BlockGetTextCopy(b, &t); }},
      {"block", [](_Block* b) { _Block* o = nullptr; return BlockGetStringBlock(b, &o); }},
      {"names", [](_Block* b) { char** n = nullptr; int c = 0; return BlockGetNameList(b, &n, &c); }},
  };
  for (uint32_t length : lengths) {
    for (const auto& [name, read] : readers) {
      _Block* block = BlockNew();
      BlockPutUint32(block, length);
      BlockPutBytes(block, "abcd", 4);
      EXPECT_FALSE(read(block)) << name << " " << length;
      EXPECT_EQ(block->readPosition, 4) << name;
      BlockFree(block);
    }
    // The mpint reader is checked apart from the table because its output pointer must also stay
    // null on failure.
    _Block* block = BlockNew();
    BlockPutUint32(block, length);
    BlockPutBytes(block, "abcd", 4);
    BIGNUM* number = nullptr;
    EXPECT_FALSE(BlockGetMpint(block, &number)) << length;
    EXPECT_EQ(number, nullptr);
    BlockFree(block);
  }
  // Three bytes cannot even hold the length field, so this fails before any length is known.
  _Block* shortLength = BlockOf({0, 0, 1});
  char text[4];
  EXPECT_FALSE(BlockGetText(shortLength, text, 4));
  BlockFree(shortLength);
}

TEST(BlockTest, NameListsSplitAtEveryComma) {
  struct Case {
    std::string text;
    std::vector<std::string> names;
  };
  std::string forty;
  std::vector<std::string> fortyNames;
  for (int i = 0; i < 40; ++i) {  // grows the pointer array past 16 and 32
    fortyNames.push_back("n" + std::to_string(i));
    forty += (i ? "," : "") + fortyNames.back();
  }
  // The number of names is the number of commas plus one, so an empty string yields one empty name
  // rather than none, and "," yields two.
  const std::vector<Case> cases = {
      {"a,b,,c", {"a", "b", "", "c"}},
      {"", {""}},
      {"diffie-hellman-group1-sha1", {"diffie-hellman-group1-sha1"}},
      {",", {"", ""}},
      {forty, fortyNames},
  };
  for (const Case& c : cases) {
    _Block* block = StringBlock(c.text);
    char** names = nullptr;
    int count = 0;
    ASSERT_TRUE(BlockGetNameList(block, &names, &count)) << c.text;
    ASSERT_EQ(count, static_cast<int>(c.names.size())) << c.text;
    for (int i = 0; i < count; ++i) EXPECT_EQ(names[i], c.names[i]) << c.text << " #" << i;
    for (const std::string& name : c.names) EXPECT_TRUE(NameListContains(name.c_str(), names, count));
    NameListFree(names, count);
    BlockFree(block);
  }

  _Block* block = StringBlock("ssh-rsa,ssh-dss");
  char** names = nullptr;
  int count = 0;
  ASSERT_TRUE(BlockGetNameList(block, &names, &count));
  // Names match only as a whole and with the same case; a prefix or the entire joined list is not
  // a member.
  EXPECT_FALSE(NameListContains("ssh-rs", names, count));
  EXPECT_FALSE(NameListContains("SSH-RSA", names, count));
  EXPECT_FALSE(NameListContains("ssh-rsa,ssh-dss", names, count));
  EXPECT_TRUE(NameListContains("ssh-dss", names, count));
  NameListFree(names, count);
  BlockFree(block);
}

TEST(BlockTest, PutRemainderCopiesUnreadBytesEvenFromItself) {
  _Block* other = BlockOf({9, 8, 7, 6});
  BlockSkip(other, 1);
  _Block* block = BlockNew(0);
  // Appends the unread bytes as a string, with their count in front: 3, then 8, 7, 6. The source's
  // cursor does not move.
  BlockPutRemainder(block, other);
  EXPECT_EQ(Written(block), (Bytes{0, 0, 0, 3, 8, 7, 6}));
  EXPECT_EQ(other->readPosition, 1);
  BlockFree(other);

  // The source lies in the storage that growing moves.
  Bytes full(64, 0x11);
  _Block* self = BlockNew();
  BlockPutBytes(self, full.data(), 64);
  // The block is full, so adding 4 + 64 bytes must grow it while it is also the source. The count
  // has to be taken before the length field goes in, or it would be 68 instead of 64. The copy
  // then fills 68 to 131.
  BlockPutRemainder(self, self);
  ASSERT_EQ(self->length, 64 + 4 + 64);
  EXPECT_EQ(Bytes(self->data + 68, self->data + 132), full);
  // The same hazard with a raw pointer into the block's own storage: doubling 132 bytes to 264
  // outgrows it, so the source address may go stale during the call.
  BlockPutBytes(self, self->data, self->length);
  EXPECT_EQ(self->length, 2 * 132);
  EXPECT_EQ(memcmp(self->data, self->data + 132, 132), 0);
  BlockFree(self);
  BlockFree(block);
}

std::string g_logged;
// Appends rather than assigns, so a dump delivered in several messages is still collected whole.
void Capture(const char* text, void*) { g_logged += text; }

TEST(BlockTest, DumpWritesUnreadBytesInHex) {
  SetDebugOutputSink(Capture, nullptr);
  struct Case {
    int count;
    int skip;
    std::string expected;
  };
  std::string longExpected;
  for (int line = 0; line < 25; ++line)  // 400 bytes: longer than one log message may be
    longExpected += "0000 0000 0000 0000 0000 0000 0000 0000" + std::string(line < 24 ? " \n" : "");
  longExpected += " (400 bytes)\n\n";
  // Bytes are printed in pairs, 16 to a line, and a line ends in " \n" only if more bytes follow.
  // With 20 bytes and 2 skipped, the dump runs from 02 to 13 and counts 18, so the cursor decides
  // where it starts.
  const std::vector<Case> cases = {
      {0, 0, " (0 bytes)\n\n"},
      {1, 0, "00 (1 bytes)\n\n"},
      {3, 0, "0001 02 (3 bytes)\n\n"},
      {20, 2, "0203 0405 0607 0809 0a0b 0c0d 0e0f 1011 \n1213 (18 bytes)\n\n"},
      {16, 0, "0001 0203 0405 0607 0809 0a0b 0c0d 0e0f (16 bytes)\n\n"},
  };
  for (const Case& c : cases) {
    _Block* block = BlockNew();
    for (int i = 0; i < c.count; ++i) BlockPutByte(block, static_cast<uint8_t>(i));
    BlockSkip(block, c.skip);
    g_logged.clear();
    BlockDump(block);
    EXPECT_EQ(g_logged, c.expected) << c.count;
    BlockFree(block);
  }
  _Block* zeros = BlockNew();
  Bytes bytes(400, 0);
  BlockPutBytes(zeros, bytes.data(), 400);
  g_logged.clear();
  BlockDump(zeros);
  EXPECT_EQ(g_logged, longExpected);
  BlockFree(zeros);
  SetDebugOutputSink(nullptr, nullptr);
}

// Whatever arrives from the network, every reader stays inside the data.
TEST(BlockTest, RandomInputNeverReadsOutOfBounds) {
  // The fixed seed makes every run produce the same sequence, so a failing round can be repeated.
  std::mt19937 random(20240601);
  for (int round = 0; round < 2000; ++round) {
    // Lengths run from 0 to 47, so some blocks are empty.
    Bytes bytes(random() % 48);
    // A quarter of the bytes are 0xff, which make huge lengths. The rest are 0 to 7, so a field
    // such as 0, 0, 0, 5 can also fit the data and let a reader succeed.
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random() % 4 == 0 ? 0xff : random() % 8);
    _Block* block = BlockOf(bytes);
    for (int step = 0; step < 12; ++step) {
      bool read = true;
      // Results are freed only after a successful read, each with the release function that
      // matches its reader.
      switch (random() % 7) {
        case 0: { char t[5]; read = BlockGetText(block, t, sizeof t); break; }
        case 1: { char* t = nullptr; if ((read = BlockGetTextCopy(block, &t))) MemFree(t); break; }
        case 2: { _Block* o = nullptr; if ((read = BlockGetStringBlock(block, &o))) BlockFree(o); break; }
        case 3: { char** n = nullptr; int c = 0; if ((read = BlockGetNameList(block, &n, &c))) NameListFree(n, c); break; }
        case 4: { BIGNUM* b = nullptr; if ((read = BlockGetMpint(block, &b))) BN_free(b); break; }
        case 5: { uint32_t v; read = BlockGetUint32(block, &v); break; }
        default: { char d[3]; int32_t s = 3; read = BlockGetStringInto(block, d, &s); break; }
      }
      ASSERT_LE(block->readPosition, block->length);
      ASSERT_GE(block->readPosition, 0);
      // A failed read ends the round, but only after the cursor has been checked.
      if (!read) break;
    }
    BlockFree(block);
  }
}

// EXPECT_DEATH runs each misuse in a child process, so the blocks created inside the lambdas end
// with that process. The empty pattern accepts any error output; only the death itself is checked.
TEST(BlockDeathTest, MisuseIsFatal) {
  const std::vector<std::pair<const char*, std::function<void()>>> misuses = {
      {"null clear", [] { BlockClear(nullptr); }},
      {"null remaining", [] { BlockRemaining(nullptr); }},
      {"null put", [] { BlockPutByte(nullptr, 1); }},
      {"null read", [] { uint32_t v; BlockGetUint32(nullptr, &v); }},
      {"null free", [] { BlockFree(nullptr); }},
      {"negative capacity", [] { BlockNew(-1); }},
      {"negative extend", [] { BlockExtend(BlockNew(), -1); }},
      {"truncate past the start", [] { BlockTruncate(BlockNew(), 1); }},
      {"null name", [] { NameListContains(nullptr, nullptr, 0); }},
  };
  for (const auto& [name, misuse] : misuses) EXPECT_DEATH(misuse(), "") << name;
}

// What the secure memory's release hook saw: each block and whether it was
// wiped.
std::vector<std::pair<const unsigned char*, bool>> gReleased;

// Reads the bytes during the release, while they are still accessible. The pointer is kept only to
// compare addresses later and must not be dereferenced.
void RecordRelease(const unsigned char* block, size_t size) {
  bool wiped = true;
  for (size_t i = 0; i < size; ++i) wiped = wiped && block[i] == 0;
  gReleased.push_back({block, wiped});
}

TEST(BlockTest, SecretBlockStaysInSecretMemoryAsItGrowsAndIsWipedWhenFreed) {
  gReleased.clear();
  SetSecureMemoryReleaseHook(RecordRelease);
  _Block* block = BlockNewSecret(8);
  // Remembered before any growth, so that the first release can be matched to the original
  // storage.
  const unsigned char* first = block->data;
  EXPECT_TRUE(IsSecureMemory(first));
  Bytes secret(10000);
  for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(i * 7 + 1);
  BlockPutBytes(block, secret.data(), 100);
  BlockPutBytes(block, secret.data() + 100, static_cast<int32_t>(secret.size() - 100));
  EXPECT_EQ(secret, Written(block));
  EXPECT_TRUE(IsSecureMemory(block->data));
  std::string flags = testsupport::MappingFlags(block->data);
  // "dd" is the flag Linux lists for a mapping left out of core dumps. The added spaces make it
  // match as a whole word, even at either end of the list.
  EXPECT_NE(std::string::npos, (" " + flags + " ").find(" dd ")) << flags;
  // Growing past a page moved the bytes and wiped the storage left behind.
  ASSERT_FALSE(gReleased.empty());
  EXPECT_EQ(first, gReleased.front().first);
  // Saved before the free, since block must not be touched afterwards.
  const unsigned char* last = block->data;
  BlockFree(block);
  SetSecureMemoryReleaseHook(nullptr);
  EXPECT_EQ(last, gReleased.back().first);
  // Covers every release recorded, those during growth as well as the final one.
  for (const auto& released : gReleased) EXPECT_TRUE(released.second);

  // Plain blocks never touch secret memory.
  _Block* plain = BlockOf(secret);
  // Holds the same 10000 bytes, which shows that the way a block is created decides its kind of
  // memory, not its content.
  EXPECT_FALSE(IsSecureMemory(plain->data));
  BlockFree(plain);
}

}  // namespace
