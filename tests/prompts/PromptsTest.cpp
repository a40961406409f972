// The connect prompts as the user meets them: what each dialog shows, how
// the answers reach the library's buffers, Cancel, the balloons, the
// password-change mismatch rule and the banner's ignore box.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Service/Prompts.h"
#include "connection/Session.h"
#include "connection/UserInterfaceDelegate.h"
#include "platform/sync.h"
#include "platform/ui/headless.h"
#include "tests/support/HeadlessUi.h"

namespace {

using testsupport::DialogItemText;
using testsupport::TakeUiEventsOfKind;

// Searches the record of the dialog as it was shown, not the live window, so it also works after
// the dialog has closed. The pointer leads into the event and is good only as long as that is; an
// unknown id gives null.
const _UiItem* FindItem(const _UiEvent& shown, int id) {
  for (const _UiItem& item : shown.items) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

// Holds the windows a prompt may belong to. With no connect window the tests expect the main
// window as the dialog's parent; once OpenConnectWindow has run, they expect that one.
class PromptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Responders are registered globally and capture a test's locals by reference, so they are
    // cleared before and after each test. One left over would refer to variables that are gone.
    ClearDialogResponders();
    mainWindow_ = CreateDialogParamA(nullptr, MAKEINTRESOURCE(104), nullptr, nullptr, 0);
    ASSERT_NE(mainWindow_, nullptr);
    windows_.mainWindow = mainWindow_;
    windows_.connectWindow = nullptr;
    // Throws away the events recorded so far, including those of creating the main window, so that
    // a test counts only its own.
    TakeUiEvents();
  }
  void TearDown() override {
    ClearDialogResponders();
    // A balloon left standing would reach the next test, and the password change test expects to
    // find none when its dialog opens.
    RemoveBalloonTip();
    if (windows_.connectWindow != nullptr) DestroyWindow(windows_.connectWindow);
    DestroyWindow(mainWindow_);
  }
  // A stand-in connect window: a dialog with the password box 1010.
  HWND OpenConnectWindow() {
    // Kept in windows_ so that the prompts find it and TearDown destroys it.
    windows_.connectWindow = CreateDialogParamA(nullptr, MAKEINTRESOURCE(9), nullptr, nullptr, 0);
    return windows_.connectWindow;
  }

  HWND mainWindow_ = nullptr;
  _PromptWindows windows_{};
};

// ---------------------------------------------------------------------------

struct _PasswordCase {
  const char* name;
  // What the password buffer holds when the prompt is called. If it is not empty, the dialog must
  // say that the server refused it.
  const char* triedPassword;
  bool saveIn;
  int button;
  const char* typedUser;
  const char* typedPassword;
  // Presses the save box once, which inverts saveIn. With OK the inverted value comes back; with
  // Cancel the caller's value stays.
  bool toggleSave;
  // Sizes include the terminating null: 4 turns "abcdefgh" into "abc", and 6 turns "0123456789"
  // into "01234".
  int usernameSize;
  int passwordSize;
  bool expectConfirmed;
  const char* expectUser;
  const char* expectPassword;
  bool expectSave;
  const char* expectBalloon;
  int expectIcon;
};

