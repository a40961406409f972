// The request engine's contract over a real SSH connection to sshd, whose
// "sftp" subsystem is a scripted server (scripted_sftp_server.py) that
// withholds, delays or holds replies on demand: time-outs for one caller
// alone, late replies dropped, at most 64 requests outstanding, every
// waiting caller woken at once by a loss, keep-alives only while idle,
// pipelined transfers, and replies no real server sends on demand
// (extended attributes, more names than room, short reads, versions).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "connection/DriveConnection.h"
#include "connection/DriveConnectionImpl.h"
#include "connection/Session.h"
#include "connection/sftp/SftpEngine.h"
#include "tests/sftp/DriveTestSupport.h"
#include "tests/support/FaultInjection.h"
#include "tests/support/TestSupport.h"

namespace {

using sftptest::DrivePtr;
using sftptest::DriveServerT;
using testsupport::RecordingDelegateT;

enum { kBound = 100000 };

testsupport::_SshdOptions ScriptedOptions(const std::string& arguments) {
  testsupport::_SshdOptions options = sftptest::LegacyServerOptions();
  options.logLevel = "DEBUG3";  // the log shows each packet type sshd receives
  options.sftp = testsupport::SshdSubsystem::None;
  options.extraConfig = {std::string("Subsystem sftp /usr/bin/python3 ") + SCRIPTED_SFTP_SERVER + " " + arguments};
  return options;
}

class ScriptedServerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (drive_) drive_->Disconnect(drive_.get(), 0);
    SetSftpTimingForTests(0, 0, 0, 0);
  }

  // Starts the server with the script's options and connects a drive whose
  // base is the fixture's directory (or the given one).
  void Start(const std::string& arguments, const char* directory = nullptr) {
    server_ = std::make_unique<DriveServerT>(false, ScriptedOptions(arguments));
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    dir_ = server_->RemoteDirectory();
    server_->Configure(&session_, directory ? directory : dir_);
    std::string why;
    drive_ = sftptest::ConnectDrive(server_.get(), &delegate_, &session_, &why);
    ASSERT_TRUE(drive_) << why;
  }

  DriveStatus Stat(const std::string& path, DirectoryEntry* entry = nullptr) {
    DirectoryEntry scratch;
    return drive_->GetAttributes(drive_.get(), path.c_str(), entry ? entry : &scratch);
  }

  // The most requests the server has held at once (and it starts counting
  // afresh).
  uint64_t HeldMax() {
    DirectoryEntry entry;
    EXPECT_EQ(Stat(".held-max", &entry), Success);
    return entry.info.size;
  }

  SftpEngineStats Stats() {
    SftpEngineStats stats;
    SftpGetStats(GetDriveState(drive_.get())->sftp, &stats);
    return stats;
  }

  // Runs body(i) on n threads at once and gives each one's result.
  std::vector<DriveStatus> OnThreads(int n, const std::function<DriveStatus(int)>& body) {
    std::vector<DriveStatus> results(static_cast<size_t>(n), MaxStatus);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) threads.emplace_back([&, i] { results[static_cast<size_t>(i)] = body(i); });
    for (auto& thread : threads) thread.join();
    return results;
  }

  RecordingDelegateT delegate_;
  SessionT session_;
  std::unique_ptr<DriveServerT> server_;
  DrivePtr drive_;
  std::string dir_;
};

std::string Statuses(const std::vector<DriveStatus>& results) {
  std::string text;
  for (DriveStatus s : results) text += std::string(DriveStatusName(s)) + " ";
  return text;
}

TEST_F(ScriptedServerTest, WithheldReplyTimesOutForThatCallerAlone) {
  ASSERT_NO_FATAL_FAILURE(Start(""));
  sftptest::WriteOwnedFile(dir_ + "/real.txt", "abc");
  SetSftpTimingForTests(1500, 0, 0, 0);
  std::atomic<bool> withheldDone{false};
  DriveStatus withheld = MaxStatus;
  std::thread waiter([&] {
    withheld = Stat("withhold");
    withheldDone = true;
  });
  int served = 0, failed = 0;
  for (int i = 0; i < kBound && !withheldDone; ++i) {
    DirectoryEntry entry;
    if (Stat("real.txt", &entry) == Success && entry.info.size == 3) ++served;
    else ++failed;
  }
  waiter.join();
  EXPECT_EQ(withheld, TimedOut);
  EXPECT_GT(served, 0);
  EXPECT_EQ(failed, 0);
  // The withdrawn request holds no place and no list entry.
  SftpEngineStats stats = Stats();
  EXPECT_EQ(stats.outstanding, 0);
  EXPECT_EQ(stats.pending, 0);
  EXPECT_EQ(stats.replies, 0);
  EXPECT_EQ(drive_->CheckConnection(drive_.get()), Success);
}

