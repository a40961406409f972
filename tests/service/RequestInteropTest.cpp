// Every opcode served against OpenSSH's sftp-server, as the driver sees the
// replies: completion codes, statuses, lengths and the fields at their
// offsets; name conversion; listings in batches with their end flag; reads
// and writes that fill the large records; rename with and without replace.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>

#include "tests/service/ServedDrive.h"
#include "tests/support/TestSupport.h"

namespace {

using servicetest::ReplyStatus;
using servicetest::ServedDriveT;
using testsupport::_FakeReply;
using testsupport::ReplyField32;
using testsupport::ReplyField64;

// Sends hand-built request records through a mounted drive to a real server and checks the replies
// byte by byte, then often looks at the files on the server's side as well. The fixture starts a
// new drive for each test, and its helpers place the arguments at the offsets the driver uses.
// Open yields a key that Read, Write, List and Simple pass on until OpClose ends it. Expected
// times are computed here from Unix seconds, as 100-nanosecond units since 1601.
uint64_t FileTime(int64_t seconds) { return static_cast<uint64_t>((seconds + 11644473600LL) * 10000000LL); }

// kRead and kDirectoryFile have the same value but belong to different fields, access and options.
const uint32_t kRead = 0x01, kWrite = 0x02, kDirectoryFile = 0x01;

class RequestInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(drive_.Start(&why)) << why;
    remote_ = drive_.Remote();
  }

  // The file key of a successful OpCreate.
  uint64_t Open(const std::u16string& name, uint32_t disposition = 1, uint32_t access = kRead, uint32_t options = 0) {
    _FakeReply reply = drive_.Create(name, disposition, access, options);
    // ASSERT needs a function that returns void, so a failed open is only recorded here and the
    // caller goes on with a key of no use. The key stands in the field where replies echo the
    // request's id.
    EXPECT_EQ(ReplyStatus(reply), 0u) << std::hex << ReplyStatus(reply);
    return ReplyField64(reply.record, 0);
  }

  _FakeReply Read(uint64_t key, uint64_t offset, uint32_t count) {
    auto request = drive_.Request(OpRead, key);
    request.Put64(32, offset).Put32(40, count);
    return drive_.Serve(request);
  }

  _FakeReply Write(uint64_t key, uint64_t offset, const std::string& data) {
    // The third argument is the record's length: 44 bytes before the data, then the data, so
    // "hello" makes a record of 49.
    auto request = drive_.Request(OpWrite, key, 44 + data.size());
    request.Put64(32, offset).Put32(40, static_cast<uint32_t>(data.size())).PutBytes(44, data);
    return drive_.Serve(request);
  }

  _FakeReply List(uint64_t key, uint32_t most) {
    auto request = drive_.Request(OpQueryDirectory, key);
    // The most entries that one reply may carry, not a size in bytes.
    request.Put32(32, most);
    return drive_.Serve(request);
  }

  _FakeReply Simple(uint32_t opcode, uint64_t key = 0) { return drive_.Serve(drive_.Request(opcode, key)); }

  ServedDriveT drive_;
  std::string remote_;
};