TEST_F(PromptsTest, PasswordPromptShowsWhoAndReturnsAnswers) {
  const _PasswordCase cases[] = {
      {"first prompt", "", true, IDOK, "bob", "s3cret", false, kPromptBufferSize, kPromptBufferSize, true, "bob",
       "s3cret", true, "Password Required", TTI_INFO},
      {"rejected password", "wrong", false, IDOK, "alice", "right", true, kPromptBufferSize, kPromptBufferSize,
       true, "alice", "right", true, "Incorrect Password", TTI_ERROR},
      {"answers cut to buffers", "", true, IDOK, "abcdefgh", "0123456789", true, 4, 6, true, "abc", "01234", false,
       "Password Required", TTI_INFO},
      {"cancel leaves buffers", "wrong", true, IDCANCEL, "bob", "other", true, kPromptBufferSize, kPromptBufferSize,
       false, "alice", "wrong", true, "Incorrect Password", TTI_ERROR},
  };
  for (const _PasswordCase& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    // Plays the user. It runs while AskPassword is waiting, with the dialog open, and the button
    // it presses at the end lets the call return. The counter shows that the dialog came up
    // exactly once.
    SetDialogResponder(kPasswordDialog, [&](HWND dialog, const _UiEvent& shown) {
      ++calls;
      EXPECT_EQ(GetParent(dialog), mainWindow_);
      EXPECT_EQ(shown.caption, "Password Required for 'alice@example.net'");
      // Only a password that was tried is said to be refused.
      EXPECT_EQ(DialogItemText(dialog, kPasswordMessageId),
                c.triedPassword[0] ? "The server didn't accept the password you entered for 'alice@example.net'.\r\n\r\n"
                                     "Please try entering your password again."
                                   : "The server asks for the password of 'alice@example.net'.\r\n\r\n"
                                     "Please enter your password.");
      // Holds for the row with a size of 4 too: the limit cuts the answer, not the name shown at
      // the start.
      EXPECT_EQ(DialogItemText(dialog, kUsernameBoxId), "alice");
      EXPECT_EQ(IsDlgButtonChecked(dialog, kSavePasswordBoxId), c.saveIn ? BST_CHECKED : BST_UNCHECKED);
      std::string title, text;
      // Asked while the dialog is open, because the balloon must point at the password box at that
      // moment. Its texts are checked later from the recorded event.
      EXPECT_EQ(GetBalloonControl(&title, &text), GetDlgItem(dialog, kPasswordBoxId));
      EXPECT_EQ(title, c.expectBalloon);
      EXPECT_EQ(GetFocus(), GetDlgItem(dialog, kPasswordBoxId));
      SetDlgItemTextA(dialog, kUsernameBoxId, c.typedUser);
      SetDlgItemTextA(dialog, kPasswordBoxId, c.typedPassword);
      if (c.toggleSave) PressDialogButton(dialog, kSavePasswordBoxId);
      // Pressed after the boxes are filled, so the cancel row proves that typed answers are
      // dropped and not merely absent.
      PressDialogButton(dialog, c.button);
    });
    char user[kPromptBufferSize] = "alice", password[kPromptBufferSize];
    strcpy(password, c.triedPassword);
    bool save = c.saveIn;
    EXPECT_EQ(AskPassword(&windows_, "example.net", user, c.usernameSize, password, c.passwordSize, &save),
              c.expectConfirmed);
    EXPECT_EQ(calls, 1);
    EXPECT_STREQ(user, c.expectUser);
    EXPECT_STREQ(password, c.expectPassword);
    EXPECT_EQ(save, c.expectSave);
    std::vector<_UiEvent> balloons = TakeUiEventsOfKind("balloon");
    // An ASSERT, since the lines below index the first element.
    ASSERT_EQ(balloons.size(), 1u);
    EXPECT_EQ(balloons[0].caption, c.expectBalloon);
    EXPECT_EQ(balloons[0].text, c.expectIcon == TTI_ERROR
                                    ? "The password you provided wasn't accepted by the server. Check it and try again."
                                    : "The server requires a proper password to continue.");
    EXPECT_EQ(static_cast<int>(balloons[0].style), c.expectIcon);
    EXPECT_EQ(balloons[0].id, kPasswordBoxId);
  }
}