TEST_F(ScriptedServerTest, WithheldReplyTimesOutWhenTheClockSaysSo) {
  ASSERT_NO_FATAL_FAILURE(Start(""));
  testsupport::ManualClockT clock;
  std::promise<unsigned long> started;
  std::atomic<DriveStatus> withheld{MaxStatus};
  std::thread waiter([&] {
    started.set_value(GetCurrentThreadId());
    withheld = Stat("withhold");
  });
  unsigned long waiterId = started.get_future().get();
  // The caller waits for its reply until the full time-out has passed, not
  // a millisecond less, however long that takes in real time.
  ASSERT_TRUE(clock.WaitUntilWaiting(waiterId));
  clock.Advance(kSftpReplyTimeoutMs - 1);
  EXPECT_TRUE(clock.WaitUntilWaiting(waiterId));
  EXPECT_EQ(withheld, MaxStatus);
  clock.Advance(1);
  waiter.join();
  EXPECT_EQ(withheld, TimedOut);
  EXPECT_EQ(Stats().outstanding, 0);
  EXPECT_EQ(drive_->CheckConnection(drive_.get()), Success);
}

TEST_F(ScriptedServerTest, LateReplyToAWithdrawnRequestIsDropped) {
  ASSERT_NO_FATAL_FAILURE(Start(""));
  SetSftpTimingForTests(500, 0, 0, 0);
  EXPECT_EQ(Stat("late-2500"), TimedOut);
  SetSftpTimingForTests(0, 0, 0, 0);
  // Answered only after the late reply has gone out: by then the engine has
  // read it, found nobody waiting and dropped it.
  DirectoryEntry entry;
  EXPECT_EQ(Stat("after", &entry), Success);
  EXPECT_EQ(entry.info.size, 5u);  // the scripted size is the name's length
  SftpEngineStats stats = Stats();
  EXPECT_EQ(stats.outstanding, 0);
  EXPECT_EQ(stats.pending, 0);
  EXPECT_EQ(stats.replies, 0);
  EXPECT_EQ(Stat("late-10", &entry), Success);
  EXPECT_EQ(entry.info.size, 7u);
}

TEST_F(ScriptedServerTest, AtMost64OutstandingAndTimeOutsGiveTheirPlacesBack) {
  ASSERT_NO_FATAL_FAILURE(Start(""));
  // 64 withheld requests time out; their places come back.
  SetSftpTimingForTests(1000, 0, 0, 0);
  std::vector<DriveStatus> timedOut = OnThreads(64, [&](int i) { return Stat("withhold-" + std::to_string(i)); });
  EXPECT_EQ(std::count(timedOut.begin(), timedOut.end(), TimedOut), 64) << Statuses(timedOut);
  ASSERT_EQ(Stats().outstanding, 0);

  // 100 held requests at once: the server sees 64, the rest wait for room
  // and follow when replies have been handed over.
  SetSftpTimingForTests(0, 0, 0, 0);
  std::vector<DriveStatus> held = OnThreads(100, [&](int i) { return Stat("hold-" + std::to_string(i)); });
  EXPECT_EQ(std::count(held.begin(), held.end(), Success), 100) << Statuses(held);
  EXPECT_EQ(HeldMax(), 64u);
}

