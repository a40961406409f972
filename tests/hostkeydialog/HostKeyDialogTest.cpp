// The host key dialogs as the user meets them: how each way of leaving them
// answers, and real connections to OpenSSH's sshd whose host key is put to
// the user, accepted once, accepted for good (and stored), or refused; a
// server whose key changed, met with the warning; and two ports of one host
// with keys of their own.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "Service/HostKeyDialog.h"
#include "connection/DriveConnection.h"
#include "connection/Session.h"
#include "connection/UserInterfaceDelegate.h"
#include "platform/registry.h"
#include "platform/ui/headless.h"
#include "tests/fixtures/SshdFixture.h"
#include "tests/support/HeadlessUi.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::DialogItemText;

class HostKeyDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearDialogResponders();
    mainWindow_ = CreateDialogParamA(nullptr, MAKEINTRESOURCE(104), nullptr, nullptr, 0);
    connectWindow_ = CreateDialogParamA(nullptr, MAKEINTRESOURCE(9), nullptr, nullptr, 0);
    ASSERT_NE(mainWindow_, nullptr);
    ASSERT_NE(connectWindow_, nullptr);
    windows_.mainWindow = mainWindow_;
    windows_.connectWindow = nullptr;
  }
  void TearDown() override {
    ClearDialogResponders();
    DestroyWindow(connectWindow_);
    DestroyWindow(mainWindow_);
  }

  HWND mainWindow_ = nullptr;
  HWND connectWindow_ = nullptr;
  _PromptWindows windows_{};
};

// ---------------------------------------------------------------------------

enum class Leave { Press, Close, NotAClick, Nothing };

TEST_F(HostKeyDialogTest, EachWayOutGivesItsChoice) {
  const struct {
    const char* name;
    bool changed;  // the question is about a changed key: dialog 140
    Leave leave;
    int button;
    bool connectWindowOpen;
    HostKeyChoice expected;
  } cases[] = {
      {"accept always", false, Leave::Press, HostKeyAcceptAlways, false, HostKeyAcceptAlways},
      {"accept once", false, Leave::Press, HostKeyAcceptOnce, true, HostKeyAcceptOnce},
      {"cancel", false, Leave::Press, HostKeyCancel, false, HostKeyCancel},
      {"closed", false, Leave::Close, 0, true, HostKeyCancel},
      {"a notice other than a click ends nothing", false, Leave::NotAClick, HostKeyAcceptAlways, false, HostKeyCancel},
      {"left unanswered", false, Leave::Nothing, 0, false, HostKeyCancel},
      {"changed: replace", true, Leave::Press, HostKeyReplace, true, HostKeyReplace},
      {"changed: connect once", true, Leave::Press, HostKeyAcceptOnce, false, HostKeyAcceptOnce},
      {"changed: cancel", true, Leave::Press, HostKeyCancel, false, HostKeyCancel},
      {"changed: closed", true, Leave::Close, 0, false, HostKeyCancel},
      // The warning has no Accept Always: that command ends nothing.
      {"changed: accept always is no answer", true, Leave::Press, HostKeyAcceptAlways, false, HostKeyCancel},
      {"changed: left unanswered", true, Leave::Nothing, 0, true, HostKeyCancel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const _HostKeyQuestion question = {"example.net", "ssh-rsa", "0a:1b", "Is 'example.net' who it says?",
                                       c.changed ? 1 : 0, "SHA256:abc"};
    windows_.connectWindow = c.connectWindowOpen ? connectWindow_ : nullptr;
    int calls = 0;
    int shownDialog = c.changed ? kHostKeyChangedDialog : kHostKeyDialog;
    SetDialogResponder(c.changed ? kHostKeyDialog : kHostKeyChangedDialog,
                       [&](HWND, const _UiEvent&) { ADD_FAILURE() << "the other dialog was shown"; });
    SetDialogResponder(shownDialog, [&](HWND dialog, const _UiEvent& shown) {
      if (calls++ > 0) return;  // answer once; a dialog left open ends as Cancel
      EXPECT_EQ(shown.caption, c.changed ? "Host Key Changed" : "Unknown Host Key");
      EXPECT_EQ(GetParent(dialog), c.connectWindowOpen ? connectWindow_ : mainWindow_);
      EXPECT_EQ(DialogItemText(dialog, kHostKeyMessageId), question.message);
      EXPECT_EQ(GetFocus(), GetDlgItem(dialog, c.changed ? HostKeyCancel : HostKeyAcceptAlways));
      switch (c.leave) {
        case Leave::Press: PressDialogButton(dialog, c.button); break;
        case Leave::Close: SendMessageA(dialog, WM_CLOSE, 0, 0); break;
        case Leave::NotAClick:
          SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(c.button), 1),
                       reinterpret_cast<LPARAM>(GetDlgItem(dialog, c.button)));
          break;
        case Leave::Nothing: break;
      }
    });
    EXPECT_EQ(AskHostKey(&windows_, &question), c.expected);
    EXPECT_GE(calls, 1);
  }
}

