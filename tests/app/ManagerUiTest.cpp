// The manager's application object on its UI thread, with the headless UI
// backend: the tray icon and its busy blink, the tray menu and its
// commands, the drive messages; and the workflow's pieces that need no
// server: error messages, free letters, names, label and icon entries, the
// progress window and the clean-up after a disconnection.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Service/Manager.h"
#include "Service/Preferences.h"
#include "Service/Workflow.h"
#include "connection/Session.h"
#include "platform/debugout.h"
#include "platform/dosdevice.h"
#include "platform/registry.h"
#include "platform/ui/headless.h"
#include "tests/support/HeadlessUi.h"
#include "tests/support/TestSupport.h"

namespace {

// Waits (bounded) until the predicate holds, collecting what the UI showed.
template <typename Predicate>
bool WaitForEvents(std::vector<_UiEvent>* seen, Predicate done) {
  // Up to 500 rounds of 10 ms give the predicate about five seconds. Events are appended to the
  // caller's vector, so the predicate judges everything gathered since the caller last cleared it.
  for (int attempt = 0; attempt < 500; ++attempt) {
    for (_UiEvent& event : TakeUiEvents()) seen->push_back(std::move(event));
    // The test comes after the draining, so a predicate that just returns true makes one
    // collecting pass without sleeping; some tests use it that way to pick up what is already
    // there.
    if (done(*seen)) return true;
    Sleep(10);
  }
  return false;
}

// Keeps the order of the events. The kind is compared whole, so "tray-balloon" events are left
// out.
std::vector<_UiEvent> TrayChanges(const std::vector<_UiEvent>& events) {
  std::vector<_UiEvent> changes;
  for (const _UiEvent& event : events)
    if (event.kind == "tray") changes.push_back(event);
  return changes;
}

// Guards g_log: the UI thread logs into it while the test thread polls it.
std::mutex g_logLock;
// Grows until a test clears it. A test that waits for the same line more than once must clear it
// before each wait, or the earlier line satisfies the later one.
std::vector<std::string> g_log;

void CaptureLog(const char* text, void*) {
  std::lock_guard<std::mutex> hold(g_logLock);
  g_log.push_back(text);
}

// Matches a part of a line, so callers need not know what the logger puts around the text.
bool LogContains(const char* needle) {
  std::lock_guard<std::mutex> hold(g_logLock);
  for (const std::string& line : g_log)
    if (line.find(needle) != std::string::npos) return true;
  return false;
}

// Gives each test a drive table and a manager whose UI thread is not yet running, so a test can
// prepare state such as a pending start-up before it calls StartUi. TearDown copes with a UI
// thread that never started, still runs or has already quit.
class ManagerUiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetManagerCommandLine("/usr/bin/quillmere /SILENT");
    table_ = CreateDriveTable();
    manager_ = new ManagerT(table_, nullptr);
    // Throws away events from before the test, so events_ begins with what StartUi causes.
    TakeUiEvents();
  }

  void TearDown() override {
    // The responder and the key states belong to the headless backend, not to the manager, so they
    // would carry over into the next test if left set.
    SetMenuResponder(nullptr);
    SetKeyDown(VK_CONTROL, false);
    SetKeyDown(VK_SHIFT, false);
    if (manager_->uiThread) {
      // After a quit from the menu mainWindow is already null and there is nothing to post to, but
      // the thread is still waited for.
      if (manager_->mainWindow) PostMessageA(manager_->mainWindow, WM_CLOSE, 0, 0);
      manager_->WaitForUiThread();
    }
    // The table and the manager go only after the UI thread has been waited for, because that
    // thread handles the table's drive events. The log sink goes last, so it still receives what
    // is logged on the way down.
    DestroyDriveTable(table_);
    delete manager_;
    SetDebugOutputSink(nullptr, nullptr);
  }

  void StartUi() {
    manager_->StartUiThread();
    // For a "tray" event the answer field holds the NIM_ code. Waiting for NIM_ADD means the UI
    // thread has got as far as showing its icon; the events stay in events_ for the test to
    // examine.
    ASSERT_TRUE(WaitForEvents(&events_, [](const std::vector<_UiEvent>& seen) {
      for (const _UiEvent& event : seen)
        if (event.kind == "tray" && event.answer == static_cast<int>(NIM_ADD)) return true;
      return false;
    }));
    ASSERT_NE(manager_->mainWindow, nullptr);
  }

  // Opens the tray menu as a right click does and returns it as shown,
  // choosing the command.
  std::vector<_UiMenuItem> OpenTrayMenu(UINT choose) {
    // These locals are shared with the responder, which runs on the UI thread, hence the lock. The
    // flag done tells a menu shown empty from one not shown yet.
    std::vector<_UiMenuItem> shown;
    bool done = false;
    std::mutex lock;
    // What the responder returns is the command chosen in the menu; 0 chooses none, which lets a
    // test look at the menu without side effects.
    SetMenuResponder([&](const _UiEvent& menu) {
      std::lock_guard<std::mutex> hold(lock);
      shown = menu.menu;
      done = true;
      return choose;
    });
    EXPECT_TRUE(ClickTrayIcon(manager_->mainWindow, 0, WM_RBUTTONUP));
    for (int attempt = 0; attempt < 500; ++attempt) {
      {
        // The lock is held only for the look at done and released before the sleep, so that the
        // responder can get in.
        std::lock_guard<std::mutex> hold(lock);
        if (done) break;
      }
      Sleep(10);
    }
    // At this point the menu has been shown, but the chosen command may still be under way on the
    // UI thread. Callers that depend on its effect have to wait for that effect themselves.
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_TRUE(done);
    return shown;
  }

  DriveTable* table_ = nullptr;
  ManagerT* manager_ = nullptr;
  // Collects across several waits; tests clear it just before the action whose events they want to
  // count.
  std::vector<_UiEvent> events_;
};

