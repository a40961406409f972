// quillmere-drives run as a real process against this test's hive: adding,
// listing, showing and removing saved drives, secrets kept protected, the
// command-line errors, the refusal while a manager's window exists, and
// test NAME connecting to a real sshd with its questions answered on a
// pseudo-terminal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "Service/HostKeys.h"
#include "Service/SessionList.h"
#include "platform/environment.h"
#include "platform/registry.h"
#include "platform/ui/ui.h"
#include "tests/fixtures/SshdFixture.h"
#include "tests/support/Terminal.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::CommandResult;
using testsupport::RunCommand;

const char kSecret[] = "pw-Quokka-7731";

CommandResult Drives(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), QUILLMERE_DRIVES_TOOL);
  return RunCommand(arguments);
}

// The user hive's bytes, its write-ahead log included.
std::string HiveBytes() {
  const std::string base = std::string(getenv("QUILLMERE_HOME")) + "/user.db";
  std::string bytes = testsupport::ReadFileText(base);
  if (testsupport::FileExists(base + "-wal")) bytes += testsupport::ReadFileText(base + "-wal");
  return bytes;
}

// ssh-keygen makes a key pair; the path of the private key.
std::string MakeKey(const char* type) {
  const std::string file = testsupport::MakeTempDirectory("key") + "/id_" + type;
  EXPECT_EQ(RunCommand({"ssh-keygen", "-q", "-t", type, "-N", "", "-C", "test", "-f", file}).exitCode, 0);
  return file;
}

class DrivesToolTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("DRIVE_PASSWORD", kSecret, 1); }
};

TEST_F(DrivesToolTest, AddListShowRemove) {
  const std::string key = MakeKey("ed25519");
  CommandResult added = Drives({"add", "work", "--server", "files.example", "--user", "ann", "--port", "2222", "--dir",
                                "/srv/data", "--letter", "x:", "--password-env", "DRIVE_PASSWORD",
                                "--reconnect-at-logon", "--proxy", "bob@jump.example:2200", "--timeout", "40"});
  ASSERT_EQ(added.exitCode, 0) << added.err;
  added = Drives({"add", "keys", "--server", "keys.example", "--user", "kim", "--key", key});
  ASSERT_EQ(added.exitCode, 0) << added.err;

  CommandResult listed = Drives({"list"});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_EQ(listed.out,
            "0\twork\tann@files.example:2222\tX:\t/srv/data\n"
            "1\tkeys\tkim@keys.example:22\tD:\t.\n");

  CommandResult shown = Drives({"show", "work"});
  ASSERT_EQ(shown.exitCode, 0) << shown.err;
  for (const char* line : {"Authentication: password\n", "Password: stored\n", "Key: none\n",
                           "Reconnect at logon: yes\n", "Connect time-out: 40 seconds\n", "Proxy:\n  Server: jump.example\n  Port: 2200\n  User: bob\n"}) {
    EXPECT_NE(shown.out.find(line), std::string::npos) << line << shown.out;
  }
  EXPECT_EQ(shown.out.find(kSecret), std::string::npos);

  // The key is shown by the fingerprint ssh-keygen gives it, never its text.
  shown = Drives({"show", "keys"});
  ASSERT_EQ(shown.exitCode, 0) << shown.err;
  std::istringstream fingerprintLine(RunCommand({"ssh-keygen", "-l", "-f", key + ".pub"}).out);
  std::string bits, fingerprint;
  fingerprintLine >> bits >> fingerprint;
  EXPECT_NE(shown.out.find("Authentication: publickey\nPassword: none\nKey: stored, ssh-ed25519 " + fingerprint),
            std::string::npos)
      << shown.out;
  EXPECT_EQ(shown.out.find("PRIVATE KEY"), std::string::npos);

  // The hive holds the password and the key protected, not in the clear; the
  // session list reads both back.
  const std::string hive = HiveBytes();
  ASSERT_NE(hive.find("files.example"), std::string::npos);  // the plain settings are there
  EXPECT_EQ(hive.find(kSecret), std::string::npos);
  EXPECT_EQ(hive.find("PRIVATE KEY"), std::string::npos);
  {
    SessionListT list;
    list.LoadSessions();
    ASSERT_EQ(list.SessionCount(), 2);
    EXPECT_STREQ(list.SessionAt(0)->GetSessionPassword(), kSecret);
    ASSERT_NE(list.SessionAt(0)->GetProxy(), nullptr);
    EXPECT_STREQ(list.SessionAt(0)->GetProxy()->GetSessionPassword(), kSecret);
    ASSERT_NE(list.SessionAt(1)->GetPublicKey(), nullptr);
    EXPECT_TRUE(list.SessionAt(1)->GetPublicKey()->IsValidPair());
    list.DestroySessions();
  }

  CommandResult removed = Drives({"remove", "work"});
  ASSERT_EQ(removed.exitCode, 0) << removed.err;
  EXPECT_EQ(Drives({"list"}).out, "0\tkeys\tkim@keys.example:22\tD:\t.\n");
  EXPECT_EQ(Drives({"show", "work"}).exitCode, 1);
}