TEST_F(PromptsTest, LongUserAndServerAreCutToEightyCharacters) {
  const std::string user(60, 'u'), server(60, 's');
  // 60 + 1 + 60 makes 121 characters. The cut to 80 leaves the whole user, the @ and 19 characters
  // of the server. The quotes and the text around the name are not part of the limit.
  const std::string who = (user + "@" + server).substr(0, 80);
  std::vector<_UiEvent> shown;
  auto record = [&](HWND dialog, const _UiEvent& event) {
    // Copies the event, because it is examined after the dialogs have closed.
    shown.push_back(event);
    PressDialogButton(dialog, IDCANCEL);
  };
  // One recorder serves three dialogs, so the order of the calls below decides which index in
  // shown belongs to which dialog.
  for (int id : {kPasswordDialog, kKeyboardInteractiveDialog, kChangePasswordDialog}) SetDialogResponder(id, record);
  char name[kPromptBufferSize], old[kPromptBufferSize] = "", fresh[kPromptBufferSize] = "";
  strcpy(name, user.c_str());
  bool save = false;
  EXPECT_FALSE(AskPassword(&windows_, server.c_str(), name, sizeof name, old, sizeof old, &save));
  EXPECT_FALSE(AskKeyboardInteractive(&windows_, user.c_str(), server.c_str(), "", "", "Code:", false, fresh,
                                      sizeof fresh));
  // Takes the server before the user, while AskKeyboardInteractive takes the user first. The
  // single size stands for both password buffers, so they must be equally large.
  EXPECT_FALSE(AskNewPassword(&windows_, "Expired", server.c_str(), user.c_str(), old, fresh, sizeof old, false));
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].caption, "Password Required for '" + who + "'");
  EXPECT_EQ(FindItem(shown[0], kPasswordMessageId)->text,
            "The server asks for the password of '" + who + "'.\r\n\r\nPlease enter your password.");
  EXPECT_EQ(FindItem(shown[1], kInteractiveMessageId)->text, "Authentication prompt for '" + who + "'.");
  EXPECT_EQ(shown[2].caption, "Change Password for '" + who + "'");
}

// ---------------------------------------------------------------------------

struct _InteractiveCase {
  const char* name;
  const char* requestName;
  const char* prompt;
  bool echo;
  // False passes a null response buffer. The prompt then only shows its texts, with the answer box
  // hidden and disabled, and OK still counts as confirmed.
  bool withBuffer;
  // Includes the terminating null, so 4 keeps "123" of the typed "123456".
  int responseSize;
  int button;
  bool expectConfirmed;
  const char* expectCaption;
  const char* expectResponse;
};

TEST_F(PromptsTest, KeyboardInteractivePromptShowsRequestAndTakesAnswer) {
  const _InteractiveCase cases[] = {
      {"hidden answer", "Two-factor", "Verification code:", false, true, kPromptBufferSize, IDOK, true, "Two-factor",
       "123456"},
      {"echoed answer, template caption", "", "Favourite colour:", true, true, kPromptBufferSize, IDOK, true,
       "Keyboard Interactive Authnetication", "123456"},
      {"answer cut to size", "x", "Code:", false, true, 4, IDOK, true, "x", "123"},
      {"no prompt shows texts only", "Notice", nullptr, false, false, 0, IDOK, true, "Notice", ""},
      {"cancel", "Two-factor", "Code:", false, true, kPromptBufferSize, IDCANCEL, false, "Two-factor", "before"},
  };
  for (const _InteractiveCase& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    SetDialogResponder(kKeyboardInteractiveDialog, [&](HWND dialog, const _UiEvent& shown) {
      ++calls;
      EXPECT_EQ(shown.caption, c.expectCaption);
      EXPECT_EQ(DialogItemText(dialog, kInteractiveMessageId), "Authentication prompt for 'carol@host.example'.");
      EXPECT_EQ(DialogItemText(dialog, kInstructionTextId), "Answer the question.");
      EXPECT_EQ(DialogItemText(dialog, kPromptTextId), c.prompt != nullptr ? c.prompt : "");
      const _UiItem* box = FindItem(shown, kResponseBoxId);
      // Leaves only the responder when it fails, not the test; it is here because box is used
      // right after.
      ASSERT_NE(box, nullptr);
      EXPECT_EQ(box->visible, c.withBuffer);
      EXPECT_EQ(box->enabled, c.withBuffer);
      if (c.withBuffer) {
        EXPECT_EQ(GetFocus(), GetDlgItem(dialog, kResponseBoxId));
        // A password character of 0 means that the box shows what is typed, so the comparison must
        // equal echo.
        EXPECT_EQ(SendDlgItemMessageA(dialog, kResponseBoxId, EM_GETPASSWORDCHAR, 0, 0) == 0, c.echo);
      }
      // Done in every row, even where the box is hidden. Without a buffer the text has nowhere to
      // go and must not turn up in the response.
      SetDlgItemTextA(dialog, kResponseBoxId, "123456");
      PressDialogButton(dialog, c.button);
    });
    char response[kPromptBufferSize] = "before";
    // The null row never hands over this buffer, so it is emptied to agree with the expected text.
    // In the other rows "before" shows whether the prompt wrote anything: it survives a cancel.
    if (!c.withBuffer) response[0] = '\0';
    EXPECT_EQ(AskKeyboardInteractive(&windows_, "carol", "host.example", c.requestName, "Answer the question.",
                                     c.prompt, c.echo, c.withBuffer ? response : nullptr, c.responseSize),
              c.expectConfirmed);
    EXPECT_EQ(calls, 1);
    EXPECT_STREQ(response, c.expectResponse);
  }
}

