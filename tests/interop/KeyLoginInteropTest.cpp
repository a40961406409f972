// Public-key logins of quillmere-sftp and saved drives against OpenSSH and
// Dropbear: keys held by a real ssh-agent (started here with ssh-agent -a,
// filled with ssh-add), PuTTY keys made by puttygen, the order keys are
// offered in, and what the tools say when a key cannot be used or no method
// is left.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fixtures/DropbearFixture.h"
#include "tests/fixtures/SshdFixture.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::CommandResult;
using testsupport::MakeTempDirectory;
using testsupport::ReadFileText;
using testsupport::RunCommand;
using testsupport::WriteFileText;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string Target(const testsupport::LoopbackServerT& server) {
  return server.GetUser() + "@127.0.0.1:" + std::to_string(server.GetPort());
}

CommandResult Sftp(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), QUILLMERE_SFTP_TOOL);
  return RunCommand(arguments);
}

// ssh-keygen makes a key pair in the directory; the private key's path.
std::string MakeKey(const std::string& directory, const std::string& type, const std::string& name) {
  std::string path = directory + "/" + name;
  auto made = RunCommand({"ssh-keygen", "-q", "-t", type, "-N", "", "-C", name, "-f", path});
  EXPECT_EQ(made.exitCode, 0) << made.err;
  return path;
}

// "SHA256:..." of a key file's public key, as sshd logs it.
std::string Fingerprint(const std::string& path) {
  auto shown = RunCommand({"ssh-keygen", "-l", "-f", path});
  size_t start = shown.out.find("SHA256:");
  return start == std::string::npos ? "" : shown.out.substr(start, shown.out.find(' ', start) - start);
}

// A real ssh-agent on a socket of this test's, handed to the programs run
// while it lives through SSH_AUTH_SOCK.
class AgentT {
 public:
  explicit AgentT(const std::string& directory) : socket_(directory + "/agent.sock") {
    CommandResult started = RunCommand({"ssh-agent", "-s", "-a", socket_});
    EXPECT_EQ(started.exitCode, 0) << started.err;
    size_t at = started.out.find("SSH_AGENT_PID=");
    if (at != std::string::npos) pid_ = atoi(started.out.c_str() + at + strlen("SSH_AGENT_PID="));
    EXPECT_GT(pid_, 0) << started.out;
    setenv("SSH_AUTH_SOCK", socket_.c_str(), 1);
  }
  ~AgentT() {
    unsetenv("SSH_AUTH_SOCK");
    if (pid_ > 0) kill(pid_, SIGTERM);
  }
  AgentT(const AgentT&) = delete;
  AgentT& operator=(const AgentT&) = delete;

  void Add(const std::string& key) {
    CommandResult added = RunCommand({"ssh-add", key});
    EXPECT_EQ(added.exitCode, 0) << added.err;
  }

 private:
  std::string socket_;
  pid_t pid_ = 0;
};

testsupport::_SshdOptions KeysOnly(const std::string& authorizedKeys) {
  testsupport::_SshdOptions options;  // Debian's defaults: no SHA-1 signatures
  options.hostKeyTypes = {"ed25519"};
  options.passwordAuthentication = false;
  options.kbdInteractiveAuthentication = false;
  options.authorizedKeys = authorizedKeys;
  return options;
}

TEST(KeyLoginInteropTest, AgentKeysLogInWithoutAKeyFile) {
  for (const char* type : {"ed25519", "rsa"}) {
    SCOPED_TRACE(type);
    std::string directory = MakeTempDirectory("agent");
    std::string key = MakeKey(directory, type, std::string("id_") + type);
    testsupport::SshdFixtureT server(KeysOnly(ReadFileText(key + ".pub")));
    ASSERT_TRUE(server.Start()) << server.GetError();

    // Without the agent nothing is left to offer.
    CommandResult result = Sftp({"--host-key", "any", Target(server), "login"});
    EXPECT_NE(result.exitCode, 0);
    EXPECT_TRUE(Contains(result.out + result.err, "Permission denied (publickey)")) << result.out << result.err;

    AgentT agent(directory);
    agent.Add(key);
    result = Sftp({"--host-key", "any", Target(server), "login"});
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_TRUE(Contains(result.out, "Authenticated")) << result.out;
    std::string log = server.GetLogText();
    EXPECT_TRUE(Contains(log, "Accepted publickey")) << log;
    // An RSA key signs with SHA-2, as the agent was asked to.
    if (std::string(type) == "rsa") {
      EXPECT_TRUE(Contains(log, "rsa-sha2-512")) << log;
    }
  }
}