TEST_F(ManagerUiTest, TrayIconAddsBlinksForActivityAndGoesAtQuit) {
  StartUi();
  std::vector<_UiEvent> added = TrayChanges(events_);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].icon, kNormalTrayIcon);
  EXPECT_EQ(added[0].text, "Quillmere");
  EXPECT_EQ(added[0].window, manager_->mainWindow);

  // A burst of requests: one switch to the busy icon, one back afterwards.
  events_.clear();
  // The five events follow each other without a pause, so they are expected to fall within a
  // single busy period.
  for (int i = 0; i < 5; ++i) RaiseDriveEvent(table_, nullptr, DriveEventActivity);
  ASSERT_TRUE(WaitForEvents(&events_, [](const std::vector<_UiEvent>& seen) {
    std::vector<_UiEvent> changes = TrayChanges(seen);
    // The vector was cleared first, so the normal icon from the start cannot end this wait; a
    // normal icon in last place means the blink is over.
    return !changes.empty() && changes.back().icon == kNormalTrayIcon;
  }));
  std::vector<_UiEvent> blink = TrayChanges(events_);
  // Exactly two changes: a switch for every request would give up to ten.
  ASSERT_EQ(blink.size(), 2u);
  EXPECT_EQ(blink[0].answer, static_cast<int>(NIM_MODIFY));
  EXPECT_EQ(blink[0].icon, kBusyTrayIcon);
  EXPECT_EQ(blink[1].icon, kNormalTrayIcon);

  // Quit from the menu: the icon goes and the UI thread ends.
  events_.clear();
  OpenTrayMenu(IDM_QUIT);
  // The window handle and the removal of the icon are checked only after this event, since until
  // then the UI thread may still be cleaning up.
  ASSERT_EQ(WaitForSingleObject(manager_->uiExitEvent, 10000), WAIT_OBJECT_0);
  SetEvent(manager_->uiExitEvent);  // for TearDown's wait
  WaitForEvents(&events_, [](const std::vector<_UiEvent>&) { return true; });
  std::vector<_UiEvent> removed = TrayChanges(events_);
  ASSERT_FALSE(removed.empty());
  // Only the last change has to be the removal; other icon changes may come before it.
  EXPECT_EQ(removed.back().answer, static_cast<int>(NIM_DELETE));
  EXPECT_EQ(manager_->mainWindow, nullptr);
}