// ---------------------------------------------------------------------------

struct _BannerCase {
  const char* name;
  const char* text;
  // A lone \n becomes \r\n, as a Windows edit box needs it, and an existing \r\n is left alone and
  // not made into \r\r\n. The mixed row has both kinds and a line end at the very start.
  const char* expectShown;
  bool checkIgnore;
  int button;
  // The ignore box decides this, not the button: with the box ticked, Esc turns banners off just
  // as OK does.
  bool expectShowBanner;
};

TEST_F(PromptsTest, BannerShowsLinesAndIgnoreBoxTurnsBannersOff) {
  const _BannerCase cases[] = {
      {"unix line ends", "Welcome\nNo entry\n", "Welcome\r\nNo entry\r\n", false, IDOK, true},
      {"windows line ends kept", "Welcome\r\nNo entry", "Welcome\r\nNo entry", false, IDOK, true},
      {"mixed and leading", "\nA\r\nB\nC", "\r\nA\r\nB\r\nC", false, IDOK, true},
      {"ignore with OK", "Hello", "Hello", true, IDOK, false},
      {"ignore with Esc", "Hello", "Hello", true, IDCANCEL, false},
      {"Esc without ignore", "Hello", "Hello", false, IDCANCEL, true},
  };
  for (const _BannerCase& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    SetDialogResponder(kBannerDialog, [&](HWND dialog, const _UiEvent& shown) {
      ++calls;
      EXPECT_EQ(shown.caption, "Server Message");
      EXPECT_EQ(DialogItemText(dialog, kBannerTextId), c.expectShown);
      EXPECT_EQ(GetFocus(), GetDlgItem(dialog, IDOK));
      // Must come before the button, which closes the dialog.
      if (c.checkIgnore) PressDialogButton(dialog, kIgnoreBannerBoxId);
      PressDialogButton(dialog, c.button);
    });
    SessionT session;
    session.SetShowBanner(!c.expectShowBanner);  // the prompt must set it either way
    ShowBanner(&windows_, c.text, &session);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(session.GetShowBanner(), c.expectShowBanner);
  }
}

// ---------------------------------------------------------------------------