TEST_F(ScriptedServerTest, LongReadsAndWritesArePipelined) {
  ASSERT_NO_FATAL_FAILURE(Start(""));
  // The script offers no limits: every request carries 32 KiB.
  ASSERT_EQ(Stats().readLength, 32768);
  ASSERT_EQ(Stats().writeLength, 32768);
  FileHandle* handle = nullptr;
  FileInfo info;
  ASSERT_EQ(drive_->Open(drive_.get(), "holdio-file", OpenExisting | OpenReadAccess | OpenWriteAccess, &handle, &info),
            Success);
  std::vector<char> buffer(kDriveMaxIoLength, 'x');
  int n = kDriveMaxIoLength;
  EXPECT_EQ(drive_->Read(drive_.get(), handle, 0, 0, &n, buffer.data()), Success);
  EXPECT_EQ(n, kDriveMaxIoLength);
  EXPECT_EQ(std::count(buffer.begin(), buffer.end(), '\0'), kDriveMaxIoLength);
  // All 16 requests were on the wire before the first reply was awaited.
  EXPECT_EQ(HeldMax(), 16u);
  n = 70000;
  EXPECT_EQ(drive_->Write(drive_.get(), handle, 0, 0, &n, buffer.data()), Success);
  EXPECT_EQ(n, 70000);
  EXPECT_EQ(HeldMax(), 3u);  // three of at most 32 KiB
  n = kDriveMaxIoLength;
  EXPECT_EQ(drive_->Write(drive_.get(), handle, 0, 0, &n, buffer.data()), Success);
  EXPECT_EQ(HeldMax(), 16u);
  EXPECT_EQ(drive_->Close(drive_.get(), handle), Success);
}

// A server whose limits are below 32 KiB: no READ or WRITE goes beyond
// them (the script fails any that does), and a long transfer still comes
// whole, in as many requests as the limits need.
TEST_F(ScriptedServerTest, TheServersLimitsBoundEveryRequest) {
  ASSERT_NO_FATAL_FAILURE(Start("--limits 20000,24576"));
  ASSERT_EQ(Stats().readLength, 20000);
  ASSERT_EQ(Stats().writeLength, 24576);
  std::string data = sftptest::RandomText(kDriveMaxIoLength + 4321);
  FileHandle* handle = nullptr;
  FileInfo info;
  ASSERT_EQ(drive_->Open(drive_.get(), "limited.bin", OpenCreate | OpenReadAccess | OpenWriteAccess, &handle, &info),
            Success);
  int n = kDriveMaxIoLength;
  ASSERT_EQ(drive_->Write(drive_.get(), handle, 0, 0, &n, data.data()), Success);
  n = 4321;
  ASSERT_EQ(drive_->Write(drive_.get(), handle, kDriveMaxIoLength, 0, &n, data.data() + kDriveMaxIoLength), Success);
  EXPECT_TRUE(sftptest::ReadLocalFile(dir_ + "/limited.bin") == data);
  std::vector<char> buffer(kDriveMaxIoLength);
  n = kDriveMaxIoLength;
  ASSERT_EQ(drive_->Read(drive_.get(), handle, 4321, 0, &n, buffer.data()), Success);
  ASSERT_EQ(n, kDriveMaxIoLength);
  EXPECT_TRUE(std::string(buffer.data(), buffer.size()) == data.substr(4321));
  EXPECT_EQ(drive_->Close(drive_.get(), handle), Success);
}

// Opening a file to be made or emptied whatever is there costs the open and
// one STAT; where that open is refused, the answer is the same as ever.
TEST_F(ScriptedServerTest, CreatingAFileCostsTwoRequests) {
  ASSERT_NO_FATAL_FAILURE(Start(""));
  auto requests = [&] {
    DirectoryEntry entry;
    EXPECT_EQ(Stat(".requests", &entry), Success);
    return entry.info.size;
  };
  sftptest::MakeOwnedDirectory(dir_ + "/folder");
  const struct {
    const char* path;
    uint32_t mode;
    DriveStatus expected;
    uint64_t cost;  // requests, the close included
  } cases[] = {
      {"made.bin", OpenCreate | OpenWriteAccess, Success, 3},
      {"made.bin", OpenOverwriteIf | OpenWriteAccess, Success, 3},
      {"made.bin", OpenSupersede | OpenReadAccess | OpenWriteAccess, Success, 3},
      {"made.bin", OpenCreate | OpenWriteAccess, AlreadyExists, 2},
      {"folder", OpenOverwriteIf | OpenWriteAccess | OpenNonDirectory, FileIsADirectory, 2},
      {"folder", OpenCreate | OpenWriteAccess, AlreadyExists, 2},
  };
  requests();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.mode));
    FileHandle* handle = nullptr;
    FileInfo info;
    EXPECT_EQ(drive_->Open(drive_.get(), c.path, c.mode, &handle, &info), c.expected);
    if (handle) {
      EXPECT_EQ(drive_->Close(drive_.get(), handle), Success);
    }
    if (c.expected == Success) {
      EXPECT_EQ(info.size, 0u);
    }
    EXPECT_EQ(requests(), c.cost);
  }
}

