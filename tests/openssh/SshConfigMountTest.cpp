// quillmere-mount given nothing but an alias of ~/.ssh/config: HostName,
// Port, User, IdentityFile and ProxyJump through a second sshd, and a
// Dropbear server by HostName, Port and User; the host keys recorded in
// known_hosts as accepted under accept-new.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "tests/fixtures/DropbearFixture.h"
#include "tests/fixtures/SshdFixture.h"
#include "tests/mount/MountedDrive.h"

namespace {

using mounttest::MountedDriveT;
using mounttest::Shell;
using testsupport::CommandResult;
using testsupport::RunCommand;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class SshConfigMountTest : public ::testing::Test {
 protected:
  // HOME has to point at the scratch directory before a test starts servers or a drive, since
  // processes started later inherit it.
  void SetUp() override {
    home_ = testsupport::MakeTempDirectory("mount-home");
    setenv("HOME", home_.c_str(), 1);
    mkdir((home_ + "/.ssh").c_str(), 0700);
  }
  // ssh-keygen -F exits with 0 only when it finds an entry for name. It also matches hashed
  // entries, which a plain text search would miss.
  bool KnownHostsHas(const std::string& name) {
    return RunCommand({"ssh-keygen", "-F", name, "-f", home_ + "/.ssh/known_hosts"}).exitCode == 0;
  }
  std::string home_;
};

TEST_F(SshConfigMountTest, AnAliasWithProxyJumpMounts) {
  mkdir((home_ + "/keys").c_str(), 0700);
  // The key has neither the usual directory nor a default file name, so the client has to find it
  // through IdentityFile. ssh-keygen writes the public half next to it as login.pub, which becomes
  // authorizedKeys below.
  const std::string key = home_ + "/keys/login";
  ASSERT_EQ(RunCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key}).exitCode, 0);
  testsupport::_SshdOptions options;
  options.passwordAuthentication = false;
  options.kbdInteractiveAuthentication = false;
  options.authorizedKeys = testsupport::ReadFileText(key + ".pub");
  options.hostKeyTypes = {"ed25519"};
  testsupport::SshdFixtureT inner(options);
  ASSERT_TRUE(inner.Start()) << inner.GetError();
  // The jump server takes the same key but also forwards, and only to the inner server. The
  // address has to agree with HostName and Port of the files block, and inner must already be
  // running for its port to be known.
  options.allowTcpForwarding = true;
  options.permitOpen = "127.0.0.1:" + std::to_string(inner.GetPort());
  testsupport::SshdFixtureT jump(options);
  ASSERT_TRUE(jump.Start()) << jump.GetError();

  const std::string user = testsupport::kSshdTestUser;
  // For each setting ssh keeps the first value it finds, so the general Host * block comes after
  // the specific ones.
  testsupport::WriteFileText(home_ + "/.ssh/config",
                             "Host jumphost\n"
                             "  HostName 127.0.0.1\n"
                             "  Port " + std::to_string(jump.GetPort()) + "\n"
                             "  User " + user + "\n"
                             "  IdentityFile ~/keys/login\n"
                             "Host files\n"
                             "  HostName 127.0.0.1\n"
                             "  Port " + std::to_string(inner.GetPort()) + "\n"
                             "  User " + user + "\n"
                             "  IdentityFile ~/keys/login\n"
                             "  ProxyJump jumphost\n"
                             "Host *\n"
                             "  StrictHostKeyChecking accept-new\n");

  MountedDriveT drive;
  mounttest::_MountTarget target;
  target.port = inner.GetPort();
  target.directory = inner.GetRemoteDirectory();
  target.argument = "files";
  drive.SetTarget(target);
  drive.SetHostKeyOption("");  // known_hosts and StrictHostKeyChecking decide
  std::string error;
  ASSERT_TRUE(drive.Start(&error)) << error << "\njump:\n" << jump.GetLogText();

  CommandResult written = Shell("echo through the jump > arrived.txt && cat arrived.txt", drive.MountPath());
  EXPECT_EQ(written.exitCode, 0) << written.err << drive.ToolLog();
  EXPECT_EQ(testsupport::ReadFileText(inner.GetRemoteDirectory() + "/arrived.txt"), "through the jump\n");
  // The jump host carried the connection to the inner server.
  EXPECT_TRUE(Contains(jump.GetLogText(), "Accepted publickey for " + user)) << jump.GetLogText();
  // direct-tcpip is the channel type a client opens for a forwarded connection. A login on the
  // jump host alone would not prove that the traffic went through it.
  EXPECT_TRUE(Contains(jump.GetLogText(), "direct-tcpip")) << jump.GetLogText();
  EXPECT_TRUE(Contains(inner.GetLogText(), "Accepted publickey for " + user)) << inner.GetLogText();
  EXPECT_TRUE(drive.Stop(&error)) << error;

  // Each hop has its own host key check, so both servers need an entry. The bracketed form with a
  // port is how known_hosts names a host on a port other than 22.
  EXPECT_TRUE(KnownHostsHas("[127.0.0.1]:" + std::to_string(jump.GetPort()))) << drive.ToolLog();
  EXPECT_TRUE(KnownHostsHas("[127.0.0.1]:" + std::to_string(inner.GetPort()))) << drive.ToolLog();
}

TEST_F(SshConfigMountTest, AnAliasOfADropbearServerMounts) {
  testsupport::DropbearFixtureT server;
  ASSERT_TRUE(server.Start()) << server.GetError() << server.GetLogText();
  // HashKnownHosts no keeps the host name readable in known_hosts; the text search at the end of
  // this test depends on it.
  testsupport::WriteFileText(home_ + "/.ssh/config",
                             "Host small-box\n"
                             "  HostName 127.0.0.1\n"
                             "  Port " + std::to_string(server.GetPort()) + "\n"
                             "  User " + std::string(testsupport::kSshdTestUser) + "\n"
                             "  StrictHostKeyChecking accept-new\n"
                             "  HashKnownHosts no\n");
  MountedDriveT drive;
  mounttest::_MountTarget target;
  target.port = server.GetPort();
  // An ssh config has no setting for a password, so this one value besides the alias comes from
  // the target.
  target.password = testsupport::kSshdTestPassword;
  target.directory = server.GetRemoteDirectory();
  target.argument = "small-box";
  drive.SetTarget(target);
  drive.SetHostKeyOption("");
  std::string error;
  ASSERT_TRUE(drive.Start(&error)) << error;
  CommandResult written = Shell("echo dropbear > note.txt", drive.MountPath());
  EXPECT_EQ(written.exitCode, 0) << written.err << drive.ToolLog();
  EXPECT_EQ(testsupport::ReadFileText(server.GetRemoteDirectory() + "/note.txt"), "dropbear\n");
  EXPECT_TRUE(drive.Stop(&error)) << error;
  const std::string name = "[127.0.0.1]:" + std::to_string(server.GetPort());
  EXPECT_TRUE(Contains(testsupport::ReadFileText(home_ + "/.ssh/known_hosts"), name)) << drive.ToolLog();
  EXPECT_TRUE(KnownHostsHas(name));
}

}  // namespace