TEST_F(PromptsTest, PasswordChangeKeepsDialogOpenUntilBothNewPasswordsMatch) {
  // With a connect window open, the dialog belongs to it, and the accepted password is copied into
  // it as well.
  HWND connectWindow = OpenConnectWindow();
  ASSERT_NE(connectWindow, nullptr);
  int calls = 0;
  SetDialogResponder(kChangePasswordDialog, [&](HWND dialog, const _UiEvent& shown) {
    // The responder runs again after the refused OK, so the count tells the two rounds apart.
    ++calls;
    EXPECT_EQ(GetParent(dialog), connectWindow);
    std::string title, text;
    if (calls == 1) {
      EXPECT_EQ(shown.caption, "Change Password for 'dave@files.example'");
      EXPECT_EQ(DialogItemText(dialog, kChangeMessageId),
                "The server has indicated that your old password for 'dave@files.example' has expired and that you "
                "need to change it in order to continue.");
      EXPECT_EQ(DialogItemText(dialog, kServerPromptTextId), "Password expired, change now");
      EXPECT_EQ(DialogItemText(dialog, kUsernameBoxId), "dave");
      EXPECT_EQ(GetFocus(), GetDlgItem(dialog, kOldPasswordBoxId));
      EXPECT_EQ(GetBalloonControl(&title, &text), nullptr);  // not a retry
      SetDlgItemTextA(dialog, kOldPasswordBoxId, "old-one");
      SetDlgItemTextA(dialog, kNewPasswordBoxId, "new-one");
      // Differs from the other box in the last character only, so a comparison that stopped early
      // would let it through.
      SetDlgItemTextA(dialog, kConfirmPasswordBoxId, "new-onf");
    } else {
      // After a mismatch both new boxes are emptied and the focus goes to the first of them, while
      // the old password stays, so the user retypes only what was in doubt.
      EXPECT_EQ(DialogItemText(dialog, kNewPasswordBoxId), "");
      EXPECT_EQ(DialogItemText(dialog, kConfirmPasswordBoxId), "");
      EXPECT_EQ(DialogItemText(dialog, kOldPasswordBoxId), "old-one");
      EXPECT_EQ(GetFocus(), GetDlgItem(dialog, kNewPasswordBoxId));
      EXPECT_EQ(GetBalloonControl(&title, &text), GetDlgItem(dialog, kNewPasswordBoxId));
      EXPECT_EQ(title, "New Password Doesn't Match Itself");
      SetDlgItemTextA(dialog, kNewPasswordBoxId, "new-one");
      SetDlgItemTextA(dialog, kConfirmPasswordBoxId, "new-one");
    }
    // The same press in both rounds: the first is answered with the warning, the second ends the
    // prompt.
    PressDialogButton(dialog, IDOK);
  });
  char old[kPromptBufferSize] = "", fresh[kPromptBufferSize] = "";
  EXPECT_TRUE(AskNewPassword(&windows_, "Password expired, change now", "files.example", "dave", old, fresh,
                             sizeof old, false));
  EXPECT_EQ(calls, 2);
  EXPECT_STREQ(old, "old-one");
  EXPECT_STREQ(fresh, "new-one");
  // The connect window's own password box now holds the new password, not the expired one.
  EXPECT_EQ(DialogItemText(connectWindow, kPasswordBoxId), "new-one");
  std::vector<_UiEvent> balloons = TakeUiEventsOfKind("balloon");
  // One balloon for the two rounds: the mismatch warning. The opening of the dialog shows none,
  // because the last argument says that this is no retry.
  ASSERT_EQ(balloons.size(), 1u);
  EXPECT_EQ(balloons[0].caption, "New Password Doesn't Match Itself");
  EXPECT_EQ(balloons[0].text,
            "Please make sure that you typed the same new password in both boxes by retyping your new password.");
  EXPECT_EQ(static_cast<int>(balloons[0].style), TTI_WARNING);
  EXPECT_EQ(balloons[0].id, kNewPasswordBoxId);
}

