// A drive's life against a real sshd: mounting with the driver and the DOS
// device, a mount that fails after the connect, a lost connection found by
// the check and repaired by the next request, and destruction.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/dosdevice.h"
#include "tests/service/ServedDrive.h"
#include "tests/support/FaultInjection.h"

namespace {

using servicetest::EventRecorderT;
using servicetest::ReplyStatus;
using servicetest::ServedDriveT;

std::string QueryTarget(const char* name) {
  char target[256];
  return QueryDosDeviceA(name, target, sizeof target) ? std::string(target) : std::string();
}

std::string Target(char letter) {
  char target[kDosDeviceTargetSize];
  BuildDosDeviceTarget(letter, target);
  return target;
}

std::vector<uint8_t> LetterInput(char letter) { return {static_cast<uint8_t>(letter), 0, 0, 0}; }

TEST(DriveInteropTest, ALostConnectionKeepsTheMountAndTheNextRequestReconnectsThenDestroyUnmounts) {
  ServedDriveT served('Q');
  std::string why;
  ASSERT_TRUE(served.Start(&why)) << why;
  Drive* drive = served.GetDrive();
  auto& driver = served.Service().Driver();
  EventRecorderT events;
  events.Attach(served.Service().Table());

  ASSERT_EQ(driver.CallsWithCode(IOCTL_MOUNT).size(), 1u);
  EXPECT_EQ(driver.CallsWithCode(IOCTL_MOUNT)[0].input, LetterInput('Q'));
  EXPECT_EQ(QueryTarget("Q:"), Target('Q'));
  EXPECT_TRUE(IsMounted(drive));
  EXPECT_EQ(DriveSession(drive), &served.Session());
  EXPECT_EQ(FindDriveBySession(served.Service().Table(), &served.Session()), drive);

  // The server goes away; the once-a-second tick or this test's own check
  // finds it, exactly once.
  served.Server().Stop();
  for (int i = 0; i < 300 && IsConnected(drive); ++i) {
    CheckDrive(drive);
    Sleep(50);
  }
  ASSERT_FALSE(IsConnected(drive));
  EXPECT_FALSE(CheckDrive(drive));
  EXPECT_EQ(events.Count(DriveEventReconnecting), 1u);
  EXPECT_EQ(events.Count(DriveEventActivity), 0u);
  EXPECT_TRUE(IsMounted(drive));
  EXPECT_EQ(QueryTarget("Q:"), Target('Q'));

  // While the server is down a request tries to reconnect and fails. From
  // here the clock moves only when the test moves it, first past the
  // throttle of the connect at the start.
  auto clock = std::make_unique<testsupport::ManualClockT>();
  clock->Advance(2000);
  auto down = served.Serve(served.Request(OpAcknowledge));
  EXPECT_EQ(ReplyStatus(down), 0xC000023Cu);
  EXPECT_EQ(events.Count(DriveEventReconnecting), 2u);

  // Back on a new port: a request reconnects with the stored session once
  // the previous attempt is two seconds old, and not a millisecond sooner.
  ASSERT_TRUE(served.Server().Start()) << served.Server().GetError();
  served.Session().SetPort(served.Server().GetPort());
  for (int64_t step : {0, 1999}) {
    clock->Advance(step);
    EXPECT_EQ(ReplyStatus(served.Serve(served.Request(OpAcknowledge))), 0xC000023Cu) << step;
    EXPECT_FALSE(IsConnected(drive));
  }
  clock->Advance(1);
  EXPECT_EQ(ReplyStatus(served.Serve(served.Request(OpAcknowledge))), 0u);
  clock.reset();
  EXPECT_TRUE(IsConnected(drive));
  EXPECT_GE(events.Count(DriveEventActivity), 1u);
  EXPECT_EQ(driver.CallsWithCode(IOCTL_MOUNT).size(), 1u);  // the mount was kept

  // Destruction tells the listeners, the driver and the DOS devices.
  size_t disconnectedBefore = events.Count(DriveEventDisconnected);
  DestroyDrive(drive);
  EXPECT_EQ(events.Count(DriveEventDisconnected), disconnectedBefore + 1);
  ASSERT_EQ(driver.CallsWithCode(IOCTL_UNMOUNT).size(), 1u);
  EXPECT_EQ(driver.CallsWithCode(IOCTL_UNMOUNT)[0].input, LetterInput('Q'));
  EXPECT_EQ(FindDriveByLetter(served.Service().Table(), 'Q'), nullptr);
  for (int i = 0; i < 200 && !QueryTarget("Q:").empty(); ++i) Sleep(10);
  EXPECT_EQ(QueryTarget("Q:"), "");
  DeleteDrive(drive);
  auto gone = served.Serve(served.Request(OpAcknowledge));
  EXPECT_EQ(ReplyStatus(gone), 0xC00000BEu);
}

TEST(DriveInteropTest, AMountThatFailsAfterTheConnectClosesTheConnectionAndReports1002) {
  ServedDriveT served('M');
  std::string why;
  ASSERT_TRUE(served.Start(&why, false)) << why;
  Drive* drive = served.GetDrive();
  // Another program maps the letter between the drive's creation and its connect.
  ASSERT_TRUE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, "M:", "\\Device\\Elsewhere"));
  int error = 0;
  EXPECT_FALSE(ConnectDrive(drive, &served.Session(), &error));
  EXPECT_EQ(error, ConnectErrorMountFailed);
  EXPECT_FALSE(IsConnected(drive));
  EXPECT_FALSE(IsMounted(drive));
  EXPECT_EQ(DriveConnection(drive)->CheckConnection(DriveConnection(drive)), ConnectionLost);
  EXPECT_EQ(served.Service().Driver().CallsWithCode(IOCTL_MOUNT).size(), 1u);
  EXPECT_EQ(QueryTarget("M:"), "\\Device\\Elsewhere");
  // A request for the letter finds no mounted drive.
  EXPECT_EQ(ReplyStatus(served.Serve(served.Request(OpAcknowledge))), 0xC00000BEu);
}

}  // namespace
