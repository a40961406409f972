// The update check against an update host of the test's own: Python's HTTPS
// server on 127.0.0.1 with a certificate from a CA the test makes, serving a
// version answer, release notes, an installer and its detached Ed25519
// signature made with a publisher key the test makes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Service/Manager.h"
#include "Service/Preferences.h"
#include "Service/UpdateCheck.h"
#include "platform/registry.h"
#include "platform/ui/headless.h"
#include "tests/fixtures/LoopbackServer.h"
#include "tests/support/TestSupport.h"

namespace {

// The table feeds answers as a host would send them and checks two separate things: whether the
// text parses, and whether the parsed version beats 1.7.9. An own version of three parts gets 0 as
// its build.
TEST(UpdateVersionTest, AnswersAgainstTheOwnVersion) {
  _UpdateVersion own;
  ASSERT_TRUE(ParseOwnVersion("1.7.9", &own));
  EXPECT_EQ(own.build, 0);
  struct {
    const char* answer;
    bool parses;
    bool newer;
  } cases[] = {
      {"1.7.10.0-quillmere_1.7.10_amd64.deb", true, true},
      {"1.7.9.5-quillmere_1.7.9_amd64.deb", true, false},  // the build is not compared
      {"2.0.0.0-quillmere_2.0.0_amd64.deb", true, true},
      {"1.6.99.0-quillmere_1.6.99_amd64.deb", true, false},
      {"1.8.0.0-setup.sh\r\ntrailing words", true, true},
      {"1.7.9.0-../../etc/cron.d/evil", false, false},  // a name that would choose the folder
      {"1.7.10.0-sub/setup.sh", false, false},
      {"1.7.10.0-.hidden", false, false},
      {"1.7.10.0-", false, false},
      {"1.7.10.0 setup.sh", false, false},
      {"version 2", false, false},
  };
  // The newer column counts only for rows that parse. In the rejected rows it is filler and is not
  // compared.
  for (const auto& c : cases) {
    _UpdateVersion answer;
    std::string name;
    bool parses = ParseVersionAnswer(c.answer, &answer, &name);
    EXPECT_EQ(parses, c.parses) << c.answer;
    if (parses) {
      EXPECT_EQ(IsNewerVersion(answer, own), c.newer) << c.answer;
    }
  }
  // Parts are 16-bit numbers: 65536 wraps to 0.
  EXPECT_FALSE(IsNewerVersion({65536, 0, 0, 0}, own));
  EXPECT_TRUE(IsNewerVersion({1, 65543, 0, 0}, {1, 6, 0, 0}));
}

// Uses EXPECT because gtest's ASSERT macros return without a value and so need a void function. A
// failed command is therefore recorded, but the caller goes on with whatever output there was.
std::string RunOk(const std::vector<std::string>& argv) {
  testsupport::CommandResult result = testsupport::RunCommand(argv);
  EXPECT_EQ(result.exitCode, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << result.err;
  return result.out;
}

// The size passed is value.size() + 1, so the terminating NUL is stored with the REG_SZ text. A
// failed ASSERT leaves this helper but does not stop the test body that called it.
void SetMachineText(const char* name, const std::string& value) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillmere", KEY_ALL_ACCESS, &key, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, name, REG_SZ, value.c_str(), static_cast<DWORD>(value.size() + 1)), ERROR_SUCCESS);
  RegCloseKey(key);
}

void SetMachineNumber(const char* name, DWORD value) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillmere", KEY_ALL_ACCESS, &key, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, name, REG_DWORD, &value, sizeof value), ERROR_SUCCESS);
  RegCloseKey(key);
}

