// SFTP v3 message layouts: what the request builders write byte for byte,
// and how each reply reader judges replies, well-formed and not.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connection/sftp/SftpProtocol.h"
#include "connection/transport/Block.h"

namespace {

struct BlockDeleter {
  void operator()(_Block* block) const { BlockFree(block); }
};
using BlockPtr = std::unique_ptr<_Block, BlockDeleter>;

// Wire bytes written with the SSH encodings.
class WireT {
 public:
  WireT& Byte(uint8_t v) { return Put(BlockPutByte, v); }
  WireT& U32(uint32_t v) { return Put(BlockPutUint32, v); }
  WireT& U64(uint64_t v) {
    BlockPutUint64(block_.get(), v);
    return *this;
  }
  WireT& Str(const std::string& s) {
    BlockPutString(block_.get(), s.data(), static_cast<int32_t>(s.size()));
    return *this;
  }
  std::string Bytes() const {
    return std::string(reinterpret_cast<const char*>(block_->data), static_cast<size_t>(block_->length));
  }
  // The packet as the engine hands it to a reader: the length field, then
  // the message, read position on the type byte.
  BlockPtr Reply() const {
    BlockPtr packet(BlockNew());
    BlockPutUint32(packet.get(), static_cast<uint32_t>(block_->length));
    BlockPutBytes(packet.get(), block_->data, block_->length);
    BlockSkip(packet.get(), 4);
    return packet;
  }