// The key file first, then the agent's keys in the agent's order, the key
// file's own key (also in the agent) not a second time.
TEST(KeyLoginInteropTest, AgentKeysComeAfterTheKeyFileAndEachKeyIsOfferedOnce) {
  std::string directory = MakeTempDirectory("agent-order");
  std::string file = MakeKey(directory, "ed25519", "file");
  std::string stranger = MakeKey(directory, "ecdsa", "stranger");
  std::string good = MakeKey(directory, "ed25519", "good");
  testsupport::SshdFixtureT server(KeysOnly(ReadFileText(good + ".pub")));
  ASSERT_TRUE(server.Start()) << server.GetError();
  AgentT agent(directory);
  agent.Add(stranger);
  agent.Add(file);
  agent.Add(good);

  CommandResult result = Sftp({"-i", file, "--host-key", "any", Target(server), "login"});
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;

  // sshd logs every key it is asked about with its fingerprint.
  std::string log = server.GetLogText();
  std::vector<std::string> offered;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (!Contains(line, "userauth_pubkey: publickey test pkalg")) continue;
    for (const std::string& key : {file, stranger, good})
      if (Contains(line, Fingerprint(key))) offered.push_back(key);
  }
  EXPECT_EQ(offered, (std::vector<std::string>{file, stranger, good})) << log;
}

// IdentitiesOnly in the ssh configuration keeps the agent's keys out.
TEST(KeyLoginInteropTest, IdentitiesOnlyKeepsTheAgentOut) {
  std::string directory = MakeTempDirectory("agent-identities-only");
  std::string key = MakeKey(directory, "ed25519", "id_agent_only");
  testsupport::SshdFixtureT server(KeysOnly(ReadFileText(key + ".pub")));
  ASSERT_TRUE(server.Start()) << server.GetError();
  AgentT agent(directory);
  agent.Add(key);
  std::string config = directory + "/config";
  WriteFileText(config, "Host *\n  IdentitiesOnly yes\n  IdentityFile " + directory + "/none\n");
  chmod(config.c_str(), 0600);

  CommandResult result = Sftp({"-F", config, "--host-key", "any", Target(server), "login"});
  EXPECT_NE(result.exitCode, 0) << result.out;
  EXPECT_TRUE(Contains(result.out + result.err, "Permission denied (publickey)")) << result.out << result.err;
  WriteFileText(config, "Host *\n  IdentityFile " + directory + "/none\n");
  result = Sftp({"-F", config, "--host-key", "any", Target(server), "login"});
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
}

// Dropbear reads the account's ~/.ssh/authorized_keys: the key is added
// there for the test and taken out again.
class AuthorizedKeyT {
 public:
  explicit AuthorizedKeyT(const std::string& line) : line_(line) {
    std::string home = "/home/" + std::string(testsupport::kSshdTestUser);
    std::string ssh = home + "/.ssh";
    path_ = ssh + "/authorized_keys";
    mkdir(ssh.c_str(), 0700);
    std::ofstream(path_, std::ios::app) << line_;
    struct stat account = {};
    if (stat(home.c_str(), &account) == 0) {
      EXPECT_EQ(chown(ssh.c_str(), account.st_uid, account.st_gid), 0);
      EXPECT_EQ(chown(path_.c_str(), account.st_uid, account.st_gid), 0);
    }
    chmod(path_.c_str(), 0600);
  }
  ~AuthorizedKeyT() {
    std::string text = ReadFileText(path_);
    size_t at = text.find(line_);
    if (at != std::string::npos) text.erase(at, line_.size());
    std::ofstream(path_, std::ios::trunc) << text;
  }
  AuthorizedKeyT(const AuthorizedKeyT&) = delete;
  AuthorizedKeyT& operator=(const AuthorizedKeyT&) = delete;

