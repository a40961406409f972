// quillmere-sftp with OpenSSH's user files, against Debian's sshd and next
// to OpenSSH's own ssh: an alias of ~/.ssh/config with -o on top, the
// default identities (each offered in turn, then the agent's keys), known_hosts written by ssh (hashed and plain) and keys
// our tool records that ssh accepts under StrictHostKeyChecking=yes, a
// changed key refused with the warning, a revoked one refused.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "tests/fixtures/SshdFixture.h"
#include "tests/support/Terminal.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::CommandResult;
using testsupport::RunCommand;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class OpenSshToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A home of this test's own: its ~/.ssh is what the tool reads.
    home_ = testsupport::MakeTempDirectory("openssh-home");
    setenv("HOME", home_.c_str(), 1);
    mkdir((home_ + "/.ssh").c_str(), 0700);
    keyDirectory_ = testsupport::MakeTempDirectory("openssh-keys");
    key_ = keyDirectory_ + "/login_ed25519";
    ASSERT_EQ(RunCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key_}).exitCode, 0);
    // Public-key login only: a session that logs in used the key it was meant to.
    options_.passwordAuthentication = false;
    options_.kbdInteractiveAuthentication = false;
    options_.authorizedKeys = testsupport::ReadFileText(key_ + ".pub");
    options_.logLevel = "VERBOSE";
  }

  std::string KnownHosts() const { return home_ + "/.ssh/known_hosts"; }
  std::string Name(const testsupport::SshdFixtureT& server) const {
    return "[127.0.0.1]:" + std::to_string(server.GetPort());
  }
  std::string Target(const testsupport::SshdFixtureT& server) const {
    return std::string(testsupport::kSshdTestUser) + "@127.0.0.1:" + std::to_string(server.GetPort());
  }

  CommandResult Tool(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), QUILLMERE_SFTP_TOOL);
    return RunCommand(arguments);
  }

  // OpenSSH's client, with nothing of its own configuration files: only
  // what the options say (ssh reads the account's home, not $HOME).
  CommandResult Ssh(const testsupport::SshdFixtureT& server, std::vector<std::string> options) {
    std::vector<std::string> argv = {"ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o",
                                     "UserKnownHostsFile=" + KnownHosts(), "-o", "GlobalKnownHostsFile=/dev/null",
                                     "-o", "UpdateHostKeys=no", "-i", key_, "-p", std::to_string(server.GetPort())};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {std::string(testsupport::kSshdTestUser) + "@127.0.0.1", "true"});
    return RunCommand(argv);
  }

  // An unencrypted key pair made by ssh-keygen.
  static void MakeKey(const char* type, const std::string& path) {
    std::vector<std::string> argv = {"ssh-keygen", "-q", "-t", type, "-N", "", "-f", path};
    if (std::string(type) == "rsa") argv.insert(argv.end(), {"-b", "2048"});
    ASSERT_EQ(RunCommand(argv).exitCode, 0) << path;
  }
  // "SHA256:..." of a key pair, as sshd's log names the key.
  static std::string Fingerprint(const std::string& path) {
    std::string line = RunCommand({"ssh-keygen", "-l", "-f", path + ".pub"}).out;
    size_t start = line.find("SHA256:");
    return start == std::string::npos ? "no fingerprint for " + path : line.substr(start, line.find(' ', start) - start);
  }
  static size_t CountOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
  }

  std::string home_;
  std::string keyDirectory_;
  std::string key_;
  testsupport::_SshdOptions options_;
};