TEST_F(RequestInteropTest, InformationRepliesCarryBothRecordsAndNamesAreConverted) {
  sftptest::WriteOwnedFile(remote_ + "/data.txt", "hello world");
  servicetest::SetFileTimes(remote_ + "/data.txt", 1500000000, 1600000000);
  sftptest::WriteOwnedFile(remote_ + "/zero.txt", "");
  // Zero is a real time, the start of 1970, and must come back converted rather than as an empty
  // field.
  servicetest::SetFileTimes(remote_ + "/zero.txt", 0, 0);
  sftptest::MakeOwnedDirectory(remote_ + "/sub");
  sftptest::WriteOwnedFile(remote_ + "/sub/inner.txt", "abc");

  struct Case {
    uint32_t opcode;
    std::u16string name;
    uint32_t status;
    size_t length;
    uint64_t size;
    bool directory;
    // In both time fields -1 means not checked, for entries whose times the test does not set.
    int64_t accessTime;
    int64_t modificationTime;
  };
  const Case cases[] = {
      {OpQueryInformation, u"\\data.txt", 0, 136, 11, false, 1500000000, 1600000000},
      {OpCreate, u"\\data.txt", 0, 136, 11, false, 1500000000, 1600000000},
      {OpQueryInformation, u"\\zero.txt", 0, 136, 0, false, 0, 0},
      {OpQueryInformation, u"\\", 0, 136, 0, true, -1, -1},
      {OpCreate, u"\\", 0, 136, 0, true, -1, -1},
      // Inner backslashes become slashes and the final one goes: a file
      // name with a trailing slash would not be found.
      {OpQueryInformation, u"sub\\inner.txt\\", 0, 136, 3, false, -1, -1},
      {OpQueryInformation, u"\\missing", 0xC000000F, 131208, 0, false, -1, -1},
      {OpCreate, u"\\missing", 0xC0000034, 136, 0, false, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name.begin(), c.name.end()) + (c.opcode == OpCreate ? " create" : " query"));
    auto request = drive_.Request(c.opcode);
    // One record serves both opcodes. The name's length is at 32 and its text at 36; 260 units
    // take 520 bytes, so the disposition follows at 556 and the access at 560.
    request.PutName(32, 36, c.name).Put32(556, 1).Put32(560, kRead);
    _FakeReply reply = drive_.Serve(request);
    EXPECT_EQ(reply.code, c.opcode == OpCreate ? 0x222008u : 0x222010u);
    EXPECT_EQ(ReplyStatus(reply), c.status);
    // A failed query goes out at the full large length, 136 + 131072 = 131208, while a failed
    // create keeps to the 136-byte header.
    EXPECT_EQ(reply.record.size(), c.length);
    if (c.status != 0) {
      EXPECT_EQ(ReplyField64(reply.record, 16), 0u);
      continue;
    }
    const std::vector<uint8_t>& r = reply.record;
    // The fields follow the Windows basic information (four times from 16, attributes at 48) and
    // standard information (two sizes from 56, links at 72, delete pending at 76, directory at
    // 77). 0x10 marks a directory and 0x80 a normal file.
    EXPECT_EQ(ReplyField32(r, 48), c.directory ? 0x10u : 0x80u);
    EXPECT_EQ(r[77], c.directory ? 1 : 0);
    EXPECT_EQ(r[76], 0);
    EXPECT_EQ(ReplyField32(r, 72), 1u);
    // A directory's size depends on the server's file system, so it is left unchecked.
    if (!c.directory) {
      EXPECT_EQ(ReplyField64(r, 56), c.size);
      EXPECT_EQ(ReplyField64(r, 64), c.size);
    }
    // SFTP version 3 carries just an access and a modification time, so all the other times repeat
    // the modification time at 16.
    EXPECT_EQ(ReplyField64(r, 32), ReplyField64(r, 16));
    EXPECT_EQ(ReplyField64(r, 40), ReplyField64(r, 16));
    if (c.modificationTime >= 0) {
      EXPECT_EQ(ReplyField64(r, 16), FileTime(c.modificationTime));
      EXPECT_EQ(ReplyField64(r, 24), FileTime(c.accessTime));
    }
    EXPECT_EQ(ReplyField32(r, 52), 0u);
    EXPECT_EQ(std::vector<uint8_t>(r.begin() + 80, r.end()), std::vector<uint8_t>(56, 0));
  }
}