TEST_F(PromptsTest, PasswordChangeRetryWarnsAndCancelAnswersNothing) {
  int calls = 0;
  SetDialogResponder(kChangePasswordDialog, [&](HWND dialog, const _UiEvent&) {
    ++calls;
    EXPECT_EQ(GetParent(dialog), mainWindow_);
    EXPECT_EQ(GetFocus(), GetDlgItem(dialog, kOldPasswordBoxId));
    SetDlgItemTextA(dialog, kOldPasswordBoxId, "typed");
    SetDlgItemTextA(dialog, kNewPasswordBoxId, "same");
    SetDlgItemTextA(dialog, kConfirmPasswordBoxId, "same");
    PressDialogButton(dialog, IDCANCEL);
  });
  char old[kPromptBufferSize] = "kept", fresh[kPromptBufferSize] = "kept too";
  // The final true marks a retry, which brings up the rejection balloon at once, on the old
  // password box. The new passwords typed here match, so only Cancel can be what keeps the buffers
  // unchanged.
  EXPECT_FALSE(AskNewPassword(&windows_, "Again", "files.example", "dave", old, fresh, sizeof old, true));
  EXPECT_EQ(calls, 1);
  EXPECT_STREQ(old, "kept");
  EXPECT_STREQ(fresh, "kept too");
  std::vector<_UiEvent> balloons = TakeUiEventsOfKind("balloon");
  ASSERT_EQ(balloons.size(), 1u);
  EXPECT_EQ(balloons[0].caption, "New Password Not Accepted");
  EXPECT_EQ(balloons[0].text,
            "The new password you entered the last time was rejected by the server. It may have been the same as your "
            "old password, too short, too long, or too simple.");
  EXPECT_EQ(static_cast<int>(balloons[0].style), TTI_ERROR);
  EXPECT_EQ(balloons[0].id, kOldPasswordBoxId);
}

TEST_F(PromptsTest, NewPasswordsAreComparedWithinTheBufferSize) {
  // Beyond the buffer the two boxes may differ: what is kept is the same.
  SetDialogResponder(kChangePasswordDialog, [&](HWND dialog, const _UiEvent&) {
    SetDlgItemTextA(dialog, kOldPasswordBoxId, "old");
    SetDlgItemTextA(dialog, kNewPasswordBoxId, "abcdXYZ");
    SetDlgItemTextA(dialog, kConfirmPasswordBoxId, "abcdQ");
    PressDialogButton(dialog, IDOK);
  });
  // Room for four characters and the null. "abcdXYZ" and "abcdQ" both shrink to "abcd", so they
  // count as equal and OK is accepted.
  char old[5] = "", fresh[5] = "";
  EXPECT_TRUE(AskNewPassword(&windows_, "p", "s", "u", old, fresh, sizeof old, false));
  EXPECT_STREQ(old, "old");
  EXPECT_STREQ(fresh, "abcd");
}

TEST_F(PromptsTest, PromptRunsOnTheConnectingThread) {
  // 0 stands for a dialog that never ran; the check against 0 at the end rules that out before the
  // two ids are compared.
  DWORD dialogThread = 0;
  SetDialogResponder(kKeyboardInteractiveDialog, [&](HWND dialog, const _UiEvent&) {
    dialogThread = GetCurrentThreadId();
    SetDlgItemTextA(dialog, kResponseBoxId, "yes");
    PressDialogButton(dialog, IDOK);
  });
  char response[kPromptBufferSize] = "";
  bool confirmed = false;
  DWORD connectingThread = 0;
  std::thread connecting([&] {
    connectingThread = GetCurrentThreadId();
    confirmed = AskKeyboardInteractive(&windows_, "erin", "h", "", "", "Continue?", true, response, sizeof response);
  });
  // The other thread writes response, confirmed and both ids without a lock, so they may be read
  // only after the join.
  connecting.join();
  EXPECT_TRUE(confirmed);
  EXPECT_STREQ(response, "yes");
  EXPECT_NE(dialogThread, 0u);
  EXPECT_EQ(dialogThread, connectingThread);
}

TEST_F(PromptsTest, PromptWithoutContextIsFatal) {
  char user[8] = "u", password[8] = "";
  bool save = false;
  // EXPECT_DEATH runs the call in a child process, so the test program itself goes on. The other
  // arguments are valid, which leaves the null context as the cause.
  EXPECT_DEATH(AskPassword(nullptr, "s", user, sizeof user, password, sizeof password, &save), "");
}

}  // namespace