TEST_F(ManagerUiTest, TrayBalloonsShowAndOverlongTextsAreFatal) {
  StartUi();
  events_.clear();
  manager_->ShowTrayBalloon("Quillmere successfully connected (Q:)", "All is well.", NIIF_INFO);
  ASSERT_TRUE(WaitForEvents(&events_, [](const std::vector<_UiEvent>& seen) {
    for (const _UiEvent& event : seen)
      if (event.kind == "tray-balloon") return true;
    return false;
  }));
  // Other events may have been collected in the same passes, so anything but balloons is skipped.
  for (const _UiEvent& event : events_) {
    if (event.kind != "tray-balloon") continue;
    EXPECT_EQ(event.caption, "Quillmere successfully connected (Q:)");
    EXPECT_EQ(event.text, "All is well.");
    EXPECT_EQ(event.style, static_cast<UINT>(NIIF_INFO));
  }
  // With the terminating null these fill the 256 bytes of szInfo and the 64 bytes of szInfoTitle
  // in NOTIFYICONDATAA exactly; the death tests below go one character further.
  std::string text255(255, 't'), title63(63, 'c');
  manager_->ShowTrayBalloon(title63.c_str(), text255.c_str(), NIIF_INFO);  // the longest allowed
  // The UI thread is running, and forking a process with several threads can deadlock. In this
  // style the child starts the program afresh and runs the test again up to the death statement,
  // so it has a UI thread of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(manager_->ShowTrayBalloon("Title", std::string(256, 't').c_str(), NIIF_INFO), "");
  EXPECT_DEATH(manager_->ShowTrayBalloon(std::string(64, 'c').c_str(), "Text", NIIF_INFO), "");
}

TEST_F(ManagerUiTest, QuitDuringStartUpWaitsForItToFinish) {
  SetDebugOutputSink(CaptureLog, nullptr);
  // Has to come before the UI starts, so that the quit command finds the start-up unfinished.
  BeginManagerStartup();
  StartUi();
  events_.clear();
  OpenTrayMenu(IDM_QUIT);
  bool held = false;
  // The assignment inside the condition ends the loop as soon as the line appears, and leaves held
  // false when all 500 tries pass without it.
  for (int attempt = 0; attempt < 500 && !(held = LogContains("quit waits for start-up to finish")); ++attempt)
    Sleep(10);
  // The log line proves that the quit command was handled. Without it the checks below could pass
  // merely because the command had not arrived yet.
  ASSERT_TRUE(held);
  // Still running, the icon still there.
  EXPECT_NE(manager_->mainWindow, nullptr);
  WaitForEvents(&events_, [](const std::vector<_UiEvent>&) { return true; });
  for (const _UiEvent& event : TrayChanges(events_)) EXPECT_NE(event.answer, static_cast<int>(NIM_DELETE));

  // No second quit is sent, so the exit event that follows shows that the held one was remembered
  // and carried out.
  FinishManagerStartup();
  ASSERT_EQ(WaitForSingleObject(manager_->uiExitEvent, 10000), WAIT_OBJECT_0);
  SetEvent(manager_->uiExitEvent);  // for TearDown's wait
  EXPECT_EQ(manager_->mainWindow, nullptr);
}

TEST_F(ManagerUiTest, TaskbarRestartBringsTheIconBack) {
  StartUi();
  // The shell forgot the icon (it restarted), then broadcasts its return.
  NOTIFYICONDATAA data{};
  data.cbSize = 504;
  // The shell knows an icon by window and uID. The initialiser leaves uID at 0, and the delete
  // succeeds only if that matches the manager's icon.
  data.hWnd = manager_->mainWindow;
  ASSERT_TRUE(Shell_NotifyIconA(NIM_DELETE, &data));
  // Drops the NIM_ADD from the start, which would otherwise satisfy the wait below at once.
  events_.clear();
  // RegisterWindowMessage returns the same number for the same string, so this is the message the
  // manager's window knows from its own registration.
  ASSERT_TRUE(PostMessageA(manager_->mainWindow, RegisterWindowMessageA("TaskbarCreated"), 0, 0));
  ASSERT_TRUE(WaitForEvents(&events_, [](const std::vector<_UiEvent>& seen) {
    for (const _UiEvent& event : TrayChanges(seen))
      if (event.answer == static_cast<int>(NIM_ADD)) return true;
    return false;
  }));
}

