// The command-line tools and the user's known host keys, on a terminal of
// their own against real sshd instances: quillmere-sftp stores a key accepted
// always and connects to it again without a question; a server whose key
// changed gets the warning, refused by default, and Replace keeps the new
// key alone; --host-key takes either fingerprint form. quillmere-drives
// shows the manager's changed-key dialog on the terminal, Enter cancelling.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "Service/HostKeys.h"
#include "platform/registry.h"
#include "tests/fixtures/SshdFixture.h"
#include "tests/support/Terminal.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::_TerminalRun;
using testsupport::_TerminalStep;
using testsupport::RunCommand;

// ssh-keygen's fingerprint of a key file's public half: "md5" pairs without
// their prefix, or the "SHA256:..." form.
std::string KeygenFingerprint(const std::string& privateKeyPath, const char* hash) {
  std::istringstream fields(RunCommand({"ssh-keygen", "-l", "-E", hash, "-f", privateKeyPath + ".pub"}).out);
  std::string bits, fingerprint;
  fields >> bits >> fingerprint;
  return fingerprint.rfind("MD5:", 0) == 0 ? fingerprint.substr(4) : fingerprint;
}

std::string MakeHostKey() {
  const std::string file = testsupport::MakeTempDirectory("hostkey") + "/ssh_host_ed25519_key";
  EXPECT_EQ(RunCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", file}).exitCode, 0);
  return file;
}

// The keys stored for a name, as the manager's next start reads them.
struct _Stored {
  int count = 0;
  bool holds = false;  // the key of the given file is among them
};

_Stored StoredFor(const std::string& name, const std::string& privateKeyPath) {
  std::istringstream line(testsupport::ReadFileText(privateKeyPath + ".pub"));
  std::string type, base64;
  line >> type >> base64;
  const std::string decoded = RunCommand({"base64", "-d"}, base64).out;
  HostKeyListT list;
  list.LoadHostKeys();
  _Stored stored;
  stored.count = list.CountHostKeys(name.c_str());
  stored.holds = list.FindHostKey(name.c_str(), reinterpret_cast<const uint8_t*>(decoded.data()),
                                  static_cast<int>(decoded.size())) >= 0;
  return stored;
}

class ToolHostKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QM_TEST_PASSWORD", testsupport::kSshdTestPassword, 1);
    options_.hostKeyTypes = {"ed25519"};
    options_.logLevel = "VERBOSE";
  }

  // The server comes back on its port with the key of this file.
  void ChangeHostKey(testsupport::SshdFixtureT* server, const std::string& key) {
    server->Stop();
    ASSERT_TRUE(server->ReplaceHostKey("ed25519", key)) << server->GetError();
    ASSERT_TRUE(server->StartOnSamePort()) << server->GetError() << server->GetLogText();
  }

  testsupport::_SshdOptions options_;
};

_TerminalRun Sftp(const testsupport::SshdFixtureT& server, const std::vector<_TerminalStep>& steps,
                  std::vector<std::string> extra = {}) {
  // The manager's store alone: OpenSSH's known_hosts, which the tool also
  // writes an accepted key to and which refuses a changed key outright,
  // stays out of these runs (tests/openssh covers it).
  std::vector<std::string> arguments = {"--password-env", "QM_TEST_PASSWORD", "-o", "UserKnownHostsFile=none"};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  arguments.push_back(std::string(testsupport::kSshdTestUser) + "@127.0.0.1:" + std::to_string(server.GetPort()));
  arguments.push_back("login");
  return testsupport::RunOnTerminal(QUILLMERE_SFTP_TOOL, arguments, steps);
}

const char kUnknownQuestion[] = "(always/once/cancel) [cancel] ";
const char kChangedQuestion[] = "(replace/once/cancel) [cancel] ";

