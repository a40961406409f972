// Every operation of the drive connection against OpenSSH's sftp-server
// through the sshd fixture, directly and through a proxy server: open
// dispositions and directory demands, reads and writes with end of file,
// listings with links, attributes, rename and remove, the base directory
// rules, ResolvePath, reconnecting, many threads at once and a long
// transfer that allocates nothing once warm.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection/DriveConnection.h"
#include "connection/DriveConnectionImpl.h"
#include "connection/Session.h"
#include "connection/sftp/SftpEngine.h"
#include "connection/transport/Channel.h"
#include "connection/transport/SshSession.h"
#include "connection/transport/Socket.h"
#include "tests/sftp/DriveTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using sftptest::DrivePtr;
using sftptest::DriveServerT;
using sftptest::NewEntries;
using testsupport::RecordingDelegateT;

const char* Name(DriveStatus status) { return DriveStatusName(status); }

// One drive on a fresh server, direct or through a proxy (the parameter).
class DriveTest : public ::testing::TestWithParam<bool> {
 protected:
  // Every test gets its own server and its own remote directory, so files left by one test cannot
  // change another. If an assertion fails here, gtest skips the test body but still runs TearDown.
  void SetUp() override {
    server_ = std::make_unique<DriveServerT>(GetParam());
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    dir_ = server_->RemoteDirectory();
    server_->Configure(&session_, dir_);
    std::string why;
    drive_ = sftptest::ConnectDrive(server_.get(), &delegate_, &session_, &why);
    ASSERT_TRUE(drive_) << why;
  }

  void TearDown() override {
    // The drive is null when SetUp gave up before connecting it.
    if (drive_) drive_->Disconnect(drive_.get(), 0);
  }

  DriveStatus Open(const char* path, uint32_t mode, FileHandle** handle, FileInfo* info = nullptr) {
    FileInfo scratch;
    // Callers that do not care about the info get a scratch one, so the connection is handed a
    // valid pointer either way.
    return drive_->Open(drive_.get(), path, mode, handle, info ? info : &scratch);
  }

  DriveStatus Close(FileHandle* handle) { return drive_->Close(drive_.get(), handle); }

  // Splits the data into pieces of at most kDriveMaxIoLength, since a longer transfer is fatal,
  // and goes on from the count each write reports. 1300123 bytes go out as two pieces of 524288
  // and one of 251547. Empty data makes no call and returns Success. The first failure is returned
  // at once, with the earlier pieces already written.
  DriveStatus WriteAll(FileHandle* handle, const std::string& data, uint64_t offset = 0) {
    for (size_t done = 0; done < data.size();) {
      int n = static_cast<int>(std::min<size_t>(kDriveMaxIoLength, data.size() - done));
      uint64_t at = offset + done;
      // The 64-bit position travels as a low and a high half: 2^32 + 10 becomes 10 and 1.
      DriveStatus status = drive_->Write(drive_.get(), handle, static_cast<uint32_t>(at),
                                         static_cast<uint32_t>(at >> 32), &n, data.data() + done);
      if (status != Success) return status;
      done += static_cast<size_t>(n);
    }
    return Success;
  }

  // Reads until end of file, in pieces of the given size.
  std::string ReadAll(FileHandle* handle, int piece = kDriveMaxIoLength, DriveStatus* last = nullptr) {
    std::string data;
    std::vector<char> buffer(static_cast<size_t>(piece));
    // The cap ends the loop even if reads kept succeeding without bringing any bytes.
    for (int guard = 0; guard < 100000; ++guard) {
      int n = piece;
      // What has been collected so far is also the next offset, so short reads leave no gap.
      DriveStatus status = drive_->Read(drive_.get(), handle, static_cast<uint32_t>(data.size()),
                                        static_cast<uint32_t>(static_cast<uint64_t>(data.size()) >> 32), &n,
                                        buffer.data());
      // End of file arrives as a status of its own, never together with data. Any other failure
      // ends the loop the same way, so a caller that needs to tell them apart passes last.
      if (status != Success) {
        if (last) *last = status;
        EXPECT_EQ(n, 0);
        break;
      }
      data.append(buffer.data(), static_cast<size_t>(n));
    }
    return data;
  }

  std::string Local(const std::string& name) const { return dir_ + "/" + name; }

  // Members are destroyed from the last to the first: the drive goes before the server, the
  // session and the delegate it was connected with. Keep drive_ declared after them.
  RecordingDelegateT delegate_;
  SessionT session_;
  std::unique_ptr<DriveServerT> server_;
  DrivePtr drive_;
  std::string dir_;
};

// Each row names what is at the path before the open, the mode, the status expected and what must
// be there afterwards. The state on disk is checked for refused opens too, so a call that fails
// but still creates or truncates something is caught.
TEST_P(DriveTest, OpenDispositionsAndDirectoryDemands) {
  enum Before { Missing, File, Directory };
  enum After { Unchanged, Created, Truncated, MadeDirectory, StillMissing };
  const struct {
    Before before;
    uint32_t mode;
    DriveStatus expected;
    After after;
  } cases[] = {
      {Missing, OpenExisting | OpenReadAccess, NoSuchFile, StillMissing},
      {Missing, OpenOverwrite | OpenWriteAccess, NoSuchFile, StillMissing},
      {Missing, OpenCreate | OpenWriteAccess, Success, Created},
      {Missing, OpenIf | OpenWriteAccess, Success, Created},
      {Missing, OpenOverwriteIf | OpenWriteAccess, Success, Created},
      {Missing, OpenSupersede | OpenWriteAccess, Success, Created},
      {Missing, OpenIf | OpenDirectory, Success, MadeDirectory},
      {Missing, OpenCreate | OpenDirectory, Success, MadeDirectory},
      {Missing, OpenExisting | OpenDirectory, NoSuchFile, StillMissing},
      {File, OpenExisting | OpenReadAccess, Success, Unchanged},
      {File, OpenIf | OpenReadAccess | OpenWriteAccess, Success, Unchanged},
      {File, OpenCreate | OpenWriteAccess, AlreadyExists, Unchanged},
      {File, OpenOverwrite | OpenWriteAccess, Success, Truncated},
      {File, OpenOverwriteIf | OpenWriteAccess, Success, Truncated},
      {File, OpenSupersede | OpenWriteAccess, Success, Truncated},
      {File, OpenExisting | OpenDirectory, NotADirectory, Unchanged},
      {File, OpenExisting | OpenNonDirectory | OpenReadAccess, Success, Unchanged},
      {Directory, OpenExisting | OpenNonDirectory, FileIsADirectory, Unchanged},
      {Directory, OpenExisting | OpenDirectory, Success, Unchanged},
      {Directory, OpenExisting, Success, Unchanged},
      {Directory, OpenCreate | OpenDirectory, AlreadyExists, Unchanged},
  };
  int index = 0;
  for (const auto& c : cases) {
    // A name per row keeps the rows independent: no open sees what an earlier one left behind.
    std::string name = "open-" + std::to_string(index++);
    SCOPED_TRACE(name + " mode " + std::to_string(c.mode));
    const std::string content = "seven b";
    if (c.before == File) sftptest::WriteOwnedFile(Local(name), content);
    if (c.before == Directory) sftptest::MakeOwnedDirectory(Local(name));

    FileHandle* handle = nullptr;
    FileInfo info;
    // Filled with a pattern so that a field the open forgets to set does not pass as a plausible
    // zero.
    memset(&info, 0xAB, sizeof info);
    DriveStatus status = Open(("\\" + name).c_str(), c.mode, &handle, &info);
    EXPECT_EQ(status, c.expected) << Name(status);
    struct stat st;
    // lstat looks at the local side of the same directory, without going through the drive. The
    // fields of st count only when this succeeds, which is why the checks below test present
    // first.
    bool present = lstat(Local(name).c_str(), &st) == 0;
    switch (c.after) {
      case StillMissing: EXPECT_FALSE(present); break;
      case Created: EXPECT_TRUE(present && S_ISREG(st.st_mode) && st.st_size == 0); break;
      case MadeDirectory: EXPECT_TRUE(present && S_ISDIR(st.st_mode)); break;
      // The file began with seven bytes, so size 0 proves that the open emptied it.
      case Truncated: EXPECT_TRUE(present && st.st_size == 0); break;
      case Unchanged:
        if (c.before == File) {
          // The whole content is compared, not just the size, so an open that rewrote the file
          // with seven other bytes would fail.
          EXPECT_EQ(sftptest::ReadLocalFile(Local(name)), content);
        } else if (c.before == Directory) {
          EXPECT_TRUE(present && S_ISDIR(st.st_mode));
        }
        break;
    }
    if (status == Success) {
      // The info describes the object after the open.
      EXPECT_EQ(info.isDirectory, S_ISDIR(st.st_mode) ? 1 : 0);
      if (!S_ISDIR(st.st_mode)) {
        EXPECT_EQ(info.size, static_cast<uint64_t>(st.st_size));
      }
      EXPECT_EQ(info.modificationTime, static_cast<uint32_t>(st.st_mtime));
      EXPECT_EQ(Close(handle), Success);
    }
  }
}