TEST_F(ManagerUiTest, TrayMenuWithoutDrivesAndTheCtrlShiftItem) {
  StartUi();
  for (bool ctrlShift : {false, true}) {
    SCOPED_TRACE(ctrlShift ? "Ctrl+Shift held" : "no keys");
    // Set before the menu opens, because the extra item depends on the keys at that moment.
    SetKeyDown(VK_CONTROL, ctrlShift);
    SetKeyDown(VK_SHIFT, ctrlShift);
    std::vector<_UiMenuItem> menu = OpenTrayMenu(0);
    ASSERT_EQ(menu.size(), 3u);  // no drive items, no leading separator
    EXPECT_EQ(menu[0].text, "&Quit Quillmere");
    EXPECT_EQ(menu[0].id, static_cast<UINT>(IDM_QUIT));
    EXPECT_EQ(menu[1].text, "Preferences");
    EXPECT_EQ(menu[2].text, "&Open Connect Window...");
    EXPECT_TRUE(menu[2].isDefault);

    std::vector<std::string> expected;
    // The update item is shown to administrators only; asking here lets the test hold under either
    // kind of account.
    if (IsUserAdministrator()) expected.push_back("Check for Quillmere &Updates");
    expected.push_back("&Launch at Logon");
    expected.push_back("Open &Explorer on Connect");
    if (ctrlShift) {
      expected.push_back("");  // separator
      expected.push_back("&Hide Directory Option");
    }
    std::vector<std::string> shown;
    // Separators become empty strings, so one comparison covers the texts, their order and the
    // place of the separator.
    for (const _UiMenuItem& item : menu[1].submenu) shown.push_back(item.separator ? "" : item.text);
    EXPECT_EQ(shown, expected);
    for (const _UiMenuItem& item : menu[1].submenu) {
      // The check marks expected here are those of untouched preferences: Explorer on connect is
      // on, launch at logon is off.
      if (item.id == IDM_EXPLORER_ON_CONNECT) {
        EXPECT_TRUE(item.checked);
      }
      if (item.id == IDM_LAUNCH_AT_LOGON) {
        EXPECT_FALSE(item.checked);
      }
    }
  }
}

TEST_F(ManagerUiTest, TrayMenuCommandsChangeThePreferences) {
  StartUi();
  // Pairs a menu command with the function that reads its preference. The function may report the
  // opposite of the menu's wording, as ExplorerLaunchDisabled does, since only the change of its
  // value is compared.
  struct Case {
    UINT command;
    bool (*state)();
  };
  std::vector<Case> cases = {
      {IDM_LAUNCH_AT_LOGON, LaunchAtLogonInEffect},
      {IDM_EXPLORER_ON_CONNECT, ExplorerLaunchDisabled},
      {IDM_HIDE_DIRECTORY_OPTION, DirectoryOptionHidden},
  };
  if (IsUserAdministrator()) cases.push_back({IDM_AUTO_UPDATE, AutoUpdateEnabled});
  // The directory option is in the menu only while Ctrl+Shift is held.
  SetKeyDown(VK_CONTROL, true);
  SetKeyDown(VK_SHIFT, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    bool before = c.state();
    // Two rounds toggle the preference and toggle it back. With before false, round 0 waits for
    // true and round 1 for false, so each preference ends as it was found.
    for (int round = 0; round < 2; ++round) {
      OpenTrayMenu(c.command);
      bool expected = round == 0 ? !before : before;
      bool reached = false;
      for (int attempt = 0; attempt < 500 && !reached; ++attempt) {
        reached = c.state() == expected;
        if (!reached) Sleep(10);
      }
      EXPECT_TRUE(reached) << "round " << round;
    }
  }
  // The menu shows the new state of launch at logon.
  OpenTrayMenu(IDM_LAUNCH_AT_LOGON);
  // The UI thread handles the two clicks in turn, so the toggle is done before this second menu is
  // built.
  std::vector<_UiMenuItem> menu = OpenTrayMenu(0);
  ASSERT_EQ(menu.size(), 3u);
  bool found = false;
  for (const _UiMenuItem& item : menu[1].submenu) {
    if (item.id != IDM_LAUNCH_AT_LOGON) continue;
    found = true;
    EXPECT_TRUE(item.checked);
  }
  EXPECT_TRUE(found);
}

