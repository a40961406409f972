// The connect window with the headless backend, driven as a user would:
// clicks, typing, keys, label edits, drags and the context menu on the
// drive list; the form's two views and visibility rules; the letters
// offered; and the session list saved when the window closes, read back
// by quillmere-drives in a process of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "Service/ConnectWindow.h"
#include "Service/DriveOptionDialogs.h"
#include "Service/KeyDialogs.h"
#include "Service/Manager.h"
#include "Service/Preferences.h"
#include "Service/ProgressWindow.h"
#include "Service/ShellIcons.h"
#include "connection/Session.h"
#include "platform/dosdevice.h"
#include "platform/registry.h"
#include "platform/ui/headless.h"
#include "platform/ui/listview.h"
#include "platform/ui/shell.h"
#include "tests/support/HeadlessUi.h"
#include "tests/support/TestSupport.h"

namespace {

const char kShellIconsKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Icons";

SessionT* MakeSaved(const char* name, char letter) {
  SessionT* session = new SessionT();
  session->SetName(name);
  session->SetServer("files.example");
  session->SetUsername("ann");
  session->SetDriveLetter(letter);
  session->SetSaveState(true);
  return session;
}

// The window runs on the test's own thread: its handlers run inside the
// calls that reach it, and what it posts (menu commands) is dispatched by
// Pump.
class ConnectWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetManagerCommandLine("/usr/bin/quillmere /SILENT");
    // Each test starts from no saved drives, whatever an earlier test in
    // this process saved.
    RegDeleteTree(HKEY_CURRENT_USER, "Software\\Quillmere\\Sessions");
    table_ = CreateDriveTable();
    manager_ = new ManagerT(table_, nullptr);
    TakeUiEvents();
  }

  void TearDown() override {
    SetMenuResponder(nullptr);
    SetMessageBoxResponder(nullptr);
    ClearDialogResponders();
    CloseProgress(manager_);
    CloseConnectWindow(manager_);
    for (char letter : defined_) {
      char name[3] = {letter, ':', '\0'};
      DefineDosDeviceA(DDD_REMOVE_DEFINITION, name, nullptr);
    }
    DestroyDriveTable(table_);
    delete manager_;
  }

  void AddSaved(const char* name, char letter = 'M') { manager_->sessions.AppendSession(MakeSaved(name, letter)); }

  HWND Open() {
    OpenConnectWindow(manager_);
    window_ = manager_->connectWindow.load();
    EXPECT_NE(window_, nullptr);
    list_ = GetDlgItem(window_, kDriveListId);
    return window_;
  }

  void Pump() {
    MSG message;
    for (int i = 0; i < 100 && PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE); ++i) DispatchMessageA(&message);
  }

  void Type(int id, const char* text) { SetDlgItemTextA(window_, id, text); }
  std::string Text(int id) {
    char text[512] = "";
    GetDlgItemTextA(window_, id, text, sizeof text);
    return text;
  }
  bool Visible(int id) { return IsWindowVisible(GetDlgItem(window_, id)) != FALSE; }
  bool Enabled(int id) { return IsWindowEnabled(GetDlgItem(window_, id)) != FALSE; }
  std::vector<std::string> Items() { return DescribeListView(list_).texts; }
  std::vector<std::string> Order() {
    std::vector<std::string> names;
    for (int i = 0; i < manager_->sessions.SessionCount(); ++i) names.push_back(manager_->sessions.SessionAt(i)->GetName());
    return names;
  }
  std::vector<std::string> ComboItems(int id) {
    for (const _UiItem& item : DescribeDialog(window_).items)
      if (item.id == id) return item.strings;
    return {};
  }
  int ComboSelection(int id) { return static_cast<int>(SendDlgItemMessageA(window_, id, CB_GETCURSEL, 0, 0)); }

  void TakeLetter(char letter) {
    char name[3] = {letter, ':', '\0'};
    ASSERT_TRUE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, name, "\\Device\\Elsewhere"));
    defined_.push_back(letter);
  }

  DriveTable* table_ = nullptr;
  ManagerT* manager_ = nullptr;
  HWND window_ = nullptr;
  HWND list_ = nullptr;
  std::vector<char> defined_;
};

TEST_F(ConnectWindowTest, OpensWithTheTemplateFirstAndOpensOnlyOnce) {
  AddSaved("Work");
  AddSaved("");
  Open();
  char caption[128];
  GetWindowTextA(window_, caption, sizeof caption);
  EXPECT_STREQ(caption, "Quillmere Manager v1.7.9");
  EXPECT_EQ(GetIconResourceId(reinterpret_cast<HICON>(GetClassLongPtrA(window_, GCLP_HICON))), 113);
  EXPECT_EQ(Items(), (std::vector<std::string>{"New Drive...", "Work", "(untitled)"}));
  EXPECT_EQ(DescribeListView(list_).selected, 0);
  EXPECT_EQ(manager_->selectedIndex, 0);
  ASSERT_NE(manager_->templateSession, nullptr);
  EXPECT_EQ(manager_->sessions.IndexOfSession(manager_->templateSession), -1);
  EXPECT_EQ(GetFocus(), GetDlgItem(window_, kServerEdit));
  // The template's form: "Save Drive" checked, no "Delete Drive".
  EXPECT_TRUE(Visible(kSaveDriveCheck));
  EXPECT_EQ(IsDlgButtonChecked(window_, kSaveDriveCheck), BST_CHECKED);
  EXPECT_FALSE(Visible(kDeleteDriveButton));
  EXPECT_EQ(Text(kPortEdit), "22");
  EXPECT_EQ(ComboItems(kAuthenticationList),
            (std::vector<std::string>{"Use a password to log in", "Use keyboard-interactive to log in",
                                      "Use a public key to log in..."}));

  // A second open moves the same window back to the tray corner.
  SessionT* firstTemplate = manager_->templateSession;
  SetWindowPos(window_, HWND_TOP, 5, 5, 0, 0, SWP_NOSIZE);
  OpenConnectWindow(manager_);
  EXPECT_EQ(manager_->connectWindow.load(), window_);
  EXPECT_EQ(manager_->templateSession, firstTemplate);
  RECT placed{};
  GetWindowRect(window_, &placed);
  EXPECT_GT(placed.left, 5);
  EXPECT_GT(placed.top, 5);

  // Selecting a saved drive shows it, with "Delete Drive" and no "Save Drive".
  ClickListViewItem(list_, 1);
  EXPECT_EQ(manager_->selectedIndex, 1);
  EXPECT_EQ(Text(kDriveNameEdit), "Work");
  EXPECT_EQ(Text(kServerEdit), "files.example");
  EXPECT_FALSE(Visible(kSaveDriveCheck));
  EXPECT_TRUE(Visible(kDeleteDriveButton));
}