TEST_P(DriveTest, CustomCreationMaskMakesFilesAndDirectoriesWithIt) {
  // The mask applies to directories as well as files, which is why both are created below with the
  // same 0640.
  session_.SetFileCreationMask(0640, true);
  FileHandle* handle = nullptr;
  ASSERT_EQ(Open("masked.txt", OpenCreate | OpenWriteAccess, &handle), Success);
  EXPECT_EQ(Close(handle), Success);
  ASSERT_EQ(Open("masked-dir", OpenCreate | OpenDirectory, &handle), Success);
  EXPECT_EQ(Close(handle), Success);
  struct stat file, directory;
  ASSERT_EQ(stat(Local("masked.txt").c_str(), &file), 0);
  ASSERT_EQ(stat(Local("masked-dir").c_str(), &directory), 0);
  // The server's own umask may take bits away, never add them.
  EXPECT_EQ(file.st_mode & 0777 & ~0640u, 0u);
  // Read and write for the owner must survive; the group's read bit is left open because a umask
  // may remove it.
  EXPECT_EQ(file.st_mode & 0600, 0600u);
  EXPECT_EQ(directory.st_mode & 0777 & ~0640u, 0u);
}

TEST_P(DriveTest, ReadsAndWritesWithEndOfFile) {
  // OpenSSH's server tells limits of 255 KiB: each request carries 32 KiB.
  SftpEngineStats stats;
  SftpGetStats(GetDriveState(drive_.get())->sftp, &stats);
  // The pool test below derives the number of requests per transfer from these lengths.
  EXPECT_EQ(stats.readLength, 32768);
  EXPECT_EQ(stats.writeLength, 32768);
  // 1.3 MiB: several full pipelines and a short tail.
  std::string data = sftptest::RandomText(1300000 + 123);
  FileHandle* handle = nullptr;
  ASSERT_EQ(Open("\\data.bin", OpenCreate | OpenWriteAccess | OpenReadAccess, &handle), Success);
  ASSERT_EQ(WriteAll(handle, data), Success);
  // Compared inside EXPECT_TRUE, so a mismatch does not print more than a megabyte of text twice.
  EXPECT_TRUE(sftptest::ReadLocalFile(Local("data.bin")) == data);
  DriveStatus last = Success;
  EXPECT_TRUE(ReadAll(handle, kDriveMaxIoLength, &last) == data);
  // ReadAll also stops on a failure; this shows that it stopped because the file ended.
  EXPECT_EQ(last, EndOfFile);
  EXPECT_TRUE(ReadAll(handle, 5000) == data);  // pieces that do not align with the requests
  EXPECT_EQ(Close(handle), Success);

  // A file of 40000 bytes is not a multiple of the 32768-byte request, so a read of the whole file
  // ends in a short reply.
  sftptest::WriteOwnedFile(Local("forty.bin"), data.substr(0, 40000));
  ASSERT_EQ(Open("forty.bin", OpenExisting | OpenReadAccess, &handle), Success);
  std::vector<char> buffer(100000);
  const struct {
    uint32_t offset;
    int wanted;
    DriveStatus expected;
    int got;
  } reads[] = {
      {0, 100000, Success, 40000}, {0, 40000, Success, 40000},   {39000, 16384, Success, 1000},
      {40000, 40000, EndOfFile, 0}, {50000, 10, EndOfFile, 0},   {16384, 16384, Success, 16384},
  };
  // A read that reaches past the end is cut and still a Success: 16384 bytes from 39000 bring the
  // 1000 that are left. EndOfFile comes only when there is nothing at the offset, as at exactly
  // 40000.
  for (const auto& r : reads) {
    SCOPED_TRACE(std::to_string(r.offset) + "+" + std::to_string(r.wanted));
    int n = r.wanted;
    EXPECT_EQ(drive_->Read(drive_.get(), handle, r.offset, 0, &n, buffer.data()), r.expected);
    // Fatal on purpose: the next line uses n as a length.
    ASSERT_EQ(n, r.got);
    EXPECT_EQ(std::string(buffer.data(), static_cast<size_t>(n)), data.substr(r.offset, static_cast<size_t>(n)));
  }
  EXPECT_EQ(Close(handle), Success);

  // Writing past the end leaves a hole; an offset beyond 4 GiB uses the high half.
  ASSERT_EQ(Open("sparse.bin", OpenCreate | OpenWriteAccess, &handle), Success);
  // Four bytes at 2^32 + 10 make the file 2^32 + 14 bytes long. If the high half were lost, the
  // file would end at 14.
  EXPECT_EQ(WriteAll(handle, "tail", (1ull << 32) + 10), Success);
  EXPECT_EQ(Close(handle), Success);
  struct stat st;
  ASSERT_EQ(stat(Local("sparse.bin").c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), (1ull << 32) + 14);

  // A directory handle neither reads nor writes.
  sftptest::MakeOwnedDirectory(Local("folder"));
  // Without OpenDirectory or OpenNonDirectory a folder opens as well, so the kind of the handle
  // has to be checked on each transfer.
  ASSERT_EQ(Open("folder", OpenExisting, &handle), Success);
  int n = 10;
  EXPECT_EQ(drive_->Read(drive_.get(), handle, 0, 0, &n, buffer.data()), FileIsADirectory);
  EXPECT_EQ(n, 0);
  n = 10;
  EXPECT_EQ(drive_->Write(drive_.get(), handle, 0, 0, &n, buffer.data()), FileIsADirectory);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(Close(handle), Success);

  // Writing through a handle opened for reading only is refused by the server.
  ASSERT_EQ(Open("forty.bin", OpenExisting | OpenReadAccess, &handle), Success);
  n = 10;
  // Only the failure and the zero count are fixed here, not which status the refusal is turned
  // into.
  EXPECT_NE(drive_->Write(drive_.get(), handle, 0, 0, &n, buffer.data()), Success);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(Close(handle), Success);
}