// HostName, User, IdentityFile (with %d and %r) and the first value winning:
// the command line's -o Port before the file's wrong one; a Match block
// skipped with a note.
TEST_F(OpenSshToolTest, AnAliasOfTheUserConfigurationLogsIn) {
  testsupport::SshdFixtureT server(options_);
  ASSERT_TRUE(server.Start()) << server.GetError();
  mkdir((home_ + "/keys").c_str(), 0700);
  ASSERT_EQ(RunCommand({"cp", key_, home_ + "/keys/id_" + testsupport::kSshdTestUser}).exitCode, 0);
  testsupport::WriteFileText(home_ + "/.ssh/config",
                             "Match all\n"
                             "  User nobody-at-all\n"
                             "Host files !other\n"
                             "  HostName 127.0.0.1\n"
                             "  User " + std::string(testsupport::kSshdTestUser) + "\n"
                             "  Port 1\n"
                             "  IdentityFile %d/keys/id_%r\n"
                             "  StrictHostKeyChecking accept-new\n"
                             "  SomeFutureKeyword on\n"
                             "Host *\n"
                             "  User nobody-at-all\n");
  // -oKey=Value, attached as ssh takes it too.
  CommandResult result = Tool({"-oPort=" + std::to_string(server.GetPort()), "files", "login"});
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err << server.GetLogText();
  EXPECT_TRUE(Contains(server.GetLogText(), "Accepted publickey for " + std::string(testsupport::kSshdTestUser)))
      << server.GetLogText();
  // The Match block is skipped, and the user hears of it once.
  const std::string note = "line 1: \"Match\" blocks are not supported";
  EXPECT_TRUE(Contains(result.err, note)) << result.err;
  EXPECT_EQ(result.err.find(note), result.err.rfind(note)) << result.err;

  // Without the -o the file's Port 1 stands, and nothing listens there.
  result = Tool({"files", "login"});
  EXPECT_NE(result.exitCode, 0) << result.out;
}

// The default identities, each offered in ssh's order (id_rsa, id_ecdsa,
// id_ed25519): the server refuses the RSA key, a group-readable ECDSA key
// is skipped with ssh's warning, and the Ed25519 key logs in.
TEST_F(OpenSshToolTest, EveryDefaultIdentityIsOfferedInSshsOrder) {
  const std::string rsa = home_ + "/.ssh/id_rsa", ecdsa = home_ + "/.ssh/id_ecdsa",
                    ed25519 = home_ + "/.ssh/id_ed25519";
  MakeKey("rsa", rsa);
  MakeKey("ecdsa", ecdsa);
  MakeKey("ed25519", ed25519);
  ASSERT_EQ(chmod(ecdsa.c_str(), 0644), 0);
  testsupport::SshdFixtureT server([&] {
    testsupport::_SshdOptions options = options_;
    // The ECDSA key would be taken: only the permission check keeps it out.
    options.authorizedKeys = testsupport::ReadFileText(ed25519 + ".pub") + testsupport::ReadFileText(ecdsa + ".pub");
    return options;
  }());
  ASSERT_TRUE(server.Start()) << server.GetError();
  CommandResult result = Tool({"--host-key", "any", Target(server), "login"});
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err << server.GetLogText();
  EXPECT_TRUE(Contains(result.err, "WARNING: UNPROTECTED PRIVATE KEY FILE!")) << result.err;
  EXPECT_TRUE(Contains(result.err, "Permissions 0644 for '" + ecdsa + "' are too open.")) << result.err;
  EXPECT_TRUE(Contains(result.err, "Load key \"" + ecdsa + "\": bad permissions")) << result.err;
  const std::string log = server.GetLogText();
  size_t refused = log.find("Failed publickey for " + std::string(testsupport::kSshdTestUser));
  size_t rsaOffered = log.find(Fingerprint(rsa));
  size_t accepted = log.find("Accepted publickey for " + std::string(testsupport::kSshdTestUser));
  ASSERT_NE(rsaOffered, std::string::npos) << "id_rsa was not offered\n" << log;
  ASSERT_NE(accepted, std::string::npos) << log;
  EXPECT_LT(refused, accepted) << log;
  EXPECT_LT(rsaOffered, accepted) << "id_rsa comes before id_ed25519\n" << log;
  EXPECT_TRUE(Contains(log.substr(accepted), Fingerprint(ed25519))) << log;
  EXPECT_FALSE(Contains(log, Fingerprint(ecdsa))) << "the unprotected key was offered\n" << log;
}