TEST_F(ToolHostKeysTest, SftpToolKnowsStoredKeysAndWarnsOfAChangedOne) {
  testsupport::SshdFixtureT server(options_);
  ASSERT_TRUE(server.Start()) << server.GetError() << server.GetLogText();
  const std::string name = "[127.0.0.1]:" + std::to_string(server.GetPort());
  const std::string oldKey = MakeHostKey();
  ChangeHostKey(&server, oldKey);
  const std::string newKey = MakeHostKey();

  // Unknown: asked with both fingerprints; Enter refuses, always stores.
  _TerminalRun run = Sftp(server, {{kUnknownQuestion, ""}});
  EXPECT_EQ(run.exitCode, 1) << run.shown;
  EXPECT_NE(run.shown.find("error 20002: Key Exchange Failed"), std::string::npos) << run.shown;
  EXPECT_NE(run.shown.find("host key for " + name + " is not known and was not accepted"), std::string::npos)
      << run.shown;
  EXPECT_EQ(StoredFor(name, oldKey).count, 0);
  run = Sftp(server, {{kUnknownQuestion, "always"}});
  EXPECT_EQ(run.exitCode, 0) << run.shown;
  for (const std::string& part : {std::string("Unknown Host Key"), "'" + name + "' presented a host key",
                                  KeygenFingerprint(oldKey, "md5"), KeygenFingerprint(oldKey, "sha256")})
    EXPECT_NE(run.shown.find(part), std::string::npos) << part << "\n" << run.shown;
  EXPECT_TRUE(StoredFor(name, oldKey).holds);

  // Known: no question at all (one would wait for an answer that never comes).
  run = Sftp(server, {});
  EXPECT_EQ(run.exitCode, 0) << run.shown;
  EXPECT_EQ(run.shown.find("Host Key"), std::string::npos) << run.shown;

  // Changed: the warning, whatever is typed that is not a choice refuses.
  ChangeHostKey(&server, newKey);
  const struct {
    const char* name;
    std::string answer;
    int exitCode;
    bool oldKept;
    bool newStored;
  } answers[] = {
      {"Enter", "", 1, true, false},
      {"always is no choice here", "always", 1, true, false},
      {"once", "once", 0, true, false},
      {"replace", "replace", 0, false, true},
  };
  for (const auto& a : answers) {
    SCOPED_TRACE(a.name);
    run = Sftp(server, {{kChangedQuestion, a.answer}});
    EXPECT_EQ(run.exitCode, a.exitCode) << run.shown;
    for (const std::string& part :
         {std::string("Host Key Changed"), "WARNING: THE HOST KEY OF '" + name + "' HAS CHANGED!",
          "MD5:" + KeygenFingerprint(newKey, "md5"), KeygenFingerprint(newKey, "sha256"),
          "ssh-ed25519 MD5:" + KeygenFingerprint(oldKey, "md5") + " " + KeygenFingerprint(oldKey, "sha256")})
      EXPECT_NE(run.shown.find(part), std::string::npos) << part << "\n" << run.shown;
    EXPECT_EQ(run.shown.find("this is normal"), std::string::npos);
    // A refusal says which host's key did not match.
    EXPECT_EQ(run.shown.find("quillmere-sftp: host key for " + name + " does not match the stored key; refused") !=
                  std::string::npos,
              a.exitCode == 1)
        << run.shown;
    EXPECT_EQ(StoredFor(name, oldKey).holds, a.oldKept);
    EXPECT_EQ(StoredFor(name, newKey).holds, a.newStored);
    EXPECT_EQ(StoredFor(name, newKey).count, 1);
  }
  run = Sftp(server, {});
  EXPECT_EQ(run.exitCode, 0) << run.shown;
  EXPECT_EQ(run.shown.find("Host Key"), std::string::npos) << run.shown;
}