// An existing folder is opened with its STAT and OPENDIR on the wire
// together: the server holds both at once.
TEST_F(ScriptedServerTest, OpeningAFolderSendsItsStatAndOpendirTogether) {
  ASSERT_NO_FATAL_FAILURE(Start(""));
  HeldMax();
  FileHandle* handle = nullptr;
  FileInfo info;
  ASSERT_EQ(drive_->Open(drive_.get(), "hold-dir", OpenExisting | OpenDirectory | OpenReadAccess, &handle, &info),
            Success);
  EXPECT_TRUE(info.isDirectory);
  EXPECT_EQ(HeldMax(), 2u);
  EXPECT_EQ(drive_->Close(drive_.get(), handle), Success);
  // A file asked for as a folder is still refused as one.
  sftptest::WriteOwnedFile(dir_ + "/plain.txt", "plain");
  EXPECT_EQ(drive_->Open(drive_.get(), "plain.txt", OpenExisting | OpenDirectory, &handle, &info), NotADirectory);
}

// An open of a file, new or existing, has its OPEN and its STAT on the wire
// together: the server holds both at once, and the open still answers with
// the STAT's attributes.
TEST_F(ScriptedServerTest, OpeningAFileSendsItsOpenAndStatTogether) {
  ASSERT_NO_FATAL_FAILURE(Start(""));
  const struct {
    const char* path;
    uint32_t mode;
  } cases[] = {
      {"hold-made.bin", OpenCreate | OpenWriteAccess},
      {"hold-emptied.bin", OpenOverwriteIf | OpenWriteAccess},
      {"hold-there.bin", OpenExisting | OpenReadAccess | OpenNonDirectory},
      {"hold-either.bin", OpenExisting | OpenWriteAccess},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    HeldMax();
    FileHandle* handle = nullptr;
    FileInfo info;
    ASSERT_EQ(drive_->Open(drive_.get(), c.path, c.mode, &handle, &info), Success);
    EXPECT_EQ(HeldMax(), 2u);
    // The scripted STAT gives the name's length as the size.
    EXPECT_EQ(info.size, strlen(c.path));
    EXPECT_FALSE(info.isDirectory);
    EXPECT_EQ(drive_->Close(drive_.get(), handle), Success);
  }
}

// What an existing name turns out to be is answered as the long way would:
// a folder where only a file may be is refused, a folder where either may
// be is opened as a folder, a missing name is missing; a refusal costs one
// round trip.
TEST_F(ScriptedServerTest, OpeningAnExistingNameTellsFoldersAndMissingNamesApart) {
  ASSERT_NO_FATAL_FAILURE(Start(""));
  sftptest::MakeOwnedDirectory(dir_ + "/folder");
  sftptest::WriteOwnedFile(dir_ + "/plain.txt", "plain");
  auto requests = [&] {
    DirectoryEntry entry;
    EXPECT_EQ(Stat(".requests", &entry), Success);
    return entry.info.size;
  };
  const struct {
    const char* path;
    uint32_t mode;
    DriveStatus expected;
    bool directory;
    uint64_t cost;  // requests of a refused open: the OPEN and STAT, and the close of a folder's handle
  } cases[] = {
      {"plain.txt", OpenExisting | OpenReadAccess | OpenNonDirectory, Success, false, 0},
      {"plain.txt", OpenExisting | OpenReadAccess, Success, false, 0},
      {"folder", OpenExisting | OpenReadAccess | OpenNonDirectory, FileIsADirectory, true, 3},
      {"folder", OpenExisting | OpenReadAccess, Success, true, 0},
      {"missing.txt", OpenExisting | OpenReadAccess, NoSuchFile, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.mode));
    requests();
    FileHandle* handle = nullptr;
    FileInfo info;
    EXPECT_EQ(drive_->Open(drive_.get(), c.path, c.mode, &handle, &info), c.expected);
    if (c.expected != Success) {
      EXPECT_EQ(handle, nullptr);
      EXPECT_EQ(requests(), c.cost);
      continue;
    }
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(static_cast<bool>(info.isDirectory), c.directory);
    if (c.directory) {
      GrowableArray* entries = CreateArray(sizeof(DirectoryEntry), 8, nullptr);
      int count = 8;
      // The whole listing (its dots) fits: it ends with this batch.
      EXPECT_EQ(drive_->ReadDirectory(drive_.get(), handle, &count, entries), NoMoreFiles);
      EXPECT_EQ(count, 2);
      DestroyArray(entries);
    } else {
      char buffer[16];
      int length = sizeof buffer;
      EXPECT_EQ(drive_->Read(drive_.get(), handle, 0, 0, &length, buffer), Success);
      EXPECT_EQ(std::string(buffer, static_cast<size_t>(length)), "plain");
    }
    EXPECT_EQ(drive_->Close(drive_.get(), handle), Success);
  }
}

