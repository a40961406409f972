// The manager end to end: saved drives connected through the workflow
// against Debian's sshd and sftp-server, mounted by the real driver daemon
// (quillmere-fsd, started as the driver service), with the host key
// question answered by the headless dialog responder; and the quillmere
// program itself started, woken by a second copy and stopped by SIGTERM.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "Service/ConnectWindow.h"
#include "Service/DriveHandoff.h"
#include "Service/DriveOptionDialogs.h"
#include "Service/requests/DriverChannel.h"
#include "Service/DriverService.h"
#include "Service/HostKeyDialog.h"
#include "Service/Manager.h"
#include "Service/Preferences.h"
#include "Service/Prompts.h"
#include "Service/requests/RequestPump.h"
#include "Service/Workflow.h"
#include "connection/Session.h"
#include "platform/bookmarks.h"
#include "platform/dosdevice.h"
#include "platform/environment.h"
#include "platform/registry.h"
#include "platform/service.h"
#include "platform/ui/headless.h"
#include "platform/ui/listview.h"
#include "tests/fixtures/SshdFixture.h"
#include "tests/mount/MountedDrive.h"
#include "tests/support/TestSupport.h"

extern char** environ;

namespace {

using mounttest::IsMountPoint;
using mounttest::StopDriverService;

using mounttest::IsLetterDefined;
using mounttest::WaitUntil;

std::string MountPath(char letter) { return mounttest::LetterMountPath(letter); }

SessionT* MakeSession(const testsupport::SshdFixtureT& server, const char* name, char letter) {
  SessionT* session = new SessionT();
  session->SetName(name);
  session->SetServer("127.0.0.1");
  session->SetPort(server.GetPort());
  session->SetUsername(server.GetUser().c_str());
  session->SetAuthOption(AuthPassword);
  session->SetPassword(testsupport::kSshdTestPassword);
  session->SetPasswordState(PasswordStored);
  session->SetDirectory(server.GetRemoteDirectory().c_str());
  session->SetDriveLetter(letter);
  session->SetSaveState(true);
  return session;
}

// Answers the host key question and counts how often it was asked; the
// optional callback runs before each answer, on the asking thread.
class HostKeyAnswerT {
 public:
  explicit HostKeyAnswerT(int button, std::function<void()> beforeAnswer = {}) {
    SetDialogResponder(kHostKeyDialog, [this, button, beforeAnswer](HWND dialog, const _UiEvent& shown) {
      {
        std::lock_guard<std::mutex> hold(lock_);
        ++asked_;
        for (const _UiItem& item : shown.items)
          if (item.id == kHostKeyMessageId) message_ = item.text;
      }
      if (beforeAnswer) beforeAnswer();
      PressDialogButton(dialog, button);
    });
  }
  ~HostKeyAnswerT() { SetDialogResponder(kHostKeyDialog, nullptr); }
  int Asked() {
    std::lock_guard<std::mutex> hold(lock_);
    return asked_;
  }
  std::string Message() {
    std::lock_guard<std::mutex> hold(lock_);
    return message_;
  }

 private:
  std::mutex lock_;
  int asked_ = 0;
  std::string message_;
};

// The manager's start-up in this process, minus the single-instance mutex
// and the crash filter, and its shut-down in the same order.
class ManagerAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start()) << server_.GetError() << server_.GetLogText();
    testsupport::WriteOwnedFile(server_.GetRemoteDirectory() + "/hello.txt", "hello from the server\n");
    SetManagerCommandLine("/usr/bin/quillmere /SILENT");
    RemoveStaleDosDevices();
    EnsureDriverService();
    table_ = CreateDriveTable();
    channel_ = OpenDriverChannel(table_);
    ASSERT_NE(channel_, nullptr);
    SetChannel(table_, channel_);
    manager_ = new ManagerT(table_, nullptr);
    StartRequestPump(channel_);
    manager_->StartUiThread();
    ASSERT_TRUE(WaitUntil([this] { return manager_->mainWindow != nullptr; }));
  }

  void TearDown() override {
    if (manager_) ShutDown();
    StopDriverService();
  }

  void ShutDown() {
    if (manager_->mainWindow) PostMessageA(manager_->mainWindow, WM_CLOSE, 0, 0);
    manager_->WaitForUiThread();
    StopRequestPump(channel_);
    DestroyDriveTable(table_);
    delete manager_;
    manager_ = nullptr;
    CloseDriverChannel(channel_);
  }

  bool ShowsServerFile(char letter) {
    return testsupport::ReadFileText(MountPath(letter) + "/hello.txt") == "hello from the server\n";
  }

  testsupport::SshdFixtureT server_;
  DriveTable* table_ = nullptr;
  DriverChannel* channel_ = nullptr;
  ManagerT* manager_ = nullptr;
};

