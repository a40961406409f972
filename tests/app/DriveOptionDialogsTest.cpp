// The drive option dialogs driven as a user would through the headless
// responder: the proxy dialog with its copy list, the file creation mask,
// the remote mount point and the icon chooser.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Service/DriveOptionDialogs.h"
#include "Service/KeyDialogs.h"
#include "Service/Manager.h"
#include "connection/PublicKey.h"
#include "connection/Session.h"
#include "platform/ui/headless.h"
#include "platform/ui/shell.h"
#include "tests/support/HeadlessUi.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::DialogItemText;

// Each call describes the dialog afresh, so the result shows the controls as they are at that
// moment and goes stale after the next press or selection. An unknown id records a failure but
// lets the test run on with a default item, so one missing control can lead to further failed
// expectations.
_UiItem ItemOf(HWND dialog, int id) {
  for (const _UiItem& item : DescribeDialog(dialog).items) {
    if (item.id == id) return item;
  }
  ADD_FAILURE() << "no control " << id;
  return _UiItem{};
}

bool Enabled(HWND dialog, int id) { return ItemOf(dialog, id).enabled; }
bool Visible(HWND dialog, int id) { return ItemOf(dialog, id).visible; }

// The balloon is looked up without reference to the dialog, so the answer is about whichever
// balloon is up. With none up, id becomes 0 and the title is empty; callers rely on both to tell
// that nothing was shown.
std::string BalloonControlTitle(HWND dialog, int* id) {
  std::string title;
  HWND control = GetBalloonControl(&title, nullptr);
  *id = control ? GetDlgCtrlID(control) : 0;
  (void)dialog;
  return control ? title : std::string();
}

// Answers dialog id once with the callback, and forgets it afterwards.
class AnswerT {
 public:
  // The responder stays registered for as long as this object lives and runs each time the dialog
  // opens, which the public key test uses to answer two key dialogs with one object. Callbacks
  // capture the test's locals by reference, so declare the object after those locals; it is then
  // destroyed before them.
  AnswerT(int id, std::function<void(HWND)> answer) : id_(id) {
    // The lambda holds this object's address, so the object has to stay where it was built until
    // the destructor has unregistered it.
    SetDialogResponder(id, [this, answer](HWND dialog, const _UiEvent&) {
      ++asked_;
      answer(dialog);
    });
  }
  // Clearing goes by dialog id, not by object, so two of these for the same dialog should not
  // overlap in lifetime. The tests keep to that by giving the ones in loops the scope of a single
  // pass.
  ~AnswerT() { SetDialogResponder(id_, nullptr); }
  int Asked() const { return asked_; }

 private:
  int id_;
  int asked_ = 0;
};

// Returns a bare heap object that nothing in this helper keeps track of. Callers hand it on with
// SetProxy or AppendSession and do not delete it themselves.
SessionT* MakeConnection(const char* name, const char* server, int port, const char* user, const char* password) {
  auto* session = new SessionT();
  session->SetName(name);
  session->SetServer(server);
  session->SetPort(port);
  session->SetUsername(user);
  session->SetPassword(password);
  return session;
}

class DriveOptionDialogsTest : public ::testing::Test {
 protected:
  // Events left over from earlier work are taken and dropped here, so a test starts with its own.
  void SetUp() override {
    table_ = CreateDriveTable();
    manager_ = new ManagerT(table_, nullptr);
    TakeUiEvents();
  }
  // Responders and balloons are state outside the fixture, so they are cleared here to keep them
  // out of the next test. The sessions list is reached through manager_, so it has to be emptied
  // before the manager is deleted.
  void TearDown() override {
    ClearDialogResponders();
    RemoveBalloonTip();
    manager_->sessions.DestroySessions();
    DestroyDriveTable(table_);
    delete manager_;
  }

  DriveTable* table_ = nullptr;
  ManagerT* manager_ = nullptr;
};

// The controls expected to be enabled and disabled together by the use-proxy box. The button that
// forgets a saved password is not among them, because it is tested by visibility instead.
const int kProxyFields[] = {kProxyCopyList,    kProxyServerEdit,        kProxyPortEdit, kProxyUsernameEdit,
                            kProxyPasswordEdit, kProxySavePasswordCheck, kProxyAuthList};