// IdentitiesOnly with an agent: the default identities are offered either
// way, each once (the agent's copy of id_rsa is not offered again); the
// agent's other key, the only one the server takes, only without it.
TEST_F(OpenSshToolTest, DefaultIdentitiesComeBeforeTheAgentAndIdentitiesOnlyKeepsItOut) {
  const std::string rsa = home_ + "/.ssh/id_rsa", ed25519 = home_ + "/.ssh/id_ed25519";
  MakeKey("rsa", rsa);
  MakeKey("ed25519", ed25519);
  for (const char* only : {"no", "yes"}) {
    SCOPED_TRACE(std::string("IdentitiesOnly ") + only);
    testsupport::SshdFixtureT server(options_);
    ASSERT_TRUE(server.Start()) << server.GetError();
    CommandResult result = RunCommand({"ssh-agent", "sh", "-c",
                                       "ssh-add -q \"$1\" \"$2\" && exec \"$3\" --host-key any -o "
                                       "IdentitiesOnly=\"$4\" \"$5\" login",
                                       "agent", rsa, key_, QUILLMERE_SFTP_TOOL, only, Target(server)});
    bool agentUsed = std::string(only) == "no";
    EXPECT_EQ(result.exitCode, agentUsed ? 0 : 1) << result.out << result.err << server.GetLogText();
    const std::string log = server.GetLogText();
    size_t rsaAt = log.find(Fingerprint(rsa));
    size_t ed25519At = log.find(Fingerprint(ed25519));
    ASSERT_NE(rsaAt, std::string::npos) << log;
    ASSERT_NE(ed25519At, std::string::npos) << log;
    EXPECT_LT(rsaAt, ed25519At) << log;
    EXPECT_EQ(CountOf(log, "Failed publickey for"), 2u) << log;
    size_t agentKeyAt = log.find(Fingerprint(key_));
    if (agentUsed) {
      ASSERT_NE(agentKeyAt, std::string::npos) << log;
      EXPECT_LT(ed25519At, agentKeyAt) << log;
      EXPECT_TRUE(Contains(log, "Accepted publickey for " + std::string(testsupport::kSshdTestUser))) << log;
    } else {
      EXPECT_EQ(agentKeyAt, std::string::npos) << log;
    }
  }
}

// An encrypted default identity asks for its passphrase on the terminal,
// naming the file: the right one logs in with it; an empty answer skips it
// without a word and the next identity is tried.
TEST_F(OpenSshToolTest, AnEncryptedDefaultIdentityAsksOnTheTerminal) {
  const std::string rsa = home_ + "/.ssh/id_rsa", ed25519 = home_ + "/.ssh/id_ed25519";
  ASSERT_EQ(RunCommand({"ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", "open sesame", "-f", rsa}).exitCode, 0);
  MakeKey("ed25519", ed25519);
  testsupport::SshdFixtureT server([&] {
    testsupport::_SshdOptions options = options_;
    options.authorizedKeys = testsupport::ReadFileText(rsa + ".pub") + testsupport::ReadFileText(ed25519 + ".pub");
    return options;
  }());
  ASSERT_TRUE(server.Start()) << server.GetError();
  const std::string prompt = "Enter passphrase for key '" + rsa + "': ";
  struct _Case {
    const char* answer;
    const char* loggedInWith;
  } cases[] = {{"open sesame\n", "rsa"}, {"\n", "ed25519"}};
  for (const _Case& c : cases) {
    SCOPED_TRACE(c.loggedInWith);
    size_t before = server.GetLogText().size();
    testsupport::_TerminalRun run =
        testsupport::RunOnTerminal(QUILLMERE_SFTP_TOOL, {"--host-key", "any", Target(server), "login"},
                                   {{prompt.c_str(), c.answer}});
    EXPECT_EQ(run.exitCode, 0) << run.shown << server.GetLogText();
    EXPECT_FALSE(Contains(run.shown, "Load key")) << run.shown;
    const std::string log = server.GetLogText().substr(before);
    size_t accepted = log.find("Accepted publickey for " + std::string(testsupport::kSshdTestUser));
    ASSERT_NE(accepted, std::string::npos) << log;
    EXPECT_TRUE(Contains(log.substr(accepted), Fingerprint(std::string(c.loggedInWith) == "rsa" ? rsa : ed25519)))
        << log;
  }
}

TEST_F(OpenSshToolTest, KnownHostsWrittenBySshAreHonoured) {
  testsupport::SshdFixtureT server(options_);
  ASSERT_TRUE(server.Start()) << server.GetError();
  for (const char* hash : {"yes", "no"}) {
    SCOPED_TRACE(std::string("HashKnownHosts ") + hash);
    unlink(KnownHosts().c_str());
    // Under "yes" the tool refuses a key known_hosts does not have.
    CommandResult refused = Tool({"-i", key_, "-o", "StrictHostKeyChecking=yes", Target(server), "login"});
    EXPECT_NE(refused.exitCode, 0) << refused.out;
    EXPECT_TRUE(Contains(refused.err, "StrictHostKeyChecking is yes")) << refused.err;

    CommandResult ssh = Ssh(server, {"-o", "StrictHostKeyChecking=accept-new", "-o", std::string("HashKnownHosts=") + hash});
    ASSERT_EQ(ssh.exitCode, 0) << ssh.err;
    std::string written = testsupport::ReadFileText(KnownHosts());
    ASSERT_EQ(Contains(written, Name(server)), std::string(hash) == "no") << written;

    CommandResult result = Tool({"-i", key_, "-o", "StrictHostKeyChecking=yes", Target(server), "login"});
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(testsupport::ReadFileText(KnownHosts()), written) << "nothing is added for a known key";
  }
}