TEST_F(ManagerUiTest, SelectingTheIconAsksForTheConnectWindow) {
  SetDebugOutputSink(CaptureLog, nullptr);
  StartUi();
  // Only wParam 0 counts; left click, select and keyboard select open it.
  const LPARAM notifications[] = {static_cast<LPARAM>(WM_LBUTTONDOWN), kTraySelect, kTrayKeySelect};
  for (LPARAM notification : notifications) {
    {
      // Cleared for each notification, so that the line logged for the previous one does not count
      // for this one.
      std::lock_guard<std::mutex> hold(g_logLock);
      g_log.clear();
    }
    ASSERT_TRUE(PostMessageA(manager_->mainWindow, WM_APP_TRAY, 1, notification));
    ASSERT_TRUE(PostMessageA(manager_->mainWindow, WM_APP_TRAY, 0, notification));
    bool opened = false;
    for (int attempt = 0; attempt < 500 && !(opened = LogContains("connect window requested")); ++attempt) Sleep(10);
    EXPECT_TRUE(opened) << notification;
  }
}

TEST(ConnectErrorMessageTest, CodesSelectTitleTextAndControl) {
  struct Case {
    int code;
    const char* title;
    int control;
  };
  const Case cases[] = {
      {1001, "Drive Failed to Reconnect", kDriveNameControl},
      {1002, "Unable to Mount Drive", kDriveLetterControl},
      {1003, "Drive Letter Already Taken", kDriveLetterControl},
      {10000, "Socket Error", kConnectButton},
      {10003, "Network Unreachable", kConnectButton},
      {10005, "Connection Refused", kConnectButton},
      {20002, "Key Exchange Failed", kConnectButton},
      {30000, "User Authentication Failed", kAuthenticationControl},
      {30002, "Password Authentication Failed", kPasswordControl},
      {30004, "Password Change Cancelled", kPasswordControl},
      {30006, "Keyboard-Interactive Authentication Failed", kAuthenticationControl},
      {30007, "Keyboard Interactive Authentication Cancelled", kAuthenticationControl},
      {30010, "Public Key Authentication Cancelled", kAuthenticationControl},
      {40000, "Connection Failed: Server Doesn't Support SFTP", kServerControl},
      {40001, "Incompatible SFTP Versions", kServerControl},
      {1000, "Connection Failed", kConnectButton},
      {12345, "Connection Failed", kConnectButton},
      {-1, "Connection Failed", kConnectButton},
  };
  // The last three codes in the table have no message of their own and fall back to the general
  // title and the connect button.
  for (const Case& c : cases) {
    _ConnectErrorMessage message = GetConnectErrorMessage(c.code);
    EXPECT_STREQ(message.title, c.title) << c.code;
    EXPECT_EQ(message.control, c.control) << c.code;
    EXPECT_GT(strlen(message.text), 40u) << c.code;
  }
  // Shared texts, and the spacing the messages have always had.
  EXPECT_STREQ(GetConnectErrorMessage(10003).text, GetConnectErrorMessage(10000).text);
  EXPECT_NE(strstr(GetConnectErrorMessage(10000).text, "rebooting  your"), nullptr);
  EXPECT_STREQ(GetConnectErrorMessage(30006).text, GetConnectErrorMessage(30000).text);
  // Both texts end in exactly one space: the last character is a space and the one before it is
  // not.
  for (int code : {10001, 10002}) {
    const char* text = GetConnectErrorMessage(code).text;
    EXPECT_EQ(text[strlen(text) - 1], ' ');
    EXPECT_NE(text[strlen(text) - 2], ' ');
  }
  EXPECT_STREQ(GetProgressStageText(0), "Resolving host...");
  EXPECT_STREQ(GetProgressStageText(17), "Launched Windows Explorer.");
  EXPECT_STREQ(GetProgressStageText(18), "");
  EXPECT_STREQ(GetProgressStageText(-1), "");
}