TEST_P(DriveTest, ListingsComeInPiecesWithLinksFollowed) {
  sftptest::MakeOwnedDirectory(Local("list"));
  sftptest::MakeOwnedDirectory(Local("list/sub"));
  sftptest::WriteOwnedFile(Local("list/target.txt"), "12345");
  // Link targets are relative to the folder that holds the link, so "sub" means list/sub.
  sftptest::MakeOwnedSymlink("sub", Local("list/link-to-dir"));
  sftptest::MakeOwnedSymlink("target.txt", Local("list/link-to-file"));
  sftptest::MakeOwnedSymlink("nowhere", Local("list/dangling"));
  // 120 entries are listed: ".", "..", sub, target.txt, two links and 114 files.
  for (int i = 0; i < 114; ++i) sftptest::WriteOwnedFile(Local("list/f" + std::to_string(i)), std::string(i, 'x'));

  FileHandle* handle = nullptr;
  FileInfo info;
  ASSERT_EQ(Open("list", OpenExisting | OpenDirectory, &handle, &info), Success);
  EXPECT_EQ(info.isDirectory, 1);
  // All calls append to this one array, which lets the checks further down look at the whole
  // listing at once.
  auto entries = NewEntries();
  const struct {
    int wanted;
    DriveStatus expected;
    int delivered;
  } calls[] = {{50, Success, 50}, {50, Success, 50}, {50, NoMoreFiles, 20}, {50, NoMoreFiles, 0}};
  // 120 entries in pieces of 50 arrive as 50, 50 and 20. The short piece already carries
  // NoMoreFiles, so a caller must take the delivered entries before it acts on the status. Asking
  // again after the end gives the same status and 0 entries.
  for (const auto& call : calls) {
    // The count goes in as the most entries wanted and comes back as the number delivered.
    int count = call.wanted;
    int before = ArrayCount(entries.get());
    EXPECT_EQ(drive_->ReadDirectory(drive_.get(), handle, &count, entries.get()), call.expected);
    EXPECT_EQ(count, call.delivered);
    EXPECT_EQ(ArrayCount(entries.get()) - before, call.delivered);
  }
  std::vector<std::string> names = sftptest::EntryNames(entries.get());
  EXPECT_EQ(std::count(names.begin(), names.end(), "."), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), ".."), 1);
  // A link whose target does not exist is left out of the listing, and of the 120.
  EXPECT_EQ(std::count(names.begin(), names.end(), "dangling"), 0);
  const DirectoryEntry* dirLink = sftptest::FindEntry(entries.get(), "link-to-dir");
  const DirectoryEntry* fileLink = sftptest::FindEntry(entries.get(), "link-to-file");
  const DirectoryEntry* f7 = sftptest::FindEntry(entries.get(), "f7");
  ASSERT_TRUE(dirLink && fileLink && f7);
  EXPECT_EQ(dirLink->info.isDirectory, 1);
  EXPECT_EQ(fileLink->info.isDirectory, 0);
  // The size is that of the target, "12345", and not the ten characters of the link's text.
  EXPECT_EQ(fileLink->info.size, 5u);
  // File f7 was written with seven bytes, so this catches attributes paired with the wrong name.
  EXPECT_EQ(f7->info.size, 7u);
  struct stat st;
  ASSERT_EQ(stat(Local("list/f7").c_str(), &st), 0);
  EXPECT_EQ(f7->info.modificationTime, static_cast<uint32_t>(st.st_mtime));
  std::sort(names.begin(), names.end());
  // adjacent_find sees only neighbours, hence the sort before it. Duplicates would mean that a
  // piece began again inside the previous one.
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << "an entry came twice";
  EXPECT_EQ(Close(handle), Success);

  // A file handle is not listed.
  ASSERT_EQ(Open("list/target.txt", OpenExisting | OpenReadAccess, &handle), Success);
  int count = 5;
  EXPECT_EQ(drive_->ReadDirectory(drive_.get(), handle, &count, entries.get()), NotADirectory);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(Close(handle), Success);
}

