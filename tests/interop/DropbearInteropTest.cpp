// quillmere-sftp against Dropbear with its default channel window (24,576
// bytes, a maximum packet of 32,759), directly and at either end of a proxy
// chain: 50 MiB go up and come back byte for byte.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/fixtures/DropbearFixture.h"
#include "tests/fixtures/SshdFixture.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::CommandResult;
using testsupport::LoopbackServerT;
using testsupport::RunCommand;

constexpr char kPasswordVariable[] = "QM_TEST_PASSWORD";
constexpr int kLargeFileMiB = 50;

std::string Address(const LoopbackServerT& server) {
  return server.GetUser() + "@127.0.0.1:" + std::to_string(server.GetPort());
}

// Runs a file command of quillmere-sftp on the target's remote directory,
// through the jump host when there is one.
CommandResult RunTool(const LoopbackServerT& target, const LoopbackServerT* jump,
                      const std::vector<std::string>& command) {
  std::vector<std::string> argv{QUILLMERE_SFTP_TOOL, "--password-env", kPasswordVariable, "--host-key", "any",
                                "--dir", target.GetRemoteDirectory()};
  if (jump) argv.insert(argv.end(), {"--proxy", Address(*jump)});
  argv.push_back(Address(target));
  argv.insert(argv.end(), command.begin(), command.end());
  return RunCommand(argv);
}

// A file of random bytes of the given size in MiB.
void MakeRandomFile(const std::string& path, int mebibytes) {
  CommandResult made = RunCommand({"dd", "if=/dev/urandom", "of=" + path, "bs=1M",
                                   "count=" + std::to_string(mebibytes), "status=none"});
  ASSERT_EQ(made.exitCode, 0) << made.err;
}

bool SameFiles(const std::string& a, const std::string& b) { return RunCommand({"cmp", a, b}).exitCode == 0; }

// A put and a get of one large file each, both compared with the source.
void ExpectLargeTransfersBothWays(const LoopbackServerT& target, const LoopbackServerT* jump) {
  setenv(kPasswordVariable, testsupport::kSshdTestPassword, 1);
  std::string local = testsupport::MakeTempDirectory("large");
  MakeRandomFile(local + "/up.bin", kLargeFileMiB);
  CommandResult put = RunTool(target, jump, {"put", local + "/up.bin", "up.bin"});
  EXPECT_EQ(put.exitCode, 0) << put.out << put.err;
  EXPECT_TRUE(SameFiles(local + "/up.bin", target.GetRemoteDirectory() + "/up.bin")) << put.err;

  // Made on the server's side (readable by the account), fetched whole.
  MakeRandomFile(target.GetRemoteDirectory() + "/down.bin", kLargeFileMiB);
  CommandResult get = RunTool(target, jump, {"get", "down.bin", local + "/down.bin"});
  EXPECT_EQ(get.exitCode, 0) << get.out << get.err;
  EXPECT_TRUE(SameFiles(target.GetRemoteDirectory() + "/down.bin", local + "/down.bin")) << get.err;
}

TEST(DropbearInteropTest, LargePutAndGetWithTheDefaultWindow) {
  testsupport::DropbearFixtureT server;
  ASSERT_TRUE(server.Start()) << server.GetError() << server.GetLogText();
  ExpectLargeTransfersBothWays(server, nullptr);
}

// Proxy chains of either kind: the outer channel's window is then Dropbear's
// (a Dropbear jump host) or the inner session's is (a Dropbear target), and
// OpenSSH at both ends carries the inner session's full-sized packets.
TEST(DropbearInteropTest, LargeTransfersThroughAJumpHost) {
  enum Kind { Sshd, Dropbear };
  struct {
    Kind jump;
    Kind target;
  } cases[] = {{Dropbear, Sshd}, {Sshd, Dropbear}, {Sshd, Sshd}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("jump ") + (c.jump == Sshd ? "sshd" : "dropbear") + ", target " +
                 (c.target == Sshd ? "sshd" : "dropbear"));
    auto make = [](Kind kind, bool forwarding) -> std::unique_ptr<LoopbackServerT> {
      if (kind == Dropbear) {
        testsupport::_DropbearOptions options;
        options.allowTcpForwarding = forwarding;
        return std::make_unique<testsupport::DropbearFixtureT>(options);
      }
      testsupport::_SshdOptions options;
      options.allowTcpForwarding = forwarding;
      options.logLevel = "INFO";
      return std::make_unique<testsupport::SshdFixtureT>(options);
    };
    std::unique_ptr<LoopbackServerT> target = make(c.target, false);
    std::unique_ptr<LoopbackServerT> jump = make(c.jump, true);
    ASSERT_TRUE(target->Start()) << target->GetError() << target->GetLogText();
    ASSERT_TRUE(jump->Start()) << jump->GetError() << jump->GetLogText();
    ExpectLargeTransfersBothWays(*target, jump.get());
  }
}

}  // namespace
