// Drive objects without a server: which letters a drive may take, the
// start-up removal of this system's stale DOS devices, the connect
// throttle, the open-file table's waiting close, and request names as the
// connection library receives them.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "Service/requests/Drive.h"
#include "Service/requests/DriveRequests.h"
#include "connection/Session.h"
#include "platform/debugout.h"
#include "platform/dosdevice.h"
#include "platform/ui/headless.h"
#include "tests/service/ServiceHarness.h"

namespace {

std::string Target(char letter) {
  char target[kDosDeviceTargetSize];
  BuildDosDeviceTarget(letter, target);
  return target;
}

std::string QueryTarget(const char* name) {
  char target[256];
  return QueryDosDeviceA(name, target, sizeof target) ? std::string(target) : std::string();
}

class DriveTableTest : public ::testing::Test {
 protected:
  void SetUp() override { table_ = CreateDriveTable(); }
  void TearDown() override { DestroyDriveTable(table_); }

  DriveTable* table_ = nullptr;
  UserInterfaceDelegateT delegate_ = servicetest::AcceptingDelegate();
};

TEST_F(DriveTableTest, TheTargetPutsTheLetterAfterTheSemicolonAndTheSecondProductWord) {
  EXPECT_EQ(Target('X'), "\\Device\\Quillmere\\;X:\\QuillmereX\\Root");
}

TEST_F(DriveTableTest, StartUpRemovesOnlyThisSystemsExactTargetsAndDrivesTakeOnlyFreeLetters) {
  ASSERT_TRUE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, "E:", Target('E').c_str()));         // stale, ours
  ASSERT_TRUE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, "F:", "\\Device\\HarddiskVolume7"));  // another program's
  ASSERT_TRUE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, "G:", Target('H').c_str()));         // ours, other letter
  ASSERT_TRUE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, "J:", (Target('J') + "\\Sub").c_str()));
  RemoveStaleDosDevices();
  EXPECT_EQ(QueryTarget("E:"), "");
  EXPECT_EQ(QueryTarget("F:"), "\\Device\\HarddiskVolume7");
  EXPECT_EQ(QueryTarget("G:"), Target('H'));
  EXPECT_EQ(QueryTarget("J:"), Target('J') + "\\Sub");

  Drive* e = CreateDrive(table_, 'E', &delegate_);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(FindDriveByLetter(table_, 'E'), e);
  EXPECT_EQ(DriveLetter(e), 'E');
  EXPECT_FALSE(IsMounted(e));
  EXPECT_EQ(CreateDrive(table_, 'E', &delegate_), nullptr);  // the table has it
  EXPECT_EQ(CreateDrive(table_, 'F', &delegate_), nullptr);  // mapped by someone else
  EXPECT_EQ(FindDriveByLetter(table_, 'F'), nullptr);
}

// A loopback port that nobody listens on.
int ClosedPort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  close(s);
  return ntohs(address.sin_port);
}

TEST_F(DriveTableTest, ASecondConnectSoonAfterAFailedOneIsRefusedWithoutTouchingTheErrorCode) {
  Drive* drive = CreateDrive(table_, 'K', &delegate_);
  ASSERT_NE(drive, nullptr);
  SessionT session;
  session.SetServer("127.0.0.1");
  session.SetPort(ClosedPort());
  session.SetUsername("nobody");
  int error = 0;
  EXPECT_FALSE(ConnectDrive(drive, &session, &error));
  EXPECT_EQ(error, ConnectErrorRefused);
  error = 4242;
  EXPECT_FALSE(ConnectDrive(drive, &session, &error));
  EXPECT_EQ(error, 4242);
  EXPECT_FALSE(IsConnected(drive));
  EXPECT_EQ(DriveSession(drive), nullptr);  // only a connect that succeeds keeps its session
}

TEST_F(DriveTableTest, ListenersGetTheEventsTheyAskForInEntryOrder) {
  Drive* drive = CreateDrive(table_, 'L', &delegate_);
  ASSERT_NE(drive, nullptr);
  servicetest::EventRecorderT all, reconnects;
  all.Attach(table_);
  reconnects.Attach(table_, DriveEventReconnecting);
  RaiseDriveEvent(table_, drive, DriveEventActivity);
  RaiseDriveEvent(table_, drive, DriveEventReconnecting);
  EXPECT_EQ(all.Events().size(), 2u);
  ASSERT_EQ(reconnects.Events().size(), 1u);
  EXPECT_EQ(reconnects.Events()[0].letter, 'L');
  EXPECT_EQ(reconnects.Events()[0].event, DriveEventReconnecting);
}

// Whether the lock could be taken (and was given back) within about a
// second.
bool FreeWithinASecond(CRITICAL_SECTION* lock) {
  for (int i = 0; i < 100; ++i) {
    if (TryEnterCriticalSection(lock)) {
      LeaveCriticalSection(lock);
      return true;
    }
    Sleep(10);
  }
  return false;
}