TEST_P(DriveTest, AttributesAreReadAndSet) {
  sftptest::WriteOwnedFile(Local("attr.txt"), "0123456789");
  DirectoryEntry entry;
  ASSERT_EQ(drive_->GetAttributes(drive_.get(), "\\attr.txt", &entry), Success);
  EXPECT_STREQ(entry.name, "\\attr.txt");  // the path as passed
  EXPECT_EQ(entry.info.size, 10u);
  EXPECT_EQ(entry.info.isDirectory, 0);
  // The empty path stands for the base directory.
  ASSERT_EQ(drive_->GetAttributes(drive_.get(), "", &entry), Success);
  EXPECT_EQ(entry.info.isDirectory, 1);

  // Both copies hold the same pattern, so the comparison shows that a failed call writes nothing
  // at all into the entry, not even the name.
  memset(&entry, 0x5A, sizeof entry);
  DirectoryEntry untouched = entry;
  EXPECT_EQ(drive_->GetAttributes(drive_.get(), "missing\\file", &entry), NoSuchFile);
  EXPECT_EQ(memcmp(&entry, &untouched, sizeof entry), 0);

  FileHandle* handle = nullptr;
  ASSERT_EQ(Open("attr.txt", OpenExisting | OpenWriteAccess, &handle), Success);
  const struct {
    uint32_t which;
    uint32_t size, access, modification;
    uint64_t expectedSize;
    uint32_t expectedAccess, expectedModification;
  } cases[] = {
      {SetModificationTime, 0, 1111111111, 1222222222, 10, 1222222222, 1222222222},
      {SetAccessTime, 0, 1333333333, 1444444444, 10, 1333333333, 1333333333},
      {SetAccessTime | SetModificationTime, 0, 1000000000, 1100000000, 10, 1000000000, 1100000000},
      {SetSize, 4, 0, 0, 4, 0, 0},  // truncating sets the times of its own
      {SetSize | SetModificationTime, 100000, 0, 1500000000, 100000, 1500000000, 1500000000},
  };
  // The rows work on one open file, one after the other: its size stays 10, is cut to 4 and then
  // grows to 100000. When only one of the two times is given it lands in both, as the first row
  // shows: 1222222222 for access and modification alike.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.which);
    EXPECT_EQ(drive_->SetAttributes(drive_.get(), handle, c.size, 0, c.access, c.modification, 0, 0, c.which),
              Success);
    struct stat st;
    ASSERT_EQ(stat(Local("attr.txt").c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), c.expectedSize);
    // The row that changes the size alone has 0 here, because the server then stamps times the
    // test cannot know.
    if (c.expectedModification == 0) continue;
    EXPECT_EQ(static_cast<uint32_t>(st.st_atime), c.expectedAccess);
    EXPECT_EQ(static_cast<uint32_t>(st.st_mtime), c.expectedModification);
  }
  EXPECT_EQ(Close(handle), Success);
  ASSERT_EQ(drive_->GetAttributes(drive_.get(), "attr.txt", &entry), Success);
  EXPECT_EQ(entry.info.size, 100000u);
  // The drive's own answer must agree with what stat showed for the last row.
  EXPECT_EQ(entry.info.accessTime, 1500000000u);
  EXPECT_EQ(entry.info.modificationTime, 1500000000u);

  // A directory's times are set through its open handle too (sftp-server
  // takes no FSETSTAT on a directory handle).
  sftptest::MakeOwnedDirectory(Local("attr-dir"));
  ASSERT_EQ(Open("attr-dir", OpenExisting | OpenDirectory, &handle), Success);
  EXPECT_EQ(drive_->SetAttributes(drive_.get(), handle, 0, 0, 1234567890, 1234567891, 0, 0,
                                  SetAccessTime | SetModificationTime),
            Success);
  EXPECT_EQ(Close(handle), Success);
  struct stat st;
  ASSERT_EQ(stat(Local("attr-dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1234567891);
  EXPECT_EQ(st.st_atime, 1234567890);
}

TEST_P(DriveTest, RenameAndRemove) {
  sftptest::WriteOwnedFile(Local("a.txt"), "a");
  sftptest::WriteOwnedFile(Local("b.txt"), "b");
  sftptest::MakeOwnedDirectory(Local("d"));
  sftptest::MakeOwnedDirectory(Local("full"));
  sftptest::WriteOwnedFile(Local("full/x"), "x");
  sftptest::MakeOwnedDirectory(Local("hidden"));
  sftptest::WriteOwnedFile(Local("hidden/.x"), "x");

  EXPECT_EQ(drive_->Rename(drive_.get(), "\\a.txt", "\\d\\moved.txt"), Success);
  EXPECT_EQ(sftptest::ReadLocalFile(Local("d/moved.txt")), "a");
  EXPECT_FALSE(testsupport::FileExists(Local("a.txt")));
  // Never onto an existing target: the caller removes it first.
  EXPECT_EQ(drive_->Rename(drive_.get(), "d/moved.txt", "b.txt"), AlreadyExists);
  EXPECT_EQ(sftptest::ReadLocalFile(Local("b.txt")), "b");
  EXPECT_EQ(sftptest::ReadLocalFile(Local("d/moved.txt")), "a");
  EXPECT_EQ(drive_->Rename(drive_.get(), "missing", "elsewhere"), NoSuchFile);
  // A missing parent of the new name gives the same status as a missing source.
  EXPECT_EQ(drive_->Rename(drive_.get(), "b.txt", "no\\such\\dir\\b.txt"), NoSuchFile);

  const struct {
    const char* path;
    uint8_t isDirectory;
    DriveStatus expected;
    bool goneAfter;
  } removals[] = {
      {"b.txt", 0, Success, true},        {"b.txt", 0, NoSuchFile, true}, {"d\\moved.txt", 0, Success, true},
      {"d", 1, Success, true},             {"full", 1, DirectoryNotEmpty, false}, {"full\\x", 1, NoSuchFile, false},
      {"hidden", 1, DirectoryNotEmpty, false},
  };
  // The order of the rows matters. The second removal of b.txt finds nothing, and d can go only
  // because the row before took moved.txt out of it. Asking to remove the file full\x as a
  // directory answers NoSuchFile and leaves it in place, and a folder holding only a dot file
  // still counts as not empty.
  for (const auto& r : removals) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(drive_->Remove(drive_.get(), r.path, r.isDirectory), r.expected);
    std::string local = Local(r.path);
    // The drive takes backslashes, the local file system needs slashes.
    std::replace(local.begin(), local.end(), '\\', '/');
    EXPECT_EQ(!testsupport::FileExists(local), r.goneAfter);
  }
}

TEST_P(DriveTest, ResolvePathIsRelativeToTheBase) {
  sftptest::MakeOwnedDirectory(Local("docs"));
  sftptest::MakeOwnedDirectory(dir_ + "2");  // a sibling whose name begins like the base
  char out[kDrivePathSize];
  const struct {
    const char* path;
    const char* expected;
  } cases[] = {
      {".", "\\"}, {"", "\\"}, {"\\docs", "\\docs"}, {"docs\\..\\docs", "\\docs"}, {"..", "\\"}, {"..\\files2", "\\"},
  };
  // Answers start at the base, shown as a single backslash, and whatever lies outside it shows as
  // the base too. The sibling folder begins with the same characters as the base, so a comparison
  // of prefixes that ignores where a path component ends would take it for something inside.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_EQ(drive_->ResolvePath(drive_.get(), c.path, out, sizeof out), Success);
    EXPECT_STREQ(out, c.expected);
  }
  // Four bytes leave room for three characters and the terminator.
  EXPECT_EQ(drive_->ResolvePath(drive_.get(), "docs", out, 4), Success);
  EXPECT_STREQ(out, "\\do");  // cut to the buffer
  EXPECT_EQ(drive_->ResolvePath(drive_.get(), "no/such/dir", out, sizeof out), NoSuchFile);

  char relative[kDrivePathSize];
  std::string remote = dir_ + "/docs/x.txt";
  // Here the path is a remote one and only the base is taken off; the slashes stay as they are.
  EXPECT_EQ(drive_->GetRelativePath(drive_.get(), remote.c_str(), relative, sizeof relative), Success);
  EXPECT_STREQ(relative, "/docs/x.txt");
  // A path that does not lie under the base gives an empty string and still Success, unlike on a
  // drive with an empty base, where the path comes back whole.
  EXPECT_EQ(drive_->GetRelativePath(drive_.get(), "/short", relative, sizeof relative), Success);
  EXPECT_STREQ(relative, "");
}