TEST_F(DrivesToolTest, EditAndRenameKeepTheStoredPasswordAndKey) {
  const std::string key = MakeKey("ed25519");
  ASSERT_EQ(Drives({"add", "work", "--server", "old.example", "--user", "ann", "--password-env", "DRIVE_PASSWORD",
                    "--proxy", "bob@jump.example:2200"})
                .exitCode,
            0);
  ASSERT_EQ(Drives({"add", "keys", "--server", "keys.example", "--user", "kim", "--key", key}).exitCode, 0);
  const struct {
    std::vector<std::string> arguments;
    const char* listed;  // the list afterwards
  } steps[] = {
      {{"edit", "work", "--server", "new.example", "--port", "2222", "--letter", "W", "--dir", "/srv"},
       "0\twork\tann@new.example:2222\tW:\t/srv\n1\tkeys\tkim@keys.example:22\tD:\t.\n"},
      {{"edit", "keys", "--user", "kia", "--reconnect-at-logon"},
       "0\twork\tann@new.example:2222\tW:\t/srv\n1\tkeys\tkia@keys.example:22\tD:\t.\n"},
      {{"rename", "work", "Work Files"},
       "0\tWork Files\tann@new.example:2222\tW:\t/srv\n1\tkeys\tkia@keys.example:22\tD:\t.\n"},
      {{"edit", "Work Files", "--server", "::1"},
       "0\tWork Files\tann@[::1]:2222\tW:\t/srv\n1\tkeys\tkia@keys.example:22\tD:\t.\n"},
  };
  for (const auto& step : steps) {
    CommandResult result = Drives(step.arguments);
    ASSERT_EQ(result.exitCode, 0) << step.arguments[0] << result.err;
    EXPECT_EQ(Drives({"list"}).out, step.listed) << step.arguments[0];
  }
  // Renaming onto another drive's name is refused and changes nothing.
  CommandResult clash = Drives({"rename", "keys", "Work Files"});
  EXPECT_EQ(clash.exitCode, 1);
  EXPECT_NE(clash.err.find("already named 'Work Files'"), std::string::npos) << clash.err;

  SessionListT list;
  list.LoadSessions();
  ASSERT_EQ(list.SessionCount(), 2);
  const SessionT* work = list.FindSessionByName("Work Files");
  ASSERT_NE(work, nullptr);
  EXPECT_EQ(list.FindSessionByName("work"), nullptr);
  EXPECT_STREQ(work->GetSessionPassword(), kSecret);
  ASSERT_NE(work->GetProxy(), nullptr);
  EXPECT_STREQ(work->GetProxy()->GetServer(), "jump.example");
  EXPECT_STREQ(work->GetProxy()->GetSessionPassword(), kSecret);
  const SessionT* keys = list.FindSessionByName("keys");
  ASSERT_NE(keys, nullptr);
  EXPECT_TRUE(keys->GetReconnectOnLogin());
  EXPECT_EQ(keys->GetAuthOption(), AuthPublicKey);
  ASSERT_NE(keys->GetPublicKey(), nullptr);
  EXPECT_TRUE(keys->GetPublicKey()->IsValidPair());
  list.DestroySessions();

  // A new password and no proxy any more; the key drive adds the agent and
  // keeps its key.
  setenv("DRIVE_PASSWORD", "another-Secret-1", 1);
  ASSERT_EQ(Drives({"edit", "Work Files", "--password-env", "DRIVE_PASSWORD", "--no-proxy"}).exitCode, 0);
  ASSERT_EQ(Drives({"edit", "keys", "--agent"}).exitCode, 0);
  SessionListT after;
  after.LoadSessions();
  const SessionT* edited = after.FindSessionByName("Work Files");
  ASSERT_NE(edited, nullptr);
  EXPECT_STREQ(edited->GetSessionPassword(), "another-Secret-1");
  EXPECT_EQ(edited->GetProxy(), nullptr);
  EXPECT_STREQ(edited->GetServer(), "::1");
  const SessionT* agent = after.FindSessionByName("keys");
  ASSERT_NE(agent, nullptr);
  EXPECT_TRUE(agent->GetUseAgent());
  ASSERT_NE(agent->GetPublicKey(), nullptr);
  EXPECT_TRUE(agent->GetPublicKey()->IsValidPair());
  after.DestroySessions();
}