TEST_F(DriveOptionDialogsTest, ProxyOffDisablesEverythingAndSwitchingItOnOffersAnEmptyConnection) {
  SessionT drive;
  // Set at the end of the callback's checks. Without it the test could pass with the dialog never
  // opened, since expectations inside an uncalled callback cannot fail.
  bool checked = false;
  AnswerT answer(kProxyDialog, [&](HWND dialog) {
    EXPECT_EQ(IsDlgButtonChecked(dialog, kProxyUseCheck), BST_UNCHECKED);
    for (int id : kProxyFields) EXPECT_FALSE(Enabled(dialog, id)) << id;
    EXPECT_FALSE(Visible(dialog, kProxyUnsavePasswordButton));
    // Pressing a check box toggles it, so this one press takes the dialog from off to on, and the
    // same fields are then checked again in the other state.
    PressDialogButton(dialog, kProxyUseCheck);
    for (int id : kProxyFields) EXPECT_TRUE(Enabled(dialog, id)) << id;
    EXPECT_EQ(DialogItemText(dialog, kProxyServerEdit), "");
    EXPECT_EQ(DialogItemText(dialog, kProxyUsernameEdit), "");
    EXPECT_EQ(DialogItemText(dialog, kProxyPortEdit), "22");
    EXPECT_EQ(ItemOf(dialog, kProxyCopyList).selected, 0);
    _UiItem auth = ItemOf(dialog, kProxyAuthList);
    EXPECT_EQ(auth.strings, (std::vector<std::string>{"Use a password to log in", "Use keyboard-interactive to log in",
                                                      "Use a public key to log in..."}));
    EXPECT_EQ(auth.selected, 0);
    // New settings default to saving the password.
    EXPECT_EQ(IsDlgButtonChecked(dialog, kProxySavePasswordCheck), BST_CHECKED);
    checked = true;
    PressDialogButton(dialog, IDCANCEL);
  });
  // The proxy was switched on before Cancel, so a null proxy afterwards shows that the switch
  // alone does not reach the drive.
  EXPECT_FALSE(EditProxy(manager_, &drive, nullptr));
  EXPECT_TRUE(checked);
  EXPECT_EQ(drive.GetProxy(), nullptr);
}