// Each test gets its own folder, keys, certificates and server process. Tests publish files under
// root_, run the check, then judge it from three places: the server's request log, the recorded
// questions and the files under installDir_.
class UpdateCheckTest : public ::testing::Test {
 protected:
  // The order matters: the server needs the certificate files and the port on its command line,
  // and Update_Host can be written only once the port is known.
  void SetUp() override {
    scratch_ = testsupport::MakeTempDirectory("update");
    root_ = scratch_ + "/www";
    installDir_ = scratch_ + "/install";
    mkdir(root_.c_str(), 0755);
    mkdir(installDir_.c_str(), 0755);
    MakeCertificates();
    RunOk({"openssl", "genpkey", "-algorithm", "ed25519", "-out", scratch_ + "/publisher.pem"});
    // Without -out, openssl prints the public key to standard output, so RunOk returns its PEM
    // text, which goes into the registry as it is.
    publicKey_ = RunOk({"openssl", "pkey", "-in", scratch_ + "/publisher.pem", "-pubout"});

    port_ = testsupport::FindFreePort();
    ASSERT_GT(port_, 0);
    logPath_ = scratch_ + "/requests.log";
    std::string error;
    ASSERT_TRUE(testsupport::LaunchServerProcess({"/usr/bin/python3", UPDATE_SERVER_SCRIPT, std::to_string(port_),
                                                  root_, scratch_ + "/server.crt", scratch_ + "/server.key",
                                                  logPath_},
                                                 scratch_ + "/server.out", &server_, &error))
        << error;
    // The server process starts on its own time and reports "listening" in its log. Without this
    // wait the first check could connect before the port is open. The loop also ends after 200
    // ticks, so the assertion below tells the two outcomes apart.
    for (int tick = 0; tick < 200 && Requests().find("listening") == std::string::npos; ++tick)
      testsupport::PauseBriefly();
    ASSERT_NE(Requests().find("listening"), std::string::npos) << testsupport::ReadFileText(scratch_ + "/server.out");

    SetMachineNumber("Auto_Update", 1);
    SetMachineText("Install_Dir", installDir_);
    SetMachineText("Update_Host", "https://127.0.0.1:" + std::to_string(port_));
    SetMachineText("Update_CA_Bundle", scratch_ + "/ca.crt");
    SetMachineText("Update_Public_Key", publicKey_);
    // Stands in for the user: it records the message box and answers with answer_. The lock lets a
    // box be shown from a thread other than the one reading the list.
    SetMessageBoxResponder([this](const _UiEvent& shown) {
      std::lock_guard<std::mutex> hold(lock_);
      questions_.push_back(shown);
      return answer_;
    });
  }

  // The responder captures this, so it has to be removed before the fixture is destroyed. gtest
  // calls TearDown even after a fatal failure in SetUp, so server_ may still be -1 here.
  void TearDown() override {
    SetMessageBoxResponder(nullptr);
    testsupport::StopServerProcess(&server_);
  }

  // Makes a self-signed CA first, then a server key and request, then signs that request with the
  // CA. The check is given only ca.crt, so the server's certificate is accepted through the chain
  // and not by being listed itself.
  void MakeCertificates() {
    std::string s = scratch_;
    RunOk({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         s + "/ca.key", "-out", s + "/ca.crt", "-days", "2", "-subj", "/CN=Update Test CA"});
    RunOk({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         s + "/server.key", "-out", s + "/server.csr", "-subj", "/CN=127.0.0.1"});
    // The check connects to an IP address, which TLS clients look for in the subjectAltName IP
    // entries. The entry is supplied at signing because openssl x509 -req does not by default
    // carry extensions over from the request.
    testsupport::WriteFileText(s + "/ext.cnf", "subjectAltName=IP:127.0.0.1\n");
    RunOk({"openssl", "x509", "-req", "-in", s + "/server.csr", "-CA", s + "/ca.crt", "-CAkey", s + "/ca.key",
         "-CAcreateserial", "-out", s + "/server.crt", "-days", "2", "-extfile", s + "/ext.cnf"});
  }

  // Publishes an installer: a script that leaves a mark when it runs, its
  // signature (by the publisher, or by keyPath when given), the version
  // answer and the release notes.
  void Publish(const std::string& version, const std::string& name, const std::string& keyPath = "") {
    std::string installer = root_ + "/" + name;
    testsupport::WriteFileText(installer, "#!/bin/sh\necho started > '" + scratch_ + "/installer-ran'\n");
    // The signature covers the installer's bytes as they are now. Rewriting the file afterwards,
    // as one case below does, leaves a signature that no longer matches.
    RunOk({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", keyPath.empty() ? scratch_ + "/publisher.pem" : keyPath,
         "-in", installer, "-out", installer + ".sig"});
    testsupport::WriteFileText(root_ + "/version.php", version + "-" + name + "\n");
    testsupport::WriteFileText(root_ + "/releasenotes.html", "Faster mounts.");
  }