TEST_F(ManagerAppTest, ProviderConnectAsksForTheHostKeyOnceAndMountsTheDrive) {
  SessionT* work = MakeSession(server_, "Work", 'Q');
  manager_->sessions.AppendSession(work);
  HostKeyAnswerT answer(HostKeyAcceptAlways);

  EXPECT_EQ(ConnectDriveByName(manager_, "No such drive", 0, false), ERROR_BAD_NET_NAME);
  EXPECT_EQ(ConnectDriveByName(manager_, "Work", 0, false), 0u);
  Drive* drive = FindDriveBySession(table_, work);
  ASSERT_NE(drive, nullptr);
  EXPECT_TRUE(IsMounted(drive));
  EXPECT_TRUE(IsMountPoint(MountPath('Q')));
  EXPECT_TRUE(ShowsServerFile('Q'));

  // The question named the server with its port and showed a colon-separated
  // lower-case fingerprint; "Accept Always" stored the key as entry 0.
  EXPECT_EQ(answer.Asked(), 1);
  std::string message = answer.Message();
  EXPECT_NE(message.find("'[127.0.0.1]:" + std::to_string(server_.GetPort()) + "'"), std::string::npos) << message;
  size_t at = message.find("): ");
  ASSERT_NE(at, std::string::npos) << message;
  std::string fingerprint = message.substr(at + 3, message.find("\r\n", at) - at - 3);
  EXPECT_GE(fingerprint.size(), 47u);
  for (size_t i = 0; i < fingerprint.size(); ++i) {
    if (i % 3 == 2) EXPECT_EQ(fingerprint[i], ':') << fingerprint;
    else EXPECT_TRUE(isxdigit(static_cast<unsigned char>(fingerprint[i])) && !isupper(fingerprint[i])) << fingerprint;
  }
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "Software\\Quillmere\\Hostkeys\\Host 000", KEY_READ, &key),
            ERROR_SUCCESS);
  RegCloseKey(key);

  // The label entry carries the drive's name.
  char networkName[261];
  FormatDriveNetworkName(work, networkName, sizeof networkName);
  std::string labelPath = std::string("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MountPoints2\\") +
                          networkName;
  ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, labelPath.c_str(), KEY_READ, &key), ERROR_SUCCESS);
  char label[64] = {};
  DWORD size = sizeof label;
  EXPECT_EQ(RegQueryValueExA(key, "_LabelFromReg", nullptr, label, &size), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_STREQ(label, "Work");

  // Already connected: nothing more happens.
  EXPECT_EQ(ConnectDriveByName(manager_, "Work", 0, false), 0u);
  EXPECT_EQ(FindDriveBySession(table_, work), drive);

  // Another drive asking for the taken letter is refused; without a letter
  // it gets the next free one. The stored key is not asked about again.
  SessionT* other = MakeSession(server_, "", 'Q');
  other->SetSaveState(false);
  manager_->sessions.AppendSession(other);
  std::string otherName = server_.GetUser() + "@127.0.0.1" + server_.GetRemoteDirectory();
  other->SetName(otherName.c_str());
  EXPECT_EQ(ConnectDriveByName(manager_, otherName.c_str(), 'Q', false), ERROR_ALREADY_ASSIGNED);
  EXPECT_EQ(ConnectDriveByName(manager_, otherName.c_str(), 0, false), 0u);
  EXPECT_EQ(other->GetDriveLetter(), 'R');
  EXPECT_TRUE(ShowsServerFile('R'));
  EXPECT_EQ(answer.Asked(), 1);

  // Disconnecting the unsaved drive: the listener's message takes it out of
  // the list on the UI thread, and its letter goes.
  Drive* otherDrive = FindDriveBySession(table_, other);
  ASSERT_NE(otherDrive, nullptr);
  DestroyDrive(otherDrive);
  DeleteDrive(otherDrive);
  EXPECT_TRUE(WaitUntil([this] { return manager_->sessions.SessionCount() == 1; }));
  EXPECT_TRUE(WaitUntil([] { return !IsLetterDefined('R'); }));  // removed on a thread of its own
  EXPECT_FALSE(IsMountPoint(MountPath('R')));

  // Quit disconnects and unmounts every drive.
  ShutDown();
  EXPECT_FALSE(IsMountPoint(MountPath('Q')));
  EXPECT_TRUE(WaitUntil([] { return !IsLetterDefined('Q'); }));
}

TEST_F(ManagerAppTest, AMountedDriveIsBookmarkedInTheFileManagersAndShowsItsIconInTheTray) {
  // The user's own bookmarks, of every kind a file manager writes.
  const std::string users =
      "file:///home/ann/Documents\n"
      "sftp://files.example.org/srv Server files\n"
      "file:///home/ann/Music%20Box Music Box";
  const std::string kept = users + "\n";
  std::string bookmarks = GetFileManagerBookmarksPath();
  std::filesystem::create_directories(std::filesystem::path(bookmarks).parent_path());
  testsupport::WriteFileText(bookmarks, users);

  const char* name = "Work Drive \xC3\xBC";
  SessionT* work = MakeSession(server_, name, 'Q');
  manager_->sessions.AppendSession(work);
  HostKeyAnswerT answer(HostKeyAcceptAlways);
  ASSERT_EQ(ConnectDriveByName(manager_, name, 0, false), 0u);
  ASSERT_TRUE(ShowsServerFile('Q'));
  std::string line = MakeFolderUri(MountPath('Q')) + " " + name + "\n";
  EXPECT_EQ(testsupport::ReadFileText(bookmarks), kept + line);

  // An icon chosen for the mounted drive shows beside its tray menu item.
  std::string icon = testsupport::ScratchDirectory() + "/work drive.svg";
  testsupport::WriteFileText(icon, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\"/>");
  SetDialogResponder(kIconPickerDialog, [&](HWND dialog, const _UiEvent&) {
    TypeDialogItemText(dialog, kIconNameEdit, icon.c_str());
    PressDialogButton(dialog, IDOK);
  });
  ASSERT_TRUE(ChangeDriveIcon(work, nullptr));
  SetDialogResponder(kIconPickerDialog, nullptr);
  std::mutex lock;
  std::vector<_UiMenuItem> shown;
  SetMenuResponder([&](const _UiEvent& menu) {
    std::lock_guard<std::mutex> hold(lock);
    shown = menu.menu;
    return 0u;
  });
  auto trayMenu = [&] {
    {
      std::lock_guard<std::mutex> hold(lock);
      shown.clear();
    }
    EXPECT_TRUE(ClickTrayIcon(manager_->mainWindow, 0, WM_CONTEXTMENU));
    EXPECT_TRUE(WaitUntil([&] {
      std::lock_guard<std::mutex> hold(lock);
      return !shown.empty();
    }));
    std::lock_guard<std::mutex> hold(lock);
    return shown;
  };
  std::vector<_UiMenuItem> items = trayMenu();
  ASSERT_GE(items.size(), 3u);
  EXPECT_EQ(items[0].text, std::string("(Q:) ") + name);
  EXPECT_EQ(items[0].image, icon);
  EXPECT_EQ(items[2].image, "");  // the program's own items have none
  // The item shows the icon the drive's icon path holds at its index, as
  // the drive list does; a drive without one shows none.
  struct OtherIcon {
    std::u16string path;
    int index;
    std::string image;
  };
  const OtherIcon others[] = {
      {u"SHELL32.DLL", 8, "drive-harddisk"},
      {std::u16string(icon.begin(), icon.end()), 1, ""},
      {u"", 0, ""},
  };
  for (const OtherIcon& other : others) {
    SCOPED_TRACE(other.image);
    work->SetIconPath(other.path.c_str(), other.index);
    items = trayMenu();
    ASSERT_GE(items.size(), 1u);
    EXPECT_EQ(items[0].image, other.image);
  }
  SetMenuResponder(nullptr);

  // Disconnected: the line goes, the user's stay.
  Drive* drive = FindDriveBySession(table_, work);
  ASSERT_NE(drive, nullptr);
  DestroyDrive(drive);
  DeleteDrive(drive);
  EXPECT_TRUE(WaitUntil([&] { return testsupport::ReadFileText(bookmarks) == kept; }))
      << testsupport::ReadFileText(bookmarks);
  EXPECT_FALSE(IsMountPoint(MountPath('Q')));
  ASSERT_TRUE(WaitUntil([] { return !IsLetterDefined('Q'); }));  // removed on a thread of its own

  // Mounted again, then Quit: the line goes as well.
  ASSERT_EQ(ConnectDriveByName(manager_, name, 0, false), 0u);
  ASSERT_TRUE(ShowsServerFile('Q'));
  EXPECT_EQ(testsupport::ReadFileText(bookmarks), kept + line);
  ShutDown();
  EXPECT_FALSE(IsMountPoint(MountPath('Q')));
  EXPECT_EQ(testsupport::ReadFileText(bookmarks), kept);
}