// Nobody waits for a CLOSE's reply: a close the server never answers still
// succeeds at once, holding one place among the outstanding requests and no
// caller. A loss frees it with everything else; an answered close leaves
// nothing behind.
TEST_F(ScriptedServerTest, ClosesAreNotWaitedForAndFreedByTheirReplyOrTheLoss) {
  ASSERT_NO_FATAL_FAILURE(Start(""));
  SetSftpTimingForTests(2000, 0, 0, 0);
  sftptest::WriteOwnedFile(dir_ + "/answered.txt", "abc");
  FileHandle* handle = nullptr;
  FileInfo info;
  ASSERT_EQ(drive_->Open(drive_.get(), "answered.txt", OpenExisting | OpenReadAccess, &handle, &info), Success);
  EXPECT_EQ(drive_->Close(drive_.get(), handle), Success);
  // With nothing else asked, the close goes out on its own and its reply
  // frees it.
  SftpEngineStats idle = Stats();
  for (int i = 0; i < 2000 && idle.outstanding + idle.queued + idle.pending + idle.replies > 0; ++i) {
    Sleep(5);
    idle = Stats();
  }
  EXPECT_EQ(idle.queued, 0);
  EXPECT_EQ(idle.outstanding + idle.pending + idle.replies, 0);
  // The STAT after the close is answered after it: the close's reply has
  // come and gone by then.
  EXPECT_EQ(Stat("answered.txt"), Success);
  SftpEngineStats stats = Stats();
  EXPECT_EQ(stats.outstanding + stats.queued + stats.pending + stats.replies + stats.waitingCallers, 0);

  ASSERT_EQ(drive_->Open(drive_.get(), "quietclose-1", OpenExisting | OpenReadAccess, &handle, &info), Success);
  EXPECT_EQ(drive_->Close(drive_.get(), handle), Success);
  EXPECT_EQ(Stat("plain-after-close"), NoSuchFile);
  stats = Stats();
  EXPECT_EQ(stats.outstanding, 1);
  EXPECT_EQ(stats.pending, 1);
  EXPECT_EQ(stats.waitingCallers, 0);

  EXPECT_EQ(Stat("die"), ConnectionLost);
  EXPECT_EQ(drive_->CheckConnection(drive_.get()), ConnectionLost);
  stats = Stats();
  EXPECT_EQ(stats.outstanding + stats.queued + stats.pending + stats.replies + stats.waitingCallers, 0);
}