  std::string Requests() { return testsupport::ReadFileText(logPath_); }
  // The newline is part of the search, so a line has to end where the text does: counting "GET
  // /a.sh" does not count "GET /a.sh.sig".
  size_t Count(const std::string& line) {
    std::string log = Requests();
    size_t count = 0;
    for (size_t at = log.find(line + "\n"); at != std::string::npos; at = log.find(line + "\n", at + 1)) ++count;
    return count;
  }
  // Also drops the "listening" line, which only SetUp waits for. Counts taken afterwards cover
  // just the check that follows.
  void ClearRequests() { testsupport::WriteFileText(logPath_, ""); }
  // Returns a copy made under the lock, so the caller can inspect it while the responder may still
  // add to the list.
  std::vector<_UiEvent> Questions() {
    std::lock_guard<std::mutex> hold(lock_);
    return questions_;
  }
  std::string Kept(const std::string& name) { return installDir_ + "/Updates/" + name; }
  bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

  std::string scratch_, root_, installDir_, logPath_, publicKey_;
  int port_ = 0;
  pid_t server_ = -1;
  std::mutex lock_;
  std::vector<_UiEvent> questions_;
  // IDNO by default, so a question no test expected does not start an installer.
  int answer_ = IDNO;
};

TEST_F(UpdateCheckTest, ANewerSignedInstallerIsOfferedAndYesStartsItAndQuits) {
  const std::string name = "quillmere-1.7.10-setup.sh";
  Publish("1.7.10.0", name);
  SetManagerCommandLine("/usr/bin/quillmere /SILENT");
  DriveTable* table = CreateDriveTable();
  ManagerT* manager = new ManagerT(table, nullptr);
  manager->StartUiThread();
  // The UI thread sets mainWindow some time after it starts. The manager has to be up before the
  // check runs, since the test goes on to expect that it quits.
  for (int tick = 0; tick < 200 && !manager->mainWindow; ++tick) testsupport::PauseBriefly();
  ASSERT_NE(manager->mainWindow, nullptr);

  answer_ = IDYES;
  RunUpdateCheck(nullptr);
  std::vector<_UiEvent> asked = Questions();
  // Must be an ASSERT: with an empty list asked[0] would read past the end.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].caption, "Quillmere - Update Available");
  EXPECT_EQ(asked[0].text,
            "Quillmere version 1.7.10 has been downloaded and is ready to be installed.\n\nFaster mounts.\n\nClick "
            "'Yes' to quit Quillmere and install the update.");
  EXPECT_EQ(Count("GET /version.php"), 1u);
  EXPECT_EQ(Count("GET /" + name), 1u);
  EXPECT_EQ(Count("GET /" + name + ".sig"), 1u);
  EXPECT_EQ(Count("GET /releasenotes.html"), 1u);
  // The installer ran, and the manager was told to quit.
  for (int tick = 0; tick < 200 && !Exists(scratch_ + "/installer-ran"); ++tick) testsupport::PauseBriefly();
  EXPECT_TRUE(Exists(scratch_ + "/installer-ran"));
  // WAIT_OBJECT_0 means the UI thread ended within 20 seconds; a time-out would return another
  // value.
  EXPECT_EQ(WaitForSingleObject(manager->uiThread, 20000), WAIT_OBJECT_0);
  manager->WaitForUiThread();
  DestroyDriveTable(table);
  delete manager;

  // The verified installer is kept; the next start neither fetches nor asks.
  EXPECT_TRUE(Exists(Kept(name)));
  EXPECT_FALSE(Exists(Kept(name + ".sig")));
  ClearRequests();
  RunUpdateCheck(nullptr);
  // The list is not cleared between the two checks, so a size still at 1 means that no second
  // question came.
  EXPECT_EQ(Questions().size(), 1u);
  EXPECT_EQ(Count("GET /version.php"), 1u);
  EXPECT_EQ(Count("GET /" + name), 0u);
}