TEST_F(ManagerAppTest, TrayMenuListsMountedDrivesAndOpensOneInTheFileManager) {
  SessionT* work = MakeSession(server_, "Work", 'Q');
  manager_->sessions.AppendSession(work);
  manager_->sessions.AppendSession(MakeSession(server_, "Idle", 'S'));
  HostKeyAnswerT answer(HostKeyAcceptOnce);
  ASSERT_EQ(ConnectDriveByName(manager_, "Work", 0, false), 0u);
  ASSERT_TRUE(ShowsServerFile('Q'));

  // A desktop whose file manager records what it was asked to open.
  std::string bin = testsupport::MakeTempDirectory("desktop");
  std::string opened = bin + "/opened";
  testsupport::WriteFileText(bin + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" + opened + "'\n");
  chmod((bin + "/xdg-open").c_str(), 0755);
  setenv("PATH", (bin + ":" + getenv("PATH")).c_str(), 1);
  setenv("DISPLAY", ":99", 1);

  std::mutex lock;
  std::vector<_UiMenuItem> shown;
  bool chosen = false;
  SetMenuResponder([&](const _UiEvent& menu) {
    std::lock_guard<std::mutex> hold(lock);
    shown = menu.menu;
    chosen = true;
    return static_cast<UINT>(IDM_DRIVE_A + ('Q' - 'A'));
  });
  ASSERT_TRUE(ClickTrayIcon(manager_->mainWindow, 0, WM_CONTEXTMENU));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> hold(lock);
    return chosen;
  }));
  SetMenuResponder(nullptr);
  {
    std::lock_guard<std::mutex> hold(lock);
    ASSERT_EQ(shown.size(), 5u);
    EXPECT_EQ(shown[0].text, "(Q:) Work");
    EXPECT_EQ(shown[0].id, 40036u);
    EXPECT_TRUE(shown[1].separator);
    EXPECT_EQ(shown[2].text, "&Quit Quillmere");
  }
  ASSERT_TRUE(WaitUntil([&] { return testsupport::FileExists(opened); }, 30));
  std::string target;
  ASSERT_TRUE(WaitUntil([&] {
    target = testsupport::ReadFileText(opened);
    return !target.empty() && target.back() == '\n';
  }));
  target.pop_back();
  char* real = realpath(target.c_str(), nullptr);
  ASSERT_NE(real, nullptr) << target;
  EXPECT_EQ(std::string(real), MountPath('Q'));
  free(real);
  unsetenv("DISPLAY");
}

// The tray menu as the user would see it on a right click, closed with
// nothing chosen: the texts of its items (separators as "-").
std::vector<std::string> ShownTrayMenu(HWND mainWindow) {
  std::mutex lock;
  std::vector<std::string> texts;
  bool shown = false;
  SetMenuResponder([&](const _UiEvent& menu) {
    std::lock_guard<std::mutex> hold(lock);
    for (const _UiMenuItem& item : menu.menu) texts.push_back(item.separator ? "-" : item.text);
    shown = true;
    return 0u;
  });
  bool clicked = ClickTrayIcon(mainWindow, 0, WM_CONTEXTMENU);
  bool done = clicked && WaitUntil([&] {
    std::lock_guard<std::mutex> hold(lock);
    return shown;
  });
  SetMenuResponder(nullptr);
  std::lock_guard<std::mutex> hold(lock);
  if (!done) texts = {"no menu shown"};
  return texts;
}