TEST_F(DriveOptionDialogsTest, TheCopyListNamesEveryDriveAndItsProxyAndCopiesWithoutChangingThem) {
  SessionT* work = MakeConnection("Work", "work.example", 2200, "ann", "work-secret");
  SessionT* gateway = MakeConnection("", "gw.example", 2022, "gwuser", "gw-secret");
  gateway->SetAuthOption(AuthKeyboardInteractive);
  // This second level is there to be left out: it must not appear in the copy list, and a copy of
  // the gateway must not bring it along.
  gateway->SetProxy(MakeConnection("", "outer.example", 22, "outer", ""));  // the proxy's own proxy
  work->SetProxy(gateway);
  SessionT* home = MakeConnection("Home", "home.example", 22, "bob", "home-secret");
  home->SetAuthOption(AuthPublicKey);
  auto* key = new PublicKeyT();
  ASSERT_TRUE(key->GeneratePublicKey("ssh-ed25519", 256));
  home->SetPublicKey(key);
  manager_->sessions.AppendSession(work);
  manager_->sessions.AppendSession(home);

  // Row 0 is the prompt, so Work is row 1, its proxy row 2 and Home row 3. Between them the rows
  // cover the three login methods and a source with a key.
  struct Case {
    int item;
    const SessionT* source;
  } cases[] = {{3, home}, {2, gateway}, {1, work}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    SessionT drive;
    AnswerT answer(kProxyDialog, [&](HWND dialog) {
      _UiItem list = ItemOf(dialog, kProxyCopyList);
      EXPECT_EQ(list.strings, (std::vector<std::string>{"Select an existing drive to copy.", "Work",
                                                        "  [gwuser@gw.example]", "Home"}));
      HWND copyList = GetDlgItem(dialog, kProxyCopyList);
      // Row 2 carries the gateway's own address as its item data, which ties the row to the
      // session object and not merely to its label.
      EXPECT_EQ(SendMessageA(copyList, CB_GETITEMDATA, 2, 0), reinterpret_cast<LRESULT>(gateway));
      PressDialogButton(dialog, kProxyUseCheck);
      // Picking a row acts as a command: it fills the fields from the source at once, and the list
      // then goes back to row 0. For row 2 the port box reads "2022" and the user box "gwuser".
      SelectDialogListItem(dialog, kProxyCopyList, c.item);
      EXPECT_EQ(DialogItemText(dialog, kProxyServerEdit), c.source->GetServer());
      EXPECT_EQ(DialogItemText(dialog, kProxyPortEdit), std::to_string(c.source->GetPort()));
      EXPECT_EQ(DialogItemText(dialog, kProxyUsernameEdit), c.source->GetUsername());
      // The rows of the login method list stand in the order of the SessionAuthOption values, so a
      // row number and an enum value can be compared directly.
      EXPECT_EQ(ItemOf(dialog, kProxyAuthList).selected, static_cast<int>(c.source->GetAuthOption()));
      EXPECT_EQ(ItemOf(dialog, kProxyCopyList).selected, 0);
      PressDialogButton(dialog, IDOK);
    });
    ASSERT_TRUE(EditProxy(manager_, &drive, nullptr));
    const SessionT* proxy = drive.GetProxy();
    ASSERT_NE(proxy, nullptr);
    EXPECT_STREQ(proxy->GetServer(), c.source->GetServer());
    EXPECT_EQ(proxy->GetPort(), c.source->GetPort());
    EXPECT_STREQ(proxy->GetUsername(), c.source->GetUsername());
    EXPECT_STREQ(proxy->GetSessionPassword(), c.source->GetSessionPassword());
    EXPECT_EQ(proxy->GetPasswordState(), c.source->GetPasswordState());
    EXPECT_EQ(proxy->GetAuthOption(), c.source->GetAuthOption());
    // Both Work and the gateway have a proxy of their own, so this fails if copying follows the
    // chain instead of taking one connection.
    EXPECT_EQ(proxy->GetProxy(), nullptr);
    if (c.source->GetPublicKey()) {
      // A key of its own, the same pair.
      ASSERT_NE(proxy->GetPublicKey(), nullptr);
      // Different addresses show that the key was duplicated and not shared with the source. The
      // fingerprints below then show that the two objects hold the same key.
      EXPECT_NE(proxy->GetPublicKey(), c.source->GetPublicKey());
      char mine[128], theirs[128];
      ASSERT_TRUE(proxy->GetPublicKey()->GeneratePublicKeyFingerprintSha256(mine, sizeof mine));
      ASSERT_TRUE(c.source->GetPublicKey()->GeneratePublicKeyFingerprintSha256(theirs, sizeof theirs));
      EXPECT_STREQ(mine, theirs);
    } else {
      EXPECT_EQ(proxy->GetPublicKey(), nullptr);
    }
  }
  // The drives copied from are as they were.
  EXPECT_STREQ(home->GetServer(), "home.example");
  // Compared by address, so replacing the source's key with an equal one would fail too.
  EXPECT_EQ(home->GetPublicKey(), key);
  EXPECT_EQ(work->GetProxy(), gateway);
  EXPECT_STREQ(gateway->GetServer(), "gw.example");
  EXPECT_STREQ(gateway->GetProxy()->GetServer(), "outer.example");
}