// ---------------------------------------------------------------------------

// The base64 field of an OpenSSH public key line.
std::string KeyLineBlob(const std::string& keyLine) {
  std::istringstream line(keyLine);
  std::string type, blob;
  line >> type >> blob;
  return blob;
}

std::string Base64(const std::vector<uint8_t>& bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                               static_cast<int>(bytes.size()));
  text.resize(static_cast<size_t>(length));
  return text;
}

// ssh-keygen's fingerprint of a key file's public half: "md5" gives the
// pairs without their "MD5:" prefix, "sha256" the "SHA256:..." form.
std::string KeygenFingerprint(const std::string& privateKeyPath, const char* hash) {
  auto listed = testsupport::RunCommand({"ssh-keygen", "-l", "-E", hash, "-f", privateKeyPath + ".pub"});
  std::istringstream fields(listed.out);
  std::string bits, fingerprint;
  fields >> bits >> fingerprint;
  if (fingerprint.rfind("MD5:", 0) == 0) fingerprint = fingerprint.substr(4);
  return fingerprint;
}

struct _StoredHost {
  bool present = false;
  std::string hostName;
  std::vector<uint8_t> key;
};

_StoredHost ReadStoredHost(int index) {
  _StoredHost stored;
  char path[128];
  snprintf(path, sizeof path, "%s\\Host %03d", kHostKeysKeyPath, index);
  HKEY key;
  if (RegOpenKeyEx(HKEY_CURRENT_USER, path, KEY_READ, &key) != ERROR_SUCCESS) return stored;
  stored.present = true;
  char name[kHostKeyNameSize] = {};
  DWORD type = 0, size = sizeof name - 1;
  if (RegQueryValueExA(key, "Hostname", &type, name, &size) == ERROR_SUCCESS) stored.hostName = name;
  size = 0;
  if (RegQueryValueExA(key, "Hostkey", &type, nullptr, &size) == ERROR_SUCCESS && size > 0) {
    stored.key.resize(size);
    RegQueryValueExA(key, "Hostkey", &type, stored.key.data(), &size);
  }
  RegCloseKey(key);
  return stored;
}

struct _Connection {
  bool connected = false;
  int error = 0;
};

// One connection, as a freshly started manager makes it: the host keys are
// loaded from the registry and unknown ones go to the dialog.
_Connection ConnectAs(const char* host, int port, _PromptWindows* windows) {
  HostKeyListT hostKeys;
  hostKeys.LoadHostKeys();
  hostKeys.SetHostKeyPrompt(AskHostKey, windows);
  UserInterfaceDelegateT delegate = {&hostKeys, nullptr, nullptr, nullptr, nullptr, VerifyHostKey, nullptr};
  SessionT session;
  session.SetServer(host);
  session.SetPort(port);
  session.SetUsername(testsupport::kSshdTestUser);
  session.SetPassword(testsupport::kSshdTestPassword);
  session.SetAuthOption(AuthPassword);
  _DriveConnection* drive = CreateTarnwick(&delegate);
  _Connection result;
  result.connected = drive->Connect(drive, &session, &result.error) == Success;
  if (result.connected) drive->Disconnect(drive, 0);
  drive->Destroy(drive);
  return result;
}