// The name is the letter and a colon without a backslash, as DefineDosDevice wants it. The
// function returns void because the fatal gtest assertions need that.
void DefineLetter(char letter) {
  char name[3] = {letter, ':', '\0'};
  ASSERT_TRUE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, name, "\\Device\\Elsewhere"));
}

TEST(PickFreeDriveLetterTest, NextFreeLetterWrapsFromZToD) {
  EXPECT_EQ(PickFreeDriveLetter('Q'), 'Q');
  // Only D to Z are valid starts: '[' is the character after 'Z' and 'q' is lower case. 'A' stands
  // for no letter found.
  for (char outside : {'A', 'C', '[', 'q'}) EXPECT_EQ(PickFreeDriveLetter(outside), 'A') << outside;
  DefineLetter('Q');
  DefineLetter('R');
  // Q and R are taken, so the search moves on to S; below, with Z taken, it wraps round to D.
  EXPECT_EQ(PickFreeDriveLetter('Q'), 'S');
  DefineLetter('Z');
  EXPECT_EQ(PickFreeDriveLetter('Z'), 'D');
  for (char letter = 'D'; letter <= 'Z'; ++letter) {
    char name[3] = {letter, ':', '\0'};
    char target[64];
    // A return of 0 here means an undefined name, as the targets defined above fit the buffer.
    // After the loop D to Z are all taken, and a search from M comes back with 'A'.
    if (QueryDosDeviceA(name, target, sizeof target) == 0) DefineLetter(letter);
  }
  EXPECT_EQ(PickFreeDriveLetter('M'), 'A');
}

TEST(PickFreeDriveLetterTest, ALetterWithALongForeignTargetIsTaken) {
  // Querying a target longer than the buffer returns 0, just as for an undefined name. Such a
  // letter must still count as taken.
  ASSERT_TRUE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, "T:", ("\\Device\\" + std::string(600, 'x')).c_str()));
  EXPECT_EQ(PickFreeDriveLetter('T'), 'U');
}

// The two markers let a test tell a missing key from a key without a readable string value. A null
// name reads the key's default value.
std::string ReadString(HKEY hive, const std::string& path, const char* name) {
  HKEY key = nullptr;
  if (RegOpenKeyEx(hive, path.c_str(), KEY_READ, &key) != ERROR_SUCCESS) return "<no key>";
  char value[600] = {};
  // One byte is held back from the zeroed buffer, because the registry may return a string without
  // its terminating null.
  DWORD size = sizeof value - 1;
  DWORD type = 0;
  LONG result = RegQueryValueExA(key, name, &type, value, &size);
  RegCloseKey(key);
  return result == ERROR_SUCCESS && type == REG_SZ ? std::string(value) : "<no value>";
}