// Three quillmere-mount processes started beside the manager hand their
// drives to it, the driver's client: the tray menu lists them after the
// manager's own drive, each serves the server's files, and each ends by
// SIGTERM to its tool or by fusermount3 -u of its folder while the
// manager's drive goes on.
TEST_F(ManagerAppTest, ShellMountsBesideTheManagerAreServedByItAndListedInTheTray) {
  DriveHandoff* handoff = ClaimDriveHandoff();
  ASSERT_NE(handoff, nullptr);
  ASSERT_TRUE(StartDriveHandoff(handoff, table_));
  manager_->sessions.AppendSession(MakeSession(server_, "Work", 'M'));
  HostKeyAnswerT answer(HostKeyAcceptOnce);
  ASSERT_EQ(ConnectDriveByName(manager_, "Work", 0, false), 0u);

  std::vector<std::unique_ptr<mounttest::MountedDriveT>> tools;
  for (char letter : {'P', 'Q', 'R'}) {
    tools.push_back(mounttest::MakeDriveOfServer(server_, letter));
    std::string error;
    ASSERT_TRUE(tools.back()->Start(&error)) << error;
  }
  std::string user = server_.GetUser();
  EXPECT_EQ(ShownTrayMenu(manager_->mainWindow),
            (std::vector<std::string>{"(M:) Work", "(P:) " + user + "@127.0.0.1 (quillmere-mount)",
                                      "(Q:) " + user + "@127.0.0.1 (quillmere-mount)",
                                      "(R:) " + user + "@127.0.0.1 (quillmere-mount)", "-", "&Quit Quillmere",
                                      "Preferences", "&Open Connect Window..."}));
  for (auto& tool : tools) {
    EXPECT_EQ(testsupport::ReadFileText(tool->MountPath() + "/hello.txt"), "hello from the server\n")
        << tool->ToolLog();
  }
  EXPECT_EQ(HandedDriveCount(handoff), 3);

  std::string error;
  EXPECT_TRUE(tools[0]->SignalTool(SIGTERM, &error)) << error;
  testsupport::CommandResult unmounted = testsupport::RunCommand({"fusermount3", "-u", tools[1]->MountPath()});
  EXPECT_EQ(unmounted.exitCode, 0) << unmounted.err;
  bool ended = false;
  EXPECT_EQ(tools[1]->AwaitToolExit(60, &ended), 0) << tools[1]->ToolLog();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(tools[2]->SignalTool(SIGTERM, &error)) << error;
  for (auto& tool : tools) EXPECT_FALSE(tool->IsMounted()) << tool->MountPath();
  EXPECT_TRUE(WaitUntil([&] { return HandedDriveCount(handoff) == 0; }));

  EXPECT_TRUE(ShowsServerFile('M'));
  EXPECT_EQ(ShownTrayMenu(manager_->mainWindow),
            (std::vector<std::string>{"(M:) Work", "-", "&Quit Quillmere", "Preferences",
                                      "&Open Connect Window..."}));
  StopDriveHandoff(handoff);
}

// The driver daemon dies under a mounted drive: the manager notices, takes
// the drive down (its letter is free again) and tells the user.
TEST_F(ManagerAppTest, ADriverThatDiesDisconnectsTheDrivesAndIsReported) {
  manager_->sessions.AppendSession(MakeSession(server_, "Work", 'Q'));
  HostKeyAnswerT answer(HostKeyAcceptOnce);
  ASSERT_EQ(ConnectDriveByName(manager_, "Work", 0, false), 0u);
  ASSERT_TRUE(ShowsServerFile('Q'));
  ASSERT_TRUE(IsLetterDefined('Q'));
  TakeUiEvents();

  pid_t daemon = mounttest::MountedDriveT::DaemonPid();
  ASSERT_GT(daemon, 0);
  ASSERT_EQ(kill(daemon, SIGKILL), 0);
  std::vector<_UiEvent> shown;
  auto reported = [&] {
    for (const _UiEvent& event : TakeUiEvents()) shown.push_back(event);
    for (const _UiEvent& event : shown)
      if (event.kind == "messagebox" && event.caption == "Quillmere Driver Stopped") return true;
    return false;
  };
  EXPECT_TRUE(WaitUntil(reported, 30));
  EXPECT_TRUE(WaitUntil([this] { return FindDriveByLetter(table_, 'Q') == nullptr; }, 30));
  EXPECT_TRUE(WaitUntil([] { return !IsLetterDefined('Q'); }, 30));
  // The mount the dead daemon left is not the manager's to clean up.
  testsupport::RunCommand({"fusermount3", "-u", "-z", MountPath('Q')});
}

TEST_F(ManagerAppTest, LogonReconnectsMarkedDrivesOnTheNextFreeLetter) {
  SessionT* moved = MakeSession(server_, "", 'Q');
  moved->SetReconnectOnLogin(true);
  SessionT* unmarked = MakeSession(server_, "Unmarked", 'T');
  SessionT* blank = MakeSession(server_, "Blank", 'U');
  blank->SetReconnectOnLogin(true);
  blank->SetUsername("");
  SessionT* second = MakeSession(server_, "Second", 'V');
  second->SetReconnectOnLogin(true);
  for (SessionT* session : {moved, unmarked, blank, second}) manager_->sessions.AppendSession(session);
  ASSERT_TRUE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, "Q:", "\\Device\\SomeoneElse"));

  HostKeyAnswerT answer(HostKeyAcceptOnce);
  ReconnectDrivesAtLogon(manager_);
  EXPECT_EQ(moved->GetDriveLetter(), 'R');
  EXPECT_TRUE(ShowsServerFile('R'));
  std::string defaultName = server_.GetUser() + "@127.0.0.1" + server_.GetRemoteDirectory();
  EXPECT_STREQ(moved->GetName(), defaultName.c_str());
  EXPECT_TRUE(ShowsServerFile('V'));
  EXPECT_EQ(FindDriveBySession(table_, unmarked), nullptr);
  EXPECT_EQ(FindDriveBySession(table_, blank), nullptr);
  // "Accept Once" stores nothing, so each connection asked.
  EXPECT_EQ(answer.Asked(), 2);
  HKEY key = nullptr;
  EXPECT_NE(RegOpenKeyEx(HKEY_CURRENT_USER, "Software\\Quillmere\\Hostkeys\\Host 000", KEY_READ, &key),
            ERROR_SUCCESS);
  DefineDosDeviceA(DDD_REMOVE_DEFINITION | DDD_RAW_TARGET_PATH | DDD_EXACT_MATCH_ON_REMOVE, "Q:",
                   "\\Device\\SomeoneElse");
}

// A drive that names a Host of ~/.ssh/config connects to its HostName and
// Port, read when it connects.
TEST_F(ManagerAppTest, ADriveNamingAnSshConfigHostConnectsWhereTheConfigurationSays) {
  const std::string ssh = std::string(getenv("HOME")) + "/.ssh";
  mkdir(ssh.c_str(), 0700);
  testsupport::WriteFileText(ssh + "/config", "Host lab-files\n  HostName 127.0.0.1\n  Port " +
                                                  std::to_string(server_.GetPort()) + "\n");
  SessionT* session = MakeSession(server_, "Lab", 'S');
  session->SetServer("lab-files");
  session->SetPort(22);
  session->SetOpenSshHost("lab-files");
  session->SetReconnectOnLogin(true);
  manager_->sessions.AppendSession(session);
  HostKeyAnswerT answer(HostKeyAcceptOnce);
  ReconnectDrivesAtLogon(manager_);
  EXPECT_TRUE(ShowsServerFile('S'));
  EXPECT_STREQ(session->GetServer(), "127.0.0.1");
  EXPECT_EQ(session->GetPort(), server_.GetPort());
}

