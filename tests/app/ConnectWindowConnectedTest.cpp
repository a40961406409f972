// The connect window on a drive that is connected: a drive of the request
// service logged in to a real sshd and mounted through the fake driver,
// shown in the window with the headless backend. Its form is the read-only
// view, and what would change or remove the drive is not offered.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Service/ConnectWindow.h"
#include "Service/Manager.h"
#include "Service/Preferences.h"
#include "connection/Session.h"
#include "platform/registry.h"
#include "platform/ui/headless.h"
#include "platform/ui/listview.h"
#include "tests/service/ServedDrive.h"
#include "tests/support/HeadlessUi.h"

namespace {

using testsupport::DialogItemText;

class ConnectWindowConnectedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetManagerCommandLine("/usr/bin/quillmere /SILENT");
    RegDeleteTree(HKEY_CURRENT_USER, "Software\\Quillmere\\Sessions");
    std::string why;
    ASSERT_TRUE(served_.Start(&why)) << why;
    ASSERT_TRUE(IsMounted(served_.GetDrive()));
    served_.Session().SetName("Served");
    served_.Session().SetDriveLetter('Q');  // as the workflow gives it the letter it mounted
    manager_ = new ManagerT(served_.Service().Table(), nullptr);
    manager_->sessions.AppendSession(&served_.Session());
    // A saved drive that is not connected, beside it.
    idle_ = new SessionT();
    idle_->SetName("Idle");
    idle_->SetServer("files.example");
    idle_->SetUsername("ann");
    idle_->SetSaveState(true);
    manager_->sessions.AppendSession(idle_);
    OpenConnectWindow(manager_);
    window_ = manager_->connectWindow.load();
    ASSERT_NE(window_, nullptr);
    list_ = GetDlgItem(window_, kDriveListId);
    TakeUiEvents();
  }

  void TearDown() override {
    SetMenuResponder(nullptr);
    if (manager_) {
      CloseConnectWindow(manager_);
      // The manager's order: the drive table goes first. The sessions are
      // the test's: out of the list before the manager destroys what its
      // lists hold.
      served_.Service().Shutdown();
      manager_->sessions.RemoveSession(&served_.Session());
      manager_->sessions.RemoveSession(idle_);
      delete manager_;
    }
    delete idle_;
  }

  bool Visible(int id) { return IsWindowVisible(GetDlgItem(window_, id)) != FALSE; }
  bool Enabled(int id) { return IsWindowEnabled(GetDlgItem(window_, id)) != FALSE; }

  servicetest::ServedDriveT served_{'Q'};
  ManagerT* manager_ = nullptr;
  SessionT* idle_ = nullptr;
  HWND window_ = nullptr;
  HWND list_ = nullptr;
};