TEST_F(OpenSshToolTest, KeysTheToolAcceptsAreAcceptedBySsh) {
  testsupport::SshdFixtureT server(options_);
  ASSERT_TRUE(server.Start()) << server.GetError();
  for (const char* hash : {"yes", "no"}) {
    SCOPED_TRACE(std::string("HashKnownHosts ") + hash);
    unlink(KnownHosts().c_str());
    // ssh itself refuses the server before the tool has recorded it.
    ASSERT_NE(Ssh(server, {"-o", "StrictHostKeyChecking=yes"}).exitCode, 0);
    CommandResult result = Tool({"-i", key_, "-o", "StrictHostKeyChecking=accept-new", "-o",
                                 std::string("HashKnownHosts=") + hash, Target(server), "login"});
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_TRUE(Contains(result.err, "Permanently added '" + Name(server) + "'")) << result.err;
    std::string written = testsupport::ReadFileText(KnownHosts());
    EXPECT_EQ(Contains(written, Name(server)), std::string(hash) == "no") << written;
    CommandResult ssh = Ssh(server, {"-o", "StrictHostKeyChecking=yes"});
    EXPECT_EQ(ssh.exitCode, 0) << ssh.err << written;
  }
}

TEST_F(OpenSshToolTest, AChangedKeyIsRefusedWithTheWarningAndARevokedOneOutright) {
  options_.hostKeyTypes = {"ed25519"};
  testsupport::SshdFixtureT server(options_);
  ASSERT_TRUE(server.Start()) << server.GetError();
  ASSERT_EQ(Ssh(server, {"-o", "StrictHostKeyChecking=accept-new"}).exitCode, 0);
  const std::string before = testsupport::ReadFileText(KnownHosts());

  const std::string replacement = testsupport::MakeTempDirectory("new-host-key") + "/ssh_host_ed25519_key";
  ASSERT_EQ(RunCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", replacement}).exitCode, 0);
  server.Stop();
  ASSERT_TRUE(server.ReplaceHostKey("ed25519", replacement)) << server.GetError();
  ASSERT_TRUE(server.StartOnSamePort()) << server.GetError();
  // ssh agrees that it changed.
  ASSERT_NE(Ssh(server, {"-o", "StrictHostKeyChecking=accept-new"}).exitCode, 0);

  for (const char* checking : {"ask", "accept-new", "yes", "no"}) {
    SCOPED_TRACE(checking);
    CommandResult result =
        Tool({"-i", key_, "-o", std::string("StrictHostKeyChecking=") + checking, Target(server), "login"});
    EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
    for (const std::string& part : {std::string("WARNING: THE HOST KEY HAS CHANGED"),
                                    "host key for " + Name(server) + " does not match",
                                    KnownHosts() + " line 1", "ssh-keygen -R '" + Name(server) + "'"})
      EXPECT_TRUE(Contains(result.err, part)) << part << "\n" << result.err;
    EXPECT_EQ(testsupport::ReadFileText(KnownHosts()), before);
  }

  // A revoked key is refused whatever else knows it.
  std::string line = testsupport::ReadFileText(replacement + ".pub");
  testsupport::WriteFileText(KnownHosts(), Name(server) + " " + line + "@revoked * " + line);
  CommandResult revoked = Tool({"-i", key_, "-o", "StrictHostKeyChecking=no", Target(server), "login"});
  EXPECT_EQ(revoked.exitCode, 1) << revoked.out;
  EXPECT_TRUE(Contains(revoked.err, "host key for " + Name(server) + " is revoked")) << revoked.err;
}

// Under "ask" (ssh's default) an unknown key is a question on the terminal:
// "once" records nothing, "always" records the key where ssh finds it.
TEST_F(OpenSshToolTest, AKeyAcceptedAlwaysOnTheTerminalIsRecordedForSsh) {
  testsupport::SshdFixtureT server(options_);
  ASSERT_TRUE(server.Start()) << server.GetError();
  const char kQuestion[] = "(always/once/cancel) [cancel] ";
  std::vector<std::string> arguments = {"-i", key_, "-o", "HashKnownHosts=yes", Target(server), "login"};
  testsupport::_TerminalRun run = testsupport::RunOnTerminal(QUILLMERE_SFTP_TOOL, arguments, {{kQuestion, "once"}});
  EXPECT_EQ(run.exitCode, 0) << run.shown;
  EXPECT_FALSE(testsupport::FileExists(KnownHosts())) << testsupport::ReadFileText(KnownHosts());
  run = testsupport::RunOnTerminal(QUILLMERE_SFTP_TOOL, arguments, {{kQuestion, "always"}});
  EXPECT_EQ(run.exitCode, 0) << run.shown;
  EXPECT_TRUE(Contains(run.shown, "Permanently added '" + Name(server) + "'")) << run.shown;
  EXPECT_FALSE(Contains(testsupport::ReadFileText(KnownHosts()), Name(server))) << "hashed";
  CommandResult ssh = Ssh(server, {"-o", "StrictHostKeyChecking=yes"});
  EXPECT_EQ(ssh.exitCode, 0) << ssh.err;
  // Known now: no question (one would wait for an answer that never comes).
  run = testsupport::RunOnTerminal(QUILLMERE_SFTP_TOOL, arguments, {});
  EXPECT_EQ(run.exitCode, 0) << run.shown;
  EXPECT_FALSE(Contains(run.shown, kQuestion)) << run.shown;
}

// IdentitiesOnly keeps the login to the key files: the agent's key, the
// only one the server takes, is then not offered.
TEST_F(OpenSshToolTest, IdentitiesOnlyLeavesTheAgentOut) {
  testsupport::SshdFixtureT server(options_);
  ASSERT_TRUE(server.Start()) << server.GetError();
  const std::string other = keyDirectory_ + "/not_authorized";
  ASSERT_EQ(RunCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", other}).exitCode, 0);
  for (const char* only : {"no", "yes"}) {
    SCOPED_TRACE(std::string("IdentitiesOnly ") + only);
    testsupport::WriteFileText(home_ + "/.ssh/config", "Host box\n  HostName 127.0.0.1\n  Port " +
                                                           std::to_string(server.GetPort()) + "\n  User " +
                                                           testsupport::kSshdTestUser + "\n  IdentityFile " + other +
                                                           "\n  IdentitiesOnly " + only + "\n");
    // A real ssh-agent holding the authorized key for the tool's run alone.
    CommandResult result = RunCommand({"ssh-agent", "sh", "-c",
                                       "ssh-add -q \"$1\" && exec \"$2\" --host-key any box login", "agent",
                                       key_, QUILLMERE_SFTP_TOOL});
    EXPECT_EQ(result.exitCode, std::string(only) == "yes" ? 1 : 0) << result.out << result.err;
  }
}

#ifdef QUILLMERE_DRIVES_TOOL
// A saved drive named by an alias takes the alias's HostName, Port, User,
// IdentityFile and ProxyJump (itself an alias) for what add leaves open.
TEST_F(OpenSshToolTest, DrivesAddFillsTheDriveFromAnAlias) {
  mkdir((home_ + "/keys").c_str(), 0700);
  ASSERT_EQ(RunCommand({"cp", key_, home_ + "/keys/files"}).exitCode, 0);
  testsupport::WriteFileText(home_ + "/.ssh/config",
                             "Host gateway\n"
                             "  HostName 127.0.0.2\n"
                             "  Port 2202\n"
                             "  User gatekeeper\n"
                             "Host files\n"
                             "  HostName 127.0.0.1\n"
                             "  Port 2201\n"
                             "  User deploy\n"
                             "  IdentityFile ~/keys/missing\n"
                             "  IdentityFile ~/keys/%n\n"
                             "  ProxyJump gateway\n");
  CommandResult added = RunCommand({QUILLMERE_DRIVES_TOOL, "add", "work", "--server", "files"});
  ASSERT_EQ(added.exitCode, 0) << added.err;
  CommandResult shown = RunCommand({QUILLMERE_DRIVES_TOOL, "show", "work"});
  ASSERT_EQ(shown.exitCode, 0) << shown.err;
  for (const char* part : {"Server: 127.0.0.1\n", "Port: 2201\n", "User: deploy\n", "Authentication: publickey",
                           "Key: stored, ssh-ed25519", "Proxy:", "Server: 127.0.0.2\n", "Port: 2202\n",
                           "User: gatekeeper\n"})
    EXPECT_TRUE(Contains(shown.out, part)) << part << "\n" << shown.out;

  // The command line's values stand before the configuration's.
  added = RunCommand({QUILLMERE_DRIVES_TOOL, "add", "other", "--server", "files", "--user", "me", "--port", "2999",
                      "--proxy", "hop@127.0.0.3"});
  ASSERT_EQ(added.exitCode, 0) << added.err;
  shown = RunCommand({QUILLMERE_DRIVES_TOOL, "show", "other"});
  for (const char* part : {"Server: 127.0.0.1\n", "Port: 2999\n", "User: me\n", "Server: 127.0.0.3\n", "User: hop\n"})
    EXPECT_TRUE(Contains(shown.out, part)) << part << "\n" << shown.out;
}

// With --ssh-config the drive keeps the alias and reads the configuration
// again at each connect: the server moving to another port is followed.
TEST_F(OpenSshToolTest, ADriveKeepingItsAliasFollowsTheConfiguration) {
  options_.passwordAuthentication = true;
  options_.hostKeyTypes = {"ed25519"};
  testsupport::SshdFixtureT first(options_), second(options_);
  ASSERT_TRUE(first.Start()) << first.GetError();
  ASSERT_TRUE(second.Start()) << second.GetError();
  auto configure = [&](const testsupport::SshdFixtureT& server) {
    testsupport::WriteFileText(home_ + "/.ssh/config", "Host lab\n  HostName 127.0.0.1\n  Port " +
                                                           std::to_string(server.GetPort()) + "\n  User " +
                                                           testsupport::kSshdTestUser + "\n");
  };
  auto sha256 = [](const testsupport::SshdFixtureT& server) {
    std::string out = RunCommand({"ssh-keygen", "-l", "-f", server.GetHostKeyPath("ed25519") + ".pub"}).out;
    size_t start = out.find("SHA256:");
    return out.substr(start, out.find(' ', start) - start);
  };
  configure(first);
  setenv("QM_TEST_PASSWORD", testsupport::kSshdTestPassword, 1);
  CommandResult added = RunCommand({QUILLMERE_DRIVES_TOOL, "add", "lab", "--server", "lab", "--ssh-config",
                                    "--password-env", "QM_TEST_PASSWORD"});
  ASSERT_EQ(added.exitCode, 0) << added.err;
  EXPECT_TRUE(Contains(RunCommand({QUILLMERE_DRIVES_TOOL, "show", "lab"}).out, "OpenSSH Host: lab"));
  for (const testsupport::SshdFixtureT* server : {&first, &second}) {
    configure(*server);
    CommandResult tested = RunCommand({QUILLMERE_DRIVES_TOOL, "test", "lab", "--host-key", sha256(*server)});
    EXPECT_EQ(tested.exitCode, 0) << tested.out << tested.err;
    EXPECT_TRUE(Contains(server->GetLogText(), "Accepted password for " + std::string(testsupport::kSshdTestUser)))
        << server->GetLogText();
  }

  // A server that takes keys alone: the IdentityFile keys the
  // configuration names now are loaded when the drive connects, and each is
  // offered (the first one the server does not take).
  options_.passwordAuthentication = false;
  testsupport::SshdFixtureT keyed(options_);
  ASSERT_TRUE(keyed.Start()) << keyed.GetError();
  mkdir((home_ + "/keys").c_str(), 0700);
  ASSERT_EQ(RunCommand({"cp", key_, home_ + "/keys/lab"}).exitCode, 0);
  MakeKey("ed25519", home_ + "/keys/other");
  configure(keyed);
  testsupport::WriteFileText(home_ + "/.ssh/config", testsupport::ReadFileText(home_ + "/.ssh/config") +
                                                         "  IdentityFile ~/keys/other\n  IdentityFile ~/keys/lab\n");
  CommandResult tested = RunCommand({QUILLMERE_DRIVES_TOOL, "test", "lab", "--host-key", sha256(keyed)});
  EXPECT_EQ(tested.exitCode, 0) << tested.out << tested.err;
  EXPECT_TRUE(Contains(keyed.GetLogText(), "Accepted publickey for " + std::string(testsupport::kSshdTestUser)))
      << keyed.GetLogText();
  EXPECT_TRUE(Contains(keyed.GetLogText(), Fingerprint(home_ + "/keys/other"))) << keyed.GetLogText();
}
#endif

}  // namespace