 private:
  std::string line_;
  std::string path_;
};

TEST(KeyLoginInteropTest, AgentKeyLogsInToDropbear) {
  std::string directory = MakeTempDirectory("agent-dropbear");
  std::string key = MakeKey(directory, "ed25519", "id_dropbear");
  testsupport::DropbearFixtureT server;
  ASSERT_TRUE(server.Start()) << server.GetError();
  AuthorizedKeyT authorized(ReadFileText(key + ".pub"));

  CommandResult result = Sftp({"--host-key", "any", Target(server), "login"});
  EXPECT_NE(result.exitCode, 0) << result.out;
  EXPECT_TRUE(Contains(result.out + result.err, "Permission denied (publickey,password)")) << result.err;

  AgentT agent(directory);
  agent.Add(key);
  result = Sftp({"--host-key", "any", Target(server), "login"});
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err << server.GetLogText();
  EXPECT_TRUE(Contains(server.GetLogText(), "Pubkey auth succeeded")) << server.GetLogText();
}

// A saved drive whose key source is the agent logs in with the agent's keys.
TEST(KeyLoginInteropTest, SavedDriveWithTheAgentAsItsKeySource) {
  std::string directory = MakeTempDirectory("agent-drive");
  std::string key = MakeKey(directory, "ed25519", "id_drive");
  testsupport::SshdFixtureT server(KeysOnly(ReadFileText(key + ".pub")));
  ASSERT_TRUE(server.Start()) << server.GetError();
  AgentT agent(directory);
  agent.Add(key);

  CommandResult added = RunCommand({QUILLMERE_DRIVES_TOOL, "add", "agent-drive", "--server", "127.0.0.1", "--port",
                                    std::to_string(server.GetPort()), "--user", server.GetUser(), "--agent"});
  ASSERT_EQ(added.exitCode, 0) << added.err;
  CommandResult shown = RunCommand({QUILLMERE_DRIVES_TOOL, "show", "agent-drive"});
  EXPECT_TRUE(Contains(shown.out, "Authentication: publickey\n")) << shown.out;
  EXPECT_TRUE(Contains(shown.out, "Agent: yes")) << shown.out;

  std::string fingerprint = server.GetHostKeyMd5Fingerprint("ed25519");
  CommandResult tested = RunCommand({QUILLMERE_DRIVES_TOOL, "test", "agent-drive", "--host-key", fingerprint});
  EXPECT_EQ(tested.exitCode, 0) << tested.out << tested.err;
  EXPECT_TRUE(Contains(server.GetLogText(), "Accepted publickey")) << server.GetLogText();
}

struct _PuttyLogin {
  const char* type;
  int version;
  const char* passphrase;
};

TEST(KeyLoginInteropTest, PuttyKeysFromPuttygenLogIn) {
  const _PuttyLogin kCases[] = {
      {"rsa", 2, ""},     {"rsa", 2, "r2 pass"},     {"rsa", 3, ""},     {"rsa", 3, "r3 pass"},
      {"ed25519", 2, ""}, {"ed25519", 2, "e2 pass"}, {"ed25519", 3, ""}, {"ed25519", 3, "e3 pass"},
      {"ecdsa", 2, ""},   {"ecdsa", 2, "c2 pass"},   {"ecdsa", 3, ""},   {"ecdsa", 3, "c3 pass"},
  };
  std::string directory = MakeTempDirectory("ppk-login");
  std::vector<std::string> keys;
  std::string authorized;
  for (const _PuttyLogin& c : kCases) {
    std::string name = std::string(c.type) + "-v" + std::to_string(c.version) + (c.passphrase[0] ? "-pass" : "");
    std::string path = directory + "/" + name + ".ppk";
    std::string passFile = path + ".pass";
    WriteFileText(passFile, c.passphrase);
    std::vector<std::string> argv = {"puttygen", "-q", "-t", c.type, "-o", path, "--new-passphrase", passFile,
                                     "--ppk-param", "version=" + std::to_string(c.version)};
    if (c.version == 3) argv.back() += ",passes=2";  // quick under the sanitizers
    ASSERT_EQ(RunCommand(argv).exitCode, 0) << name;
    chmod(path.c_str(), 0600);
    CommandResult line = RunCommand({"puttygen", "-L", path, "--old-passphrase", passFile});
    ASSERT_EQ(line.exitCode, 0) << line.err;
    authorized += line.out;
    keys.push_back(path);
  }
  testsupport::SshdFixtureT server(KeysOnly(authorized));
  ASSERT_TRUE(server.Start()) << server.GetError();
  for (size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(keys[i]);
    setenv("QM_TEST_PASSPHRASE", kCases[i].passphrase, 1);
    CommandResult result =
        Sftp({"-i", keys[i], "--passphrase-env", "QM_TEST_PASSPHRASE", "--host-key", "any", Target(server), "login"});
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_TRUE(Contains(result.out, "Authenticated")) << result.out;
  }
}