TEST_F(ConnectWindowTest, FieldEditsGoStraightIntoTheSession) {
  AddSaved("Work");
  Open();
  ClickListViewItem(list_, 1);
  SessionT* work = manager_->sessions.SessionAt(0);
  Type(kDriveNameEdit, "Renamed");
  EXPECT_STREQ(work->GetName(), "Renamed");
  EXPECT_EQ(Items()[1], "Renamed");
  Type(kServerEdit, "other.example");
  EXPECT_STREQ(work->GetServer(), "other.example");
  Type(kUsernameEdit, "bob");
  EXPECT_STREQ(work->GetUsername(), "bob");
  Type(kPasswordEdit, "secret");
  EXPECT_STREQ(work->GetSessionPassword(), "secret");
  struct PortCase {
    const char* typed;
    int stored;
  };
  for (const PortCase& c : {PortCase{"2", 2}, PortCase{"2222", 2222}, PortCase{"", 22}, PortCase{"80", 80}}) {
    Type(kPortEdit, c.typed);
    EXPECT_EQ(work->GetPort(), c.stored) << "'" << c.typed << "'";
  }
  // The template's "Save Drive" follows the box, and "Reconnect at logon"
  // is offered only for a drive that is kept.
  ClickListViewItem(list_, 0);
  PressDialogButton(window_, kSaveDriveCheck);
  EXPECT_FALSE(manager_->templateSession->GetSaveState());
  EXPECT_FALSE(Enabled(kReconnectCheck));
  PressDialogButton(window_, kSaveDriveCheck);
  EXPECT_TRUE(manager_->templateSession->GetSaveState());
  EXPECT_TRUE(Enabled(kReconnectCheck));
}

TEST_F(ConnectWindowTest, PasswordControlsFollowTheStateAndTheMethod) {
  struct Case {
    SessionPasswordState state;
    SessionAuthOption method;
    bool editEnabled, saveVisible, saveChecked, unsaveVisible;
  };
  const Case cases[] = {
      {PasswordStored, AuthPassword, false, false, false, true},
      {PasswordToSave, AuthPassword, true, true, true, false},
      {PasswordNotSaved, AuthPassword, true, true, false, false},
      {PasswordToSave, AuthKeyboardInteractive, false, true, true, false},
      {PasswordStored, AuthPublicKey, false, false, false, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) AddSaved("drive");
  Open();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SessionT* session = manager_->sessions.SessionAt(static_cast<int>(i));
    session->SetPasswordState(c.state);
    session->SetAuthOption(c.method);
    session->SetPassword("pw");
    ClickListViewItem(list_, static_cast<int>(i) + 1);
    SCOPED_TRACE(i);
    EXPECT_EQ(Enabled(kPasswordEdit), c.editEnabled);
    EXPECT_EQ(Visible(kSavePasswordCheck), c.saveVisible);
    EXPECT_EQ(IsDlgButtonChecked(window_, kSavePasswordCheck) == BST_CHECKED, c.saveChecked);
    EXPECT_EQ(Visible(kUnsavePasswordButton), c.unsaveVisible);
    if (c.method != AuthPassword) {
      EXPECT_FALSE(Enabled(kSavePasswordCheck));
      EXPECT_FALSE(Enabled(kUnsavePasswordButton));
    }
    EXPECT_EQ(ComboSelection(kAuthenticationList), static_cast<int>(c.method));
  }

  // "Unsave Password" forgets the stored password and offers saving again.
  ClickListViewItem(list_, 1);
  SessionT* stored = manager_->sessions.SessionAt(0);
  PressDialogButton(window_, kUnsavePasswordButton);
  EXPECT_STREQ(stored->GetSessionPassword(), "");
  EXPECT_EQ(stored->GetPasswordState(), PasswordNotSaved);
  EXPECT_EQ(Text(kPasswordEdit), "");
  EXPECT_TRUE(Enabled(kPasswordEdit));
  EXPECT_FALSE(Visible(kUnsavePasswordButton));
  EXPECT_TRUE(Visible(kSavePasswordCheck));
  EXPECT_EQ(IsDlgButtonChecked(window_, kSavePasswordCheck), BST_UNCHECKED);
  PressDialogButton(window_, kSavePasswordCheck);
  EXPECT_EQ(stored->GetPasswordState(), PasswordToSave);

  // Choosing keyboard-interactive disables the password controls at once.
  SelectDialogListItem(window_, kAuthenticationList, AuthKeyboardInteractive);
  EXPECT_EQ(stored->GetAuthOption(), AuthKeyboardInteractive);
  EXPECT_FALSE(Enabled(kPasswordEdit));
  SelectDialogListItem(window_, kAuthenticationList, AuthPassword);
  EXPECT_TRUE(Enabled(kPasswordEdit));
}