TEST_F(ScriptedServerTest, LossWakesEveryWaitingCallerAtOnce) {
  enum Loss { SubsystemKilled, ServerStopped };
  for (Loss loss : {SubsystemKilled, ServerStopped}) {
    SCOPED_TRACE(loss == SubsystemKilled ? "subsystem killed" : "server stopped");
    std::string pidFile = "/tmp/quillmere-scripted-" + std::to_string(getpid()) + ".pid";
    ASSERT_NO_FATAL_FAILURE(Start("--pid-file " + pidFile));
    // The shipped time-out: a caller that is not woken by the loss would
    // end with TimedOut instead.
    std::atomic<int> started{0};
    std::vector<DriveStatus> results;
    std::thread callers([&] {
      results = OnThreads(70, [&](int i) {
        ++started;
        return Stat("withhold-" + std::to_string(i));
      });
    });
    // 64 on the wire, 6 waiting for room.
    for (int i = 0; i < kBound && (started < 70 || Stats().outstanding < 64); ++i) Sleep(5);
    ASSERT_EQ(Stats().outstanding, 64);
    if (loss == SubsystemKilled) {
      pid_t pid = static_cast<pid_t>(std::stol(testsupport::ReadFileText(pidFile)));
      ASSERT_EQ(kill(pid, SIGKILL), 0);
    } else {
      server_->Server().Stop();
    }
    callers.join();
    EXPECT_EQ(std::count(results.begin(), results.end(), ConnectionLost), 70) << Statuses(results);
    // Later calls fail at once.
    EXPECT_EQ(drive_->CheckConnection(drive_.get()), ConnectionLost);
    EXPECT_EQ(Stat("anything"), ConnectionLost);
    SftpEngineStats stats = Stats();
    EXPECT_EQ(stats.outstanding + stats.queued + stats.pending + stats.replies + stats.waitingCallers, 0);
    drive_->Disconnect(drive_.get(), 1);
    drive_.reset();
    unlink(pidFile.c_str());
  }
}

int CountReceivedIgnores(const std::string& log) {
  int count = 0;
  const std::string line = "Received SSH2_MSG_IGNORE";
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
    ++count;
  return count;
}

TEST_F(ScriptedServerTest, KeepAliveOnlyWhenIdle) {
  SetSftpTimingForTests(0, 3600000, 0, 0);
  ASSERT_NO_FATAL_FAILURE(Start(""));
  // While a reply is awaited for four seconds, a one-second idle wait never
  // runs out: the engine polls instead.
  SetSftpTimingForTests(0, 1000, 0, 0);
  uint32_t before = Stats().keepAlivesSent;
  EXPECT_EQ(Stat("late-4000"), Success);
  EXPECT_EQ(Stats().keepAlivesSent, before);
  EXPECT_EQ(CountReceivedIgnores(server_->Server().GetLogText()), 0);
  // Idle: keep-alives go out, and the server receives them.
  for (int i = 0; i < 400 && CountReceivedIgnores(server_->Server().GetLogText()) < 2; ++i) Sleep(25);
  EXPECT_GE(CountReceivedIgnores(server_->Server().GetLogText()), 2);
  EXPECT_GE(Stats().keepAlivesSent, before + 2);
  EXPECT_EQ(drive_->CheckConnection(drive_.get()), Success);
  EXPECT_EQ(Stat("late-1"), Success);
}

TEST_F(ScriptedServerTest, ExtendedAttributesInRepliesAreSkipped) {
  ASSERT_NO_FATAL_FAILURE(Start("--extended"));
  sftptest::MakeOwnedDirectory(dir_ + "/ext");
  for (int i = 0; i < 60; ++i) sftptest::WriteOwnedFile(dir_ + "/ext/file" + std::to_string(i), std::string(i, 'e'));
  DirectoryEntry entry;
  ASSERT_EQ(Stat("ext/file42", &entry), Success);
  EXPECT_EQ(entry.info.size, 42u);
  EXPECT_EQ(entry.info.isDirectory, 0);
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/ext/file42").c_str(), &st), 0);
  EXPECT_EQ(entry.info.modificationTime, static_cast<uint32_t>(st.st_mtime));

  FileHandle* handle = nullptr;
  FileInfo info;
  ASSERT_EQ(drive_->Open(drive_.get(), "ext", OpenExisting | OpenDirectory, &handle, &info), Success);
  EXPECT_EQ(info.isDirectory, 1);
  auto entries = sftptest::NewEntries();
  int count = 1000;
  EXPECT_EQ(drive_->ReadDirectory(drive_.get(), handle, &count, entries.get()), NoMoreFiles);
  EXPECT_EQ(count, 62);
  for (int i = 0; i < 60; ++i) {
    const DirectoryEntry* file = sftptest::FindEntry(entries.get(), "file" + std::to_string(i));
    ASSERT_TRUE(file) << i;
    EXPECT_EQ(file->info.size, static_cast<uint64_t>(i));
  }
  EXPECT_EQ(sftptest::FindEntry(entries.get(), "..")->info.isDirectory, 1);
  EXPECT_EQ(drive_->Close(drive_.get(), handle), Success);
}