TEST_F(HostKeyDialogTest, RealServersKeyIsAskedAcceptedOnceAlwaysOrRefused) {
  testsupport::_SshdOptions options;
  options.legacyAlgorithms = true;
  options.hostKeyTypes = {"rsa"};
  options.hostKeyAlgorithms = "ssh-rsa";  // the algorithm the question names
  options.logLevel = "VERBOSE";
  testsupport::SshdFixtureT server(options);
  ASSERT_TRUE(server.Start()) << server.GetError() << server.GetLogText();
  const std::string fingerprint = server.GetHostKeyMd5Fingerprint("rsa");
  ASSERT_FALSE(fingerprint.empty());
  ASSERT_NE(fingerprint.find(':'), std::string::npos);

  // In order: each connection starts from what the registry holds by then.
  const struct {
    const char* name;
    const char* host;
    int answer;  // 0: no answer (a question would be cancelled)
    bool expectAsked;
    bool expectConnected;
    bool expectStored;  // "Host 000" exists afterwards
  } steps[] = {
      {"first time, refused", "127.0.0.1", HostKeyCancel, true, false, false},
      {"accepted once", "127.0.0.1", HostKeyAcceptOnce, true, true, false},
      {"asked again after once", "127.0.0.1", HostKeyAcceptAlways, true, true, true},
      {"known now, not asked", "127.0.0.1", 0, false, true, true},
      {"same key under another name", "localhost", HostKeyAcceptOnce, true, true, true},
  };
  const std::string sha256 = KeygenFingerprint(server.GetHostKeyPath("rsa"), "sha256");
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // The port is not 22, so the server is named with it.
    const std::string name = std::string("[") + step.host + "]:" + std::to_string(server.GetPort());
    int asked = 0;
    SetDialogResponder(kHostKeyDialog, [&](HWND dialog, const _UiEvent&) {
      if (asked++ > 0) return;
      const std::string message = DialogItemText(dialog, kHostKeyMessageId);
      EXPECT_EQ(message.rfind("'" + name + "' presented a host key that wasn't found", 0), 0u) << message;
      EXPECT_NE(message.find("): " + fingerprint + "\r\n"), std::string::npos) << message;
      const std::string tail = "SHA256 fingerprint: " + sha256;
      EXPECT_EQ(message.size() > tail.size() ? message.substr(message.size() - tail.size()) : "", tail) << message;
      EXPECT_NE(message.find("Server's host key fingerprint (ssh-rsa)"), std::string::npos) << message;
      if (step.answer != 0) PressDialogButton(dialog, step.answer);
    });
    _Connection result = ConnectAs(step.host, server.GetPort(), &windows_);
    EXPECT_EQ(asked > 0, step.expectAsked);
    EXPECT_EQ(result.connected, step.expectConnected) << "connect error " << result.error;
    if (!step.expectConnected) {
      EXPECT_EQ(result.error, ConnectErrorKeyExchange);
    }
    EXPECT_EQ(ReadStoredHost(0).present, step.expectStored);
  }

  // Only Accept Always stored anything: the host as typed with the port and
  // the server's key blob, as its public key file has it.
  _StoredHost stored = ReadStoredHost(0);
  EXPECT_EQ(stored.hostName, "[127.0.0.1]:" + std::to_string(server.GetPort()));
  EXPECT_EQ(Base64(stored.key), KeyLineBlob(server.GetHostPublicKey("rsa")));
  EXPECT_FALSE(ReadStoredHost(1).present);
}

// ---------------------------------------------------------------------------

// All stored entries, in order.
std::vector<_StoredHost> ReadStoredHosts() {
  std::vector<_StoredHost> all;
  for (int i = 0; i < 100; ++i) {
    _StoredHost stored = ReadStoredHost(i);
    if (!stored.present) break;
    all.push_back(stored);
  }
  return all;
}