TEST_F(ConnectWindowTest, LetterListHoldsExactlyTheFreeLettersInOrder) {
  TakeLetter('D');
  TakeLetter('F');
  AddSaved("Work", 'G');
  Open();
  std::vector<std::string> expected;
  for (char letter = 'E'; letter <= 'Z'; ++letter)
    if (letter != 'F') expected.push_back(std::string(1, letter) + ":");
  // The template's default D is taken: the first free letter is chosen and stored.
  EXPECT_EQ(ComboItems(kDriveLetterList), expected);
  EXPECT_EQ(ComboSelection(kDriveLetterList), 0);
  EXPECT_EQ(manager_->templateSession->GetDriveLetter(), 'E');

  ClickListViewItem(list_, 1);
  EXPECT_EQ(ComboSelection(kDriveLetterList), 1);  // E:, G:, ...
  // Another program takes G meanwhile; the next refresh leaves it out, and
  // the drive gets the first free letter.
  TakeLetter('G');
  ClickListViewItem(list_, 0);
  ClickListViewItem(list_, 1);
  std::vector<std::string> now = ComboItems(kDriveLetterList);
  EXPECT_EQ(std::find(now.begin(), now.end(), "G:"), now.end());
  EXPECT_TRUE(std::is_sorted(now.begin(), now.end()));
  EXPECT_EQ(manager_->sessions.SessionAt(0)->GetDriveLetter(), 'E');
  // Choosing a letter stores it.
  SelectDialogListItem(window_, kDriveLetterList, 3);
  EXPECT_EQ(manager_->sessions.SessionAt(0)->GetDriveLetter(), now[3][0]);
}

TEST_F(ConnectWindowTest, DirectoryListOffersHomeServerAndCustom) {
  AddSaved("Home");
  AddSaved("Custom");
  manager_->sessions.SessionAt(1)->SetDirectory("/srv/data");
  Open();
  ClickListViewItem(list_, 1);
  EXPECT_EQ(ComboItems(kDirectoryList), (std::vector<std::string>{"Show only my home directory",
                                                                   "Show the entire server",
                                                                   "Show only a custom directory..."}));
  EXPECT_EQ(ComboSelection(kDirectoryList), 0);
  SelectDialogListItem(window_, kDirectoryList, 1);
  EXPECT_STREQ(manager_->sessions.SessionAt(0)->GetDirectory(), "/");
  EXPECT_EQ(ComboSelection(kDirectoryList), 1);
  ClickListViewItem(list_, 2);
  EXPECT_EQ(ComboItems(kDirectoryList)[2], "Show only /srv/data...");
  EXPECT_EQ(ComboSelection(kDirectoryList), 2);

  // Hidden, neither the label nor the list is there, and enabling the form
  // leaves the list disabled.
  ToggleDirectoryOption();
  ASSERT_TRUE(DirectoryOptionHidden());
  RefreshForm(manager_);
  EXPECT_FALSE(Visible(kDirectoryLabel));
  EXPECT_FALSE(Visible(kDirectoryList));
  EnableForm(manager_, false);
  EnableForm(manager_, true);
  EXPECT_FALSE(Enabled(kDirectoryList));
  EXPECT_TRUE(Enabled(kServerEdit));
  ToggleDirectoryOption();
  RefreshForm(manager_);
  EXPECT_TRUE(Visible(kDirectoryList));
}