TEST_F(DrivesToolTest, ListShowsAnyNameAsOneLineAndAsJson) {
  // Names saved by other means (an older version, the connect window) may
  // hold anything; the list keeps each one on its line.
  {
    SessionListT list;
    list.LoadSessions();
    for (const char* name : {"two\nlines", "tab\there", "quote\"back\\slash", "caf\xc3\xa9", "bad\xff"}) {
      SessionT* session = new SessionT();
      session->SetName(name);
      session->SetServer("h");
      session->SetUsername("u");
      list.AppendSession(session);
    }
    list.SaveSessions();
    list.DestroySessions();
  }
  CommandResult listed = Drives({"list"});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_EQ(listed.out,
            "0\ttwo\\nlines\tu@h:22\tD:\t.\n"
            "1\ttab\\there\tu@h:22\tD:\t.\n"
            "2\tquote\"back\\\\slash\tu@h:22\tD:\t.\n"
            "3\tcaf\xc3\xa9\tu@h:22\tD:\t.\n"
            "4\tbad\xff\tu@h:22\tD:\t.\n");

  // The JSON form read back by Python's own parser gives the names exactly
  // (a byte that is not UTF-8 as U+FFFD).
  CommandResult json = Drives({"list", "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  const std::string script = testsupport::MakeTempDirectory("json") + "/names.json";
  testsupport::WriteFileText(script, json.out);
  CommandResult parsed = RunCommand(
      {"python3", "-c",
       "import json,sys\nfor d in json.load(open(sys.argv[1])): print(repr(d['name']), d['server'], d['port'], "
       "d['letter'], d['proxy'])",
       script});
  ASSERT_EQ(parsed.exitCode, 0) << parsed.err << json.out;
  EXPECT_EQ(parsed.out,
            "'two\\nlines' h 22 D None\n"
            "'tab\\there' h 22 D None\n"
            "'quote\"back\\\\slash' h 22 D None\n"
            "'caf\xc3\xa9' h 22 D None\n"
            "'bad\xef\xbf\xbd' h 22 D None\n");
}

// The bad command lines are in the tools' one table of messages.
TEST_F(DrivesToolTest, Failures) {
  ASSERT_EQ(Drives({"add", "home", "--server", "h", "--user", "u"}).exitCode, 0);
  struct Case {
    std::vector<std::string> arguments;
    int exitCode;
    const char* message;  // in standard error
  };
  const std::vector<Case> cases = {
      {{"add", "home", "--server", "other", "--user", "u"}, 1, "already named 'home'"},
      {{"add", "HOME2", "--server", "h", "--user", "u", "--password-env", "NO_SUCH_VARIABLE_SET"}, 1, "not set"},
      {{"add", "k", "--server", "h", "--user", "u", "--key", "/nonexistent/key"}, 1,
       "Load key \"/nonexistent/key\": No such file or directory"},
      {{"remove", "Home"}, 1, "no saved drive"},
      {{"show", "nothing"}, 1, "no saved drive"},
      {{"test", "Home"}, 1, "no saved drive"},
  };
  for (const Case& c : cases) {
    CommandResult result = Drives(c.arguments);
    std::string shown = c.arguments.empty() ? "(none)" : c.arguments[0] + " " + std::to_string(c.arguments.size());
    EXPECT_EQ(result.exitCode, c.exitCode) << shown << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << shown << result.err;
  }
  EXPECT_EQ(Drives({"list"}).out, "0\thome\tu@h:22\tD:\t.\n");
}

TEST_F(DrivesToolTest, ChangesWaitWhileAManagerRuns) {
  ASSERT_EQ(Drives({"add", "kept", "--server", "h", "--user", "u"}).exitCode, 0);
  HWND manager = PublishWindow("QUILLMERE_WND_CLASS", "Quillmere");
  ASSERT_NE(manager, nullptr);
  for (const std::vector<std::string>& change :
       {std::vector<std::string>{"add", "new", "--server", "h", "--user", "u"}, std::vector<std::string>{"remove", "kept"}}) {
    CommandResult result = Drives(change);
    EXPECT_EQ(result.exitCode, 1) << change[0];
    EXPECT_NE(result.err.find("manager"), std::string::npos) << result.err;
  }
  EXPECT_EQ(Drives({"list"}).out, "0\tkept\tu@h:22\tD:\t.\n");  // reading is fine
  WithdrawWindow(manager);

  // A window of another title is not the manager.
  HWND other = PublishWindow("QUILLMERE_WND_CLASS", "Something else");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(Drives({"remove", "kept"}).exitCode, 0);
  WithdrawWindow(other);
  EXPECT_EQ(Drives({"list"}).out, "");
}

}  // namespace

namespace {

// Launch at logon writes the user's Run value and the desktop's autostart
// entry for the manager beside the tool, with "/AUTORUN", and takes both
// away again.
TEST(DrivesToolLaunchAtLogon, OnWritesTheRunValueAndAutostartEntryOffRemovesThem) {
  std::string tool = QUILLMERE_DRIVES_TOOL;
  std::string manager = tool.substr(0, tool.rfind('/')) + "/quillmere";
  std::string entry = std::string(getenv("XDG_CONFIG_HOME")) + "/autostart/quillmere.desktop";

  CommandResult on = Drives({"launch-at-logon", "on"});
  EXPECT_EQ(on.exitCode, 0) << on.err;
  EXPECT_EQ(on.out, "launch at logon: on\n");
  ASSERT_TRUE(testsupport::FileExists(entry));
  EXPECT_NE(testsupport::ReadFileText(entry).find("Exec=" + manager + " /AUTORUN"), std::string::npos)
      << testsupport::ReadFileText(entry);
  HKEY run;
  ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "Software\\Microsoft\\Windows\\CurrentVersion\\Run", KEY_READ, &run),
            ERROR_SUCCESS);
  char value[512] = {};
  DWORD type = 0, size = sizeof value - 1;
  EXPECT_EQ(RegQueryValueExA(run, "Quillmere", &type, value, &size), ERROR_SUCCESS);
  RegCloseKey(run);
  EXPECT_EQ(std::string(value), manager + " /AUTORUN");

  CommandResult off = Drives({"launch-at-logon", "off"});
  EXPECT_EQ(off.exitCode, 0) << off.err;
  EXPECT_EQ(off.out, "launch at logon: off\n");
  EXPECT_FALSE(testsupport::FileExists(entry));
}

}  // namespace