std::string MakeHostKey(const std::string& name) {
  const std::string file = testsupport::MakeTempDirectory("hostkey") + "/" + name;
  auto made = testsupport::RunCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", file});
  EXPECT_EQ(made.exitCode, 0) << made.err;
  return file;
}

std::string PublicBlob(const std::string& privateKeyPath) {
  return KeyLineBlob(testsupport::ReadFileText(privateKeyPath + ".pub"));
}

// A server at the same address comes back with another host key: the user
// is warned (not told it is normal), with both keys' fingerprints and Cancel
// as the default; Cancel fails the connect in the key exchange, Connect Once
// connects and stores nothing, Replace connects and keeps the new key alone.
TEST_F(HostKeyDialogTest, ChangedKeyOfARealServerIsAWarning) {
  testsupport::_SshdOptions options;
  options.hostKeyTypes = {"ed25519"};
  options.logLevel = "VERBOSE";
  testsupport::SshdFixtureT server(options);
  ASSERT_TRUE(server.Start()) << server.GetError() << server.GetLogText();
  const std::string oldKey = server.GetHostKeyPath("ed25519");
  const std::string oldMd5 = KeygenFingerprint(oldKey, "md5");
  const std::string oldSha256 = KeygenFingerprint(oldKey, "sha256");
  const std::string oldBlob = PublicBlob(oldKey);
  SetDialogResponder(kHostKeyDialog,
                     [](HWND dialog, const _UiEvent&) { PressDialogButton(dialog, HostKeyAcceptAlways); });
  ASSERT_TRUE(ConnectAs("127.0.0.1", server.GetPort(), &windows_).connected);
  ASSERT_EQ(ReadStoredHosts().size(), 1u);

  const std::string newKey = MakeHostKey("replacement");
  const std::string newMd5 = KeygenFingerprint(newKey, "md5");
  const std::string newSha256 = KeygenFingerprint(newKey, "sha256");
  server.Stop();
  ASSERT_TRUE(server.ReplaceHostKey("ed25519", newKey)) << server.GetError();
  ASSERT_TRUE(server.StartOnSamePort()) << server.GetError() << server.GetLogText();
  const std::string name = "[127.0.0.1]:" + std::to_string(server.GetPort());

  int unknownAsked = 0;
  SetDialogResponder(kHostKeyDialog, [&](HWND dialog, const _UiEvent&) {
    ++unknownAsked;
    PressDialogButton(dialog, HostKeyAcceptAlways);
  });
  const struct {
    const char* name;
    int answer;
    bool connected;
    const std::string* storedBlob;  // the one key stored afterwards
  } steps[] = {
      {"cancel", HostKeyCancel, false, &oldBlob},
      {"connect once", HostKeyAcceptOnce, true, &oldBlob},
      {"asked again, replaced", HostKeyReplace, true, nullptr},
  };
  const std::string newBlob = PublicBlob(newKey);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    int asked = 0;
    SetDialogResponder(kHostKeyChangedDialog, [&](HWND dialog, const _UiEvent& shown) {
      if (asked++ > 0) return;
      EXPECT_EQ(shown.caption, "Host Key Changed");
      std::string message(4096, '\0');
      message.resize(static_cast<size_t>(GetDlgItemTextA(dialog, kHostKeyMessageId, message.data(), 4096)));
      EXPECT_EQ(message.rfind("WARNING: THE HOST KEY OF '" + name + "' HAS CHANGED!", 0), 0u) << message;
      EXPECT_EQ(message.find("this is normal"), std::string::npos);
      EXPECT_NE(message.find("Presented host key (ssh-ed25519):\r\n  MD5:" + newMd5 + "\r\n  " + newSha256),
                std::string::npos)
          << message;
      EXPECT_NE(message.find("  ssh-ed25519 MD5:" + oldMd5 + " " + oldSha256), std::string::npos) << message;
      // Cancel is the default button and has the focus.
      EXPECT_EQ(GetFocus(), GetDlgItem(dialog, HostKeyCancel));
      for (const _UiItem& item : shown.items) {
        if (item.className != "Button") continue;
        EXPECT_EQ((item.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON, item.id == HostKeyCancel) << item.text;
      }
      EXPECT_NE(GetDlgItem(dialog, HostKeyReplace), nullptr);
      EXPECT_NE(GetDlgItem(dialog, HostKeyAcceptOnce), nullptr);
      EXPECT_EQ(GetDlgItem(dialog, HostKeyAcceptAlways), nullptr);
      PressDialogButton(dialog, step.answer);
    });
    _Connection result = ConnectAs("127.0.0.1", server.GetPort(), &windows_);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(result.connected, step.connected) << "connect error " << result.error;
    if (!step.connected) {
      EXPECT_EQ(result.error, ConnectErrorKeyExchange);
    }
    std::vector<_StoredHost> stored = ReadStoredHosts();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].hostName, name);
    EXPECT_EQ(Base64(stored[0].key), step.storedBlob ? *step.storedBlob : newBlob);
  }
  EXPECT_EQ(unknownAsked, 0);

  // The replaced key is known now; the old one would be the changed one.
  int asked = 0;
  SetDialogResponder(kHostKeyChangedDialog, [&](HWND dialog, const _UiEvent&) {
    ++asked;
    PressDialogButton(dialog, HostKeyCancel);
  });
  EXPECT_TRUE(ConnectAs("127.0.0.1", server.GetPort(), &windows_).connected);
  server.Stop();
  ASSERT_TRUE(server.ReplaceHostKey("ed25519", MakeHostKey("third")));
  ASSERT_TRUE(server.StartOnSamePort()) << server.GetError();
  EXPECT_FALSE(ConnectAs("127.0.0.1", server.GetPort(), &windows_).connected);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(unknownAsked, 0);
}