// The UI thread removes an unsaved drive from the list (its disconnection)
// while the logon walk connects a later entry: the walk still reaches
// every marked drive after it.
TEST_F(ManagerAppTest, LogonReachesEveryMarkedDriveWhileTheUiThreadRemovesAnEntry) {
  SessionT* leaving = MakeSession(server_, "Leaving", 'S');
  leaving->SetSaveState(false);
  SessionT* first = MakeSession(server_, "First", 'T');
  first->SetReconnectOnLogin(true);
  SessionT* second = MakeSession(server_, "Second", 'U');
  second->SetReconnectOnLogin(true);
  for (SessionT* session : {leaving, first, second}) manager_->sessions.AppendSession(session);

  std::atomic<bool> removed{false};
  HostKeyAnswerT answer(HostKeyAcceptOnce, [this, leaving, &removed] {
    if (removed.exchange(true)) return;
    SendMessageA(manager_->mainWindow, WM_APP_DRIVE_DISCONNECTED, reinterpret_cast<WPARAM>(leaving), 0);
  });
  ReconnectDrivesAtLogon(manager_);
  EXPECT_EQ(manager_->sessions.IndexOfSession(leaving), -1);
  EXPECT_NE(FindDriveBySession(table_, first), nullptr);
  EXPECT_NE(FindDriveBySession(table_, second), nullptr);
  EXPECT_EQ(answer.Asked(), 2);
}

TEST_F(ManagerAppTest, ProgressWindowFollowsTheConnectionStages) {
  SessionT* work = MakeSession(server_, "Work", 'Q');
  manager_->sessions.AppendSession(work);
  HostKeyAnswerT answer(HostKeyAcceptOnce);
  TakeUiEvents();
  // As the connect command does it: the window on the connecting thread.
  ShowProgress(manager_, work->GetName(), false);
  UserInterfaceDelegateT delegate = MakeManagerDelegate(manager_);
  Drive* drive = CreateDrive(table_, 'Q', &delegate);
  ASSERT_NE(drive, nullptr);
  int code = ConnectErrorGeneric;
  ASSERT_TRUE(ConnectDrive(drive, work, &code)) << code;
  std::vector<std::string> stages;
  int lastPosition = -1;
  for (const _UiEvent& event : TakeUiEvents()) {
    if (event.kind != "paint") continue;
    for (const _UiItem& item : event.items) {
      if (item.id == kProgressStageId && !item.text.empty()) stages.push_back(item.text);
      if (item.id == kProgressBarId) lastPosition = item.position;
    }
  }
  CloseProgress(manager_);
  std::vector<std::string> expected;
  for (int stage : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 14, 15}) expected.push_back(GetProgressStageText(stage));
  EXPECT_EQ(stages, expected);
  EXPECT_EQ(lastPosition, static_cast<int>(expected.size()));
}

TEST_F(ManagerAppTest, ConnectPromptsComeFromTheManagersDialogs) {
  testsupport::_SshdOptions options;
  options.banner = "Authorized users only.\nActivity is logged.\n";
  options.kbdInteractiveAuthentication = false;
  testsupport::SshdFixtureT bannerServer(options);
  ASSERT_TRUE(bannerServer.Start()) << bannerServer.GetError();
  testsupport::WriteOwnedFile(bannerServer.GetRemoteDirectory() + "/hello.txt", "hello from the server\n");
  SessionT* work = MakeSession(bannerServer, "Work", 'Q');
  work->SetPassword("not-the-password");
  manager_->sessions.AppendSession(work);

  HostKeyAnswerT hostKey(HostKeyAcceptOnce);
  std::mutex lock;
  std::string banner;
  int passwordAsked = 0;
  SetDialogResponder(kBannerDialog, [&](HWND dialog, const _UiEvent& shown) {
    {
      std::lock_guard<std::mutex> hold(lock);
      for (const _UiItem& item : shown.items)
        if (item.id == kBannerTextId) banner = item.text;
    }
    PressDialogButton(dialog, IDOK);
  });
  SetDialogResponder(kPasswordDialog, [&](HWND dialog, const _UiEvent&) {
    {
      std::lock_guard<std::mutex> hold(lock);
      ++passwordAsked;
    }
    SetDlgItemTextA(dialog, kPasswordBoxId, testsupport::kSshdTestPassword);
    PressDialogButton(dialog, IDOK);
  });
  EXPECT_EQ(ConnectDriveByName(manager_, "Work", 0, false), 0u);
  ClearDialogResponders();
  EXPECT_TRUE(ShowsServerFile('Q'));
  std::lock_guard<std::mutex> hold(lock);
  EXPECT_EQ(banner, "Authorized users only.\r\nActivity is logged.\r\n");
  EXPECT_EQ(passwordAsked, 1);
  EXPECT_EQ(hostKey.Asked(), 1);
}

// ---------------------------------------------------------------------------
// The program.

struct _RunningManager {
  pid_t pid = -1;
  std::string errPath;
};

// Starts a command (program and arguments) with standard error into a file.
_RunningManager StartManager(const std::vector<std::string>& command, const std::string& errPath) {
  std::vector<char*> argv;
  for (const std::string& argument : command) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  _RunningManager running;
  running.errPath = errPath;
  if (posix_spawn(&running.pid, argv[0], &actions, &attributes, argv.data(), environ) != 0)
    running.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return running;
}

