// quillmere-mount -o ro against a real sshd: everything reads as before,
// every change is refused in the mount and nothing changes on the server.
#include <gtest/gtest.h>

#include <string>

#include "tests/mount/MountedDrive.h"
#include "tests/support/TestSupport.h"

namespace {

using mounttest::MountedDriveT;
using mounttest::Shell;
using testsupport::CommandResult;

TEST(ReadOnlyMountTest, ReadsWorkAndEveryChangeIsRefused) {
  MountedDriveT drive;
  drive.SetToolOptions({"-o", "rw,ro"});  // the last item counts
  std::string error;
  ASSERT_TRUE(drive.Start(&error)) << error;
  const std::string server = drive.ServerPath();
  // Files the account owns, so that only the mount option can refuse.
  CommandResult made = Shell("mkdir dir && echo kept > dir/file.txt && echo other > top.txt && chown -R " +
                                 drive.Server().GetUser() + ": dir top.txt",
                             server);
  ASSERT_EQ(made.exitCode, 0) << made.err;

  EXPECT_EQ(Shell("cat dir/file.txt", drive.MountPath()).out, "kept\n");
  EXPECT_EQ(Shell("ls", drive.MountPath()).out, "dir\ntop.txt\n");
  const char* const changes[] = {
      "echo new > created.txt",  "echo more >> top.txt",    "echo over > top.txt",
      "truncate -s 0 top.txt",   "rm top.txt",              "mv top.txt moved.txt",
      "mkdir made",              "rmdir dir",               "touch -d 2001-01-01 top.txt",
      "cp top.txt copy.txt",
  };
  for (const char* change : changes) {
    CommandResult result = Shell(change, drive.MountPath());
    EXPECT_NE(result.exitCode, 0) << change << " was allowed";
  }
  // The server is as it was, and the drive still serves.
  EXPECT_EQ(testsupport::ReadFileText(server + "/top.txt"), "other\n");
  EXPECT_EQ(Shell("ls -a", server).out, ".\n..\ndir\ntop.txt\n");
  EXPECT_EQ(Shell("cat top.txt", drive.MountPath()).out, "other\n");
  EXPECT_TRUE(drive.Stop(&error)) << error;
}

TEST(ReadOnlyMountTest, IsNotHandedToAProcessThatWouldServeItReadWrite) {
  MountedDriveT first;
  std::string error;
  ASSERT_TRUE(first.Start(&error)) << error;
  // A second mount would be handed to the first process, which knows
  // nothing of -o ro: it is refused instead of mounted read-write.
  const std::string target =
      first.Server().GetUser() + "@127.0.0.1:" + std::to_string(first.Server().GetPort());
  CommandResult second =
      testsupport::RunCommand({QUILLMERE_MOUNT_TOOL, "--host-key", "any", "-o", "ro", target, "R"});
  EXPECT_EQ(second.exitCode, 1) << second.out << second.err;
  EXPECT_NE(second.err.find("quillmere-mount: -o ro: another process"), std::string::npos) << second.err;
  EXPECT_EQ(second.out, "");  // no folder was printed: nothing was mounted
  EXPECT_TRUE(first.Stop(&error)) << error;
}

}  // namespace