// One host, two ports, two servers with different keys: each key is asked
// about as unknown (not as a change of the other), stored under its own
// name, and known from then on, without either displacing the other.
TEST_F(HostKeyDialogTest, EachPortOfAHostKeepsItsOwnKey) {
  testsupport::_SshdOptions options;
  options.hostKeyTypes = {"ed25519"};
  options.logLevel = "VERBOSE";
  testsupport::SshdFixtureT first(options);
  testsupport::SshdFixtureT second(options);
  ASSERT_TRUE(first.Start()) << first.GetError();
  ASSERT_TRUE(second.Start()) << second.GetError();
  ASSERT_NE(PublicBlob(first.GetHostKeyPath("ed25519")), PublicBlob(second.GetHostKeyPath("ed25519")));
  int unknown = 0, changed = 0;
  SetDialogResponder(kHostKeyDialog, [&](HWND dialog, const _UiEvent&) {
    ++unknown;
    PressDialogButton(dialog, HostKeyAcceptAlways);
  });
  SetDialogResponder(kHostKeyChangedDialog, [&](HWND dialog, const _UiEvent&) {
    ++changed;
    PressDialogButton(dialog, HostKeyCancel);
  });
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (testsupport::SshdFixtureT* server : {&first, &second})
      EXPECT_TRUE(ConnectAs("127.0.0.1", server->GetPort(), &windows_).connected);
    EXPECT_EQ(unknown, 2);  // asked in the first round only
    EXPECT_EQ(changed, 0);
  }
  std::vector<_StoredHost> stored = ReadStoredHosts();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].hostName, "[127.0.0.1]:" + std::to_string(first.GetPort()));
  EXPECT_EQ(Base64(stored[0].key), PublicBlob(first.GetHostKeyPath("ed25519")));
  EXPECT_EQ(stored[1].hostName, "[127.0.0.1]:" + std::to_string(second.GetPort()));
  EXPECT_EQ(Base64(stored[1].key), PublicBlob(second.GetHostKeyPath("ed25519")));
}

}  // namespace