TEST(KeyLoginInteropTest, UnusableKeyFilesAreRefusedWithSshsWords) {
  std::string directory = MakeTempDirectory("tool-bad-key");
  std::string key = MakeKey(directory, "ed25519", "id_open");
  testsupport::_SshdOptions options = KeysOnly(ReadFileText(key + ".pub"));
  options.passwordAuthentication = true;
  testsupport::SshdFixtureT server(options);
  ASSERT_TRUE(server.Start()) << server.GetError();

  // As ssh: the key is left out with the warning, and the login goes on
  // with the password.
  ASSERT_EQ(chmod(key.c_str(), 0644), 0);
  setenv("QM_TEST_PASSWORD", testsupport::kSshdTestPassword, 1);
  CommandResult result =
      Sftp({"-i", key, "--password-env", "QM_TEST_PASSWORD", "--host-key", "any", Target(server), "login"});
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  for (const std::string& line : {std::string("WARNING: UNPROTECTED PRIVATE KEY FILE!"),
                                  "Permissions 0644 for '" + key + "' are too open.",
                                  std::string("This private key will be ignored.")})
    EXPECT_TRUE(Contains(result.err, line)) << line << "\n" << result.err;
  EXPECT_FALSE(Contains(server.GetLogText(), "Accepted publickey"));
  EXPECT_TRUE(Contains(server.GetLogText(), "Accepted password"));

  ASSERT_EQ(chmod(key.c_str(), 0600), 0);
  result = Sftp({"-i", key, "--host-key", "any", Target(server), "login"});
  EXPECT_EQ(result.exitCode, 0) << result.err;

  std::string locked = directory + "/id_locked";
  ASSERT_EQ(RunCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "right", "-f", locked}).exitCode, 0);
  setenv("QM_TEST_PASSPHRASE", "wrong", 1);
  result = Sftp({"-i", locked, "--passphrase-env", "QM_TEST_PASSPHRASE", "--host-key", "any", Target(server),
                 "login"});
  EXPECT_NE(result.exitCode, 0);
  EXPECT_TRUE(Contains(result.err, "Load key \"" + locked + "\": incorrect passphrase supplied to decrypt private key"))
      << result.err;

  result = Sftp({"-i", directory + "/none", "--host-key", "any", Target(server), "login"});
  EXPECT_NE(result.exitCode, 0);
  EXPECT_TRUE(Contains(result.err, "Load key \"" + directory + "/none\": No such file or directory")) << result.err;
}

// A key the server refuses and a password prompt nobody can answer: the
// tool names the methods the server would take.
TEST(KeyLoginInteropTest, AFailedLoginNamesTheMethodsTheServerOffers) {
  std::string directory = MakeTempDirectory("denied");
  std::string key = MakeKey(directory, "ed25519", "id_unknown");
  testsupport::_SshdOptions options;
  options.hostKeyTypes = {"ed25519"};
  options.kbdInteractiveAuthentication = false;
  testsupport::SshdFixtureT server(options);
  ASSERT_TRUE(server.Start()) << server.GetError();
  CommandResult result = Sftp({"-i", key, "--host-key", "any", Target(server), "login"});
  EXPECT_NE(result.exitCode, 0);
  EXPECT_TRUE(Contains(result.out + result.err, "Permission denied (publickey,password)")) << result.out << result.err;
}

}  // namespace