TEST_F(DriveOptionDialogsTest, OkWithTheProxyOnNeedsAServerAndAUserName) {
  // The row with both fields empty fixes the order of the checks: the server is reported before
  // the user name.
  struct Case {
    const char* server;
    const char* user;
    int balloonControl;  // 0: the dialog ends
    const char* title;
  } cases[] = {
      {"", "ann", kProxyServerEdit, "Server Hostname Required"},
      {"", "", kProxyServerEdit, "Server Hostname Required"},
      {"gw.example", "", kProxyUsernameEdit, "Username Required"},
      {"gw.example", "ann", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.server) + "/" + c.user);
    SessionT drive;
    bool stayedOpen = false;
    AnswerT answer(kProxyDialog, [&](HWND dialog) {
      PressDialogButton(dialog, kProxyUseCheck);
      TypeDialogItemText(dialog, kProxyServerEdit, c.server);
      TypeDialogItemText(dialog, kProxyUsernameEdit, c.user);
      // Clears any balloon raised while typing, so the one read after OK must come from OK.
      RemoveBalloonTip();
      PressDialogButton(dialog, IDOK);
      // Once OK is accepted the dialog is no longer visible, although the callback is still
      // running. That is how the callback tells an accepted press from a refused one.
      stayedOpen = IsWindowVisible(dialog) != FALSE;
      if (!stayedOpen) return;
      int control = 0;
      EXPECT_EQ(BalloonControlTitle(dialog, &control), c.title);
      EXPECT_EQ(control, c.balloonControl);
      // A refused OK leaves the dialog open, so the callback has to end it another way before
      // EditProxy can return.
      PressDialogButton(dialog, IDCANCEL);
    });
    bool accepted = EditProxy(manager_, &drive, nullptr);
    EXPECT_EQ(accepted, c.balloonControl == 0);
    EXPECT_EQ(stayedOpen, c.balloonControl != 0);
    if (accepted) {
      ASSERT_NE(drive.GetProxy(), nullptr);
      EXPECT_STREQ(drive.GetProxy()->GetServer(), "gw.example");
      EXPECT_STREQ(drive.GetProxy()->GetUsername(), "ann");
    } else {
      EXPECT_EQ(drive.GetProxy(), nullptr);
    }
  }
  // With the proxy off, empty fields do not hold OK back.
  SessionT drive;
  AnswerT answer(kProxyDialog, [](HWND dialog) { PressDialogButton(dialog, IDOK); });
  // The result reports that OK was pressed, not that a proxy exists: it is true here while the
  // drive still has none.
  EXPECT_TRUE(EditProxy(manager_, &drive, nullptr));
  EXPECT_EQ(drive.GetProxy(), nullptr);
}

