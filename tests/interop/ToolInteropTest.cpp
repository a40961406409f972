// quillmere-sftp login against OpenSSH: what it prints on success, and the
// connect error code with its title on failure.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <string>

#include "tests/fixtures/SshdFixture.h"
#include "tests/interop/TransportClient.h"
#include "tests/support/Terminal.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::RunCommand;

std::string Target(const testsupport::SshdFixtureT& server, const char* host = "127.0.0.1") {
  return std::string(testsupport::kSshdTestUser) + "@" + host + ":" + std::to_string(server.GetPort());
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

testsupport::_SshdOptions Options() {
  testsupport::_SshdOptions options;
  options.legacyAlgorithms = true;
  options.hostKeyTypes = {"rsa"};
  return options;
}

TEST(ToolInteropTest, LoginPrintsStagesAlgorithmsAndFingerprint) {
  // Old methods only, so that every line, the MAC's included, has a known value.
  testsupport::_SshdOptions options = Options();
  options.kexAlgorithms = "diffie-hellman-group1-sha1";
  options.ciphers = "3des-cbc";
  options.macs = "hmac-md5";
  testsupport::SshdFixtureT server(options);
  ASSERT_TRUE(server.Start()) << server.GetError();
  setenv("QM_TEST_PASSWORD", testsupport::kSshdTestPassword, 1);
  std::string fingerprint = testsupport::SshKeygenMd5Fingerprint(server.GetHostKeyPath("rsa") + ".pub");

  auto result = RunCommand({QUILLMERE_SFTP_TOOL, "--password-env", "QM_TEST_PASSWORD", "--host-key", fingerprint,
                            Target(server), "login"});
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  for (const char* line : {"stage 0: Resolving host...", "stage 9: Cryptographic keys exchanged.",
                           "stage 11: Authenticated login.", "kex: diffie-hellman-group1-sha1",
                           "host key: rsa-sha2-512", "cipher: 3des-cbc (out) 3des-cbc (in)",
                           "mac: hmac-md5 (out) hmac-md5 (in)"})
    EXPECT_TRUE(Contains(result.out, line)) << line << "\n" << result.out;
  EXPECT_TRUE(Contains(result.out, "host key fingerprint: rsa-sha2-512 " + fingerprint)) << result.out;
  // The password never appears on the command line or in the output.
  EXPECT_FALSE(Contains(result.out + result.err, testsupport::kSshdTestPassword));
}

TEST(ToolInteropTest, StockServerNegotiatesTheModernMethods) {
  testsupport::SshdFixtureT server;  // Debian's defaults
  ASSERT_TRUE(server.Start()) << server.GetError();
  setenv("QM_TEST_PASSWORD", testsupport::kSshdTestPassword, 1);
  auto result = RunCommand({QUILLMERE_SFTP_TOOL, "--password-env", "QM_TEST_PASSWORD", "--host-key", "any",
                            Target(server), "login"});
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  for (const char* line : {"kex: curve25519-sha256", "host key: ssh-ed25519",
                           "cipher: chacha20-poly1305@openssh.com (out) chacha20-poly1305@openssh.com (in)",
                           "mac: (in the cipher) (out) (in the cipher) (in)", "strict key exchange: yes"})
    EXPECT_TRUE(Contains(result.out, line)) << line << "\n" << result.out;
  EXPECT_TRUE(Contains(result.out, "host key fingerprint: ssh-ed25519 " +
                                       testsupport::SshKeygenMd5Fingerprint(server.GetHostKeyPath("ed25519") + ".pub")))
      << result.out;
  // The SHA256 form as ssh-keygen -l prints it by default.
  auto keygen = RunCommand({"ssh-keygen", "-l", "-f", server.GetHostKeyPath("ed25519") + ".pub"});
  size_t start = keygen.out.find("SHA256:");
  ASSERT_NE(start, std::string::npos) << keygen.out;
  std::string sha256 = keygen.out.substr(start, keygen.out.find(' ', start) - start);
  EXPECT_TRUE(Contains(result.out, "host key fingerprint: ssh-ed25519 " + sha256 + "\n")) << result.out;
}

TEST(ToolInteropTest, EncryptedKeyWithPassphraseFromTheEnvironment) {
  std::string directory = testsupport::MakeTempDirectory("tool-key");
  std::string key = directory + "/id_ed25519";
  auto made = RunCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "tool-pass", "-f", key});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  testsupport::_SshdOptions options;  // Debian's defaults
  options.passwordAuthentication = false;
  options.kbdInteractiveAuthentication = false;
  options.authorizedKeys = testsupport::ReadFileText(key + ".pub");
  testsupport::SshdFixtureT server(options);
  ASSERT_TRUE(server.Start()) << server.GetError();

  setenv("QM_TEST_PASSPHRASE", "tool-pass", 1);
  auto result = RunCommand({QUILLMERE_SFTP_TOOL, "-i", key, "--passphrase-env", "QM_TEST_PASSPHRASE", "--host-key",
                            "any", Target(server), "login"});
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_TRUE(Contains(result.out, "stage 11: Authenticated login.")) << result.out;

  setenv("QM_TEST_PASSPHRASE", "wrong", 1);
  result = RunCommand({QUILLMERE_SFTP_TOOL, "-i", key, "--passphrase-env", "QM_TEST_PASSPHRASE", "--host-key", "any",
                       Target(server), "login"});
  EXPECT_NE(result.exitCode, 0) << result.out;
  EXPECT_TRUE(Contains(result.err, "Load key \"" + key + "\": incorrect passphrase supplied to decrypt private key"))
      << result.err;
}