TEST_F(ConnectWindowTest, DeleteRemovesSavedDrivesButNeverTheTemplate) {
  AddSaved("A");
  AddSaved("B");
  AddSaved("C");
  Open();
  // The template: Delete does nothing.
  PressListViewKey(list_, VK_DELETE);
  EXPECT_EQ(manager_->sessions.SessionCount(), 3);
  // The last item: the one before it is selected afterwards.
  ClickListViewItem(list_, 3);
  PressListViewKey(list_, VK_DELETE);
  EXPECT_EQ(Order(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(manager_->selectedIndex, 2);
  EXPECT_EQ(DescribeListView(list_).selected, 2);
  EXPECT_EQ(Items(), (std::vector<std::string>{"New Drive...", "A", "B"}));
  // An item in the middle: the one after it takes its place.
  ClickListViewItem(list_, 1);
  PressDialogButton(window_, kDeleteDriveButton);
  EXPECT_EQ(Order(), (std::vector<std::string>{"B"}));
  EXPECT_EQ(manager_->selectedIndex, 1);
  EXPECT_EQ(Text(kDriveNameEdit), "B");
}

TEST_F(ConnectWindowTest, LabelEditingRenamesTheSelectedDrive) {
  AddSaved("Work");
  Open();
  ClickListViewItem(list_, 1);
  PressListViewKey(list_, VK_F2);
  EXPECT_EQ(DescribeListView(list_).editing, 1);
  // The window limits the edit while it hears of it.
  HWND edit = reinterpret_cast<HWND>(SendMessageA(list_, LVM_GETEDITCONTROL, 0, 0));
  ASSERT_NE(edit, nullptr);
  EXPECT_EQ(SendMessageA(edit, EM_GETLIMITTEXT, 0, 0), 256);
  ASSERT_TRUE(EndListViewLabelEdit(list_, "Office"));
  EXPECT_STREQ(manager_->sessions.SessionAt(0)->GetName(), "Office");
  EXPECT_EQ(Text(kDriveNameEdit), "Office");
  EXPECT_EQ(Items()[1], "Office");
  // A cancelled edit changes nothing; text past 256 characters is cut.
  PressListViewKey(list_, VK_F2);
  ASSERT_TRUE(EndListViewLabelEdit(list_, nullptr));
  EXPECT_STREQ(manager_->sessions.SessionAt(0)->GetName(), "Office");
  PressListViewKey(list_, VK_F2);
  ASSERT_TRUE(EndListViewLabelEdit(list_, std::string(300, 'n').c_str()));
  EXPECT_EQ(std::string(manager_->sessions.SessionAt(0)->GetName()), std::string(256, 'n'));
  EXPECT_FALSE(EndListViewLabelEdit(list_, "no edit"));
  // The template can be renamed too.
  ClickListViewItem(list_, 0);
  PressListViewKey(list_, VK_F2);
  ASSERT_TRUE(EndListViewLabelEdit(list_, "Fresh"));
  EXPECT_STREQ(manager_->templateSession->GetName(), "Fresh");
  EXPECT_EQ(Items()[0], "Fresh");
}

TEST_F(ConnectWindowTest, DraggingReordersTheSavedDrives) {
  const int row = kListViewRowHeight;
  struct Case {
    const char* what;
    int dragged;
    POINT drop;
    std::vector<std::string> order;
    int selectedAfter;
  };
  const Case cases[] = {
      {"just before the first saved drive", 3, {10, row + 1}, {"C", "A", "B"}, 1},
      {"onto the template's top edge: after it", 3, {10, 1}, {"C", "A", "B"}, 1},
      {"empty space below the last item", 1, {10, 4 * row + 10}, {"B", "C", "A"}, 3},
      {"onto the middle of an item", 1, {10, 2 * row + row / 2}, {"B", "A", "C"}, 2},
      {"after the last item's bottom edge", 2, {10, 3 * row + row - 2}, {"A", "C", "B"}, 3},
      {"onto its own mark", 2, {10, 2 * row + 1}, {"A", "B", "C"}, 2},
      {"the template", 0, {10, 3 * row + row / 2}, {"A", "B", "C"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    manager_->sessions.DestroySessions();
    AddSaved("A");
    AddSaved("B");
    AddSaved("C");
    Open();
    DragListViewItem(list_, c.dragged, c.drop);
    EXPECT_EQ(Order(), c.order);
    EXPECT_EQ(manager_->selectedIndex, c.selectedAfter);
    EXPECT_EQ(DescribeListView(list_).selected, c.selectedAfter);
    EXPECT_EQ(DescribeListView(list_).mark.iItem, -1);
    EXPECT_EQ(manager_->dragging, 0);
    CloseConnectWindow(manager_);
  }
}

TEST_F(ConnectWindowTest, ContextMenuOffersWhatTheDriveAllows) {
  AddSaved("Work");
  Open();
  std::vector<_UiMenuItem> shown;
  UINT choose = 0;
  SetMenuResponder([&](const _UiEvent& menu) {
    shown = menu.menu;
    return choose;
  });
  auto texts = [&] {
    std::vector<std::string> out;
    for (const _UiMenuItem& item : shown) out.push_back(item.text + (item.isDefault ? " (default)" : "") +
                                                        (item.checked ? " (checked)" : ""));
    return out;
  };
  RightClickListViewItem(list_, 0);
  EXPECT_EQ(texts(), (std::vector<std::string>{"&Connect (default)", "&Rename", "Change &Icon",
                                               "Change Creation &Mask", "No &UTF-8 Support"}));
  choose = IDM_NO_UTF8;
  RightClickListViewItem(list_, 1);
  Pump();
  EXPECT_EQ(texts().back(), "&Delete Drive");
  EXPECT_TRUE(manager_->sessions.SessionAt(0)->GetNoUTF8());
  choose = IDM_RENAME;
  RightClickListViewItem(list_, 1);
  Pump();
  EXPECT_EQ(texts()[4], "No &UTF-8 Support (checked)");
  EXPECT_EQ(DescribeListView(list_).editing, 1);
  EndListViewLabelEdit(list_, nullptr);
  choose = IDM_DELETE_DRIVE;
  RightClickListViewItem(list_, 1);
  Pump();
  EXPECT_EQ(manager_->sessions.SessionCount(), 0);
}

TEST_F(ConnectWindowTest, EachDriveShowsItsOwnIconOrTheDefault) {
  std::string picture = testsupport::ScratchDirectory() + "/drive picture.png";
  testsupport::WriteFileText(picture, "an image file");
  std::string gone = testsupport::ScratchDirectory() + "/no such picture.png";
  // Without a replacement on the machine, the default is the network
  // drive's stock icon.
  RegDeleteTree(HKEY_LOCAL_MACHINE, kShellIconsKey);
  const std::string kDefault = "folder-remote";
  struct Case {
    const char* name;
    std::string icon;  // "" for none
    int index;
    std::string shown;
  };
  const Case cases[] = {
      {"Themed", "user-home", 0, "user-home"},
      {"Pictured", picture, 0, picture},
      {"Plain", "", 0, kDefault},
      {"Lost picture", gone, 0, kDefault},
      {"Not a name", "folder remote", 0, kDefault},
      {"Second icon of a picture", picture, 1, kDefault},
      {"Stock hard disk", "SHELL32.DLL", 8, "drive-harddisk"},
      {"Stock computer, lower case", "shell32.dll", 15, "computer"},
      {"Stock number without an icon", "SHELL32.DLL", 14, kDefault},
  };
  for (const Case& c : cases) {
    AddSaved(c.name);
    std::u16string wide(c.icon.begin(), c.icon.end());
    manager_->sessions.SessionAt(manager_->sessions.SessionCount() - 1)->SetIconPath(wide.c_str(), c.index);
  }
  Open();
  _ListViewState shown = DescribeListView(list_);
  EXPECT_EQ(shown.imageSize, GetSystemMetrics(SM_CXSMICON));
  ASSERT_EQ(shown.images.size(), std::size(cases) + 1);
  EXPECT_EQ(shown.images[0], kDefault);  // "New Drive..."
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(shown.texts[i + 1], cases[i].name);
    EXPECT_EQ(shown.images[i + 1], cases[i].shown);
  }

  // An icon chosen from the drive's menu shows at once.
  SetDialogResponder(kIconPickerDialog, [&](HWND dialog, const _UiEvent&) {
    TypeDialogItemText(dialog, kIconNameEdit, "network-server");
    PressDialogButton(dialog, IDOK);
  });
  SetMenuResponder([](const _UiEvent&) { return static_cast<UINT>(IDM_CHANGE_ICON); });
  RightClickListViewItem(list_, 3);
  Pump();
  SetDialogResponder(kIconPickerDialog, nullptr);
  shown = DescribeListView(list_);
  EXPECT_EQ(shown.images[3], "network-server");
  EXPECT_EQ(shown.images[2], picture);
  EXPECT_EQ(shown.selected, 3);
}

// The default drive icon is the machine's replacement for the network
// drive's shell icon (a path, a comma and an index, split at the last comma)
// when it names an icon, else the stock one; a drive with an icon of its
// own keeps it, whatever the machine says.
TEST_F(ConnectWindowTest, TheMachinesShellIconsEntryReplacesTheDefaultDriveIcon) {
  std::string folder = testsupport::MakeTempDirectory("shell-icons") + "/a, b";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  std::string picture = folder + "/network.png";
  testsupport::WriteFileText(picture, "an image file");
  struct Own {
    const char* name;
    std::string icon;
    int index;
    bool kept;  // whether it shows its own icon
  };
  const Own drives[] = {
      {"an image file", picture, 0, true},
      {"a theme icon", "user-home", 0, true},
      {"no icon", "", 0, false},
      {"a file that is not there", folder + "/gone.png", 0, false},
      {"a relative path", "icons/drive.png", 0, false},
      {"a second icon of an image file", picture, 1, false},
  };
  for (const Own& own : drives) {
    AddSaved(own.name);
    std::u16string path(own.icon.begin(), own.icon.end());
    manager_->sessions.SessionAt(manager_->sessions.SessionCount() - 1)->SetIconPath(path.c_str(), own.index);
  }
  struct Replacement {
    const char* what;
    DWORD type;         // REG_NONE: no value at all
    std::string value;  // the machine's value "9"
    std::string shown;  // the default it gives
  };
  const Replacement replacements[] = {
      {"none", REG_NONE, "", "folder-remote"},
      {"an image file whose path holds a comma", REG_SZ, picture + ",0", picture},
      {"an expandable string", REG_EXPAND_SZ, picture + ",0", picture},
      {"a theme icon", REG_SZ, "network-server,0", "network-server"},
      {"another stock icon", REG_SZ, "shell32.dll,8", "drive-harddisk"},
      {"a stock number with no icon", REG_SZ, "SHELL32.DLL,99", "folder-remote"},
      {"a second icon of an image file", REG_SZ, picture + ",1", "folder-remote"},
      {"a file that is not there", REG_SZ, folder + "/gone.png,0", "folder-remote"},
      {"a relative path", REG_SZ, "icons/drive.png,0", "folder-remote"},
      {"no comma", REG_SZ, "SHELL32.DLL", "folder-remote"},
      {"no number", REG_SZ, "SHELL32.DLL,", "folder-remote"},
      {"a negative number", REG_SZ, "SHELL32.DLL,-8", "folder-remote"},
      {"a number with a sign", REG_SZ, "SHELL32.DLL,+8", "folder-remote"},
      {"not a string", REG_DWORD, "", "folder-remote"},
  };
  for (const Replacement& r : replacements) {
    SCOPED_TRACE(r.what);
    RegDeleteTree(HKEY_LOCAL_MACHINE, kShellIconsKey);
    if (r.type != REG_NONE) {
      HKEY key = nullptr;
      ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, kShellIconsKey, KEY_ALL_ACCESS, &key, nullptr), ERROR_SUCCESS);
      std::u16string value(r.value.begin(), r.value.end());
      DWORD number = 3;
      LONG set = r.type == REG_DWORD
                     ? RegSetValueExW(key, "9", REG_DWORD, &number, sizeof number)
                     : RegSetValueExW(key, "9", r.type, value.c_str(),
                                      static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
      RegCloseKey(key);
      ASSERT_EQ(set, ERROR_SUCCESS);
    }
    // The default is read when the list is first filled after a start.
    CloseConnectWindow(manager_);
    manager_->defaultDriveImage.clear();
    Open();
    _ListViewState shown = DescribeListView(list_);
    ASSERT_EQ(shown.images.size(), std::size(drives) + 1);
    EXPECT_EQ(shown.images[0], r.shown) << "New Drive...";
    for (size_t i = 0; i < std::size(drives); ++i)
      EXPECT_EQ(shown.images[i + 1], drives[i].kept ? drives[i].icon : r.shown) << drives[i].name;
  }

  // Read once: a replacement that turns up later waits for the next start.
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, kShellIconsKey, KEY_ALL_ACCESS, &key, nullptr), ERROR_SUCCESS);
  std::u16string later(u"SHELL32.DLL,15");
  RegSetValueExW(key, "9", REG_SZ, later.c_str(), static_cast<DWORD>((later.size() + 1) * sizeof(char16_t)));
  RegCloseKey(key);
  CloseConnectWindow(manager_);
  Open();
  EXPECT_EQ(DescribeListView(list_).images[0], "folder-remote");
  RegDeleteTree(HKEY_LOCAL_MACHINE, kShellIconsKey);
}