TEST_F(DriveOptionDialogsTest, CancelKeepsTheProxyAndSwitchingItOffRemovesIt) {
  // In all three rows the server is edited first, so the cancelled ones also show that the edit is
  // dropped.
  struct Case {
    const char* what;
    bool switchOff;
    int button;
    bool answer;
    bool proxyKept;
  } cases[] = {
      {"edited, then cancelled", false, IDCANCEL, false, true},
      {"switched off, then cancelled", true, IDCANCEL, false, true},
      {"switched off, then OK", true, IDOK, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SessionT drive;
    // The address is kept to compare later. When the proxy has been removed, the test checks the
    // drive alone and does not read through this pointer again.
    SessionT* proxy = MakeConnection("", "gw.example", 2022, "gwuser", "");
    drive.SetProxy(proxy);
    AnswerT answer(kProxyDialog, [&](HWND dialog) {
      EXPECT_EQ(IsDlgButtonChecked(dialog, kProxyUseCheck), BST_CHECKED);
      EXPECT_EQ(DialogItemText(dialog, kProxyServerEdit), "gw.example");
      EXPECT_EQ(DialogItemText(dialog, kProxyPortEdit), "2022");
      TypeDialogItemText(dialog, kProxyServerEdit, "elsewhere.example");
      if (c.switchOff) PressDialogButton(dialog, kProxyUseCheck);
      PressDialogButton(dialog, c.button);
    });
    EXPECT_EQ(EditProxy(manager_, &drive, nullptr), c.answer);
    if (c.proxyKept) {
      // The same object must still be there, not an equal replacement.
      ASSERT_EQ(drive.GetProxy(), proxy);
      EXPECT_STREQ(proxy->GetServer(), "gw.example");  // the dialog worked on a copy
    } else {
      EXPECT_EQ(drive.GetProxy(), nullptr);
    }
  }
}

TEST_F(DriveOptionDialogsTest, ThePortBoxTakesOnlyDigitsAndOnlyAPortNumberIsStored) {
  // The box and the stored value are checked separately. "80a" is refused as a whole, so the box
  // still shows 22 and not 80; "99999" gets into the box, but the port stored is 22.
  struct Case {
    const char* typed;
    const char* shown;
    int port;
  } cases[] = {
      {"2222", "2222", 2222},
      {"80a", "22", 22},    // refused as it was typed
      {"-1", "22", 22},
      {"", "", 22},         // an empty box stores nothing
      {"99999", "99999", 22},  // digits, but no port
      {"65535", "65535", 65535},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    SessionT drive;
    AnswerT answer(kProxyDialog, [&](HWND dialog) {
      PressDialogButton(dialog, kProxyUseCheck);
      TypeDialogItemText(dialog, kProxyServerEdit, "gw.example");
      TypeDialogItemText(dialog, kProxyUsernameEdit, "ann");
      TypeDialogItemText(dialog, kProxyPortEdit, c.typed);
      EXPECT_EQ(DialogItemText(dialog, kProxyPortEdit), c.shown);
      PressDialogButton(dialog, IDOK);
    });
    // A value that is no port does not hold OK back: the dialog ends with true and the port stays
    // at 22.
    ASSERT_TRUE(EditProxy(manager_, &drive, nullptr));
    ASSERT_NE(drive.GetProxy(), nullptr);
    EXPECT_EQ(drive.GetProxy()->GetPort(), c.port);
  }
}

TEST_F(DriveOptionDialogsTest, PasswordControlsFollowTheProxysPasswordState) {
  // Exactly one of the save box and the forget button is visible in each row, and buttonsEnabled
  // refers to that one. The last row shows that keyboard-interactive disables the password box and
  // the save box, while the save box keeps its check mark.
  struct Case {
    SessionPasswordState state;
    SessionAuthOption method;
    bool boxEnabled, saveVisible, saveChecked, unsaveVisible, buttonsEnabled;
  } cases[] = {
      {PasswordStored, AuthPassword, false, false, false, true, true},
      {PasswordToSave, AuthPassword, true, true, true, false, true},
      {PasswordNotSaved, AuthPassword, true, true, false, false, true},
      {PasswordToSave, AuthKeyboardInteractive, false, true, true, false, false},
  };
  for (const Case& c : cases) {
    // Packs both enum values into one number, so a failure names the state and the method
    // together.
    SCOPED_TRACE(static_cast<int>(c.state) * 10 + static_cast<int>(c.method));
    SessionT drive;
    SessionT* proxy = MakeConnection("", "gw.example", 22, "gwuser", "stored-secret");
    proxy->SetPasswordState(c.state);
    proxy->SetAuthOption(c.method);
    drive.SetProxy(proxy);
    AnswerT answer(kProxyDialog, [&](HWND dialog) {
      EXPECT_EQ(Enabled(dialog, kProxyPasswordEdit), c.boxEnabled);
      EXPECT_EQ(Visible(dialog, kProxySavePasswordCheck), c.saveVisible);
      EXPECT_EQ(IsDlgButtonChecked(dialog, kProxySavePasswordCheck) == BST_CHECKED, c.saveChecked);
      EXPECT_EQ(Visible(dialog, kProxyUnsavePasswordButton), c.unsaveVisible);
      // Looks up whichever of the two controls this row expects to see, since the hidden one's
      // enabled state is not part of the expectation.
      EXPECT_EQ(Enabled(dialog, c.unsaveVisible ? kProxyUnsavePasswordButton : kProxySavePasswordCheck),
                c.buttonsEnabled);
      if (c.state == PasswordStored) {
        // Forgetting the stored password opens the box, empty.
        PressDialogButton(dialog, kProxyUnsavePasswordButton);
        EXPECT_TRUE(Enabled(dialog, kProxyPasswordEdit));
        EXPECT_EQ(DialogItemText(dialog, kProxyPasswordEdit), "");
        EXPECT_FALSE(Visible(dialog, kProxyUnsavePasswordButton));
        EXPECT_TRUE(Visible(dialog, kProxySavePasswordCheck));
        EXPECT_EQ(IsDlgButtonChecked(dialog, kProxySavePasswordCheck), BST_UNCHECKED);
        TypeDialogItemText(dialog, kProxyPasswordEdit, "new-secret");
        // Forgetting the password left this box unchecked, so one press checks it. The state
        // therefore goes from PasswordStored to unsaved and ends as PasswordToSave, which is
        // verified after OK.
        PressDialogButton(dialog, kProxySavePasswordCheck);
      }
      PressDialogButton(dialog, IDOK);
    });
    ASSERT_TRUE(EditProxy(manager_, &drive, nullptr));
    ASSERT_NE(drive.GetProxy(), nullptr);
    if (c.state == PasswordStored) {
      EXPECT_STREQ(drive.GetProxy()->GetSessionPassword(), "new-secret");
      EXPECT_EQ(drive.GetProxy()->GetPasswordState(), PasswordToSave);
    } else {
      // OK without touching the password keeps it and its state, even in the row where the
      // password box is disabled.
      EXPECT_STREQ(drive.GetProxy()->GetSessionPassword(), "stored-secret");
      EXPECT_EQ(drive.GetProxy()->GetPasswordState(), c.state);
    }
  }
}

TEST_F(DriveOptionDialogsTest, ChoosingPublicKeyOpensTheKeyDialogForTheProxy) {
  SessionT drive;
  int keyDialogs = 0;
  // The key dialog opens from inside the proxy dialog's callback, so its responder has to be
  // registered before EditProxy is called.
  AnswerT keys(kKeyPropertiesDialog, [&](HWND dialog) {
    ++keyDialogs;
    PressDialogButton(dialog, IDCANCEL);
  });
  AnswerT answer(kProxyDialog, [&](HWND dialog) {
    PressDialogButton(dialog, kProxyUseCheck);
    TypeDialogItemText(dialog, kProxyServerEdit, "gw.example");
    TypeDialogItemText(dialog, kProxyUsernameEdit, "ann");
    // Choosing the row opens the key dialog and returns after it has been answered, so the count
    // can be checked on the next line.
    SelectDialogListItem(dialog, kProxyAuthList, AuthPublicKey);
    EXPECT_EQ(keyDialogs, 1);
    EXPECT_FALSE(Enabled(dialog, kProxyPasswordEdit));
    SelectDialogListItem(dialog, kProxyAuthList, AuthKeyboardInteractive);
    EXPECT_EQ(keyDialogs, 1);
    // Choosing the public key method again opens the dialog again, which brings the count to 2.
    SelectDialogListItem(dialog, kProxyAuthList, AuthPublicKey);
    PressDialogButton(dialog, IDOK);
  });
  ASSERT_TRUE(EditProxy(manager_, &drive, nullptr));
  EXPECT_EQ(keyDialogs, 2);
  ASSERT_NE(drive.GetProxy(), nullptr);
  // The key dialog was cancelled both times, yet the method stays chosen: cancelling it does not
  // undo the selection in the list.
  EXPECT_EQ(drive.GetProxy()->GetAuthOption(), AuthPublicKey);
  EXPECT_EQ(drive.GetAuthOption(), AuthPassword);  // the drive's own method is another matter
}

TEST_F(DriveOptionDialogsTest, TheCreationMaskIsTheSumOfTheCheckedBoxesAndOnlyOkKeepsItCustom) {
  // Clicks are pressed in order, so a row that starts with custom off has to press
  // kCustomMaskCheck before the boxes react. In the third row 0x1ED loses 0x40 and gains 0x10,
  // giving 0x1BD. Closing with Esc does not bring back the old mask but leaves 0 with custom off,
  // whereas switching custom off and pressing OK keeps the number 0x124.
  struct Case {
    const char* what;
    bool custom;
    uint32_t mask;
    std::vector<int> clicks;
    int end;
    uint32_t storedMask;
    bool storedCustom;
  } cases[] = {
      {"user read and write", false, 0, {kCustomMaskCheck, 1070, 1071}, IDOK, 0x180, true},
      {"every box", false, 0, {kCustomMaskCheck, 1070, 1071, 1072, 1079, 1080, 1081, 1082, 1083, 1084}, IDOK, 0x1FF,
       true},
      {"a custom mask shown and changed", true, 0x1ED, {1080, 1072}, IDOK, 0x1BD, true},
      {"a custom mask closed with Esc", true, 0x1ED, {1071}, IDCANCEL, 0, false},
      {"custom switched off", true, 0x124, {kCustomMaskCheck}, IDOK, 0x124, false},
      {"boxes of a mask that is off take no clicks", false, 0, {1070}, IDOK, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SessionT drive;
    drive.SetFileCreationMask(c.mask, c.custom);
    AnswerT answer(kCreationMaskDialog, [&](HWND dialog) {
      EXPECT_EQ(IsDlgButtonChecked(dialog, kCustomMaskCheck) == BST_CHECKED, c.custom);
      // Checked before any click, so this covers how the stored mask is spread over the boxes:
      // each one is checked when its bit is set in the mask.
      for (const _MaskBox& box : kMaskBoxes) {
        EXPECT_EQ(Enabled(dialog, box.id), c.custom) << box.id;
        EXPECT_EQ(IsDlgButtonChecked(dialog, box.id) == BST_CHECKED, c.custom && (c.mask & box.bit) != 0) << box.id;
      }
      for (int id : c.clicks) PressDialogButton(dialog, id);
      PressDialogButton(dialog, c.end);
    });
    EditCreationMask(manager_, &drive, nullptr);
    // The result of EditCreationMask is not used, so the count is what proves that the dialog came
    // up, and did so once.
    EXPECT_EQ(answer.Asked(), 1);
    EXPECT_EQ(drive.IsCustomMask(), c.storedCustom);
    EXPECT_EQ(drive.GetCreationMask(), c.storedMask);
  }
}

TEST_F(DriveOptionDialogsTest, TheMountPointIsStoredExactlyAsTypedAndOnlyOnOk) {
  // An empty path is a valid answer, unlike an empty server in the proxy dialog, and spaces at
  // either end survive. The cancelled row expects the directory set before the dialog opened.
  struct Case {
    const char* typed;
    int button;
    bool answer;
    const char* stored;
  } cases[] = {
      {"/var/www", IDOK, true, "/var/www"},
      {"", IDOK, true, ""},
      {"  relative/dir with spaces ", IDOK, true, "  relative/dir with spaces "},
      {"/elsewhere", IDCANCEL, false, "/srv/data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    SessionT drive;
    drive.SetDirectory("/srv/data");
    AnswerT answer(kMountPointDialog, [&](HWND dialog) {
      EXPECT_EQ(DialogItemText(dialog, kMountPointEdit), "/srv/data");
      // The edit box has the focus from the start, so a user can type straight away.
      EXPECT_EQ(GetFocus(), GetDlgItem(dialog, kMountPointEdit));
      TypeDialogItemText(dialog, kMountPointEdit, c.typed);
      PressDialogButton(dialog, c.button);
    });
    EXPECT_EQ(EditMountPoint(manager_, &drive, nullptr), c.answer);
    EXPECT_STREQ(drive.GetDirectory(), c.stored);
  }
  // A path longer than the field is cut to 260 characters.
  SessionT drive;
  // 301 characters in all; what remains is the slash and the first 259 of the letters.
  std::string longPath = "/" + std::string(300, 'd');
  AnswerT answer(kMountPointDialog, [&](HWND dialog) {
    TypeDialogItemText(dialog, kMountPointEdit, longPath.c_str());
    PressDialogButton(dialog, IDOK);
  });
  EXPECT_TRUE(EditMountPoint(manager_, &drive, nullptr));
  EXPECT_EQ(std::string(drive.GetDirectory()), longPath.substr(0, 260));
}

// Narrows the path one unit at a time, which is enough for the plain ASCII names used here but
// would garble others. A null path gives an empty string, and index is filled in by the session.
std::string IconOf(const SessionT& session, int* index) {
  const char16_t* wide = session.GetIconpath(index);
  std::string narrow;
  for (int i = 0; wide && wide[i]; ++i) narrow.push_back(static_cast<char>(wide[i]));
  return narrow;
}

TEST_F(DriveOptionDialogsTest, TheIconChooserTakesAReadableImageFileOrAThemeIconName) {
  std::string image = testsupport::ScratchDirectory() + "/drive.svg";
  testsupport::WriteFileText(image, "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  // A path has to be absolute and lead to a readable file, while a theme name such as
  // "folder-remote" needs no file. "bad name" is neither.
  struct Case {
    std::string typed;
    bool taken;
  } cases[] = {
      {image, true},
      {"folder-remote", true},
      {testsupport::ScratchDirectory() + "/missing.png", false},
      {testsupport::ScratchDirectory(), false},  // a folder is no image
      {"relative/icon.png", false},
      {"", false},
      {"bad name", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    SessionT drive;
    // Index 4 is chosen to differ from the 0 that a newly taken icon gets, so the checks at the
    // end can tell a kept icon from a replaced one.
    drive.SetIconPath(u"previous-icon", 4);
    bool refused = false;
    AnswerT answer(kIconPickerDialog, [&](HWND dialog) {
      EXPECT_EQ(DialogItemText(dialog, kIconNameEdit), "previous-icon");
      TypeDialogItemText(dialog, kIconNameEdit, c.typed.c_str());
      RemoveBalloonTip();
      PressDialogButton(dialog, IDOK);
      if (IsWindowVisible(dialog)) {
        int control = 0;
        // Being refused means more than staying open: there must be a balloon with a title, and it
        // must point at the name box.
        refused = !BalloonControlTitle(dialog, &control).empty() && control == kIconNameEdit;
        PressDialogButton(dialog, IDCANCEL);
      }
    });
    EXPECT_EQ(ChangeDriveIcon(&drive, nullptr), c.taken);
    EXPECT_EQ(refused, !c.taken);
    // Starts at a value that neither outcome expects, so an index left unwritten would show up as
    // a failure.
    int index = -1;
    EXPECT_EQ(IconOf(drive, &index), c.taken ? c.typed : "previous-icon");
    EXPECT_EQ(index, c.taken ? 0 : 4);
  }
}

TEST_F(DriveOptionDialogsTest, TheThemeListOffersIconsEveryThemeHas) {
  SessionT drive;
  drive.SetIconPath(u"network-server", 0);
  AnswerT answer(kIconPickerDialog, [&](HWND dialog) {
    _UiItem list = ItemOf(dialog, kIconThemeList);
    // Guards the indexing below. An ASSERT in a lambda leaves the lambda alone, not the test
    // around it.
    ASSERT_GE(list.strings.size(), 4u);
    EXPECT_EQ(list.strings[1], "folder-remote");
    // The list opens on the row that matches the drive's current icon, not on row 0.
    EXPECT_EQ(list.strings[static_cast<size_t>(list.selected)], "network-server");  // the drive's icon
    SelectDialogListItem(dialog, kIconThemeList, 1);
    EXPECT_EQ(DialogItemText(dialog, kIconNameEdit), "folder-remote");
    SelectDialogListItem(dialog, kIconThemeList, 0);  // "another": the box keeps what it has
    EXPECT_EQ(DialogItemText(dialog, kIconNameEdit), "folder-remote");
    // Row 0 is still selected at this point, so the name stored afterwards comes from the box and
    // not from the list.
    PressDialogButton(dialog, IDOK);
  });
  EXPECT_TRUE(ChangeDriveIcon(&drive, nullptr));
  int index = -1;
  EXPECT_EQ(IconOf(drive, &index), "folder-remote");
}

TEST_F(DriveOptionDialogsTest, BrowseFindsTheImageWithTheOpenFileDialog) {
  std::string image = testsupport::ScratchDirectory() + "/my drive.png";
  // The contents are deliberately no picture: being readable is enough for the file to be taken.
  testsupport::WriteFileText(image, "not really a picture, but a readable file");
  int opened = 0;
  AnswerT files(kOpenFileDialog, [&](HWND dialog) {
    ++opened;
    TypeDialogItemText(dialog, kFileNameEdit, image.c_str());
    PressDialogButton(dialog, IDOK);
  });
  AnswerT answer(kIconPickerDialog, [&](HWND dialog) {
    // The press returns after the file dialog has been answered, so the box can be read right
    // away. The name contains a space, which is fine in the path of an existing file although "bad
    // name" is refused as a theme name.
    PressDialogButton(dialog, kIconBrowseButton);
    EXPECT_EQ(DialogItemText(dialog, kIconNameEdit), image);
    PressDialogButton(dialog, IDOK);
  });
  SessionT drive;
  EXPECT_TRUE(ChangeDriveIcon(&drive, nullptr));
  // Shows that the path came through the file dialog, which was opened once.
  EXPECT_EQ(opened, 1);
  int index = -1;
  EXPECT_EQ(IconOf(drive, &index), image);
}

}  // namespace