TEST_P(DriveTest, HandlesFromBeforeALossAreNeverSent) {
  FileHandle* old = nullptr;
  ASSERT_EQ(Open("old.txt", OpenCreate | OpenWriteAccess | OpenReadAccess, &old), Success);
  ASSERT_EQ(WriteAll(old, "before"), Success);
  FileHandle* oldDirectory = nullptr;
  ASSERT_EQ(Open("", OpenExisting | OpenDirectory, &oldDirectory), Success);

  // Both handles stay open across this, so they belong to a session that no longer exists when
  // they are used below.
  EXPECT_EQ(drive_->Disconnect(drive_.get(), 0), Success);
  EXPECT_EQ(drive_->CheckConnection(drive_.get()), ConnectionLost);
  FileHandle* handle = nullptr;
  EXPECT_EQ(Open("old.txt", OpenExisting, &handle), ConnectionLost);
  DirectoryEntry entry;
  EXPECT_EQ(drive_->GetAttributes(drive_.get(), "old.txt", &entry), ConnectionLost);

  int error = 0;
  ASSERT_EQ(drive_->Connect(drive_.get(), &session_, &error), Success) << error;
  EXPECT_EQ(drive_->CheckConnection(drive_.get()), Success);
  // The new session's first handle is likely to carry the same server bytes
  // as the old one: the old handle must not reach it.
  FileHandle* fresh = nullptr;
  ASSERT_EQ(Open("fresh.txt", OpenCreate | OpenWriteAccess, &fresh), Success);
  int n = 5;
  char buffer[16] = "XXXXX";
  // If the old handle were sent and matched the new file's, these five bytes would end up in
  // fresh.txt; the check that it is empty at the end would show it.
  EXPECT_EQ(drive_->Write(drive_.get(), old, 0, 0, &n, buffer), ConnectionLost);
  EXPECT_EQ(n, 0);
  n = 5;
  EXPECT_EQ(drive_->Read(drive_.get(), old, 0, 0, &n, buffer), ConnectionLost);
  EXPECT_EQ(drive_->SetAttributes(drive_.get(), old, 0, 0, 0, 0, 0, 0, SetSize), ConnectionLost);
  int count = 10;
  auto entries = NewEntries();
  EXPECT_EQ(drive_->ReadDirectory(drive_.get(), oldDirectory, &count, entries.get()), ConnectionLost);
  // Closing a stale handle reports the loss instead of Success.
  EXPECT_EQ(Close(old), ConnectionLost);
  EXPECT_EQ(Close(oldDirectory), ConnectionLost);
  EXPECT_EQ(Close(fresh), Success);
  // Both files on disk prove it independently of the statuses: the new one got nothing, and the
  // old one kept what was written before the loss.
  EXPECT_EQ(sftptest::ReadLocalFile(Local("fresh.txt")), "");
  EXPECT_EQ(sftptest::ReadLocalFile(Local("old.txt")), "before");
}

TEST_P(DriveTest, ManyThreadsShareTheConnection) {
  constexpr int kThreads = 12;
  std::vector<std::string> contents;
  // Random text of a different length for each thread, from 700000 up to 745089 bytes, so data
  // that reaches the wrong thread differs in content and in size.
  for (int i = 0; i < kThreads; ++i) contents.push_back(sftptest::RandomText(700000 + 4099 * i));
  for (int i = 0; i < 40; ++i) sftptest::WriteOwnedFile(Local("shared-" + std::to_string(i)), "s");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes t while the threads run.
    // Failures are counted in an atomic and judged once all threads have joined.
    threads.emplace_back([&, t] {
      std::string name = "thread-" + std::to_string(t);
      FileHandle* handle = nullptr;
      if (Open(name.c_str(), OpenCreate | OpenWriteAccess | OpenReadAccess, &handle) != Success) {
        ++failures;
        return;
      }
      if (WriteAll(handle, contents[t]) != Success || ReadAll(handle) != contents[t]) ++failures;
      if (Close(handle) != Success) ++failures;
      FileHandle* directory = nullptr;
      if (Open("", OpenExisting | OpenDirectory, &directory) != Success) {
        ++failures;
        return;
      }
      auto entries = NewEntries();
      DriveStatus status = Success;
      // Pieces of seven force several listing calls among the other threads' transfers. The folder
      // holds at most 54 entries with the dot entries, so about eight calls reach the end; the cap
      // of 100 only stops a listing that never ends.
      for (int guard = 0; guard < 100 && status == Success; ++guard) {
        int count = 7;
        status = drive_->ReadDirectory(drive_.get(), directory, &count, entries.get());
      }
      // The other threads may still be creating their files, so only an entry made before the
      // threads began is looked for.
      if (status != NoMoreFiles || !sftptest::FindEntry(entries.get(), "shared-39")) ++failures;
      if (Close(directory) != Success) ++failures;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // Reading the files locally finds data that was written wrongly but read back the same way.
  for (int t = 0; t < kThreads; ++t)
    EXPECT_TRUE(sftptest::ReadLocalFile(Local("thread-" + std::to_string(t))) == contents[t]) << t;
}

TEST_P(DriveTest, EveryCallEndsWithinTheTimeOutDuringAStall) {
  constexpr int kTimeoutMs = 1500;
  // A call may start its wait just before the stall shows; twice the time
  // is a bound no correct call comes near.
  constexpr int64_t kBoundMs = 2 * kTimeoutMs;
  sftptest::WriteOwnedFile(Local("big.bin"), sftptest::RandomText(4 << 20));
  sftptest::MakeOwnedDirectory(Local("d"));
  // Relative to d, so each link leads to the big file next to the folder, and listing them needs
  // further requests to follow them.
  for (int i = 0; i < 20; ++i) sftptest::MakeOwnedSymlink("../big.bin", Local("d/link-" + std::to_string(i)));
  FileHandle* big = nullptr;
  ASSERT_EQ(Open("big.bin", OpenExisting | OpenReadAccess | OpenWriteAccess, &big), Success);
  pid_t session = server_->Server().GetSessionProcess();
  ASSERT_GT(session, 0);
  SetSftpTimingForTests(kTimeoutMs, 0, 0, 0);
  // A stopped process keeps its connection open, so nothing reports a loss: the calls have only
  // the time-out to end them.
  ASSERT_EQ(kill(session, SIGSTOP), 0);

  // Every kind of wait at once: room among the outstanding requests (eight
  // pipelined reads of 32 requests each), the send queue and the channel
  // window (writes), single requests (stat) and an operation of many
  // requests (a listing that follows twenty links).
  struct Call {
    std::string what;
    DriveStatus status;
    int64_t ms;
  };
  std::mutex lock;
  std::vector<Call> calls;
  // Runs one call and notes how long it took. The lock is taken after the call has returned, so
  // the calls wait side by side and do not add up in each other's times.
  auto timed = [&](const std::string& what, const std::function<DriveStatus()>& call) {
    auto start = std::chrono::steady_clock::now();
    DriveStatus status = call();
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                     .count();
    std::lock_guard<std::mutex> guard(lock);
    calls.push_back({what, status, ms});
  };
  // Twelve transfers, one stat and one thread for the folder; each counts itself out as it ends.
  std::atomic<int> running{14};
  std::vector<std::thread> threads;
  std::vector<char> buffers(static_cast<size_t>(12) * kDriveMaxIoLength);
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      // Each transfer has its own slice of the buffer, since all of them run at once.
      char* buffer = buffers.data() + static_cast<size_t>(t) * kDriveMaxIoLength;
      int n = kDriveMaxIoLength;
      // Eight pieces of 524288 bytes cover exactly the 4 MiB of the file, so every read asks for
      // data that exists. The four writers, 8 to 11, use the first four pieces again.
      uint32_t at = static_cast<uint32_t>(t % 8) * kDriveMaxIoLength;
      if (t < 8) {
        timed("read", [&] { return drive_->Read(drive_.get(), big, at, 0, &n, buffer); });
      } else {
        timed("write", [&] { return drive_->Write(drive_.get(), big, at, 0, &n, buffer); });
      }
      --running;
    });
  }
  threads.emplace_back([&] {
    DirectoryEntry entry;
    timed("stat", [&] { return drive_->GetAttributes(drive_.get(), "big.bin", &entry); });
    --running;
  });
  threads.emplace_back([&] {
    FileHandle* folder = nullptr;
    timed("open folder", [&] { return Open("d", OpenExisting | OpenDirectory, &folder); });
    // With the server stopped the open is expected to fail and leave folder null, which skips the
    // listing. If it does open, the listing and the close are timed as well.
    if (folder) {
      auto entries = NewEntries();
      int count = 64;
      timed("list", [&] { return drive_->ReadDirectory(drive_.get(), folder, &count, entries.get()); });
      timed("close folder", [&] { return Close(folder); });
    }
    --running;
  });
  // Bounded however the calls behave: after a while the server goes on,
  // and every call ends then.
  for (int i = 0; i < 100 && running > 0; ++i) usleep(100 * 1000);
  // Must come before the joins: a call that ignored its time-out would otherwise keep its thread
  // waiting for a stopped server.
  kill(session, SIGCONT);
  for (auto& thread : threads) thread.join();
  // The setting takes no drive, so without this call the short time-out would carry over to later
  // tests.
  SetSftpTimingForTests(0, 0, 0, 0);

  // Each of the 14 threads records at least one call; the folder thread adds two more if its open
  // worked.
  ASSERT_GE(calls.size(), 14u);
  for (const Call& call : calls) {
    SCOPED_TRACE(call.what + " " + Name(call.status) + " " + std::to_string(call.ms) + " ms");
    EXPECT_LE(call.ms, kBoundMs);
    // Nothing is reported done that the server did not answer.
    if (call.what != "close folder") {
      EXPECT_NE(call.status, Success);
    }
  }
  // Once the network flows again the drive goes on.
  DirectoryEntry entry;
  // Starts as a failure so that the loop makes its first attempt. Up to 50 attempts with 100 ms
  // between them leave the server time to work through what piled up.
  DriveStatus after = TimedOut;
  for (int i = 0; i < 50 && after != Success; ++i) {
    after = drive_->GetAttributes(drive_.get(), "big.bin", &entry);
    if (after != Success) usleep(100 * 1000);
  }
  EXPECT_EQ(after, Success) << Name(after);
  // The handle from before the stall still closes normally, which means the drive kept its session
  // and did not reconnect behind the test's back.
  EXPECT_EQ(Close(big), Success);
}