namespace {

using testsupport::_TerminalRun;
using testsupport::_TerminalStep;

// Runs the tool on a pseudo-terminal of its own, answering its prompts.
_TerminalRun DrivesOnTerminal(const std::vector<std::string>& arguments, const std::vector<_TerminalStep>& steps) {
  return testsupport::RunOnTerminal(QUILLMERE_DRIVES_TOOL, arguments, steps);
}

std::string StoredHostName(int index) {
  char path[128];
  snprintf(path, sizeof path, "%s\\Host %03d", kHostKeysKeyPath, index);
  HKEY key;
  if (RegOpenKeyEx(HKEY_CURRENT_USER, path, KEY_READ, &key) != ERROR_SUCCESS) return "(none)";
  char name[kHostKeyNameSize] = {};
  DWORD type = 0, size = sizeof name - 1;
  RegQueryValueExA(key, "Hostname", &type, name, &size);
  RegCloseKey(key);
  return name;
}

// test NAME against a real sshd, run after run in one hive: an unknown host
// key needs a terminal; once accepted always, and a typed password saved,
// the drive connects with no terminal at all; a wrong stored password with
// nobody to ask fails as a cancelled password prompt.
TEST(DrivesToolTestCommand, ConnectsSavedDrivesAskingOnTheTerminal) {
  testsupport::_SshdOptions options;
  options.legacyAlgorithms = true;
  options.hostKeyTypes = {"rsa"};
  options.hostKeyAlgorithms = "rsa-sha2-256";
  options.logLevel = "VERBOSE";
  testsupport::SshdFixtureT server(options);
  ASSERT_TRUE(server.Start()) << server.GetError() << server.GetLogText();
  const std::string port = std::to_string(server.GetPort());
  const std::string hostName = "[127.0.0.1]:" + port;  // the port is not 22
  const std::string fingerprint = server.GetHostKeyMd5Fingerprint("rsa");
  ASSERT_FALSE(fingerprint.empty());
  setenv("WRONG_PASSWORD", "not-the-password", 1);
  for (const char* name : {"typed", "wrong", "later"}) {
    std::vector<std::string> add = {"add", name, "--server", "127.0.0.1", "--port", port, "--user",
                                    testsupport::kSshdTestUser};
    if (std::string(name) == "wrong") add.insert(add.end(), {"--password-env", "WRONG_PASSWORD"});
    CommandResult added = Drives(add);
    ASSERT_EQ(added.exitCode, 0) << added.err;
  }

  const std::string password = testsupport::kSshdTestPassword;
  const std::vector<_TerminalStep> typePassword = {
      {"Username: [quillmere-test] ", ""}, {"Password: ", password}, {"Save password? [y/N] ", "y"}};
  std::vector<_TerminalStep> acceptKeyAndTypePassword = {{"Choose: ", "1"}};
  acceptKeyAndTypePassword.insert(acceptKeyAndTypePassword.end(), typePassword.begin(), typePassword.end());
  const struct {
    const char* name;
    const char* drive;
    bool managerRunning;
    bool onTerminal;
    std::vector<_TerminalStep> steps;
    bool expectHostKeyQuestion;
    int exitCode;
    const char* expectShown;     // in the terminal's text, or in standard output or error
    std::string expectHost;      // "Hostname" of "Host 000" afterwards
    const char* expectPassword;  // what show says of the drive's password afterwards
  } runs[] = {
      {"unknown key, nobody to ask", "typed", false, false, {}, true, 1, "connect error 20002: Key Exchange Failed",
       "(none)", "none"},
      {"key accepted always, password typed and saved", "typed", false, true, acceptKeyAndTypePassword, true, 0,
       "connected\r\n", hostName, "stored"},
      {"nothing left to ask", "typed", false, false, {}, false, 0, "connected\n", hostName, "stored"},
      {"wrong password, nobody to ask", "wrong", false, false, {}, false, 1,
       "connect error 30003: Password Authentication Cancelled", hostName, "stored"},
      {"password typed while a manager runs", "later", true, true, typePassword, false, 0,
       "the password was not saved", hostName, "none"},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    HWND manager = run.managerRunning ? PublishWindow("QUILLMERE_WND_CLASS", "Quillmere") : nullptr;
    ASSERT_EQ(manager != nullptr, run.managerRunning);
    std::string shown;
    int exitCode = -1;
    if (run.onTerminal) {
      _TerminalRun result = DrivesOnTerminal({"test", run.drive}, run.steps);
      exitCode = result.exitCode;
      shown = result.shown;
      EXPECT_EQ(shown.find(password), std::string::npos) << shown;  // typed without echo
    } else {
      CommandResult result = Drives({"test", run.drive});
      exitCode = result.exitCode;
      shown = result.out + result.err;
    }
    if (manager) WithdrawWindow(manager);
    // The question names the negotiated algorithm and the key's fingerprint.
    EXPECT_EQ(shown.find("Server's host key fingerprint (rsa-sha2-256): " + fingerprint) != std::string::npos,
              run.expectHostKeyQuestion)
        << shown;
    EXPECT_EQ(exitCode, run.exitCode) << shown;
    EXPECT_NE(shown.find(run.expectShown), std::string::npos) << shown;
    EXPECT_EQ(StoredHostName(0), run.expectHost);
    EXPECT_NE(Drives({"show", run.drive}).out.find(std::string("Password: ") + run.expectPassword + "\n"),
              std::string::npos);
  }
  EXPECT_EQ(StoredHostName(1), "(none)");
}

// test NAME waiting at the password prompt: a stop signal ends it at once
// and the terminal echoes again, also when the tool was started with the
// signals blocked.
TEST(DrivesToolTestCommand, AStopSignalAtThePasswordPromptEndsItAndGivesTheEchoBack) {
  testsupport::_SshdOptions options;
  options.hostKeyTypes = {"ed25519"};
  testsupport::SshdFixtureT server(options);
  ASSERT_TRUE(server.Start()) << server.GetError() << server.GetLogText();
  CommandResult added = Drives({"add", "stopped", "--server", "127.0.0.1", "--port", std::to_string(server.GetPort()),
                                "--user", testsupport::kSshdTestUser});
  ASSERT_EQ(added.exitCode, 0) << added.err;
  testsupport::TerminalProgramT tool;
  ASSERT_TRUE(tool.Start(QUILLMERE_DRIVES_TOOL,
                         {"test", "stopped", "--host-key", server.GetHostKeyMd5Fingerprint("ed25519")}, true));
  ASSERT_TRUE(tool.WaitFor("Username: [quillmere-test] ", 20000)) << tool.Shown();
  ASSERT_TRUE(tool.Type("\n"));
  ASSERT_TRUE(tool.WaitFor("Password: ", 20000)) << tool.Shown();
  EXPECT_FALSE(tool.Echoes());
  tool.Signal(SIGTERM);
  int status = 0;
  ASSERT_TRUE(tool.WaitForEnd(5000, &status)) << "still running after SIGTERM\n" << tool.Shown();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_TRUE(tool.Echoes());
}

// test NAME --host-key: a fingerprint known in advance stores the key
// without asking; another one refuses the key and stores nothing.
TEST(DrivesToolTestCommand, HostKeyFingerprintGivenOnTheCommandLine) {
  testsupport::_SshdOptions options;
  options.hostKeyTypes = {"ed25519"};
  testsupport::SshdFixtureT server(options);
  ASSERT_TRUE(server.Start()) << server.GetError() << server.GetLogText();
  const std::string fingerprint = server.GetHostKeyMd5Fingerprint("ed25519");
  ASSERT_FALSE(fingerprint.empty());
  setenv("RIGHT_PASSWORD", testsupport::kSshdTestPassword, 1);
  CommandResult added = Drives({"add", "known", "--server", "127.0.0.1", "--port", std::to_string(server.GetPort()),
                                "--user", testsupport::kSshdTestUser, "--password-env", "RIGHT_PASSWORD"});
  ASSERT_EQ(added.exitCode, 0) << added.err;

  std::istringstream listed(RunCommand({"ssh-keygen", "-l", "-f", server.GetHostKeyPath("ed25519") + ".pub"}).out);
  std::string bits, sha256;
  listed >> bits >> sha256;
  ASSERT_EQ(sha256.rfind("SHA256:", 0), 0u);
  std::string other = fingerprint;
  other[0] = other[0] == '0' ? '1' : '0';
  std::string otherSha256 = sha256;
  otherSha256.back() = otherSha256.back() == 'A' ? 'B' : 'A';
  for (const std::string& wrong : {other, otherSha256}) {
    CommandResult refused = Drives({"test", "known", "--host-key", wrong});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("has the fingerprint " + fingerprint + " (" + sha256 + "), not " + wrong + ": refused"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(StoredHostName(0), "(none)");
  }

  // Either form names the key; ssh-keygen's default is the SHA256 one.
  CommandResult stored = Drives({"test", "known", "--host-key", sha256});
  EXPECT_EQ(stored.exitCode, 0) << stored.err;
  EXPECT_EQ(StoredHostName(0), "[127.0.0.1]:" + std::to_string(server.GetPort()));
  CommandResult again = Drives({"test", "known"});  // no terminal: a question would fail
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(StoredHostName(1), "(none)");
}

}  // namespace