TEST(DriveNamesTest, DefaultNameNetworkNameLabelAndIcon) {
  struct Case {
    const char* directory;
    const char* defaultName;
    const char* networkName;
  };
  const Case cases[] = {
      {"/", "ann@files.example", "##QuillmereK#ann@files.example#"},
      {".", "ann@files.example", "##QuillmereK#ann@files.example#."},
      {"/srv/share/", "ann@files.example/srv/share/", "##QuillmereK#ann@files.example##srv#share"},
  };
  // In the network name the directory's slashes become '#' and a final slash is dropped:
  // "/srv/share/" gives "#srv#share" after the separating '#', "/" gives nothing and "." stays.
  // The default name leaves out "/" and "." but keeps "/srv/share/" whole.
  for (const Case& c : cases) {
    SessionT session;
    session.SetUsername("ann");
    session.SetServer("files.example");
    session.SetDirectory(c.directory);
    session.SetDriveLetter('K');
    GiveDefaultDriveName(&session);
    EXPECT_STREQ(session.GetName(), c.defaultName);
    char name[261];
    FormatDriveNetworkName(&session, name, sizeof name);
    EXPECT_STREQ(name, c.networkName);
  }

  SessionT session;
  session.SetUsername("ann");
  session.SetServer("files.example");
  session.SetDirectory("/srv");
  session.SetDriveLetter('K');
  session.SetName("Team files");
  std::string icon = testsupport::MakeTempDirectory("icon") + "/drive.ico";
  testsupport::WriteFileText(icon, "icon");
  std::u16string wide(icon.begin(), icon.end());
  session.SetIconPath(wide.c_str(), 3);
  WriteDriveLabelAndIcon(&session);
  const char kIconKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\DriveIcons\\K\\DefaultIcon";
  // The label is stored per user under the network name, the icon per machine under the drive
  // letter.
  EXPECT_EQ(ReadString(HKEY_CURRENT_USER,
                       "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MountPoints2\\##QuillmereK#ann@"
                       "files.example##srv",
                       "_LabelFromReg"),
            "Team files");
  EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, kIconKey, nullptr), icon + ",3");

  // An icon file that is gone writes no icon entry; disconnecting removes it.
  DriveTable* table = CreateDriveTable();
  ManagerT* manager = new ManagerT(table, nullptr);
  // Shares only the letter K with the session above, which is enough, since the icon entry is
  // found by letter.
  SessionT* saved = new SessionT();
  saved->SetDriveLetter('K');
  saved->SetSaveState(true);
  manager->sessions.AppendSession(saved);
  OnDriveDisconnected(manager, saved);
  // Also the starting point for the next check: with the key gone, its absence after the second
  // write shows that nothing was written.
  EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, kIconKey, nullptr), "<no key>");
  unlink(icon.c_str());
  WriteDriveLabelAndIcon(&session);
  EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, kIconKey, nullptr), "<no key>");
  DestroyDriveTable(table);
  delete manager;
}

TEST(DisconnectedDriveTest, UnsavedDrivesLeaveTheListAndUnsavedPasswordsAreForgotten) {
  DriveTable* table = CreateDriveTable();
  ManagerT* manager = new ManagerT(table, nullptr);
  // The sessions are handed to the manager's list and not deleted by the test. The unsaved one is
  // not touched again once its disconnection has taken it off the list.
  SessionT* saved = new SessionT();
  saved->SetName("saved");
  saved->SetSaveState(true);
  saved->SetPassword("typed-once");
  saved->SetPasswordState(PasswordNotSaved);
  SessionT* kept = new SessionT();
  kept->SetName("kept");
  kept->SetSaveState(true);
  kept->SetPassword("stored");
  kept->SetPasswordState(PasswordStored);
  SessionT* unsaved = new SessionT();
  unsaved->SetName("unsaved");
  unsaved->SetSaveState(false);
  for (SessionT* session : {saved, kept, unsaved}) manager->sessions.AppendSession(session);

  OnDriveDisconnected(manager, saved);
  OnDriveDisconnected(manager, kept);
  OnDriveDisconnected(manager, unsaved);
  ASSERT_EQ(manager->sessions.SessionCount(), 2);
  EXPECT_EQ(manager->sessions.SessionAt(0), saved);
  EXPECT_EQ(manager->sessions.SessionAt(1), kept);
  // Both sessions are saved drives; the password state alone decides that one password is cleared
  // and the other kept.
  EXPECT_STREQ(saved->GetSessionPassword(), "");
  EXPECT_STREQ(kept->GetSessionPassword(), "stored");
  DestroyDriveTable(table);
  delete manager;
}