// Writes of more than the server's window are sent while the server is
// stopped: the engine's thread waits for window that never comes. Closing
// the drive then ends within the session's time-out (which also limits each
// wait for the network), not after the socket's default wait of 25 s.
TEST_P(DriveTest, DisconnectDuringAStallEndsWithinTheTimeOut) {
  constexpr int kTimeoutSeconds = 2;
  constexpr int64_t kBoundMs = 3 * kTimeoutSeconds * 1000;
  // The fixture has already connected this drive with the usual time-out. The new one is to count
  // from the connect on, so the drive is closed and replaced after the session is changed.
  drive_->Disconnect(drive_.get(), 0);
  session_.SetConnectTimeout(kTimeoutSeconds);
  std::string why;
  drive_ = sftptest::ConnectDrive(server_.get(), &delegate_, &session_, &why);
  ASSERT_TRUE(drive_) << why;
  FileHandle* file = nullptr;
  ASSERT_EQ(Open("window.bin", OpenIf | OpenReadAccess | OpenWriteAccess, &file), Success);
  pid_t session = server_->Server().GetSessionProcess();
  ASSERT_GT(session, 0);
  ASSERT_EQ(kill(session, SIGSTOP), 0);

  // Sixteen writes of 512 KiB at once: 8 MiB, four times the 2 MiB window
  // an sshd gives.
  std::vector<char> buffer(kDriveMaxIoLength, 'w');
  // Preset to a value that is not an outcome. Every thread writes only its own element, so no lock
  // is needed.
  std::vector<DriveStatus> results(16, MaxStatus);
  std::vector<std::thread> writers;
  for (int t = 0; t < 16; ++t)
    writers.emplace_back([&, t] {
      int n = kDriveMaxIoLength;
      results[static_cast<size_t>(t)] =
          drive_->Write(drive_.get(), file, static_cast<uint32_t>(t) * kDriveMaxIoLength, 0, &n, buffer.data());
    });
  // All writes have come back before the clock starts, so only the time of the Disconnect is
  // measured.
  for (auto& writer : writers) writer.join();
  for (DriveStatus status : results) EXPECT_NE(status, Success) << Name(status);

  auto start = std::chrono::steady_clock::now();
  // Called while the server is still stopped; after SIGCONT the stall would be over and the
  // measurement would prove nothing.
  drive_->Disconnect(drive_.get(), 0);
  int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // Comes before the check so that the server goes on however long the Disconnect took.
  kill(session, SIGCONT);
  EXPECT_LE(ms, kBoundMs);
  // The handle belongs to the session that ended: its close says so.
  EXPECT_EQ(Close(file), ConnectionLost);

  // The drive connects again once the server goes on.
  drive_ = sftptest::ConnectDrive(server_.get(), &delegate_, &session_, &why);
  ASSERT_TRUE(drive_) << why;
  DirectoryEntry entry;
  EXPECT_EQ(drive_->GetAttributes(drive_.get(), "window.bin", &entry), Success);
}

// What the pools of the connection have made, read while nothing is in
// flight (every pooled object is then back in its pool). The channel's and
// socket's pools also hold received messages, as many as arrive before they
// are read, which the channel window bounds.
struct PoolCounts {
  SftpEngineStats engine;
  std::vector<int> transport;
};

// Takes the engine's own counters and the number of free objects in each transport pool. Call it
// only between transfers: an object in use is missing from its pool's free count.
PoolCounts CountPools(_DriveConnection* drive) {
  _DriveState* state = GetDriveState(drive);
  PoolCounts counts;
  SftpGetStats(state->sftp, &counts.engine);
  // The position in this list is the pool number a failure prints: 0 to 2 belong to the server's
  // connection, and 3 to 5 follow only with a proxy.
  counts.transport = {PoolFreeCount(state->connection->packetPool), PoolFreeCount(state->connection->nodePool),
                      PoolFreeCount(state->sshSession->socket->packetPool)};
  if (state->proxyConnection) {
    counts.transport.push_back(PoolFreeCount(state->proxyConnection->packetPool));
    counts.transport.push_back(PoolFreeCount(state->proxyConnection->nodePool));
    counts.transport.push_back(PoolFreeCount(state->proxySession->socket->packetPool));
  }
  return counts;
}

