// A network stall under a real mount: the sshd process carrying the
// connection is stopped (SIGSTOP) for several time-outs. Every command on
// the mount ends with an error within about one time-out, whichever queue
// its requests wait in (the kernel's, the daemon's, the manager's, the
// engine's), and the mount works again once the server goes on.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tests/mount/MountedDrive.h"

namespace {

using mounttest::MountedDriveT;
using mounttest::Shell;
using testsupport::CommandResult;

constexpr int kTimeoutSeconds = 4;
// One time-out and a half, and a margin for the sanitizers and for the
// kernel's and daemon's own handling.
constexpr int64_t kBoundMs = kTimeoutSeconds * 1500 + 1500;

int64_t ElapsedMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Resumes the stopped process however the test ends.
struct ResumeT {
  pid_t process;
  ~ResumeT() {
    if (process > 0) kill(process, SIGCONT);
  }
};

TEST(MountStallTest, EveryCommandFailsWithinTheTimeOutAndTheMountRecovers) {
  MountedDriveT drive;
  drive.SetToolOptions({"--timeout", std::to_string(kTimeoutSeconds)});
  std::string error;
  ASSERT_TRUE(drive.Start(&error)) << error;
  // Made on the server itself, so that nothing of them is cached in the
  // mount: each command has to ask the server.
  const std::string server = drive.ServerPath();
  CommandResult made = Shell(
      "mkdir -p folder && for i in 1 2 3 4 5 6 7 8; do echo $i > folder/entry-$i; done && echo stat > single && echo seen > seen && "
      "head -c 8388608 /dev/urandom > big.bin && chmod -R a+rwX .",
      server);
  ASSERT_EQ(made.exitCode, 0) << made.err;
  // The connection works before the stall. One name is looked up now: in
  // the stall the kernel's check of its cached entry fails, and the kernel
  // asks again with a fresh lookup, two requests one after the other.
  ASSERT_EQ(Shell("stat -c %s seen", drive.MountPath()).out, "5\n") << drive.ToolLog();
  // Past the kernel's ten seconds of entry and attribute caching.
  sleep(11);

  pid_t session = drive.Server().GetSessionProcess();
  ASSERT_GT(session, 0);
  ResumeT resume{session};
  ASSERT_EQ(kill(session, SIGSTOP), 0);

  const struct {
    const char* what;
    const char* script;
  } commands[] = {
      {"stat", "stat -c %s single"},
      {"stat of a name seen before", "stat -c %s seen"},
      {"ls", "ls -l folder"},
      {"cat", "cat big.bin > /dev/null"},
      {"write", "head -c 1048576 /dev/zero > written.bin && sync written.bin"},
  };
  auto stalled = std::chrono::steady_clock::now();
  auto runAll = [&](const char* when) {
    for (const auto& c : commands) {
      auto start = std::chrono::steady_clock::now();
      CommandResult result = Shell(c.script, drive.MountPath());
      int64_t ms = ElapsedMs(start);
      SCOPED_TRACE(std::string(when) + " " + c.what + ": " + std::to_string(ms) + " ms, exit " +
                   std::to_string(result.exitCode) + "\n" + result.out + result.err);
      EXPECT_LE(ms, kBoundMs);
      // Nothing the stopped server could not have answered is reported done.
      EXPECT_NE(result.exitCode, 0);
    }
  };
  runAll("at the start of the stall:");
  // Still stalled several time-outs later: the commands fail as quickly.
  while (ElapsedMs(stalled) < 3 * kTimeoutSeconds * 1000) usleep(100 * 1000);
  runAll("later in the stall:");

  ASSERT_EQ(kill(session, SIGCONT), 0);
  resume.process = -1;
  // The drive recovers: the same connection once the server answers again,
  // or a new one after the drive's connection check gave the old one up.
  CommandResult after;
  for (int i = 0; i < 60; ++i) {
    after = Shell("stat -c %s single && cat big.bin | wc -c", drive.MountPath());
    if (after.exitCode == 0) break;
    sleep(1);
  }
  EXPECT_EQ(after.exitCode, 0) << after.out << after.err << "\ntool:\n" << drive.ToolLog();
  EXPECT_EQ(after.out, "5\n8388608\n");
  EXPECT_EQ(Shell("head -c 1048576 /dev/zero > written.bin && sync written.bin && stat -c %s written.bin",
                  drive.MountPath())
                .out,
            "1048576\n");
  EXPECT_TRUE(drive.Stop(&error)) << error;
}

}  // namespace