 private:
  template <typename F, typename V>
  WireT& Put(F f, V v) {
    f(block_.get(), v);
    return *this;
  }
  BlockPtr block_{BlockNew()};
};

std::string Unread(const _Block* block) {
  return std::string(reinterpret_cast<const char*>(BlockReadPointer(block)), static_cast<size_t>(BlockRemaining(block)));
}

BlockPtr HandleBlock(const std::string& bytes) {
  BlockPtr handle(BlockNew());
  BlockPutBytes(handle.get(), bytes.data(), static_cast<int32_t>(bytes.size()));
  return handle;
}

TEST(SftpProtocolTest, RequestsAreLaidOutByteForByte) {
  BlockPtr handle = HandleBlock(std::string("\x00\x01h", 3));
  SftpAttributes mask{SSH_FILEXFER_ATTR_PERMISSIONS, 0, 0, 0, 0640, 0, 0};
  SftpAttributes setSizeAndTimes{SSH_FILEXFER_ATTR_SIZE | SSH_FILEXFER_ATTR_ACMODTIME | SSH_FILEXFER_ATTR_EXTENDED,
                                 0x100000002ull, 0, 0, 0, 11, 22};
  SftpAttributes all{0xF, 5, 6, 7, 0100644, 8, 9};
  std::string data(16384, 'd');
  BlockPtr out(BlockNew());
  const struct {
    const char* name;
    std::function<void(_Block*)> build;
    std::string expected;
  } cases[] = {
      {"open", [&](_Block* b) { BuildSftpOpen(b, 7, "dir/f", SSH_FXF_READ | SSH_FXF_CREAT, nullptr); },
       WireT().Byte(3).U32(7).Str("dir/f").U32(9).U32(0).Bytes()},
      {"open with mask", [&](_Block* b) { BuildSftpOpen(b, 7, "f", SSH_FXF_WRITE, &mask); },
       WireT().Byte(3).U32(7).Str("f").U32(2).U32(4).U32(0640).Bytes()},
      {"close", [&](_Block* b) { BuildSftpClose(b, 1, handle.get()); },
       WireT().Byte(4).U32(1).Str(std::string("\x00\x01h", 3)).Bytes()},
      {"read", [&](_Block* b) { BuildSftpRead(b, 2, handle.get(), 0x123456789ull, 16384); },
       WireT().Byte(5).U32(2).Str(std::string("\x00\x01h", 3)).U64(0x123456789ull).U32(16384).Bytes()},
      {"write", [&](_Block* b) {
         BuildSftpWrite(b, 3, handle.get(), 40000, reinterpret_cast<const uint8_t*>(data.data()), 16384);
       },
       WireT().Byte(6).U32(3).Str(std::string("\x00\x01h", 3)).U64(40000).Str(data).Bytes()},
      {"fstat", [&](_Block* b) { BuildSftpFstat(b, 4, handle.get()); },
       WireT().Byte(8).U32(4).Str(std::string("\x00\x01h", 3)).Bytes()},
      {"setstat", [&](_Block* b) { BuildSftpSetstat(b, 5, "p", &all); },
       WireT().Byte(9).U32(5).Str("p").U32(0xF).U64(5).U32(6).U32(7).U32(0100644).U32(8).U32(9).Bytes()},
      // Extended attributes are never written, and their flag is dropped.
      {"fsetstat", [&](_Block* b) { BuildSftpFsetstat(b, 6, handle.get(), &setSizeAndTimes); },
       WireT().Byte(10).U32(6).Str(std::string("\x00\x01h", 3)).U32(9).U64(0x100000002ull).U32(11).U32(22).Bytes()},
      {"opendir", [&](_Block* b) { BuildSftpOpendir(b, 8, "/home/u"); }, WireT().Byte(11).U32(8).Str("/home/u").Bytes()},
      {"readdir", [&](_Block* b) { BuildSftpReaddir(b, 9, handle.get()); },
       WireT().Byte(12).U32(9).Str(std::string("\x00\x01h", 3)).Bytes()},
      {"remove", [&](_Block* b) { BuildSftpRemove(b, 10, "x"); }, WireT().Byte(13).U32(10).Str("x").Bytes()},
      {"mkdir", [&](_Block* b) { BuildSftpMkdir(b, 11, "d", nullptr); }, WireT().Byte(14).U32(11).Str("d").U32(0).Bytes()},
      {"rmdir", [&](_Block* b) { BuildSftpRmdir(b, 12, "d"); }, WireT().Byte(15).U32(12).Str("d").Bytes()},
      {"realpath", [&](_Block* b) { BuildSftpRealpath(b, 13, "."); }, WireT().Byte(16).U32(13).Str(".").Bytes()},
      {"stat", [&](_Block* b) { BuildSftpStat(b, 0xFFFFFFFF, ""); }, WireT().Byte(17).U32(0xFFFFFFFF).Str("").Bytes()},
      {"rename", [&](_Block* b) { BuildSftpRename(b, 14, "old", "new"); },
       WireT().Byte(18).U32(14).Str("old").Str("new").Bytes()},
      {"readlink", [&](_Block* b) { BuildSftpReadlink(b, 15, "l"); }, WireT().Byte(19).U32(15).Str("l").Bytes()},
      // The second path of the call goes first.
      {"symlink", [&](_Block* b) { BuildSftpSymlink(b, 16, "link", "target"); },
       WireT().Byte(20).U32(16).Str("target").Str("link").Bytes()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlockPutBytes(out.get(), "stale", 5);  // a reused packet starts afresh
    c.build(out.get());
    EXPECT_TRUE(Unread(out.get()) == c.expected);
    EXPECT_GE(out->capacity, static_cast<int32_t>(c.expected.size()));
  }
}

TEST(SftpProtocolTest, StatusAndHandleAndDataReaders) {
  const std::string h(300, 'h');  // handles of any length
  const struct {
    const char* name;
    std::string message;
    int reader;  // 0 status, 1 handle, 2 data (room 16384)
    bool ok;
    uint32_t status;
    std::string value;
  } cases[] = {
      {"status ok", WireT().Byte(101).U32(1).U32(0).Str("fine").Str("en").Bytes(), 0, true, 0, ""},
      {"status without message", WireT().Byte(101).U32(1).U32(4).Bytes(), 0, false, 4, ""},
      {"status with a message cut short", WireT().Byte(101).U32(1).U32(3).U32(999).Bytes(), 0, false, 3, ""},
      {"status of another code", WireT().Byte(101).U32(1).U32(77).Bytes(), 0, false, 77, ""},
      {"status reader given a handle", WireT().Byte(102).U32(1).Str("h").Bytes(), 0, false, 5, ""},
      {"shorter than 9 bytes", WireT().Byte(101).U32(1).Byte(0).Bytes(), 0, false, 5, ""},
      {"handle", WireT().Byte(102).U32(1).Str(h).Bytes(), 1, true, 0, h},
      {"handle cut short", WireT().Byte(102).U32(1).U32(10).Str("abc").Bytes(), 1, false, 5, ""},
      {"handle reader given a status", WireT().Byte(101).U32(1).U32(2).Str("no such file").Str("").Bytes(), 1,
       false, 2, ""},
      {"handle reader given status ok", WireT().Byte(101).U32(1).U32(0).Bytes(), 1, false, 5, ""},
      {"handle reader given a name", WireT().Byte(104).U32(1).U32(0).Bytes(), 1, false, 5, ""},
      {"data", WireT().Byte(103).U32(1).Str(std::string(16384, 'z')).Bytes(), 2, true, 0, std::string(16384, 'z')},
      {"empty data", WireT().Byte(103).U32(1).Str("").Bytes(), 2, true, 0, ""},
      {"data beyond the room", WireT().Byte(103).U32(1).Str(std::string(16385, 'z')).Bytes(), 2, false, 5, ""},
      {"data cut short", WireT().Byte(103).U32(1).U32(100).Str("abc").Bytes(), 2, false, 5, ""},
      {"data reader given end of file", WireT().Byte(101).U32(1).U32(1).Str("EOF").Str("").Bytes(), 2, false, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlockPtr packet(BlockNew());
    BlockPutUint32(packet.get(), static_cast<uint32_t>(c.message.size()));
    BlockPutBytes(packet.get(), c.message.data(), static_cast<int32_t>(c.message.size()));
    BlockSkip(packet.get(), 4);
    uint32_t status = 12345;
    bool ok = false;
    std::string value;
    if (c.reader == 0) {
      ok = ReadSftpStatus(packet.get(), 1, &status);
    } else if (c.reader == 1) {
      BlockPtr handle = HandleBlock("old");
      ok = ReadSftpHandle(packet.get(), 1, handle.get(), &status);
      if (ok) value = Unread(handle.get());
    } else {
      std::vector<uint8_t> buffer(16384);
      int32_t length = 16384;
      ok = ReadSftpData(packet.get(), 1, buffer.data(), &length, &status);
      value.assign(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(length));
      if (!ok) {
        EXPECT_EQ(length, 0);
      }
    }
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(status, c.status);
    EXPECT_TRUE(value == c.value);
  }
}

// An attribute record with every field, and optionally extended pairs.
WireT& PutAttributes(WireT& wire, uint32_t size, uint32_t permissions, int extendedPairs) {
  uint32_t flags = 0xF | (extendedPairs ? static_cast<uint32_t>(SSH_FILEXFER_ATTR_EXTENDED) : 0u);
  wire.U32(flags).U64(size).U32(1000).U32(1001).U32(permissions).U32(1600000000).U32(1700000000);
  if (extendedPairs) {
    wire.U32(static_cast<uint32_t>(extendedPairs));
    for (int i = 0; i < extendedPairs; ++i) wire.Str("name" + std::to_string(i) + "@example.org").Str(std::string(i * 7, 'v'));
  }
  return wire;
}

TEST(SftpProtocolTest, AttributesWithExtendedPairsKeepWhatFollowsReadable) {
  for (int pairs : {0, 1, 3}) {
    SCOPED_TRACE(pairs);
    WireT wire;
    wire.Byte(105).U32(9);
    PutAttributes(wire, 4096, 040755, pairs);
    BlockPtr packet = wire.Reply();
    SftpAttributes attributes;
    uint32_t status = 1;
    ASSERT_TRUE(ReadSftpAttrs(packet.get(), 9, &attributes, &status));
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(attributes.size, 4096u);
    EXPECT_EQ(attributes.uid, 1000u);
    EXPECT_EQ(attributes.gid, 1001u);
    EXPECT_EQ(attributes.atime, 1600000000u);
    EXPECT_EQ(attributes.mtime, 1700000000u);
    EXPECT_TRUE(SftpIsDirectory(&attributes));
    EXPECT_FALSE(SftpIsLink(&attributes));
    EXPECT_EQ(BlockRemaining(packet.get()), 0);
  }
  // A record cut short anywhere, the extended part included, is refused.
  WireT full;
  full.Byte(105).U32(9);
  PutAttributes(full, 1, 0100644, 2);
  std::string bytes = full.Bytes();
  for (size_t cut = 9; cut < bytes.size(); cut += 3) {
    BlockPtr packet(BlockNew());
    BlockPutUint32(packet.get(), static_cast<uint32_t>(cut));
    BlockPutBytes(packet.get(), bytes.data(), static_cast<int32_t>(cut));
    BlockSkip(packet.get(), 4);
    SftpAttributes attributes;
    uint32_t status = 0;
    EXPECT_FALSE(ReadSftpAttrs(packet.get(), 9, &attributes, &status)) << cut;
    EXPECT_EQ(status, 5u) << cut;
  }
  // Only the file-type bits decide: a link is 0xA000, a missing permissions
  // flag is neither.
  SftpAttributes link{SSH_FILEXFER_ATTR_PERMISSIONS, 0, 0, 0, 0120777, 0, 0};
  SftpAttributes unknown{0, 0, 0, 0, 040755, 0, 0};
  EXPECT_TRUE(SftpIsLink(&link));
  EXPECT_FALSE(SftpIsDirectory(&link));
  EXPECT_FALSE(SftpIsDirectory(&unknown));
}

TEST(SftpProtocolTest, NameReplies) {
  std::vector<SftpNameEntry> names(128);
  auto read = [&](const WireT& wire, int room, uint32_t* status) {
    BlockPtr packet = wire.Reply();
    int count = room;
    bool ok = ReadSftpName(packet.get(), 4, names.data(), &count, status);
    return ok ? count : -1 - count;
  };

  // A 300-byte name arrives as its first 260 bytes; the names after it and
  // after extended attributes are read correctly.
  WireT wire;
  wire.Byte(104).U32(4).U32(3);
  wire.Str(std::string(300, 'n')).Str(std::string(400, 'L'));
  PutAttributes(wire, 1, 0100644, 2);
  wire.Str("second").Str("-rw-r--r-- second");
  PutAttributes(wire, 2, 0120777, 1);
  wire.Str("third").Str("drwxr-xr-x third");
  PutAttributes(wire, 3, 040755, 0);
  uint32_t status = 9;
  ASSERT_EQ(read(wire, 128, &status), 3);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(std::string(names[0].fileName), std::string(260, 'n'));
  EXPECT_EQ(std::string(names[0].longName), std::string(260, 'L'));
  EXPECT_STREQ(names[1].fileName, "second");
  EXPECT_STREQ(names[1].longName, "-rw-r--r-- second");
  EXPECT_EQ(names[1].attributes.size, 2u);
  EXPECT_TRUE(SftpIsLink(&names[1].attributes));
  EXPECT_STREQ(names[2].fileName, "third");
  EXPECT_TRUE(SftpIsDirectory(&names[2].attributes));

  // More names than room: the first that fit are kept, nothing overflows.
  WireT many;
  many.Byte(104).U32(4).U32(200);
  for (int i = 0; i < 200; ++i) {
    many.Str("n" + std::to_string(i)).Str("");
    PutAttributes(many, static_cast<uint32_t>(i), 0100644, i % 2);
  }
  names.resize(129);
  strcpy(names[128].fileName, "guard");
  ASSERT_EQ(read(many, 128, &status), 128);
  EXPECT_STREQ(names[127].fileName, "n127");
  EXPECT_EQ(names[127].attributes.size, 127u);
  EXPECT_STREQ(names[128].fileName, "guard");
  ASSERT_EQ(read(many, 1, &status), 1);
  EXPECT_STREQ(names[0].fileName, "n0");

  // End of the listing, a name cut short, a count that lies, another type.
  const struct {
    const char* name;
    std::string message;
    uint32_t status;
    int count;
  } failures[] = {
      {"end of file", WireT().Byte(101).U32(4).U32(1).Str("End of file").Str("en").Bytes(), 1, 0},
      {"no such file", WireT().Byte(101).U32(4).U32(2).Bytes(), 2, 128},
      {"cut short", WireT().Byte(104).U32(4).U32(1).Str("a").Bytes(), 5, 128},
      {"count beyond the data", WireT().Byte(104).U32(4).U32(2).Str("a").Str("b").U32(0).Bytes(), 5, 128},
      {"attributes reply", WireT().Byte(105).U32(4).U32(0).Bytes(), 5, 128},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    BlockPtr packet(BlockNew());
    BlockPutUint32(packet.get(), static_cast<uint32_t>(f.message.size()));
    BlockPutBytes(packet.get(), f.message.data(), static_cast<int32_t>(f.message.size()));
    BlockSkip(packet.get(), 4);
    int count = 128;
    EXPECT_FALSE(ReadSftpName(packet.get(), 4, names.data(), &count, &status));
    EXPECT_EQ(status, f.status);
    EXPECT_EQ(count, f.count);
  }
}

TEST(SftpProtocolTest, StatusNames) {
  const char* expected[] = {"SSH_FX_OK",      "SSH_FX_EOF",         "SSH_FX_NO_SUCH_FILE",    "SSH_FX_PERMISSION_DENIED",
                            "SSH_FX_FAILURE", "SSH_FX_BAD_MESSAGE", "SSH_FX_NO_CONNECTION",   "SSH_FX_CONNECTION_LOST",
                            "SSH_FX_OP_UNSUPPORTED", "SSH_FX_TIMED_OUT"};
  for (uint32_t code = 0; code < 10; ++code) EXPECT_STREQ(SftpStatusName(code), expected[code]);
  EXPECT_STREQ(SftpStatusName(10), "default");
  EXPECT_STREQ(SftpStatusName(0xFFFFFFFF), "default");
}

}  // namespace