TEST_P(DriveTest, SteadyTransfersTakeEverythingFromThePools) {
  std::string chunk = sftptest::RandomText(kDriveMaxIoLength);
  FileHandle* handle = nullptr;
  ASSERT_EQ(Open("long.bin", OpenCreate | OpenWriteAccess | OpenReadAccess, &handle), Success);
  std::vector<char> buffer(kDriveMaxIoLength);
  // An ASSERT inside the lambda leaves the lambda, not the test, and needs it to return nothing.
  auto transfer = [&](int rounds) {
    for (int i = 0; i < rounds; ++i) {
      // Every round has its own offset; the highest, 63 times 524288, fits in 32 bits, so the high
      // half stays 0.
      uint32_t offset = static_cast<uint32_t>(i) * kDriveMaxIoLength;
      int n = kDriveMaxIoLength;
      ASSERT_EQ(drive_->Write(drive_.get(), handle, offset, 0, &n, chunk.data()), Success);
      n = kDriveMaxIoLength;
      ASSERT_EQ(drive_->Read(drive_.get(), handle, offset, 0, &n, buffer.data()), Success);
      ASSERT_EQ(n, kDriveMaxIoLength);
    }
  };
  // Two rounds let the pools grow to what one transfer needs. Anything made after the count below
  // would be growth during steady work.
  transfer(2);
  PoolCounts warm = CountPools(drive_.get());
  transfer(64);  // 32 MiB each way, 2048 requests and replies each way
  PoolCounts after = CountPools(drive_.get());
  // One pipeline holds an event and a node per request at once (the pools
  // start with kSftpInitialEvents of each), and at most a packet per request
  // (requests not yet sent and replies not yet read); a long transfer makes
  // no more.
  int32_t piece = std::min(warm.engine.readLength, warm.engine.writeLength);
  // The division rounds up: 524288 bytes in requests of 32768 need 16. If the pools start with
  // more than that, the larger number is what must be found.
  int pipeline = std::max<int>(kSftpInitialEvents, (kDriveMaxIoLength + piece - 1) / piece);
  EXPECT_EQ(warm.engine.eventsMade, pipeline);
  EXPECT_EQ(warm.engine.nodesMade, pipeline);
  EXPECT_EQ(after.engine.eventsMade, pipeline);
  EXPECT_EQ(after.engine.nodesMade, pipeline);
  EXPECT_LE(after.engine.packetsMade, pipeline);
  // Checks that nothing was in flight when the counts were taken, without which they would mean
  // little.
  EXPECT_EQ(after.engine.outstanding + after.engine.queued + after.engine.pending + after.engine.replies, 0);
  for (size_t i = 0; i < after.transport.size(); ++i) EXPECT_LE(after.transport[i], 16) << "pool " << i;
  // The buffer holds the read of the last round, and each round wrote the same chunk.
  EXPECT_TRUE(memcmp(buffer.data(), chunk.data(), chunk.size()) == 0);
  EXPECT_EQ(Close(handle), Success);
}

// Runs each DriveTest twice, with GetParam false for a direct connection and true for one through
// the proxy.
INSTANTIATE_TEST_SUITE_P(DirectAndProxied, DriveTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) { return param.param ? "Proxy" : "Direct"; });

// ---- connecting ----

TEST(DriveConnectTest, FreshConnectionIsLostAndRefusesEverything) {
  RecordingDelegateT delegate;
  DrivePtr drive(CreateTarnwick(delegate.Get()));
  EXPECT_EQ(drive->CheckConnection(drive.get()), ConnectionLost);
  FileHandle* handle = nullptr;
  FileInfo info;
  EXPECT_EQ(drive->Open(drive.get(), "x", OpenExisting, &handle, &info), ConnectionLost);
  DirectoryEntry entry;
  EXPECT_EQ(drive->GetAttributes(drive.get(), "x", &entry), ConnectionLost);
  EXPECT_EQ(drive->Rename(drive.get(), "x", "y"), ConnectionLost);
  EXPECT_EQ(drive->Remove(drive.get(), "x", 0), ConnectionLost);
  char out[16];
  EXPECT_EQ(drive->ResolvePath(drive.get(), ".", out, sizeof out), ConnectionLost);
  EXPECT_EQ(drive->Disconnect(drive.get(), 0), Success);
  // Neither the refused calls nor the Disconnect of a drive that was never up may reach the
  // delegate.
  EXPECT_TRUE(delegate.events.empty());  // no network activity at all
}

TEST(DriveConnectTest, BaseDirectoryRules) {
  DriveServerT server(false);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  const std::string dir = server.RemoteDirectory();
  sftptest::MakeOwnedDirectory(dir + "/inner");
  // The part of the remote path before "/fixtures/" is taken as the login's home directory. The
  // rows with an empty base expect it in full, with backslashes, since there is no base to take
  // off.
  std::string home = dir.substr(0, dir.find("/fixtures/"));
  std::string backslashed = dir + "/inner";
  std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
  std::string homeBackslashed = home;
  std::replace(homeBackslashed.begin(), homeBackslashed.end(), '/', '\\');
  const struct {
    std::string directory;
    std::string expectedResolve;  // of "."
    std::string expectedSessionDirectory;
  } cases[] = {
      {dir, "\\", dir},
      {dir + "/", "\\", dir + "/"},
      {backslashed, "\\", dir + "/inner"},  // reaches the server with forward slashes
      {dir + "/inner/../inner", "\\", dir + "/inner/../inner"},
      {"/", homeBackslashed, "/"},           // the server's root: the base is empty
      {"", homeBackslashed, ""},             // no directory: the home directory shows
      {".", "\\", "."},                      // the home directory as the base
  };
  // Each row connects a new drive. The session keeps the directory as it was given, trailing slash
  // and inner ".." included; only backslashes are turned into slashes.
  for (const auto& c : cases) {
    SCOPED_TRACE("directory \"" + c.directory + "\"");
    RecordingDelegateT delegate;
    SessionT session;
    server.Configure(&session, c.directory);
    std::string why;
    DrivePtr drive = sftptest::ConnectDrive(&server, &delegate, &session, &why);
    ASSERT_TRUE(drive) << why;
    char out[kDrivePathSize];
    ASSERT_EQ(drive->ResolvePath(drive.get(), ".", out, sizeof out), Success);
    EXPECT_EQ(std::string(out), c.expectedResolve);
    EXPECT_EQ(std::string(session.GetDirectory()), c.expectedSessionDirectory);
    drive->Disconnect(drive.get(), 0);
  }

  // A directory that is missing, or no directory, fails the connect with
  // its own code, also on a reconnect of a drive that was up before: the
  // drive never shows another folder in its place. The drive stays usable.
  RecordingDelegateT delegate;
  SessionT session;
  server.Configure(&session, dir);
  std::string why;
  DrivePtr drive = sftptest::ConnectDrive(&server, &delegate, &session, &why);
  ASSERT_TRUE(drive) << why;
  drive->Disconnect(drive.get(), 0);
  sftptest::WriteOwnedFile(dir + "/plain.txt", "x");
  const struct {
    std::string directory;
    int code;
  } refused[] = {{dir + "/gone", ConnectErrorDirectoryNotFound}, {dir + "/plain.txt", ConnectErrorDirectoryUnusable}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.directory);
    session.SetDirectory(c.directory.c_str());
    int code = 0;
    // The status is ConnectionLost for both refusals; only the code tells a missing directory from
    // a path that is a plain file.
    EXPECT_EQ(drive->Connect(drive.get(), &session, &code), ConnectionLost);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(drive->CheckConnection(drive.get()), ConnectionLost);
  }
  session.SetDirectory(dir.c_str());
  int code = 0;
  // The same drive object connects after two refusals, which is what staying usable means here.
  ASSERT_EQ(drive->Connect(drive.get(), &session, &code), Success);
  char out[kDrivePathSize];
  ASSERT_EQ(drive->ResolvePath(drive.get(), ".", out, sizeof out), Success);
  EXPECT_STREQ(out, "\\");
  drive->Disconnect(drive.get(), 0);
}