// The exit code (-1 when killed, or when it did not end in time: then it is
// killed).
int AwaitManager(pid_t pid, int seconds) {
  for (int tick = 0; tick < seconds * 20; ++tick) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    usleep(50 * 1000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

size_t CountOccurrences(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

TEST_F(ManagerAppTest, ProgramReconnectsAtLogonWakesOnSecondStartAndQuitsOnSigterm) {
  // A first connection here stores the host key for good; the program then
  // runs with no one to ask, so its connection proves the key is known.
  SessionT* work = MakeSession(server_, "Work", 'Q');
  work->SetReconnectOnLogin(true);
  manager_->sessions.AppendSession(work);
  {
    HostKeyAnswerT answer(HostKeyAcceptAlways);
    ASSERT_EQ(ConnectDriveByName(manager_, "Work", 0, false), 0u);
    ASSERT_EQ(answer.Asked(), 1);
  }
  manager_->sessions.SaveSessions();
  ShutDown();
  ASSERT_FALSE(IsMountPoint(MountPath('Q')));

  std::string scratch = testsupport::MakeTempDirectory("program");
  setenv("QUILLMERE_DEBUG", "1", 1);

  // Launch at logon off: an autorun start refuses at once.
  testsupport::CommandResult refused = testsupport::RunCommand({QUILLMERE_PROGRAM, "/autorun"});
  EXPECT_EQ(refused.exitCode, 255);
  EXPECT_FALSE(IsMountPoint(MountPath('Q')));

  // Launch at logon on: the desktop's autostart entry starts the manager
  // at the next logon, as the command line it names.
  SetManagerCommandLine(QUILLMERE_PROGRAM);
  TurnLaunchAtLogonOn();
  ASSERT_TRUE(LaunchAtLogonInEffect());
  std::string entry = testsupport::ReadFileText(GetAutostartEntryPath());
  size_t exec = entry.find("\nExec=");
  ASSERT_NE(exec, std::string::npos) << entry;
  std::istringstream words(entry.substr(exec + 6, entry.find('\n', exec + 1) - exec - 6));
  std::vector<std::string> command;
  for (std::string word; words >> word;) command.push_back(word);
  ASSERT_EQ(command, (std::vector<std::string>{QUILLMERE_PROGRAM, "/AUTORUN"}));
  _RunningManager first = StartManager(command, scratch + "/first.err");
  ASSERT_GT(first.pid, 0);
  ASSERT_TRUE(WaitUntil([this] { return ShowsServerFile('Q'); }))
      << testsupport::ReadFileText(first.errPath);

  // Second copies: silent ones do nothing; a plain one wakes the first,
  // which opens its connect window.
  EXPECT_EQ(testsupport::RunCommand({QUILLMERE_PROGRAM, "/Silent"}).exitCode, 255);
  EXPECT_EQ(testsupport::RunCommand({QUILLMERE_PROGRAM}).exitCode, 255);
  ASSERT_TRUE(WaitUntil([&] {
    return CountOccurrences(testsupport::ReadFileText(first.errPath), "connect window requested") > 0;
  }));
  EXPECT_EQ(CountOccurrences(testsupport::ReadFileText(first.errPath), "connect window requested"), 1u);

  // A quillmere-mount started beside the program hands its drive to it.
  std::unique_ptr<mounttest::MountedDriveT> shell = mounttest::MakeDriveOfServer(server_, 'P');
  std::string error;
  ASSERT_TRUE(shell->Start(&error)) << error << testsupport::ReadFileText(first.errPath);
  EXPECT_NE(shell->ToolLog().find("is served by the process that serves the driver"), std::string::npos)
      << shell->ToolLog();
  EXPECT_TRUE(ShowsServerFile('P'));

  // SIGTERM (a service manager, kill) and SIGINT (Ctrl+C) quit as the
  // tray's Quit does: drives unmounted, exit 0; the shell's drive ends
  // too, and its tool says so.
  for (int signalNumber : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signalNumber);
    if (signalNumber != SIGTERM) {
      first = StartManager(command, scratch + "/again.err");
      ASSERT_GT(first.pid, 0);
      ASSERT_TRUE(WaitUntil([this] { return ShowsServerFile('Q'); })) << testsupport::ReadFileText(first.errPath);
    }
    ASSERT_EQ(kill(first.pid, signalNumber), 0);
    EXPECT_EQ(AwaitManager(first.pid, 60), 0) << testsupport::ReadFileText(first.errPath);
    EXPECT_FALSE(IsMountPoint(MountPath('Q')));
    EXPECT_FALSE(IsLetterDefined('Q'));
    if (signalNumber == SIGTERM) {
      bool ended = false;
      EXPECT_EQ(shell->AwaitToolExit(60, &ended), 1) << shell->ToolLog();
      EXPECT_NE(shell->ToolLog().find("P: is no longer served: the process that served the drive quit"),
                std::string::npos)
          << shell->ToolLog();
      EXPECT_FALSE(IsMountPoint(MountPath('P')));
    }
  }
  unsetenv("QUILLMERE_DEBUG");
}

// A quillmere-mount that is already the driver's client cannot hand its
// drive to a manager started later: the manager says so instead of
// naming another user, and the mount goes on.
TEST(ManagerProgramTest, AfterAServingShellMountTheManagerExplainsAndRefusesToRun) {
  mounttest::MountedDriveT drive;
  std::string error;
  ASSERT_TRUE(drive.Start(&error)) << error;
  testsupport::CommandResult result = testsupport::RunCommand({QUILLMERE_PROGRAM, "/SILENT"});
  EXPECT_EQ(result.exitCode, 255);
  EXPECT_NE(result.err.find("Quillmere Driver Used by quillmere-mount: A quillmere-mount started before Quillmere"),
            std::string::npos)
      << result.err;
  testsupport::WriteOwnedFile(drive.ServerPath() + "/still", "still here\n");
  EXPECT_EQ(testsupport::ReadFileText(drive.MountPath() + "/still"), "still here\n");
  EXPECT_TRUE(drive.Stop(&error)) << error;
}

TEST(ManagerProgramTest, WithoutItsDriverTheManagerExplainsAndRefusesToRun) {
  // A driver service whose program never opens the device.
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
  ASSERT_NE(manager, nullptr);
  SC_HANDLE service = CreateServiceA(manager, kDriverServiceName, kDriverServiceDisplayName, SERVICE_ALL_ACCESS,
                                     SERVICE_FILE_SYSTEM_DRIVER, SERVICE_SYSTEM_START, SERVICE_ERROR_NORMAL,
                                     "/bin/true", nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(service, nullptr);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);

  testsupport::CommandResult result = testsupport::RunCommand({QUILLMERE_PROGRAM, "/SILENT"});
  EXPECT_EQ(result.exitCode, 255);
  EXPECT_NE(result.err.find("Quillmere Driver Missing: Quillmere was unable to contact the Quillmere driver."),
            std::string::npos)
      << result.err;
}

// The crash filter is the program's first step: a crash in the running
// manager shows the message and leaves a report in the installation folder.
TEST_F(ManagerAppTest, ProgramCrashShowsTheMessageAndWritesTheReport) {
  ShutDown();  // the program becomes the driver's client instead
  std::string installed = testsupport::MakeTempDirectory("installed");
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillmere", KEY_ALL_ACCESS, &key, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, "Install_Dir", REG_SZ, installed.c_str(), static_cast<DWORD>(installed.size() + 1)),
            ERROR_SUCCESS);
  RegCloseKey(key);

  std::string errPath = testsupport::MakeTempDirectory("crash") + "/manager.err";
  _RunningManager running = StartManager({QUILLMERE_PROGRAM, "/SILENT"}, errPath);
  ASSERT_GT(running.pid, 0);
  ASSERT_TRUE(WaitUntil([] { return FindWindowA(kMainWindowClass, kMainWindowTitle) != nullptr; }))
      << testsupport::ReadFileText(errPath);
  ASSERT_EQ(kill(running.pid, SIGSEGV), 0);
  EXPECT_NE(AwaitManager(running.pid, 60), 0);
  std::string shown = testsupport::ReadFileText(errPath);
  EXPECT_NE(shown.find("Error: Quillmere has closed unexpectedly"), std::string::npos) << shown;
  EXPECT_NE(shown.find(installed + "/report.dmp"), std::string::npos) << shown;
  std::string report = testsupport::ReadFileText(installed + "/report.dmp");
  EXPECT_NE(report.find("SIGSEGV"), std::string::npos) << report;
}

// From the tray to a mounted drive and back, as a user does it: a left
// click opens the connect window, the new drive's fields are typed, a
// letter chosen and Connect pressed; the progress window follows the
// stages, the host key is answered, the drive mounts through the real
// driver daemon and the window closes; opened again it shows the drive
// connected, and Disconnect unmounts it while the saved drive stays.
TEST_F(ManagerAppTest, ConnectWindowConnectsAndDisconnectsANewDrive) {
  HostKeyAnswerT answer(HostKeyAcceptOnce);
  TakeUiEvents();
  ASSERT_TRUE(ClickTrayIcon(manager_->mainWindow, 0, WM_LBUTTONDOWN));
  ASSERT_TRUE(WaitUntil([this] { return manager_->connectWindow.load() != nullptr; }));
  HWND window = manager_->connectWindow.load();
  // A message sent to the window is answered once the UI thread has
  // finished opening it.
  SendMessageA(window, WM_NULL, 0, 0);
  std::string port = std::to_string(server_.GetPort());
  SetDlgItemTextA(window, kServerEdit, "127.0.0.1");
  SetDlgItemTextA(window, kPortEdit, port.c_str());
  SetDlgItemTextA(window, kUsernameEdit, server_.GetUser().c_str());
  SetDlgItemTextA(window, kPasswordEdit, testsupport::kSshdTestPassword);
  // The remote mount point dialog is not part of this test: the directory
  // is the session's own field.
  manager_->templateSession->SetDirectory(server_.GetRemoteDirectory().c_str());
  HWND letters = GetDlgItem(window, kDriveLetterList);
  int count = static_cast<int>(SendMessageA(letters, CB_GETCOUNT, 0, 0));
  int chosen = -1;
  for (int i = 0; i < count && chosen < 0; ++i) {
    char item[8] = "";
    SendMessageA(letters, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(item));
    if (item[0] == 'R') chosen = i;
  }
  ASSERT_GE(chosen, 0);
  SendMessageA(letters, CB_SETCURSEL, static_cast<WPARAM>(chosen), 0);
  SendMessageA(window, WM_COMMAND, MAKEWPARAM(kDriveLetterList, CBN_SELENDOK), reinterpret_cast<LPARAM>(letters));
  PressDialogButton(window, kConnectButton);  // returns when the attempt is over

  EXPECT_EQ(answer.Asked(), 1);
  EXPECT_TRUE(ShowsServerFile('R'));
  EXPECT_EQ(manager_->connectWindow.load(), nullptr);
  EXPECT_EQ(manager_->progressWindow.load(), nullptr);
  ASSERT_EQ(manager_->sessions.SessionCount(), 1);
  SessionT* session = manager_->sessions.SessionAt(0);
  std::string defaultName = server_.GetUser() + "@127.0.0.1" + server_.GetRemoteDirectory();
  EXPECT_EQ(session->GetName(), defaultName);
  std::vector<std::string> stages;
  bool balloon = false;
  for (const _UiEvent& event : TakeUiEvents()) {
    if (event.kind == "paint" && event.id == kProgressDialog) {
      for (const _UiItem& item : event.items)
        if (item.id == kProgressStageId && !item.text.empty() && (stages.empty() || stages.back() != item.text))
          stages.push_back(item.text);
    }
    if (event.kind == "tray-balloon" && event.caption == "Quillmere successfully connected (R:)") balloon = true;
  }
  EXPECT_TRUE(balloon);
  for (const char* stage : {"Resolving host...", "Authenticating login...", "Initialized SFTP subsystem.",
                            "Launching Windows Explorer...", "Launched Windows Explorer."})
    EXPECT_NE(std::find(stages.begin(), stages.end(), stage), stages.end()) << stage;

  // Opened again: the drive shows its letter and the connected view.
  ASSERT_TRUE(ClickTrayIcon(manager_->mainWindow, 0, WM_LBUTTONDOWN));
  ASSERT_TRUE(WaitUntil([this] { return manager_->connectWindow.load() != nullptr; }));
  window = manager_->connectWindow.load();
  SendMessageA(window, WM_NULL, 0, 0);
  HWND list = GetDlgItem(window, kDriveListId);
  EXPECT_EQ(DescribeListView(list).texts.at(1), "(R:) " + defaultName);
  ClickListViewItem(list, 1);
  EXPECT_TRUE(IsWindowVisible(GetDlgItem(window, kDisconnectButton)));
  EXPECT_FALSE(IsWindowVisible(GetDlgItem(window, kConnectButton)));
  EXPECT_FALSE(IsWindowVisible(GetDlgItem(window, kServerEdit)));
  char shown[64] = "";
  GetDlgItemTextA(window, kServerText, shown, sizeof shown);
  EXPECT_STREQ(shown, "127.0.0.1");

  PressDialogButton(window, kDisconnectButton);
  ASSERT_TRUE(WaitUntil([] { return !IsMountPoint(MountPath('R')); }));
  // The saved drive stays, and the form offers Connect again once the
  // letter is free.
  ASSERT_TRUE(WaitUntil([&] { return IsWindowVisible(GetDlgItem(window, kConnectButton)) != FALSE; }));
  EXPECT_EQ(manager_->sessions.SessionCount(), 1);
  EXPECT_EQ(DescribeListView(list).texts.at(1), defaultName);
  PressDialogButton(window, kCloseButton);
  EXPECT_EQ(manager_->connectWindow.load(), nullptr);
}

// A failed login from the connect window: one error balloon, on the
// password box; the new drive leaves the session list again and the form
// is enabled and offers the drive as before.
TEST_F(ManagerAppTest, ConnectWindowFailedLoginShowsOneBalloonAndLeavesNothing) {
  HostKeyAnswerT answer(HostKeyAcceptOnce);
  // The server turns the password down; asked again, the user cancels.
  SetDialogResponder(kPasswordDialog, [](HWND dialog, const _UiEvent&) { PressDialogButton(dialog, IDCANCEL); });
  ASSERT_TRUE(ClickTrayIcon(manager_->mainWindow, 0, WM_LBUTTONDOWN));
  ASSERT_TRUE(WaitUntil([this] { return manager_->connectWindow.load() != nullptr; }));
  HWND window = manager_->connectWindow.load();
  // A message sent to the window is answered once the UI thread has
  // finished opening it.
  SendMessageA(window, WM_NULL, 0, 0);
  std::string port = std::to_string(server_.GetPort());
  SetDlgItemTextA(window, kServerEdit, "127.0.0.1");
  SetDlgItemTextA(window, kPortEdit, port.c_str());
  SetDlgItemTextA(window, kUsernameEdit, server_.GetUser().c_str());
  SetDlgItemTextA(window, kPasswordEdit, "not the password");
  char letter = manager_->templateSession->GetDriveLetter();
  TakeUiEvents();
  PressDialogButton(window, kConnectButton);
  SetDialogResponder(kPasswordDialog, nullptr);

  // The password prompt says on its own box that the password was wrong;
  // the connect window then shows its one message.
  int balloons = 0;
  for (const _UiEvent& event : TakeUiEvents()) {
    if (event.kind != "balloon" || event.caption == "Incorrect Password") continue;
    ++balloons;
    EXPECT_EQ(event.caption, "Password Authentication Cancelled");
    EXPECT_EQ(event.id, kPasswordEdit);
  }
  EXPECT_EQ(balloons, 1);
  EXPECT_EQ(manager_->connectWindow.load(), window);
  EXPECT_EQ(manager_->sessions.SessionCount(), 0);
  EXPECT_EQ(FindDriveByLetter(table_, letter), nullptr);
  EXPECT_FALSE(IsMountPoint(MountPath(letter)));
  EXPECT_EQ(manager_->progressWindow.load(), nullptr);
  EXPECT_TRUE(IsWindowEnabled(GetDlgItem(window, kConnectButton)));
  EXPECT_TRUE(IsWindowEnabled(GetDlgItem(window, kDriveListId)));
  EXPECT_EQ(DescribeListView(GetDlgItem(window, kDriveListId)).texts.size(), 1u);
  PressDialogButton(window, kCloseButton);
}

// A drive not kept ("Save Drive" unchecked) lives in the list only while it
// is connected: disconnected from the window, it leaves the list, and the
// saved list never had it.
TEST_F(ManagerAppTest, ConnectWindowUnsavedDriveLeavesTheListAtDisconnect) {
  HostKeyAnswerT answer(HostKeyAcceptOnce);
  ASSERT_TRUE(ClickTrayIcon(manager_->mainWindow, 0, WM_LBUTTONDOWN));
  ASSERT_TRUE(WaitUntil([this] { return manager_->connectWindow.load() != nullptr; }));
  HWND window = manager_->connectWindow.load();
  SendMessageA(window, WM_NULL, 0, 0);
  std::string port = std::to_string(server_.GetPort());
  SetDlgItemTextA(window, kDriveNameEdit, "Passing");
  SetDlgItemTextA(window, kServerEdit, "127.0.0.1");
  SetDlgItemTextA(window, kPortEdit, port.c_str());
  SetDlgItemTextA(window, kUsernameEdit, server_.GetUser().c_str());
  SetDlgItemTextA(window, kPasswordEdit, testsupport::kSshdTestPassword);
  PressDialogButton(window, kSaveDriveCheck);
  char letter = manager_->templateSession->GetDriveLetter();
  PressDialogButton(window, kConnectButton);
  ASSERT_TRUE(IsMountPoint(MountPath(letter)));
  ASSERT_EQ(manager_->sessions.SessionCount(), 1);
  SessionListT saved;
  saved.LoadSessions();
  EXPECT_EQ(saved.SessionCount(), 0);

  ASSERT_TRUE(ClickTrayIcon(manager_->mainWindow, 0, WM_LBUTTONDOWN));
  ASSERT_TRUE(WaitUntil([this] { return manager_->connectWindow.load() != nullptr; }));
  window = manager_->connectWindow.load();
  SendMessageA(window, WM_NULL, 0, 0);
  HWND list = GetDlgItem(window, kDriveListId);
  ClickListViewItem(list, 1);
  PressDialogButton(window, kDisconnectButton);
  ASSERT_TRUE(WaitUntil([&] { return manager_->sessions.SessionCount() == 0; }));
  SendMessageA(window, WM_NULL, 0, 0);
  EXPECT_FALSE(IsMountPoint(MountPath(letter)));
  EXPECT_EQ(DescribeListView(list).texts, std::vector<std::string>{"New Drive..."});
  EXPECT_EQ(manager_->selectedIndex, 0);
  EXPECT_TRUE(IsWindowVisible(GetDlgItem(window, kConnectButton)));
  PressDialogButton(window, kCloseButton);
}

}  // namespace