// Shell icons go up to number 48; past it there is none, even where the
// machine names one.
TEST_F(ConnectWindowTest, ShellIconsPastTheLastNumberGiveNone) {
  RegDeleteTree(HKEY_LOCAL_MACHINE, kShellIconsKey);
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, kShellIconsKey, KEY_ALL_ACCESS, &key, nullptr), ERROR_SUCCESS);
  for (const char* number : {"48", "49"}) {
    std::u16string value(u"network-server,0");
    RegSetValueExW(key, number, REG_SZ, value.c_str(), static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
  }
  RegCloseKey(key);
  struct Case {
    int number;
    const char* shown;  // null: none
  };
  const Case cases[] = {
      {9, "folder-remote"}, {8, "drive-harddisk"}, {48, "network-server"}, {49, nullptr}, {-1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    char image[64] = "";
    bool found = GetShellIconImage(c.number, image, sizeof image);
    EXPECT_EQ(found, c.shown != nullptr);
    if (c.shown) {
      EXPECT_STREQ(image, c.shown);
    }
  }
  // A name that does not fit is none as well.
  char small[5];
  EXPECT_FALSE(GetShellIconImage(9, small, sizeof small));
  RegDeleteTree(HKEY_LOCAL_MACHINE, kShellIconsKey);
}

TEST_F(ConnectWindowTest, ConnectWithABlankFieldOnlyPointsAtIt) {
  Open();
  struct Case {
    const char* server;
    const char* user;
    int control;
    const char* title;
  };
  const Case cases[] = {
      {"", "ann", kServerEdit, "The server field was left blank"},
      {"files.example", "", kUsernameEdit, "The username field was left blank"},
  };
  for (const Case& c : cases) {
    Type(kServerEdit, c.server);
    Type(kUsernameEdit, c.user);
    TakeUiEvents();
    PressDialogButton(window_, kConnectButton);
    std::string title;
    EXPECT_EQ(GetBalloonControl(&title, nullptr), GetDlgItem(window_, c.control));
    EXPECT_EQ(title, c.title);
    // No progress window, no drive, the form still enabled.
    EXPECT_EQ(manager_->progressWindow.load(), nullptr);
    EXPECT_EQ(FindDriveByLetter(table_, manager_->templateSession->GetDriveLetter()), nullptr);
    EXPECT_TRUE(Enabled(kConnectButton));
    EXPECT_EQ(manager_->sessions.SessionCount(), 0);
    RemoveBalloonTip();
  }
}

TEST_F(ConnectWindowTest, ALetterTakenMeanwhileIsReportedAndLeftOut) {
  Open();
  Type(kServerEdit, "files.example");
  Type(kUsernameEdit, "ann");
  char letter = manager_->templateSession->GetDriveLetter();
  TakeLetter(letter);  // another program, after the list was filled
  PressDialogButton(window_, kConnectButton);
  std::string title;
  EXPECT_EQ(GetBalloonControl(&title, nullptr), GetDlgItem(window_, kDriveLetterList));
  EXPECT_EQ(title, "Drive Letter Already Taken");
  std::vector<std::string> offered = ComboItems(kDriveLetterList);
  EXPECT_EQ(std::find(offered.begin(), offered.end(), std::string(1, letter) + ":"), offered.end());
  EXPECT_NE(manager_->templateSession->GetDriveLetter(), letter);
  // Nothing stays behind: no drive, no list entry, the form enabled again.
  EXPECT_EQ(FindDriveByLetter(table_, letter), nullptr);
  EXPECT_EQ(manager_->sessions.SessionCount(), 0);
  EXPECT_EQ(manager_->progressWindow.load(), nullptr);
  EXPECT_TRUE(Enabled(kConnectButton));
  EXPECT_TRUE(Enabled(kDriveListId));
  EXPECT_TRUE(Enabled(kServerEdit));
}

TEST_F(ConnectWindowTest, ReconnectAtLogonAsksForLaunchAtLogonFirst) {
  AddSaved("Work");
  Open();
  ClickListViewItem(list_, 1);
  SessionT* work = manager_->sessions.SessionAt(0);
  ASSERT_FALSE(LaunchAtLogonInEffect());
  int asked = 0;
  int answer = IDNO;
  SetMessageBoxResponder([&](const _UiEvent& shown) {
    EXPECT_EQ(shown.caption, "Launch Quillmere at Logon");
    ++asked;
    return answer;
  });
  // No: the drive is marked, the box shows the middle state.
  PressDialogButton(window_, kReconnectCheck);
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(work->GetReconnectOnLogin());
  EXPECT_EQ(IsDlgButtonChecked(window_, kReconnectCheck), BST_INDETERMINATE);
  PressDialogButton(window_, kReconnectCheck);
  EXPECT_FALSE(work->GetReconnectOnLogin());
  EXPECT_EQ(IsDlgButtonChecked(window_, kReconnectCheck), BST_UNCHECKED);
  // Yes: launch at logon goes on and the box is checked.
  answer = IDYES;
  PressDialogButton(window_, kReconnectCheck);
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(LaunchAtLogonInEffect());
  EXPECT_EQ(IsDlgButtonChecked(window_, kReconnectCheck), BST_CHECKED);
  // Now on, the question is not asked again.
  PressDialogButton(window_, kReconnectCheck);
  PressDialogButton(window_, kReconnectCheck);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(IsDlgButtonChecked(window_, kReconnectCheck), BST_CHECKED);
  TurnLaunchAtLogonOff();
  RefreshForm(manager_);
  EXPECT_EQ(IsDlgButtonChecked(window_, kReconnectCheck), BST_INDETERMINATE);
}

// The form disabled around a connection attempt and enabled again: off,
// every control the user could act on is disabled; on, what the selection
// allows comes back (the template neither deletes nor changes its icon, and
// offers reconnecting at logon only while it is to be kept; a stored
// password keeps its box disabled).
TEST_F(ConnectWindowTest, EnableFormTurnsOffEveryInputAndBringsBackWhatTheSelectionAllows) {
  AddSaved("Stored");
  AddSaved("Typed");
  manager_->sessions.SessionAt(0)->SetPasswordState(PasswordStored);
  manager_->sessions.SessionAt(0)->SetPassword("pw");
  Open();
  const std::vector<int> inputs = {kDriveListId,   kDriveNameEdit,     kServerEdit,        kPortEdit,
                                   kProxyButton,   kUsernameEdit,      kPasswordEdit,      kSavePasswordCheck,
                                   kUnsavePasswordButton, kAuthenticationList, kDirectoryList, kDriveLetterList,
                                   kReconnectCheck, kDeleteDriveButton, kChangeIconButton, kSaveDriveCheck,
                                   kConnectButton, kCloseButton};
  struct Case {
    const char* what;
    int item;
    bool unsaveTemplate;  // the template's "Save Drive" unchecked first
    std::vector<int> disabledAfter;  // what stays disabled once enabled again (hidden ones too)
  };
  const Case cases[] = {
      {"the template, kept", 0, false,
       {kUnsavePasswordButton, kDeleteDriveButton, kChangeIconButton}},
      {"the template, not kept", 0, true,
       {kUnsavePasswordButton, kDeleteDriveButton, kChangeIconButton, kReconnectCheck}},
      {"a drive with a stored password", 1, false, {kPasswordEdit, kSavePasswordCheck, kSaveDriveCheck}},
      {"a drive with a typed password", 2, false, {kUnsavePasswordButton, kSaveDriveCheck}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClickListViewItem(list_, c.item);
    if (c.unsaveTemplate) PressDialogButton(window_, kSaveDriveCheck);
    EnableForm(manager_, false);
    for (int id : inputs) EXPECT_FALSE(Enabled(id)) << id;
    EnableForm(manager_, true);
    for (int id : inputs) {
      bool stays = std::find(c.disabledAfter.begin(), c.disabledAfter.end(), id) != c.disabledAfter.end();
      EXPECT_EQ(Enabled(id), !stays) << id;
    }
    RefreshForm(manager_);
    if (c.unsaveTemplate) PressDialogButton(window_, kSaveDriveCheck);
  }
}

// "Use a public key to log in..." opens the key properties at once, owned by
// the window, for a session already switched to the key; the password
// controls are disabled afterwards.
TEST_F(ConnectWindowTest, ChoosingThePublicKeyOpensTheKeyDialogAtOnce) {
  AddSaved("Work");
  Open();
  ClickListViewItem(list_, 1);
  SessionT* work = manager_->sessions.SessionAt(0);
  int shown = 0;
  SetDialogResponder(kKeyPropertiesDialog, [&](HWND dialog, const _UiEvent&) {
    ++shown;
    EXPECT_EQ(GetParent(dialog), window_);
    EXPECT_EQ(work->GetAuthOption(), AuthPublicKey);
    EXPECT_EQ(testsupport::DialogItemText(dialog, kKeyTypeText), "<none>");
    PressDialogButton(dialog, IDCANCEL);
  });
  SelectDialogListItem(window_, kAuthenticationList, AuthPublicKey);
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(work->GetAuthOption(), AuthPublicKey);
  EXPECT_EQ(ComboSelection(kAuthenticationList), static_cast<int>(AuthPublicKey));
  EXPECT_FALSE(Enabled(kPasswordEdit));
  EXPECT_FALSE(Enabled(kSavePasswordCheck));
  // The other two methods open nothing.
  SelectDialogListItem(window_, kAuthenticationList, AuthKeyboardInteractive);
  SelectDialogListItem(window_, kAuthenticationList, AuthPassword);
  EXPECT_EQ(shown, 1);
}

// The custom directory item opens the remote mount point dialog; the list
// is filled again from what the drive holds afterwards.
TEST_F(ConnectWindowTest, TheCustomDirectoryItemAsksForTheMountPoint) {
  struct Case {
    const char* what;
    const char* before;
    const char* typed;  // null: Cancel
    const char* stored;
    int selection;
    const char* customItem;
  };
  const Case cases[] = {
      {"typed and OK", ".", "/var/www", "/var/www", 2, "Show only /var/www..."},
      {"cancelled from the home directory", ".", nullptr, ".", 0, "Show only a custom directory..."},
      {"cancelled from the whole server", "/", nullptr, "/", 1, "Show only a custom directory..."},
      {"another custom one", "/srv", "/srv/data", "/srv/data", 2, "Show only /srv/data..."},
  };
  AddSaved("Work");
  Open();
  ClickListViewItem(list_, 1);
  SessionT* work = manager_->sessions.SessionAt(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    work->SetDirectory(c.before);
    RefreshForm(manager_);
    int shown = 0;
    SetDialogResponder(kMountPointDialog, [&](HWND dialog, const _UiEvent&) {
      ++shown;
      EXPECT_EQ(GetParent(dialog), window_);
      // Centred over the window: its client-sized box from where it is put.
      RECT owner{}, placed{}, client{};
      GetWindowRect(window_, &owner);
      GetWindowRect(dialog, &placed);
      GetClientRect(dialog, &client);
      EXPECT_EQ(placed.left, owner.left + (owner.right - owner.left - client.right) / 2);
      EXPECT_EQ(placed.top, owner.top + (owner.bottom - owner.top - client.bottom) / 2);
      EXPECT_EQ(testsupport::DialogItemText(dialog, kMountPointEdit), c.before);
      if (!c.typed) {
        PressDialogButton(dialog, IDCANCEL);
        return;
      }
      SetDlgItemTextA(dialog, kMountPointEdit, c.typed);
      PressDialogButton(dialog, IDOK);
    });
    SelectDialogListItem(window_, kDirectoryList, 2);
    EXPECT_EQ(shown, 1);
    EXPECT_STREQ(work->GetDirectory(), c.stored);
    EXPECT_EQ(ComboSelection(kDirectoryList), c.selection);
    EXPECT_EQ(ComboItems(kDirectoryList).at(2), c.customItem);
  }
}

// The drive's option dialogs open from their button or menu item, owned by
// the window; the proxy and creation mask dialogs sit just below its
// caption, centred across it.
TEST_F(ConnectWindowTest, OptionCommandsOpenTheirDialogsOwnedByTheWindow) {
  AddSaved("Work");
  Open();
  SetWindowPos(window_, HWND_TOP, 120, 90, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  RECT owner{};
  GetWindowRect(window_, &owner);
  struct Case {
    const char* what;
    int item;
    int dialogId;
    bool fromMenu;
    UINT command;  // the button's id or the menu item's
    bool belowCaption;
  };
  const Case cases[] = {
      {"Proxy Connection... of a saved drive", 1, kProxyDialog, false, kProxyButton, true},
      {"Proxy Connection... of the template", 0, kProxyDialog, false, kProxyButton, true},
      {"Change Icon", 1, kIconPickerDialog, false, kChangeIconButton, false},
      {"the menu's Change Icon", 1, kIconPickerDialog, true, IDM_CHANGE_ICON, false},
      {"the menu's Change Creation Mask", 1, kCreationMaskDialog, true, IDM_CREATION_MASK, true},
      {"the template's Change Creation Mask", 0, kCreationMaskDialog, true, IDM_CREATION_MASK, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClickListViewItem(list_, c.item);
    int shown = 0;
    SetDialogResponder(c.dialogId, [&](HWND dialog, const _UiEvent&) {
      ++shown;
      EXPECT_EQ(GetParent(dialog), window_);
      if (c.belowCaption) {
        RECT placed{};
        GetWindowRect(dialog, &placed);
        EXPECT_EQ(placed.top, owner.top + GetSystemMetrics(SM_CYDLGFRAME) + GetSystemMetrics(SM_CYCAPTION));
        EXPECT_LE(std::abs((placed.left + placed.right) - (owner.left + owner.right)), 1);
      }
      PressDialogButton(dialog, IDCANCEL);
    });
    if (c.fromMenu) {
      SetMenuResponder([&](const _UiEvent&) { return c.command; });
      RightClickListViewItem(list_, c.item);
      Pump();
      SetMenuResponder(nullptr);
    } else {
      PressDialogButton(window_, static_cast<int>(c.command));
    }
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(manager_->connectWindow.load(), window_);
    ClearDialogResponders();
  }
}

// While a connection is being made (the progress window is up) Close and
// Esc leave the window open, and it cannot be opened a second time; the
// window's close box ends both.
TEST_F(ConnectWindowTest, AConnectionInProgressKeepsTheWindowUntilItsCloseBox) {
  Open();
  ShowProgress(manager_, "Work", false);
  ASSERT_NE(manager_->progressWindow.load(), nullptr);
  for (int id : {static_cast<int>(kCloseButton), static_cast<int>(IDCANCEL)}) {
    PressDialogButton(window_, id);
    EXPECT_EQ(manager_->connectWindow.load(), window_) << id;
  }
  SendMessageA(window_, WM_CLOSE, 0, 0);
  EXPECT_EQ(manager_->progressWindow.load(), nullptr);
  EXPECT_EQ(manager_->connectWindow.load(), nullptr);
  EXPECT_EQ(manager_->templateSession, nullptr);

  ShowProgress(manager_, "Work", false);
  OpenConnectWindow(manager_);
  EXPECT_EQ(manager_->connectWindow.load(), nullptr);
  EXPECT_EQ(manager_->selectedIndex, -1);
  CloseProgress(manager_);
  Open();
  EXPECT_EQ(manager_->selectedIndex, 0);
}

// Double-click (or Enter) on a drive without a drive object connects it:
// a blank server is pointed at, as the Connect button does.
TEST_F(ConnectWindowTest, ActivatingADriveThatIsNotConnectedConnectsIt) {
  AddSaved("Work");
  Open();
  manager_->sessions.SessionAt(0)->SetServer("");
  ClickListViewItem(list_, 1);
  TakeUiEvents();
  ActivateListViewItem(list_, 1);
  std::string title;
  EXPECT_EQ(GetBalloonControl(&title, nullptr), GetDlgItem(window_, kServerEdit));
  EXPECT_EQ(title, "The server field was left blank");
  EXPECT_EQ(manager_->connectWindow.load(), window_);
  RemoveBalloonTip();
}

TEST_F(ConnectWindowTest, ClosingSavesTheListThatAnotherProcessReads) {
  AddSaved("First", 'M');
  AddSaved("Second", 'N');
  AddSaved("Third", 'O');
  Open();
  DragListViewItem(list_, 3, POINT{10, kListViewRowHeight + 1});  // Third first
  ClickListViewItem(list_, 2);                                     // First
  PressListViewKey(list_, VK_F2);
  ASSERT_TRUE(EndListViewLabelEdit(list_, "Renamed"));
  ClickListViewItem(list_, 3);  // Second
  PressListViewKey(list_, VK_DELETE);
  PressDialogButton(window_, kCloseButton);
  EXPECT_EQ(manager_->connectWindow.load(), nullptr);
  EXPECT_EQ(manager_->selectedIndex, -1);
  EXPECT_EQ(manager_->templateSession, nullptr);

  testsupport::CommandResult listed = testsupport::RunCommand({QUILLMERE_DRIVES_TOOL, "list"});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_EQ(listed.out,
            "0\tThird\tann@files.example:22\tO:\t.\n"
            "1\tRenamed\tann@files.example:22\tM:\t.\n")
      << listed.out;
}

}  // namespace