// The progress window shown and stepped on the calling thread, as the
// connect command does on the UI thread.
TEST(ProgressWindowTest, StagesStepTheBarAndNamesAreCut) {
  struct Case {
    bool proxy;
    int range;
  };
  for (Case c : {Case{false, 16}, Case{true, 26}}) {
    DriveTable* table = CreateDriveTable();
    ManagerT* manager = new ManagerT(table, nullptr);
    TakeUiEvents();
    // Long enough for both cuts. The opening "Connecting to '" has 15 characters, then come 233 of
    // the name, 3 dots and the closing quote with 3 dots: 255 in all, so the last dot is lost at
    // 254.
    std::string name(240, 'n');
    ShowProgress(manager, name.c_str(), c.proxy);
    ASSERT_NE(manager->progressWindow, nullptr);
    HWND first = manager->progressWindow;
    ShowProgress(manager, "another", c.proxy);  // one window at a time
    EXPECT_EQ(manager->progressWindow, first);
    for (int stage : {0, 1, 2, 3}) SetProgressStage(static_cast<WorkflowContextT*>(manager), stage);

    std::vector<_UiEvent> paints = testsupport::TakeUiEventsOfKind("paint");
    // The second ShowProgress must add no paint, so the count is 1 + 4.
    ASSERT_EQ(paints.size(), 5u);  // shown, then one per stage
    for (size_t i = 0; i < paints.size(); ++i) {
      std::string stageText, nameText;
      // Starting at -1 makes a paint without a progress bar fail the checks.
      int position = -1, range = -1;
      for (const _UiItem& item : paints[i].items) {
        if (item.id == kProgressStageId) stageText = item.text;
        if (item.id == kProgressNameId) nameText = item.text;
        if (item.id == kProgressBarId) {
          position = item.position;
          range = item.rangeMax;
        }
      }
      EXPECT_EQ(paints[i].caption, "Connecting...");
      // The name is cut to 233 characters and "...", the line to 254.
      EXPECT_EQ(nameText, ("Connecting to '" + std::string(233, 'n') + "...'...").substr(0, 254));
      EXPECT_EQ(range, c.range);
      // The bar runs one ahead of the stage number: the first paint stands at 0 with no stage
      // text, stage 0 moves it to 1 and stage 3 to 4.
      EXPECT_EQ(position, static_cast<int>(i));
      EXPECT_EQ(stageText, i == 0 ? "" : GetProgressStageText(static_cast<int>(i) - 1));
    }
    CloseProgress(manager);
    EXPECT_EQ(manager->progressWindow, nullptr);
    EXPECT_FALSE(IsWindow(first));
    SetProgressStage(static_cast<WorkflowContextT*>(manager), 4);  // no window: nothing
    DestroyDriveTable(table);
    delete manager;
  }
}

// The progress window belongs to the UI thread, which shows and closes it;
// a connecting thread reports its stages meanwhile (the delegate's progress
// slot). The thread that steps the bar sees a window or none, never a
// handle half written, and a stage for a window just closed goes nowhere.
TEST(ProgressWindowTest, AConnectingThreadStepsTheBarWhileTheUiThreadClosesTheWindow) {
  DriveTable* table = CreateDriveTable();
  ManagerT* manager = new ManagerT(table, nullptr);
  std::atomic<bool> uiDone{false};
  // Written by the UI thread alone and read only after the join, so it needs no lock.
  std::vector<HWND> shown;
  std::thread ui([&] {
    for (int round = 0; round < 20; ++round) {
      ShowProgress(manager, "drive", false);
      shown.push_back(manager->progressWindow.load());
      MSG message;  // answers the stages sent from the other thread
      // PeekMessage also delivers messages sent from other threads, even when it finds none in the
      // queue and returns false. The limit of 50 keeps a busy sender from holding up the close.
      for (int i = 0; i < 50 && PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE); ++i) DispatchMessageA(&message);
      CloseProgress(manager);
    }
    uiDone = true;
  });
  int stages = 0;
  // Runs until the UI thread has finished its rounds; the count is only a bound. The remainder
  // keeps the stage between 0 and 15, within the bar's range of 16 without a proxy.
  for (int i = 0; i < 1000000 && !uiDone; ++i, ++stages) SetProgressStage(static_cast<WorkflowContextT*>(manager), i % 16);
  ui.join();
  EXPECT_GT(stages, 0);
  EXPECT_EQ(manager->progressWindow.load(), nullptr);
  ASSERT_EQ(shown.size(), 20u);
  // Every round must have had a real window, and every one of them must be destroyed by now.
  for (HWND window : shown) {
    EXPECT_NE(window, nullptr);
    EXPECT_FALSE(IsWindow(window));
  }
  // Removes the paints left by the rounds, so that a later test in the same process does not count
  // them.
  TakeUiEvents();
  DestroyDriveTable(table);
  delete manager;
}

}  // namespace