TEST(DriveConnectTest, StagesAndFailuresAndReconnectReuseTheObjects) {
  for (bool throughProxy : {false, true}) {
    SCOPED_TRACE(throughProxy ? "proxy" : "direct");
    DriveServerT server(throughProxy);
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;
    RecordingDelegateT delegate;
    SessionT session;
    server.Configure(&session, server.RemoteDirectory());
    DrivePtr drive(CreateTarnwick(delegate.Get()));
    // The pointers are noted before the first connect and compared after each later one. Other
    // code may hold on to them, so a reconnect must not replace the objects.
    _DriveState* state = GetDriveState(drive.get());
    _SftpClient* engine = state->sftp;
    _SshSession* ssh = state->sshSession;

    // A wrong password fails the connect with the login's code; the drive
    // stays usable.
    session.SetPassword("wrong");
    // With a password that is not saved the failed login ends in a cancelled prompt, and that is
    // the code expected below.
    session.SetPasswordState(PasswordNotSaved);
    int code = 0;
    EXPECT_EQ(drive->Connect(drive.get(), &session, &code), ConnectionLost);
    EXPECT_EQ(code, ConnectErrorPasswordCancelled);
    EXPECT_EQ(drive->CheckConnection(drive.get()), ConnectionLost);

    session.SetPassword(testsupport::kSshdTestPassword);
    // Drops the stages of the failed attempt so that the list holds those of the next connect
    // alone.
    delegate.stages.clear();
    ASSERT_EQ(drive->Connect(drive.get(), &session, &code), Success) << code;
    // Through a proxy the stages 4 to 11 come twice, with 12 and 13 in between. A direct
    // connection goes from 11 straight to 14. The comparison fixes the order as well as the set.
    std::vector<int> expected = throughProxy
        ? std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 4, 5, 6, 7, 8, 9, 10, 11, 14, 15}
        : std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 14, 15};
    EXPECT_EQ(delegate.stages, expected);
    // Read only after a connect has succeeded; a direct drive must have none.
    _SshSession* proxy = state->proxySession;
    EXPECT_EQ(proxy != nullptr, throughProxy);

    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      sftptest::WriteOwnedFile(server.RemoteDirectory() + "/r" + std::to_string(round), "x");
      DirectoryEntry entry;
      // A new file in each round shows that the reconnected drive really talks to the server.
      EXPECT_EQ(drive->GetAttributes(drive.get(), ("r" + std::to_string(round)).c_str(), &entry), Success);
      // The last argument alternates between 0 and 1, so reconnecting is tried after both kinds of
      // Disconnect.
      EXPECT_EQ(drive->Disconnect(drive.get(), round % 2), Success);
      EXPECT_EQ(drive->CheckConnection(drive.get()), ConnectionLost);
      ASSERT_EQ(drive->Connect(drive.get(), &session, &code), Success) << code;
      EXPECT_EQ(state->sftp, engine);
      EXPECT_EQ(state->sshSession, ssh);
      EXPECT_EQ(state->proxySession, proxy);
    }
    drive->Disconnect(drive.get(), 0);
  }
}

TEST(DriveConnectTest, LossIsNoticedAndEveryCallFailsFast) {
  DriveServerT server(false);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  RecordingDelegateT delegate;
  SessionT session;
  server.Configure(&session, server.RemoteDirectory());
  std::string why;
  DrivePtr drive = sftptest::ConnectDrive(&server, &delegate, &session, &why);
  ASSERT_TRUE(drive) << why;
  FileHandle* handle = nullptr;
  FileInfo info;
  ASSERT_EQ(drive->Open(drive.get(), "kept.txt", OpenCreate | OpenWriteAccess, &handle, &info), Success);

  // The server goes away: every process below the listener ends.
  server.Server().Stop();
  DriveStatus status = Success;
  // No call is made that would notice the loss by failing, so the drive has to find out by itself.
  // The loop looks every 50 ms for up to ten seconds and stops at the first status other than
  // Success.
  for (int i = 0; i < 200 && (status = drive->CheckConnection(drive.get())) == Success; ++i) Sleep(50);
  ASSERT_EQ(status, ConnectionLost);
  DirectoryEntry entry;
  EXPECT_EQ(drive->GetAttributes(drive.get(), "kept.txt", &entry), ConnectionLost);
  int n = 3;
  // The handle was open when the server went away; both calls on it must report the loss at once.
  EXPECT_EQ(drive->Write(drive.get(), handle, 0, 0, &n, "abc"), ConnectionLost);
  EXPECT_EQ(drive->Close(drive.get(), handle), ConnectionLost);
  EXPECT_EQ(drive->Disconnect(drive.get(), 1), Success);

  ASSERT_TRUE(server.Server().Start()) << server.Server().GetError();
  // The restarted server may listen on another port, so the session is told before the drive
  // reconnects.
  session.SetPort(server.Server().GetPort());
  int code = 0;
  ASSERT_EQ(drive->Connect(drive.get(), &session, &code), Success) << code;
  // The file was created before the loss and lies in the server's directory on disk, so finding it
  // shows that the drive is back at the same place.
  EXPECT_EQ(drive->GetAttributes(drive.get(), "kept.txt", &entry), Success);
  drive->Disconnect(drive.get(), 0);
}

TEST(DriveConnectTest, ServerWithoutSftpIsRefused) {
  testsupport::_SshdOptions options = sftptest::LegacyServerOptions();
  // The login still works and only the sftp subsystem is absent, so the connect gets as far as
  // opening the channel and fails there with a code of its own.
  options.sftp = testsupport::SshdSubsystem::None;
  DriveServerT server(false, options);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  RecordingDelegateT delegate;
  SessionT session;
  server.Configure(&session, "");
  DrivePtr drive(CreateTarnwick(delegate.Get()));
  int code = 0;
  EXPECT_EQ(drive->Connect(drive.get(), &session, &code), ConnectionLost);
  EXPECT_EQ(code, ConnectErrorSftpChannel);
  EXPECT_EQ(drive->CheckConnection(drive.get()), ConnectionLost);
  // Stage 15 is the last one of a successful connect and must not be announced here.
  EXPECT_EQ(std::count(delegate.stages.begin(), delegate.stages.end(), 15), 0);
}

}  // namespace