TEST_F(ScriptedServerTest, NameRepliesWithMoreNamesThanRoomKeepTheFirst) {
  ASSERT_NO_FATAL_FAILURE(Start("", ""));  // no base: drive paths are the server's
  sftptest::MakeOwnedDirectory(dir_ + "/names-200");
  FileHandle* handle = nullptr;
  FileInfo info;
  ASSERT_EQ(drive_->Open(drive_.get(), (dir_ + "/names-200").c_str(), OpenExisting | OpenDirectory, &handle, &info),
            Success);
  auto entries = sftptest::NewEntries();
  int count = 500;
  EXPECT_EQ(drive_->ReadDirectory(drive_.get(), handle, &count, entries.get()), NoMoreFiles);
  ASSERT_EQ(count, 128);
  EXPECT_STREQ(static_cast<DirectoryEntry*>(ArrayAt(entries.get(), 0))->name, "n000");
  EXPECT_STREQ(static_cast<DirectoryEntry*>(ArrayAt(entries.get(), 127))->name, "n127");
  EXPECT_EQ(static_cast<DirectoryEntry*>(ArrayAt(entries.get(), 127))->info.size, 127u);
  EXPECT_EQ(drive_->Close(drive_.get(), handle), Success);

  char out[kDrivePathSize];
  ASSERT_EQ(drive_->ResolvePath(drive_.get(), "two-names", out, sizeof out), Success);
  EXPECT_STREQ(out, "\\first\\of\\two");
  EXPECT_EQ(drive_->CheckConnection(drive_.get()), Success);
}

TEST_F(ScriptedServerTest, ShortReadsNeverMisplaceData) {
  ASSERT_NO_FATAL_FAILURE(Start("--short-reads 10000"));
  std::string data = sftptest::RandomText(100000);
  sftptest::WriteOwnedFile(dir_ + "/short.bin", data);
  FileHandle* handle = nullptr;
  FileInfo info;
  ASSERT_EQ(drive_->Open(drive_.get(), "short.bin", OpenExisting | OpenReadAccess, &handle, &info), Success);
  std::vector<char> buffer(kDriveMaxIoLength);
  std::string got;
  for (int i = 0; i < kBound && got.size() < data.size(); ++i) {
    int n = kDriveMaxIoLength;
    ASSERT_EQ(drive_->Read(drive_.get(), handle, static_cast<uint32_t>(got.size()), 0, &n, buffer.data()), Success);
    ASSERT_GT(n, 0);
    got.append(buffer.data(), static_cast<size_t>(n));
  }
  EXPECT_TRUE(got == data);
  int n = 100;
  EXPECT_EQ(drive_->Read(drive_.get(), handle, 100000, 0, &n, buffer.data()), EndOfFile);
  EXPECT_EQ(drive_->Close(drive_.get(), handle), Success);
}

TEST(ScriptedVersionTest, VersionTwoOrThreeIsSpoken) {
  const struct {
    const char* arguments;
    int expectedError;
  } cases[] = {
      {"--version 3", 0}, {"--version 2", 0}, {"--version 4", ConnectErrorSftpVersion},
      {"--version 1", ConnectErrorSftpVersion}, {"--bad-version", ConnectErrorSftpVersion},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    DriveServerT server(false, ScriptedOptions(c.arguments));
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;
    RecordingDelegateT delegate;
    SessionT session;
    server.Configure(&session, server.RemoteDirectory());
    DrivePtr drive(CreateTarnwick(delegate.Get()));
    int code = 0;
    DriveStatus status = drive->Connect(drive.get(), &session, &code);
    if (c.expectedError == 0) {
      EXPECT_EQ(status, Success) << code;
      DirectoryEntry entry;
      EXPECT_EQ(drive->GetAttributes(drive.get(), "", &entry), Success);
      EXPECT_EQ(entry.info.isDirectory, 1);
    } else {
      EXPECT_EQ(status, ConnectionLost);
      EXPECT_EQ(code, c.expectedError);
      EXPECT_EQ(drive->CheckConnection(drive.get()), ConnectionLost);
    }
    drive->Disconnect(drive.get(), 0);
  }
}

}  // namespace