// The table's lock comes before a drive's: a thread holding the table's lock
// (the tick, the table's destruction) may wait for a drive's lock, so a
// drive being destroyed must not hold its lock while it waits to detach.
TEST_F(DriveTableTest, ADriveBeingDestroyedWaitsForTheTableLockWithoutHoldingItsOwn) {
  Drive* drive = CreateDrive(table_, 'M', &delegate_);
  ASSERT_NE(drive, nullptr);
  EnterCriticalSection(&table_->lock);
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    DestroyDrive(drive);
    destroyed = true;
  });
  for (int i = 0; i < 200 && !servicetest::IsBeingDestroyed(drive); ++i) Sleep(10);
  Sleep(100);  // on to the detach, which waits for the table's lock
  EXPECT_FALSE(destroyed);
  EXPECT_TRUE(FreeWithinASecond(&drive->lock));
  LeaveCriticalSection(&table_->lock);
  destroyer.join();
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(FindDriveByLetter(table_, 'M'), nullptr);
  DeleteDrive(drive);
}

TEST(OpenFileTableTest, ACloseWaitsForTheRequestThatHoldsTheKey) {
  OpenFileTable* files = CreateOpenFileTable();
  FileHandle* handle = reinterpret_cast<FileHandle*>(0x1000);  // opaque to the table
  const uint64_t key = 0x8000000000000081ull;                  // same bucket as 1: 128 divides the difference
  AddOpenFile(files, 1, reinterpret_cast<FileHandle*>(0x2000));
  AddOpenFile(files, key, handle);
  ASSERT_EQ(AcquireOpenFile(files, key), handle);  // a read in progress

  std::atomic<bool> released{false};
  std::atomic<bool> releasedBeforeClose{false};
  std::atomic<FileHandle*> closed{nullptr};
  std::thread closer([&] {
    FileHandle* removed = RemoveOpenFile(files, key);
    releasedBeforeClose = released.load();
    closed = removed;
  });
  // Once the close is pending nobody new gets the handle.
  FileHandle* late = handle;
  for (int i = 0; i < 200 && late; ++i) {
    late = AcquireOpenFile(files, key);
    if (late) ReleaseOpenFile(files, key);
    Sleep(5);
  }
  EXPECT_EQ(late, nullptr);
  EXPECT_EQ(closed.load(), nullptr);
  released = true;
  ReleaseOpenFile(files, key);
  closer.join();
  EXPECT_TRUE(releasedBeforeClose);
  EXPECT_EQ(closed.load(), handle);
  EXPECT_EQ(RemoveOpenFile(files, key), nullptr);  // a second close finds nothing
  EXPECT_EQ(AcquireOpenFile(files, 1), reinterpret_cast<FileHandle*>(0x2000));
  ReleaseOpenFile(files, 1);
  DestroyOpenFileTable(files);
}

TEST_F(DriveTableTest, RequestNamesReachTheLibraryWithSlashesAndNoFinalSeparator) {
  Drive* drive = CreateDrive(table_, 'N', &delegate_);
  ASSERT_NE(drive, nullptr);
  SessionT ansiSession;
  ansiSession.SetNoUTF8(true);
  struct Case {
    std::u16string name;
    bool ansi;
    const char* path;
  };
  const Case cases[] = {
      {u"\\", false, "/"},
      {u"\\dir\\", false, "/dir"},
      {u"dir\\", false, "dir"},
      {u"a\\b\\c.txt", false, "a/b/c.txt"},
      {u"\\caf\u00e9", false, "/caf\xc3\xa9"},
      {u"\\caf\u00e9", true, "/caf?"},  // the C locale's character set has no é
      {std::u16string(260, u'x'), false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path ? c.path : "260 x");
    drive->session = c.ansi ? &ansiSession : nullptr;
    testsupport::RequestRecordT record(1, 'N', OpQueryInformation);
    record.PutName(32, 36, c.name);
    char path[kDrivePathSize];
    ASSERT_TRUE(ConvertRequestName(drive, record.Bytes().data() + 36, static_cast<uint32_t>(c.name.size()), path));
    EXPECT_STREQ(path, c.path ? c.path : std::string(260, 'x').c_str());
  }
  drive->session = nullptr;

  // 260 units of three-byte characters fit: 780 bytes.
  std::u16string wide(260, u'\u6f22');
  testsupport::RequestRecordT longRecord(1, 'N', OpQueryInformation);
  longRecord.PutName(32, 36, wide);
  char path[kDrivePathSize];
  ASSERT_TRUE(ConvertRequestName(drive, longRecord.Bytes().data() + 36, 260, path));
  std::string expected;
  for (int i = 0; i < 260; ++i) expected += "\xe6\xbc\xa2";
  EXPECT_EQ(std::string(path), expected);

  char16_t entry[kMaxRequestNameLength];
  ASSERT_EQ(ConvertEntryName(drive, "caf\xc3\xa9", entry), 4);
  EXPECT_EQ(std::u16string(entry, 4), u"caf\u00e9");
  EXPECT_EQ(ConvertEntryName(drive, "bad\xff", entry), 0);
}

}  // namespace