TEST_F(RequestInteropTest, WritesReadsSizesTimesAndClosesThroughOpenKeys) {
  uint64_t key = Open(u"\\new.txt", 2, kRead | kWrite);
  // With the 44 bytes before it, this data makes a record of 132160 bytes, the capacity of a write
  // fetch. The pattern repeats every 23 bytes, so a block shifted by a power of two would not
  // match.
  std::string big(132116, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);

  _FakeReply small = Write(key, 0, "hello");
  EXPECT_EQ(small.code, 0x22201Cu);
  EXPECT_EQ(ReplyStatus(small), 0u);
  EXPECT_EQ(ReplyField32(small.record, 16), 5u);
  EXPECT_EQ(small.record.size(), 136u);
  _FakeReply large = Write(key, 5, big);  // a full write record
  EXPECT_EQ(ReplyStatus(large), 0u);
  EXPECT_EQ(ReplyField32(large.record, 16), 132116u);

  // Starting at 3 makes the read cross from the first write into the second: "lo" and then the
  // beginning of big.
  _FakeReply read = Read(key, 3, 131072);
  EXPECT_EQ(read.code, 0x222018u);
  ASSERT_EQ(ReplyStatus(read), 0u);
  ASSERT_EQ(ReplyField32(read.record, 16), 131072u);
  ASSERT_EQ(read.record.size(), 136u + 131072u);
  // The data starts at 20, inside the 136 bytes that the length counts as header, so 116 zero
  // bytes are left after it.
  EXPECT_EQ(std::string(read.record.begin() + 20, read.record.begin() + 20 + 131072),
            ("lo" + big).substr(0, 131072));
  EXPECT_EQ(std::vector<uint8_t>(read.record.begin() + 20 + 131072, read.record.end()),
            std::vector<uint8_t>(116, 0));

  // The file is 5 + 132116 bytes long. A read that starts exactly there reports the end of the
  // file, not a success with no bytes.
  _FakeReply atEnd = Read(key, 5 + big.size(), 100);
  EXPECT_EQ(ReplyStatus(atEnd), 0xC0000011u);
  EXPECT_EQ(ReplyField32(atEnd.record, 16), 0u);
  EXPECT_EQ(atEnd.record.size(), 136u);

  auto size = drive_.Request(OpSetInformation, key);
  // Selector 4 applies the size alone; the times 111 and 222 in the record must be ignored.
  size.Put64(32, 3).Put32(40, 111).Put32(44, 222).Put32(48, 4 | 8);  // bit 8 is not a selector
  _FakeReply sized = drive_.Serve(size);
  EXPECT_EQ(sized.code, 0x222038u);
  EXPECT_EQ(ReplyStatus(sized), 0u);
  auto times = drive_.Request(OpSetInformation, key);
  // Selector 1 applies the modification time at 44 and ignores the size of 999 and the access time
  // at 40. The file's size of 3 and its times are checked on the server below.
  times.Put64(32, 999).Put32(40, 111).Put32(44, 1234567890).Put32(48, 1);
  EXPECT_EQ(ReplyStatus(drive_.Serve(times)), 0u);

  _FakeReply closed = Simple(OpClose, key);
  EXPECT_EQ(closed.code, 0x222020u);
  EXPECT_EQ(ReplyStatus(closed), 0u);
  EXPECT_EQ(closed.record.size(), 136u);
  EXPECT_EQ(ReplyStatus(Simple(OpClose, key)), 0xC000000Fu);
  _FakeReply readClosed = Read(key, 0, 10);
  EXPECT_EQ(ReplyStatus(readClosed), 0xC000000Fu);
  // A read with an unknown key fails at full length, unlike the read at the end of the file, which
  // stays at 136.
  EXPECT_EQ(readClosed.record.size(), 131208u);
  EXPECT_EQ(ReplyStatus(Write(key, 0, "x")), 0xC000000Fu);

  struct stat info;
  ASSERT_EQ(stat((remote_ + "/new.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 3);
  EXPECT_EQ(info.st_mtime, 1234567890);
  EXPECT_EQ(info.st_atime, 1234567890);  // one time given sets both
  EXPECT_EQ(testsupport::ReadFileText(remote_ + "/new.txt"), "hel");
}

TEST_F(RequestInteropTest, ListingsComeInBatchesOfEntriesAndEndWithNoMoreFiles) {
  const std::string dir = remote_ + "/many";
  sftptest::MakeOwnedDirectory(dir);
  std::set<std::u16string> expected = {u".", u".."};
  for (int i = 0; i < 60; ++i) {
    char name[8];
    snprintf(name, sizeof name, "f%02d", i);
    // Size and times are derived from the number in the name, so a field taken from another entry
    // would show: f07 has 7 bytes and the modification time 1600000007.
    sftptest::WriteOwnedFile(dir + "/" + name, std::string(static_cast<size_t>(i), 'z'));
    servicetest::SetFileTimes(dir + "/" + name, 1500000000 + i, 1600000000 + i);
    expected.insert(std::u16string(name, name + 3));
  }
  // Long names come whole, and one that differs only past its 133rd unit
  // is another entry.
  sftptest::WriteOwnedFile(dir + "/" + std::string(200, 'L'), "");
  sftptest::WriteOwnedFile(dir + "/" + std::string(133, 'L'), "");
  sftptest::WriteOwnedFile(dir + "/" + std::string(255, 'M'), "");
  expected.insert(std::u16string(200, u'L'));
  expected.insert(std::u16string(133, u'L'));
  expected.insert(std::u16string(255, u'M'));
  // A backslash cannot be carried in a name: that entry is left out.
  sftptest::WriteOwnedFile(dir + "/back\\slash", "");

  uint64_t key = Open(u"\\many", 1, kRead, kDirectoryFile);
  std::set<std::u16string> seen;
  bool ended = false;
  // There are 65 entries to expect, 60 numbered files, two dots and three long names, so batches
  // of 50 need far fewer than ten rounds. The limit stops a listing that never sets its end flag.
  for (int batch = 0; batch < 10 && !ended; ++batch) {
    SCOPED_TRACE(batch);
    _FakeReply reply = List(key, 50);
    const std::vector<uint8_t>& r = reply.record;
    EXPECT_EQ(reply.code, 0x222014u);
    uint32_t count = ReplyField32(r, 20);
    ended = r.size() > 16 && r[16] == 1;
    EXPECT_EQ(ReplyStatus(reply), ended ? 0x80000006u : 0u);
    // This holds for the last batch too, which may carry entries together with the end flag.
    EXPECT_EQ(r.size(), 136u + 616u * count);
    if (batch == 0) {
      EXPECT_EQ(count, 50u);  // 136 + 616 x 50 = 30936
    }
    // Entry i ends at 24 + 616 * (i + 1); the size check keeps a short reply from being read past
    // its end.
    for (uint32_t i = 0; i < count && r.size() >= 24 + 616 * (i + 1); ++i) {
      const uint8_t* entry = r.data() + 24 + 616 * i;
      std::vector<uint8_t> e(entry, entry + 616);
      uint32_t nameBytes = ReplyField32(e, 60);
      // The length counts bytes, so the longest name of 255 units gives 510. The name starts at
      // 104 of 616 bytes, and the ASSERT keeps the loop below inside the entry.
      ASSERT_LE(nameBytes, 510u);
      std::u16string name;
      for (uint32_t k = 0; k < nameBytes / 2; ++k)
        name.push_back(static_cast<char16_t>(e[104 + 2 * k] | e[105 + 2 * k] << 8));
      seen.insert(name);
      // The offset to the next entry stays zero; entries are found by their fixed distance of 616
      // bytes.
      EXPECT_EQ(ReplyField32(e, 0), 0u);
      EXPECT_EQ(std::vector<uint8_t>(e.begin() + 64, e.begin() + 104), std::vector<uint8_t>(40, 0));
      bool directory = name == u"." || name == u"..";
      EXPECT_EQ(ReplyField32(e, 56), directory ? 0x10u : 0x80u);
      if (name.size() == 3 && name[0] == u'f') {
        int n = (name[1] - u'0') * 10 + (name[2] - u'0');
        EXPECT_EQ(ReplyField64(e, 8), FileTime(1600000000 + n));
        EXPECT_EQ(ReplyField64(e, 16), FileTime(1500000000 + n));
        EXPECT_EQ(ReplyField64(e, 24), FileTime(1600000000 + n));
        EXPECT_EQ(ReplyField64(e, 32), FileTime(1600000000 + n));
        EXPECT_EQ(ReplyField64(e, 40), static_cast<uint64_t>(n));
        EXPECT_EQ(ReplyField64(e, 48), static_cast<uint64_t>(n));
      }
    }
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(seen, expected);

  // An unknown key, and a key whose file was closed: the end at full length.
  ASSERT_EQ(ReplyStatus(Simple(OpClose, key)), 0u);
  // Unlike reads and closes, a listing with a key that is not open gives the normal end of a
  // listing, with no entries, and not 0xC000000F.
  for (uint64_t stale : {key, uint64_t{0x5EED}}) {
    _FakeReply reply = List(stale, 50);
    EXPECT_EQ(ReplyStatus(reply), 0x80000006u);
    EXPECT_EQ(reply.record.size(), 131208u);
    EXPECT_EQ(reply.record[16], 1);
    EXPECT_EQ(ReplyField32(reply.record, 20), 0u);
  }
}

TEST_F(RequestInteropTest, RenameReplacesOnlyWhenAskedAndDeleteRemovesByKind) {
  sftptest::WriteOwnedFile(remote_ + "/a.txt", "from a");
  sftptest::WriteOwnedFile(remote_ + "/b.txt", "from b");
  sftptest::WriteOwnedFile(remote_ + "/c.txt", "from c");
  sftptest::MakeOwnedDirectory(remote_ + "/d");
  sftptest::WriteOwnedFile(remote_ + "/gone.txt", "x");
  sftptest::MakeOwnedDirectory(remote_ + "/gone");

  struct Case {
    const char16_t* source;
    const char16_t* target;
    uint8_t replace;
    uint8_t directory;
    uint32_t status;
    const char* targetFile;  // where the target is then
    const char* content;     // what it holds; null: nothing checked
  };
  // The order matters: the refused first rename must leave both files alone, because the second
  // moves a.txt and expects its content in b.txt. In the third, c.txt takes the place of the
  // directory, so /d is a file afterwards.
  const Case renames[] = {
      {u"\\a.txt", u"\\b.txt", 0, 0, 0xC0000035, "/b.txt", "from b"},
      {u"\\a.txt", u"\\b.txt", 1, 0, 0, "/b.txt", "from a"},
      {u"\\c.txt", u"\\d", 1, 1, 0, "/d", "from c"},  // an empty directory in the way
      {u"\\missing", u"\\x.txt", 1, 0, 0xC000000F, nullptr, nullptr},
  };
  for (const Case& c : renames) {
    SCOPED_TRACE(std::string(c.source, c.source + std::char_traits<char16_t>::length(c.source)));
    auto request = drive_.Request(OpRename);
    request.Put8(32, c.replace).Put8(33, c.directory);
    // Each name is a length and then its text. The source's text starts at 40 and may take 520
    // bytes, which puts the target's length at 560.
    request.PutName(36, 40, c.source).PutName(560, 564, c.target);
    _FakeReply reply = drive_.Serve(request);
    EXPECT_EQ(reply.code, 0x222030u);
    EXPECT_EQ(ReplyStatus(reply), c.status);
    EXPECT_EQ(reply.record.size(), 136u);
    if (c.content) {
      EXPECT_EQ(testsupport::ReadFileText(remote_ + c.targetFile), c.content);
    }
  }
  EXPECT_FALSE(testsupport::FileExists(remote_ + "/a.txt"));
  EXPECT_FALSE(testsupport::FileExists(remote_ + "/c.txt"));

  // The last row repeats the first, so the file is already gone and the delete must say so.
  const std::tuple<const char16_t*, uint8_t, uint32_t> deletes[] = {
      {u"\\gone.txt", 0, 0}, {u"\\gone", 1, 0}, {u"\\gone.txt", 0, 0xC000000F}};
  for (auto [name, directory, status] : deletes) {
    auto request = drive_.Request(OpDelete);
    request.PutName(32, 36, name).Put8(556, directory);
    _FakeReply reply = drive_.Serve(request);
    EXPECT_EQ(reply.code, 0x22202Cu);
    EXPECT_EQ(ReplyStatus(reply), status);
  }
  EXPECT_FALSE(testsupport::FileExists(remote_ + "/gone"));
}

// Queries that follow one another are answered from what the drive kept,
// and every change made through the drive shows in the next query at once:
// writes, sizes and times through a key, a rename, a create that empties,
// a removal.
TEST_F(RequestInteropTest, QueriesSeeEveryOwnChangeAtOnce) {
  sftptest::WriteOwnedFile(remote_ + "/seen.txt", "abc");
  auto query = [&](const std::u16string& name, uint64_t* size, uint64_t* written = nullptr) {
    auto request = drive_.Request(OpQueryInformation);
    request.PutName(32, 36, name);
    _FakeReply reply = drive_.Serve(request);
    if (ReplyStatus(reply) == 0) {
      *size = ReplyField64(reply.record, 64);
      if (written) *written = ReplyField64(reply.record, 16);
    }
    return ReplyStatus(reply);
  };
  // Shared by the steps below: "written" opens it, "cut" and "timed" use it and "renamed away"
  // closes it. The lambdas capture it by reference and so see the current value.
  uint64_t key = 0;
  auto setInformation = [&](uint64_t size, uint32_t modified, uint32_t selector) {
    auto request = drive_.Request(OpSetInformation, key);
    // The same value goes into the access and the modification time; the selector decides whether
    // it or the size is applied.
    request.Put64(32, size).Put32(40, modified).Put32(44, modified).Put32(48, selector);
    EXPECT_EQ(ReplyStatus(drive_.Serve(request)), 0u);
  };
  auto rename = [&](const std::u16string& from, const std::u16string& to) {
    auto request = drive_.Request(OpRename);
    request.Put8(32, 1).PutName(36, 40, from).PutName(560, 564, to);
    EXPECT_EQ(ReplyStatus(drive_.Serve(request)), 0u);
  };
  auto remove = [&](const std::u16string& name) {
    auto request = drive_.Request(OpDelete);
    request.PutName(32, 36, name).Put8(556, 0);
    EXPECT_EQ(ReplyStatus(drive_.Serve(request)), 0u);
  };
  const uint32_t kMissing = 0xC000000F;
  // Each step starts from what the earlier ones left, so the rows cannot be reordered: "cut"
  // shortens 12 bytes to 5, and "timed" still expects 5 because its size of 0 is not selected.
  const struct {
    const char* what;
    std::function<void()> change;
    std::u16string name;
    uint32_t status;
    uint64_t size;
    int64_t modified;  // -1: not checked
  } steps[] = {
      {"as made", [] {}, u"\\seen.txt", 0, 3, -1},
      {"asked again", [] {}, u"\\seen.txt", 0, 3, -1},
      {"written", [&] {
         // Both queries before this one found 3 bytes, so an answer still kept from them would
         // show as 3 instead of 12.
         key = Open(u"\\seen.txt", 1, kRead | kWrite);
         EXPECT_EQ(ReplyStatus(Write(key, 0, "hello world!")), 0u);
       }, u"\\seen.txt", 0, 12, -1},
      {"cut", [&] { setInformation(5, 0, 4); }, u"\\seen.txt", 0, 5, -1},
      {"timed", [&] { setInformation(0, 1234567890, 1); }, u"\\seen.txt", 0, 5, 1234567890},
      {"renamed away", [&] {
         EXPECT_EQ(ReplyStatus(Simple(OpClose, key)), 0u);
         rename(u"\\seen.txt", u"\\moved.txt");
       }, u"\\seen.txt", kMissing, 0, -1},
      {"renamed to", [] {}, u"\\moved.txt", 0, 5, 1234567890},
      {"emptied", [&] {
         // Disposition 5 empties a file that exists, so the size drops to 0 without any write.
         uint64_t emptied = Open(u"\\moved.txt", 5, kWrite);
         EXPECT_EQ(ReplyStatus(Simple(OpClose, emptied)), 0u);
       }, u"\\moved.txt", 0, 0, -1},
      {"removed", [&] { remove(u"\\moved.txt"); }, u"\\moved.txt", kMissing, 0, -1},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    uint64_t size = 0;
    uint64_t written = 0;
    // The query follows the change without a pause. A wrong status ends the test, since later
    // steps build on this one.
    ASSERT_EQ(query(step.name, &size, &written), step.status);
    if (step.status != 0) continue;
    EXPECT_EQ(size, step.size);
    if (step.modified >= 0) {
      EXPECT_EQ(written, FileTime(step.modified));
    }
  }
}

TEST_F(RequestInteropTest, AcknowledgeAndUnknownOpcodesSucceedAtHeaderLength) {
  // An opcode without a handler is still answered, with success and a completion code of 0, so its
  // request does not stay open.
  const std::pair<uint32_t, uint32_t> cases[] = {{OpAcknowledge, 0x22200C}, {11, 0}, {0, 0}};
  for (auto [opcode, code] : cases) {
    _FakeReply reply = Simple(opcode);
    EXPECT_EQ(reply.code, code) << opcode;
    EXPECT_EQ(ReplyStatus(reply), 0u) << opcode;
    EXPECT_EQ(reply.record.size(), 136u) << opcode;
  }
}

}  // namespace