// Each case uses a file name of its own, so a file left by one case could not be taken for the
// download of the next.
TEST_F(UpdateCheckTest, NothingUnverifiedIsOfferedOrKept) {
  RunOk({"openssl", "genpkey", "-algorithm", "ed25519", "-out", scratch_ + "/stranger.pem"});
  struct {
    const char* what;
    std::function<void()> publish;
  } cases[] = {
      {"signed by another key", [&] { Publish("1.8.0.0", "a.sh", scratch_ + "/stranger.pem"); }},
      {"no signature", [&] {
         Publish("1.8.0.0", "b.sh");
         unlink((root_ + "/b.sh.sig").c_str());
       }},
      {"a changed installer", [&] {
         Publish("1.8.0.0", "c.sh");
         testsupport::WriteFileText(root_ + "/c.sh", "#!/bin/sh\necho changed\n");
       }},
      {"a download that fails", [&] {
         Publish("1.8.0.0", "d.sh");
         unlink((root_ + "/d.sh").c_str());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.publish();
    ClearRequests();
    RunUpdateCheck(nullptr);
    EXPECT_TRUE(Questions().empty());
    // One version request shows that the check did reach the host, so the missing question comes
    // from the failed download or verification and not from an early exit.
    EXPECT_EQ(Count("GET /version.php"), 1u);
    // Nothing is left behind, so the next start tries again.
    struct stat folder;
    // The Updates folder may or may not have been made, and find would fail on a missing one. An
    // empty folder is accepted; a file in it is not.
    if (stat((installDir_ + "/Updates").c_str(), &folder) == 0) {
      EXPECT_EQ(testsupport::RunCommand({"find", installDir_ + "/Updates", "-type", "f"}).out, "");
    }
  }
}

TEST_F(UpdateCheckTest, ShortAnswersOldVersionsPlainHttpAndTheSwitchEndTheCheckEarly) {
  Publish("1.7.10.0", "e.sh");
  struct {
    const char* what;
    std::function<void()> arrange;
    // Counted apart from the requests: 0 means the check gave up before opening a connection, not
    // merely before asking for the version.
    size_t connections;  // accepted by the update host
    size_t versionRequests;
  } cases[] = {
      {"an answer of 9 bytes", [&] { testsupport::WriteFileText(root_ + "/version.php", "1.8.0.0-x"); }, 1, 1},
      {"not newer", [&] { testsupport::WriteFileText(root_ + "/version.php", "1.7.9.7-e.sh\n"); }, 1, 1},
      {"a plain http address",
       [&] {
         // Puts a newer version back after the case before it, so that the http address is all
         // that stands in the way.
         testsupport::WriteFileText(root_ + "/version.php", "1.7.10.0-e.sh\n");
         SetMachineText("Update_Host", "http://127.0.0.1:" + std::to_string(port_));
       },
       0, 0},
      {"an http download base",
       [&] {
         SetMachineText("Update_Host", "https://127.0.0.1:" + std::to_string(port_));
         SetMachineText("Update_Download_Base", "http://127.0.0.1:" + std::to_string(port_) + "/");
       },
       0, 0},
      {"the switch off",
       [&] {
         HKEY key;
         RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillmere", KEY_ALL_ACCESS, &key);
         // Removes the http base of the case before it, so that the switch alone has to stop the
         // check.
         RegDeleteValue(key, "Update_Download_Base");
         RegCloseKey(key);
         SetMachineNumber("Auto_Update", 0);
       },
       0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    ClearRequests();
    RunUpdateCheck(nullptr);
    EXPECT_TRUE(Questions().empty());
    EXPECT_EQ(Count("connect"), c.connections) << Requests();
    EXPECT_EQ(Count("GET /version.php"), c.versionRequests) << Requests();
  }
  EXPECT_FALSE(Exists(Kept("e.sh")));
}

TEST_F(UpdateCheckTest, AUserWhoIsNotAnAdministratorIsNeverAsked) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the check as another user";
  Publish("1.7.10.0", "f.sh");
  // The probe runs the check as uid 65534 with this test's hives, which it
  // may read and write: everything is set, only the right is missing.
  std::string probeHome = testsupport::MakeTempDirectory("probe");
  for (const char* variable : {"QUILLMERE_HOME", "QUILLMERE_MACHINE_HOME", "QUILLMERE_RUNTIME"})
    RunOk({"chown", "-R", "65534:65534", getenv(variable)});
  // The other user needs search permission on the scratch folder to reach what lies below it.
  RunOk({"chmod", "o+x", testsupport::ScratchDirectory()});
  ClearRequests();
  testsupport::CommandResult probe = testsupport::RunCommand(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", UPDATE_CHECK_PROBE});
  // Ownership goes back before the assertions, because a failed ASSERT would leave the test at
  // once and skip it.
  RunOk({"chown", "-R", "0:0", getenv("QUILLMERE_HOME"), getenv("QUILLMERE_MACHINE_HOME"), getenv("QUILLMERE_RUNTIME")});
  ASSERT_EQ(probe.exitCode, 0) << probe.err;
  // The output rules out the other explanation for silence: the switch was on for the probe, so
  // the missing right is what kept it from connecting.
  EXPECT_EQ(probe.out, "auto update on, not an administrator, no question\n");
  EXPECT_EQ(Count("connect"), 0u) << Requests();
}

}  // namespace