TEST_F(ConnectWindowConnectedTest, TheConnectedViewShowsTheSettingsAsTexts) {
  EXPECT_EQ(DescribeListView(list_).texts,
            (std::vector<std::string>{"New Drive...", "(Q:) Served", "Idle"}));
  ClickListViewItem(list_, 1);
  // Which controls each view shows; a hidden control is disabled too.
  const std::vector<int> connectedOnly = {kDriveNameText, kServerText,     kPortText,         kUsernameText,
                                          kDirectoryText, kDriveLetterText, kOpenExplorerButton, kDisconnectButton};
  const std::vector<int> editableOnly = {kDriveNameEdit,     kServerEdit,     kPortEdit,          kProxyButton,
                                         kUsernameEdit,      kPasswordLabel,  kPasswordEdit,      kSavePasswordCheck,
                                         kUnsavePasswordButton, kAuthenticationLabel, kAuthenticationList,
                                         kDirectoryList,     kDriveLetterList, kReconnectCheck,   kSaveDriveCheck,
                                         kDeleteDriveButton, kChangeIconButton, kConnectButton};
  const std::vector<int> always = {kDriveListId, kDirectoryLabel, kCloseButton};
  struct View {
    const char* what;
    int item;
    bool connected;
  };
  for (const View& view : {View{"connected", 1, true}, View{"not connected", 2, false}}) {
    SCOPED_TRACE(view.what);
    ClickListViewItem(list_, view.item);
    for (int id : connectedOnly) {
      EXPECT_EQ(Visible(id), view.connected) << id;
      EXPECT_EQ(Enabled(id), view.connected) << id;
    }
    for (int id : editableOnly) {
      if (!view.connected) continue;  // the editable view has rules of its own
      EXPECT_FALSE(Visible(id)) << id;
      EXPECT_FALSE(Enabled(id)) << id;
    }
    for (int id : always) EXPECT_TRUE(Visible(id)) << id;
  }

  ClickListViewItem(list_, 1);
  SessionT& session = served_.Session();
  EXPECT_EQ(DialogItemText(window_, kDriveNameText), "Served");
  EXPECT_EQ(DialogItemText(window_, kServerText), session.GetServer());
  EXPECT_EQ(DialogItemText(window_, kPortText), std::to_string(session.GetPort()));
  EXPECT_EQ(DialogItemText(window_, kUsernameText), session.GetUsername());
  EXPECT_EQ(DialogItemText(window_, kDriveLetterText), "Q:");
  // The directory: the two named ones by their names, a custom one as it is.
  std::string remote = served_.Remote();
  struct Directory {
    std::string stored, shown;
  };
  for (const Directory& d : {Directory{remote, remote}, Directory{".", "Show only my home directory"},
                             Directory{"/", "Show the entire server"}}) {
    session.SetDirectory(d.stored.c_str());
    RefreshForm(manager_);
    EXPECT_EQ(DialogItemText(window_, kDirectoryText), d.shown);
  }
  session.SetDirectory(remote.c_str());

  // With the directory option hidden, the connected view shows none either.
  ToggleDirectoryOption();
  ASSERT_TRUE(DirectoryOptionHidden());
  RefreshForm(manager_);
  EXPECT_FALSE(Visible(kDirectoryLabel));
  EXPECT_FALSE(Visible(kDirectoryText));
  EXPECT_FALSE(Visible(kDirectoryList));
  ToggleDirectoryOption();
  RefreshForm(manager_);
  EXPECT_TRUE(Visible(kDirectoryText));
}

// A connected drive can be neither renamed nor deleted, by any way; its
// menu offers what a connected drive does.
TEST_F(ConnectWindowConnectedTest, AConnectedDriveIsNeitherRenamedNorDeleted) {
  ClickListViewItem(list_, 1);
  PressListViewKey(list_, VK_F2);
  EXPECT_EQ(DescribeListView(list_).editing, -1);
  EXPECT_FALSE(EndListViewLabelEdit(list_, "Renamed"));
  PressListViewKey(list_, VK_DELETE);
  EXPECT_EQ(manager_->sessions.SessionCount(), 2);
  DeleteSelectedDrive(manager_);
  EXPECT_EQ(manager_->sessions.SessionCount(), 2);
  EXPECT_STREQ(served_.Session().GetName(), "Served");

  std::vector<_UiMenuItem> shown;
  SetMenuResponder([&](const _UiEvent& menu) {
    shown = menu.menu;
    return 0u;
  });
  auto texts = [&] {
    std::vector<std::string> out;
    for (const _UiMenuItem& item : shown)
      out.push_back(item.text + (item.isDefault ? " (default)" : "") + (item.checked ? " (checked)" : ""));
    return out;
  };
  RightClickListViewItem(list_, 1);
  EXPECT_EQ(texts(), (std::vector<std::string>{"&Open in Explorer (default)", "Change Creation &Mask",
                                               "No &UTF-8 Support", "&Disconnect"}));
  served_.Session().SetNoUTF8(true);
  RightClickListViewItem(list_, 1);
  EXPECT_EQ(texts().at(2), "No &UTF-8 Support (checked)");
  served_.Session().SetNoUTF8(false);
  // The drive beside it, not connected, is renamed as usual.
  ClickListViewItem(list_, 2);
  PressListViewKey(list_, VK_F2);
  EXPECT_EQ(DescribeListView(list_).editing, 2);
  EXPECT_TRUE(EndListViewLabelEdit(list_, "Renamed"));
  EXPECT_STREQ(idle_->GetName(), "Renamed");
}

// Double-click on the connected drive opens it in the file manager and
// closes the window; the drive stays mounted.
TEST_F(ConnectWindowConnectedTest, ActivatingTheConnectedDriveOpensItAndClosesTheWindow) {
  ClickListViewItem(list_, 1);
  ActivateListViewItem(list_, 1);
  EXPECT_EQ(manager_->connectWindow.load(), nullptr);
  EXPECT_EQ(manager_->selectedIndex, -1);
  EXPECT_TRUE(IsMounted(served_.GetDrive()));
  EXPECT_EQ(manager_->sessions.SessionCount(), 2);
}

}  // namespace