// --host-key decides alone: either fingerprint form of the presented key
// connects, the stored key's does not, and the store is left as it was.
TEST_F(ToolHostKeysTest, GivenFingerprintInEitherFormOverridesTheStore) {
  testsupport::SshdFixtureT server(options_);
  ASSERT_TRUE(server.Start()) << server.GetError();
  const std::string name = "[127.0.0.1]:" + std::to_string(server.GetPort());
  const std::string oldKey = server.GetHostKeyPath("ed25519") + ".old";
  ASSERT_EQ(RunCommand({"cp", server.GetHostKeyPath("ed25519"), oldKey}).exitCode, 0);
  ASSERT_EQ(RunCommand({"cp", server.GetHostKeyPath("ed25519") + ".pub", oldKey + ".pub"}).exitCode, 0);
  ASSERT_EQ(Sftp(server, {{kUnknownQuestion, "always"}}).exitCode, 0);
  const std::string newKey = MakeHostKey();
  ChangeHostKey(&server, newKey);
  const struct {
    std::string fingerprint;
    int exitCode;
  } cases[] = {
      {KeygenFingerprint(newKey, "md5"), 0},
      {KeygenFingerprint(newKey, "sha256"), 0},
      {KeygenFingerprint(oldKey, "md5"), 1},
      {KeygenFingerprint(oldKey, "sha256"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fingerprint);
    _TerminalRun run = Sftp(server, {}, {"--host-key", c.fingerprint});
    EXPECT_EQ(run.exitCode, c.exitCode) << run.shown;
    EXPECT_EQ(run.shown.find("Host Key Changed"), std::string::npos) << run.shown;
  }
  EXPECT_TRUE(StoredFor(name, oldKey).holds);
  EXPECT_EQ(StoredFor(name, oldKey).count, 1);
}

// quillmere-drives test: the manager's changed-key dialog, answered on the
// terminal, where an empty answer is Cancel.
TEST_F(ToolHostKeysTest, DrivesToolShowsTheChangedKeyDialogWithCancelFirst) {
  testsupport::SshdFixtureT server(options_);
  ASSERT_TRUE(server.Start()) << server.GetError();
  const std::string name = "[127.0.0.1]:" + std::to_string(server.GetPort());
  auto added = RunCommand({QUILLMERE_DRIVES_TOOL, "add", "work", "--server", "127.0.0.1", "--port",
                           std::to_string(server.GetPort()), "--user", testsupport::kSshdTestUser, "--password-env",
                           "QM_TEST_PASSWORD"});
  ASSERT_EQ(added.exitCode, 0) << added.err;
  ASSERT_EQ(RunCommand({QUILLMERE_DRIVES_TOOL, "test", "work", "--host-key",
                        KeygenFingerprint(server.GetHostKeyPath("ed25519"), "sha256")})
                .exitCode,
            0);
  const std::string newKey = MakeHostKey();
  ChangeHostKey(&server, newKey);

  const struct {
    const char* name;
    std::string answer;
    int exitCode;
    bool newStored;
  } answers[] = {{"Enter", "", 1, false}, {"Replace", "1", 0, true}};
  for (const auto& a : answers) {
    SCOPED_TRACE(a.name);
    _TerminalRun run = testsupport::RunOnTerminal(QUILLMERE_DRIVES_TOOL, {"test", "work"}, {{"Choose: ", a.answer}});
    EXPECT_EQ(run.exitCode, a.exitCode) << run.shown;
    for (const std::string& part : {std::string("Host Key Changed"), std::string("HAS CHANGED!"),
                                    std::string("1) Replace"), std::string("2) Connect Once"),
                                    std::string("3) Cancel\r\nAn empty answer is Cancel."),
                                    KeygenFingerprint(newKey, "sha256")})
      EXPECT_NE(run.shown.find(part), std::string::npos) << part << "\n" << run.shown;
    EXPECT_EQ(StoredFor(name, newKey).holds, a.newStored);
    EXPECT_EQ(StoredFor(name, newKey).count, 1);
  }
}

}  // namespace
