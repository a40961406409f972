// The unknown-host-key dialog as the user meets it: how each way of leaving
// it answers, and real connections to OpenSSH's sshd whose host key is put
// to the user, accepted once, accepted for good (and stored), or refused.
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
    Leave leave;
    int button;
    bool connectWindowOpen;
    HostKeyChoice expected;
  } cases[] = {
      {"accept always", Leave::Press, HostKeyAcceptAlways, false, HostKeyAcceptAlways},
      {"accept once", Leave::Press, HostKeyAcceptOnce, true, HostKeyAcceptOnce},
      {"cancel", Leave::Press, HostKeyCancel, false, HostKeyCancel},
      {"closed", Leave::Close, 0, true, HostKeyCancel},
      {"a notice other than a click ends nothing", Leave::NotAClick, HostKeyAcceptAlways, false, HostKeyCancel},
      {"left unanswered", Leave::Nothing, 0, false, HostKeyCancel},
  };
  const _HostKeyQuestion question = {"example.net", "ssh-rsa", "0a:1b", "Is 'example.net' who it says?", 0};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    windows_.connectWindow = c.connectWindowOpen ? connectWindow_ : nullptr;
    int calls = 0;
    SetDialogResponder(kHostKeyDialog, [&](HWND dialog, const _UiEvent& shown) {
      if (calls++ > 0) return;  // answer once; a dialog left open ends as Cancel
      EXPECT_EQ(shown.caption, "Unknown Host Key");
      EXPECT_EQ(GetParent(dialog), c.connectWindowOpen ? connectWindow_ : mainWindow_);
      EXPECT_EQ(DialogItemText(dialog, kHostKeyMessageId), question.message);
      EXPECT_EQ(GetFocus(), GetDlgItem(dialog, HostKeyAcceptAlways));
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
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    int asked = 0;
    SetDialogResponder(kHostKeyDialog, [&](HWND dialog, const _UiEvent&) {
      if (asked++ > 0) return;
      const std::string message = DialogItemText(dialog, kHostKeyMessageId);
      EXPECT_EQ(message.rfind(std::string("'") + step.host + "' presented a host key that wasn't found", 0), 0u)
          << message;
      const std::string tail = "): " + fingerprint;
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

  // Only Accept Always stored anything: the host as typed and the server's
  // key blob, as its public key file has it.
  _StoredHost stored = ReadStoredHost(0);
  EXPECT_EQ(stored.hostName, "127.0.0.1");
  EXPECT_EQ(Base64(stored.key), KeyLineBlob(server.GetHostPublicKey("rsa")));
  EXPECT_FALSE(ReadStoredHost(1).present);
}

}  // namespace