TEST(ToolInteropTest, FailuresPrintTheCodeAndTitle) {
  testsupport::SshdFixtureT server(Options());
  ASSERT_TRUE(server.Start()) << server.GetError();
  setenv("QM_TEST_PASSWORD", testsupport::kSshdTestPassword, 1);
  struct {
    std::vector<std::string> arguments;
    const char* expected;
  } cases[] = {
      {{"--password-env", "QM_TEST_PASSWORD", "--host-key", "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff",
        Target(server), "login"},
       "error 20002: Key Exchange Failed"},
      {{"--host-key", "any", Target(server), "login"}, "error 30003: Password Authentication Cancelled"},
  };
  for (auto& c : cases) {
    std::vector<std::string> argv{QUILLMERE_SFTP_TOOL};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    auto result = RunCommand(argv);
    EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
    EXPECT_TRUE(Contains(result.out, c.expected)) << c.expected << "\n" << result.out;
  }
}

TEST(ToolInteropTest, AFailureAfterTheLoginNamesItsStageAndTheServersReason) {
  testsupport::SshdFixtureT inner(Options());
  ASSERT_TRUE(inner.Start()) << inner.GetError();
  testsupport::_SshdOptions outerOptions = Options();
  outerOptions.allowTcpForwarding = false;
  testsupport::SshdFixtureT outer(outerOptions);
  ASSERT_TRUE(outer.Start()) << outer.GetError();
  setenv("QM_TEST_PASSWORD", testsupport::kSshdTestPassword, 1);

  auto result = RunCommand({QUILLMERE_SFTP_TOOL, "--password-env", "QM_TEST_PASSWORD", "--host-key", "any",
                            "--dir", inner.GetRemoteDirectory() + "/not-there", Target(inner), "ls", "/"});
  EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
  EXPECT_TRUE(Contains(result.err, "error 40003: Remote Folder Not Found\n")) << result.err;

  result = RunCommand({QUILLMERE_SFTP_TOOL, "--password-env", "QM_TEST_PASSWORD", "--host-key", "any", "--proxy",
                       Target(outer), Target(inner, "localhost"), "login"});
  EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
  EXPECT_TRUE(Contains(result.out, "error 10006: Proxy Refused the Connection\n")) << result.out;
  EXPECT_TRUE(Contains(result.out, "reason: the server refused the channel: open failed (administratively prohibited"))
      << result.out;
}

TEST(ToolInteropTest, AStopSignalEndsTheToolAtOnceWhileItWaitsAndGivesTheTerminalItsEchoBack) {
  testsupport::SshdFixtureT server(Options());
  ASSERT_TRUE(server.Start()) << server.GetError();
  testsupport::SilentListenerT silent;
  const std::string silentTarget = std::string(testsupport::kSshdTestUser) + "@127.0.0.1:" +
                                   std::to_string(silent.GetPort());
  const struct {
    const char* name;
    std::string target;
    const char* shownWhileWaiting;
    bool echoOffWhileWaiting;
    int signalNumber;
  } cases[] = {
      {"on a silent server", silentTarget, "stage 4: Exchanging SSH versions...", false, SIGTERM},
      {"on a silent server, interrupted", silentTarget, "stage 4: Exchanging SSH versions...", false, SIGINT},
      {"at the password prompt", Target(server), "'s password: ", true, SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TerminalProgramT tool;
    // Started with the signals blocked, as from a parent that takes them
    // on a thread of its own: the tool must take them all the same.
    ASSERT_TRUE(tool.Start(QUILLMERE_SFTP_TOOL, {"--host-key", "any", "--timeout", "600", c.target, "login"}, true));
    ASSERT_TRUE(tool.WaitFor(c.shownWhileWaiting, 20000)) << tool.Shown();
    EXPECT_EQ(tool.Echoes(), !c.echoOffWhileWaiting);
    tool.Signal(c.signalNumber);
    int status = 0;
    ASSERT_TRUE(tool.WaitForEnd(5000, &status)) << "still running after the signal\n" << tool.Shown();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signalNumber) << status;
    EXPECT_TRUE(tool.Echoes());
  }
}

TEST(ToolInteropTest, LoginThroughProxy) {
  testsupport::SshdFixtureT inner(Options());
  ASSERT_TRUE(inner.Start()) << inner.GetError();
  testsupport::_SshdOptions outerOptions = Options();
  outerOptions.allowTcpForwarding = true;
  outerOptions.permitOpen = "localhost:" + std::to_string(inner.GetPort());
  testsupport::SshdFixtureT outer(outerOptions);
  ASSERT_TRUE(outer.Start()) << outer.GetError();
  setenv("QM_TEST_PASSWORD", testsupport::kSshdTestPassword, 1);

  auto result = RunCommand({QUILLMERE_SFTP_TOOL, "--password-env", "QM_TEST_PASSWORD", "--host-key", "any",
                            "--proxy", Target(outer), Target(inner, "localhost"), "login"});
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_TRUE(Contains(result.out, "stage 13: Proxy connected to destination.")) << result.out;
  // The destination's key is asked about under its own name and port.
  EXPECT_TRUE(Contains(result.out, "host key for [localhost]:" + std::to_string(inner.GetPort()) + ": rsa-sha2-512"))
      << result.out;
  EXPECT_TRUE(Contains(result.out, "host key fingerprint: rsa-sha2-512 " +
                                       testsupport::SshKeygenMd5Fingerprint(inner.GetHostKeyPath("rsa") + ".pub")))
      << result.out;
}

}  // namespace
