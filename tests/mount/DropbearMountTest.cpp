// A mount served by Dropbear with its default channel window (24,576 bytes,
// smaller than its maximum packet): a large file copied into the mount and
// back out arrives whole on the server and locally.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/fixtures/DropbearFixture.h"
#include "tests/mount/MountedDrive.h"

namespace {

using mounttest::MountedDriveT;
using mounttest::Shell;
using testsupport::CommandResult;

TEST(DropbearMountTest, LargeCopyIntoAndOutOfTheMount) {
  MountedDriveT drive(std::make_unique<testsupport::DropbearFixtureT>());
  std::string error;
  ASSERT_TRUE(drive.Start(&error)) << error;
  std::string local = testsupport::MakeTempDirectory("dropbear-mount");
  CommandResult made = Shell("dd if=/dev/urandom of=in.bin bs=1M count=50 status=none", local);
  ASSERT_EQ(made.exitCode, 0) << made.err;

  CommandResult in = Shell("cp '" + local + "/in.bin' big.bin", drive.MountPath());
  EXPECT_EQ(in.exitCode, 0) << in.err << "\ntool:\n" << drive.ToolLog();
  EXPECT_EQ(testsupport::RunCommand({"cmp", local + "/in.bin", drive.ServerPath() + "/big.bin"}).exitCode, 0);

  CommandResult out = Shell("cp big.bin '" + local + "/out.bin'", drive.MountPath());
  EXPECT_EQ(out.exitCode, 0) << out.err << "\ntool:\n" << drive.ToolLog();
  EXPECT_EQ(testsupport::RunCommand({"cmp", local + "/in.bin", local + "/out.bin"}).exitCode, 0);

  EXPECT_TRUE(drive.Stop(&error)) << error;
}

}  // namespace
