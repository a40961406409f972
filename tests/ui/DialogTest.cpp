// Dialogs from templates: their controls and texts, modal dialogs answered
// by a responder, by default, and by a real terminal, a modeless dialog
// served by the thread's loop, and the one balloon of the process.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/sync.h"
#include "platform/ui/headless.h"
#include "tests/support/HeadlessUi.h"
#include "tests/support/Terminal.h"

namespace {

// Checks the headless dialog layer by building dialogs from numbered templates and observing them
// through window calls, recorded UI events and return values. Modal dialogs are answered by a
// responder registered for the template's number, by prompts on a pseudo-terminal, or, with
// neither, by Cancel; a modeless one is driven by a message loop in the test. LoginProcedure and
// ProgressProcedure take a pointer to a test's struct at WM_INITDIALOG and keep it with the
// window, which is how results get back to the test. Responders, recorded events and the balloon
// outlive a single test, so the fixture resets them around each one.
class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearDialogResponders();
    // The result is dropped on purpose: taking the events empties the record, so the exact counts
    // the tests expect start from zero.
    TakeUiEvents();
  }
  void TearDown() override {
    ClearDialogResponders();
    RemoveBalloonTip();
  }
};

using testsupport::TakeUiEventsOfKind;
using testsupport::DialogItemText;

// ---------------------------------------------------------------------------

struct _ExpectedItem {
  // Plain labels share the id -1, so an item is identified by its position in the template, not by
  // its id.
  int id;
  const char* className;
  const char* text;
  DWORD style;  // bits that must be set
};

// One template as it should come out, with its items in template order.
struct _ExpectedDialog {
  int id;
  const char* caption;
  std::vector<_ExpectedItem> items;
};

// Creates each dialog without a procedure, so what is described comes from the template alone and
// no WM_INITDIALOG code has changed a text or a state.
TEST_F(DialogTest, TemplatesGiveTheControlsAndTextsOfEachDialog) {
  const DWORD check = BS_AUTOCHECKBOX, secret = ES_PASSWORD, text = ES_READONLY | ES_MULTILINE | WS_VSCROLL;
  const _ExpectedDialog dialogs[] = {
      {117,
       "Server Message",
       {{-1, "Static", "The server asked that you see the following message before continuing.", 0},
        {1048, "Edit", "", text},
        {1011, "Button", "&Ignore these messages from this server.", check},
        {1, "Button", "&OK", BS_DEFPUSHBUTTON}}},
      {9,
       "Password Required",
       {{1066, "Static", "", 0},
        {-1, "Static", "&Username:", 0},
        {1009, "Edit", "", 0},
        {-1, "Static", "&Password:", 0},
        {1010, "Edit", "", secret},
        {1011, "Button", "&Save Password", check},
        {1, "Button", "&OK", BS_DEFPUSHBUTTON},
        {2, "Button", "&Cancel", 0}}},
      {116,
       "Keyboard Interactive Authnetication",
       {{1068, "Static", "", 0},
        {1043, "Static", "", 0},
        {1044, "Static", "", 0},
        {1002, "Edit", "", secret},
        {1, "Button", "OK", BS_DEFPUSHBUTTON},
        {2, "Button", "Cancel", 0}}},
      {118,
       "Change Remote Password",
       {{1067, "Static", "", 0},
        {1049, "Static", "", 0},
        {-1, "Static", "Username: ", 0},
        {1009, "Edit", "", WS_DISABLED},
        {-1, "Static", "Old Password: ", 0},
        {1005, "Edit", "", secret},
        {-1, "Static", "New Password: ", 0},
        {1002, "Edit", "", secret},
        {-1, "Static", "Confirm New Password: ", 0},
        {1050, "Edit", "", secret},
        {1, "Button", "OK", BS_DEFPUSHBUTTON},
        {2, "Button", "Cancel", 0}}},
      {105,
       "Unknown Host Key",
       {{1041, "Edit", "", text},
        {1007, "Button", "Accept &Always", BS_DEFPUSHBUTTON},
        {1037, "Button", "Accept &Once", 0},
        {2, "Button", "&Cancel", 0}}},
      {104,
       "Connecting...",
       {{1039, "Static", "", SS_CENTER}, {1036, "Static", "", SS_CENTER}, {1038, "msctls_progress32", "", 0}}},
  };
  for (const _ExpectedDialog& expected : dialogs) {
    SCOPED_TRACE(expected.id);
    HWND dialog = CreateDialogParamA(nullptr, MAKEINTRESOURCE(expected.id), nullptr, nullptr, 0);
    ASSERT_NE(dialog, nullptr);
    _UiEvent shown = DescribeDialog(dialog);
    EXPECT_EQ(shown.id, expected.id);
    EXPECT_EQ(shown.caption, expected.caption);
    // Has to stop the test on a mismatch, because the loop below indexes expected.items with the
    // positions of shown.items.
    ASSERT_EQ(shown.items.size(), expected.items.size());
    for (size_t i = 0; i < shown.items.size(); ++i) {
      const _UiItem& item = shown.items[i];
      EXPECT_EQ(item.id, expected.items[i].id) << i;
      EXPECT_EQ(item.className, expected.items[i].className) << i;
      EXPECT_EQ(item.text, expected.items[i].text) << i;
      // Compares just the expected bits, so further styles on a control do no harm. An expected
      // style of 0 passes for any control, while a multi-bit value such as text needs all three of
      // its bits.
      EXPECT_EQ(item.style & expected.items[i].style, expected.items[i].style) << i;
      // Holds in both directions: edit 1009 of dialog 118 is listed with WS_DISABLED and so must
      // be reported as not enabled.
      EXPECT_EQ(item.enabled, !(item.style & WS_DISABLED)) << i;
      EXPECT_TRUE(item.visible) << i;
    }
    EXPECT_TRUE(DestroyWindow(dialog));
  }
  // Only secret edits hide what is typed.
  HWND password = CreateDialogParamA(nullptr, MAKEINTRESOURCE(9), nullptr, nullptr, 0);
  // A non-zero answer is the character drawn in place of the typed ones; zero means the edit shows
  // its text as it is.
  EXPECT_NE(SendDlgItemMessageA(password, 1010, EM_GETPASSWORDCHAR, 0, 0), 0);
  EXPECT_EQ(SendDlgItemMessageA(password, 1009, EM_GETPASSWORDCHAR, 0, 0), 0);
  DestroyWindow(password);
  // An unknown template gives a null window here and -1 from the modal call, which a caller can
  // tell apart from IDCANCEL.
  EXPECT_EQ(CreateDialogParamA(nullptr, MAKEINTRESOURCE(4242), nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(DialogBoxParamA(nullptr, MAKEINTRESOURCE(4242), nullptr, nullptr, 0), -1);
}

// ---------------------------------------------------------------------------
// A password dialog procedure of the shape the system's prompts have.

struct _Login {
  // Goes in as the name to show in edit 1009 and is overwritten with that edit's text on OK;
  // Cancel leaves it alone.
  std::string user;
  std::string password;
  bool save = false;
  int initDialogs = 0;
  int cancels = 0;
  // The thread that ran WM_INITDIALOG, compared later with the one that ran the responder.
  DWORD thread = 0;
};

// The _Login pointer arrives only with WM_INITDIALOG and is stored in GWLP_USERDATA for the
// messages after it. Until then the value read at the top is null, so no branch but WM_COMMAND may
// rely on it.
INT_PTR LoginProcedure(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* login = reinterpret_cast<_Login*>(GetWindowLongPtrA(dialog, GWLP_USERDATA));
  switch (message) {
    case WM_INITDIALOG:
      login = reinterpret_cast<_Login*>(lParam);
      SetWindowLongPtrA(dialog, GWLP_USERDATA, lParam);
      ++login->initDialogs;
      login->thread = GetCurrentThreadId();
      SetWindowTextA(dialog, "Password Required for 'alice@example'");
      SetDlgItemTextA(dialog, 1009, login->user.c_str());
      // Showing the balloon also moves the focus to the password edit, which the responder test
      // checks.
      ShowBalloonTip(GetDlgItem(dialog, 1010), "Password Required",
                     "The server requires a proper password to continue.", TTI_INFO, true);
      // FALSE tells the dialog manager that the focus has been set already; TRUE would let it pick
      // the default control instead.
      return FALSE;
    case WM_COMMAND:
      if (LOWORD(wParam) == IDOK) {
        login->user = DialogItemText(dialog, 1009);
        login->password = DialogItemText(dialog, 1010);
        login->save = IsDlgButtonChecked(dialog, 1011) == BST_CHECKED;
        EndDialog(dialog, IDOK);
      } else if (LOWORD(wParam) == IDCANCEL) {
        ++login->cancels;
        EndDialog(dialog, IDCANCEL);
      }
      // Reports every command as handled, including control notifications that are neither OK nor
      // Cancel and change nothing.
      return TRUE;
    default:
      return FALSE;
  }
}

// The dialog runs on a worker thread, and the responder is expected on that same thread, where it
// works on the controls before pressing OK.
TEST_F(DialogTest, ModalDialogOnWorkerIsAnsweredByTheResponder) {
  DWORD responderThread = 0;
  std::string responderSaw;
  SetDialogResponder(9, [&](HWND dialog, const _UiEvent& shown) {
    responderThread = GetCurrentThreadId();
    EXPECT_EQ(shown.caption, "Password Required for 'alice@example'");
    EXPECT_EQ(DialogItemText(dialog, 1009), "alice");
    EXPECT_EQ(GetFocus(), GetDlgItem(dialog, 1010));  // the balloon gave it the focus
    SetDlgItemTextA(dialog, 1010, "hunter2");
    CheckDlgButton(dialog, 1011, BST_CHECKED);
    // Index 4 is edit 1010 in template 9, after 1066, a label, 1009 and another label. The
    // description masks its text, giving seven stars for "hunter2", whereas DialogItemText returns
    // the real characters.
    responderSaw = DescribeDialog(dialog).items[4].text;
    PressDialogButton(dialog, IDOK);
  });
  _Login login{"alice"};
  INT_PTR result = 0;
  std::thread worker([&] {
    result = DialogBoxParamA(nullptr, MAKEINTRESOURCE(9), nullptr, LoginProcedure, reinterpret_cast<LPARAM>(&login));
  });
  // The responder and the procedure write to this test's locals without a lock, so nothing may be
  // read before the join.
  worker.join();
  EXPECT_EQ(result, IDOK);
  EXPECT_EQ(login.initDialogs, 1);
  EXPECT_EQ(login.user, "alice");
  EXPECT_EQ(login.password, "hunter2");
  EXPECT_TRUE(login.save);
  EXPECT_EQ(responderThread, login.thread);
  EXPECT_NE(login.thread, GetCurrentThreadId());
  std::vector<_UiEvent> dialogs = TakeUiEventsOfKind("dialog");
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].id, 9);
  EXPECT_NE(dialogs[0].text.find("alice"), std::string::npos);
  EXPECT_EQ(responderSaw, "*******");  // what the screen shows of a secret edit
  EXPECT_EQ(GetBalloonControl(nullptr, nullptr), nullptr);  // went with the dialog
}

// A dialog that refuses OK stays open; the responder is asked again.
INT_PTR MatchProcedure(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
  // WM_INITDIALOG gets TRUE, accepting the default focus; all other messages except commands are
  // left to the default handling.
  if (message != WM_COMMAND) return message == WM_INITDIALOG;
  if (LOWORD(wParam) == IDOK) {
    if (DialogItemText(dialog, 1002) != DialogItemText(dialog, 1050)) {
      // Both edits are emptied and EndDialog is not called, so the dialog stays open and the next
      // round starts from blank fields.
      SetDlgItemTextA(dialog, 1002, "");
      SetDlgItemTextA(dialog, 1050, "");
      ShowBalloonTip(GetDlgItem(dialog, 1002), "New Password Doesn't Match Itself", "Retype it.", TTI_WARNING, true);
      return TRUE;
    }
    EndDialog(dialog, IDOK);
  } else if (LOWORD(wParam) == IDCANCEL) {
    EndDialog(dialog, IDCANCEL);
  }
  return TRUE;
}

// Round one enters "new-one" and "typo", which MatchProcedure refuses with a balloon; round two
// enters "new-one" twice and ends with IDOK. The responder sees an empty 1002 both times, first
// because nothing was entered yet, then because the refusal cleared it. One refusal means one
// balloon event.
TEST_F(DialogTest, DialogThatStaysOpenIsAnsweredAgain) {
  std::vector<std::string> seenNew;
  SetDialogResponder(118, [&](HWND dialog, const _UiEvent&) {
    seenNew.push_back(DialogItemText(dialog, 1002));
    SetDlgItemTextA(dialog, 1002, "new-one");
    SetDlgItemTextA(dialog, 1050, seenNew.size() == 1 ? "typo" : "new-one");
    PressDialogButton(dialog, IDOK);
  });
  EXPECT_EQ(DialogBoxParamA(nullptr, MAKEINTRESOURCE(118), nullptr, MatchProcedure, 0), IDOK);
  EXPECT_EQ(seenNew, (std::vector<std::string>{"", ""}));
  EXPECT_EQ(TakeUiEventsOfKind("balloon").size(), 1u);

  // A responder that never gets the dialog past OK: Cancel in the end.
  SetDialogResponder(118, [](HWND dialog, const _UiEvent&) {
    SetDlgItemTextA(dialog, 1002, "a");
    SetDlgItemTextA(dialog, 1050, "b");
    PressDialogButton(dialog, IDOK);
  });
  // "a" never matches "b", so MatchProcedure refuses every OK; the call returns because the asking
  // is given up and Cancel is sent.
  EXPECT_EQ(DialogBoxParamA(nullptr, MAKEINTRESOURCE(118), nullptr, MatchProcedure, 0), IDCANCEL);
}

TEST_F(DialogTest, ModalDialogDisablesItsOwnerWhileOpen) {
  HWND owner = CreateDialogParamA(nullptr, MAKEINTRESOURCE(104), nullptr, nullptr, 0);
  ASSERT_NE(owner, nullptr);
  // Starts as true so that the check below also fails if the responder is never called.
  bool ownerEnabled = true;
  SetDialogResponder(117, [&](HWND dialog, const _UiEvent&) {
    ownerEnabled = IsWindowEnabled(GetParent(dialog));
    PressDialogButton(dialog, IDOK);
  });
  // Ends the dialog with the id of whichever command arrives, so the result is the button that was
  // pressed.
  auto ending = [](HWND dialog, UINT message, WPARAM wParam, LPARAM) -> INT_PTR {
    if (message == WM_COMMAND) EndDialog(dialog, LOWORD(wParam));
    return message == WM_COMMAND;
  };
  EXPECT_EQ(DialogBoxParamA(nullptr, MAKEINTRESOURCE(117), owner, ending, 0), IDOK);
  EXPECT_FALSE(ownerEnabled);  // while the modal dialog was open
  EXPECT_TRUE(IsWindowEnabled(owner));
  DestroyWindow(owner);
}

TEST_F(DialogTest, WithoutResponderOrTerminalTheDialogIsCancelled) {
  int devNull = open("/dev/null", O_RDONLY);
  ASSERT_GE(devNull, 0);
  // Standard input is replaced so that no terminal is found there even when the tests are started
  // from one. The change lasts for the rest of the process.
  ASSERT_EQ(dup2(devNull, STDIN_FILENO), STDIN_FILENO);
  close(devNull);
  // The procedure sees Cancel and ends the dialog itself.
  _Login login{"alice"};
  EXPECT_EQ(DialogBoxParamA(nullptr, MAKEINTRESOURCE(9), nullptr, LoginProcedure, reinterpret_cast<LPARAM>(&login)),
            IDCANCEL);
  // IDCANCEL alone would not show that the procedure was asked; the count proves it received the
  // command exactly once.
  EXPECT_EQ(login.cancels, 1);
  EXPECT_EQ(login.password, "");
  // A procedure that ignores Cancel, and a dialog without a procedure, end
  // with IDCANCEL all the same.
  auto ignoring = [](HWND, UINT message, WPARAM, LPARAM) -> INT_PTR { return message == WM_COMMAND; };
  EXPECT_EQ(DialogBoxParamA(nullptr, MAKEINTRESOURCE(117), nullptr, ignoring, 0), IDCANCEL);
  EXPECT_EQ(DialogBoxParamA(nullptr, MAKEINTRESOURCE(105), nullptr, nullptr, 0), IDCANCEL);
  // One event for each of the three modal calls above, whether or not the dialog had a procedure.
  EXPECT_EQ(TakeUiEventsOfKind("dialog").size(), 3u);
}

// ---------------------------------------------------------------------------

struct _Progress {
  int commands = 0;
  // Set just before DestroyWindow, so the test can tell that the procedure closed the window
  // itself.
  HWND destroyed = nullptr;
};

INT_PTR ProgressProcedure(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* progress = reinterpret_cast<_Progress*>(GetWindowLongPtrA(dialog, GWLP_USERDATA));
  switch (message) {
    case WM_INITDIALOG:
      SetWindowLongPtrA(dialog, GWLP_USERDATA, lParam);
      // The bar runs from 0 to 16 in steps of 1, so its position equals the number of WM_APP
      // messages handled.
      SendDlgItemMessageA(dialog, 1038, PBM_SETRANGE, 0, MAKELPARAM(0, 16));
      SendDlgItemMessageA(dialog, 1038, PBM_SETSTEP, 1, 0);
      return TRUE;
    // lParam carries a pointer to the stage text, not a copy, so the sender must keep the text
    // alive until this message is handled.
    case WM_APP:
      SetDlgItemTextA(dialog, 1036, reinterpret_cast<const char*>(lParam));
      SendDlgItemMessageA(dialog, 1038, PBM_STEPIT, 0, 0);
      return TRUE;
    case WM_COMMAND:
      ++progress->commands;
      if (LOWORD(wParam) == IDCANCEL) {
        progress->destroyed = dialog;
        DestroyWindow(dialog);
      }
      return TRUE;
    default:
      return FALSE;
  }
}

// Drains the calling thread's queue without blocking and returns how many messages it dispatched,
// so a caller can sleep when there were none. The limit of 100 keeps it from running forever if
// handling a message posts another.
int ServeMessages() {
  MSG message;
  int served = 0;
  for (; served < 100 && PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE); ++served) DispatchMessageA(&message);
  return served;
}

TEST_F(DialogTest, ModelessDialogIsServedByTheThreadsLoop) {
  _Progress progress;
  HWND dialog =
      CreateDialogParamA(nullptr, MAKEINTRESOURCE(104), nullptr, ProgressProcedure, reinterpret_cast<LPARAM>(&progress));
  ASSERT_NE(dialog, nullptr);
  EXPECT_FALSE(IsWindowVisible(dialog));
  // Creating the modeless dialog records no event; the one expected below comes from ShowWindow.
  EXPECT_TRUE(TakeUiEventsOfKind("dialog").empty());
  ShowWindow(dialog, SW_SHOW);
  EXPECT_TRUE(IsWindowVisible(dialog));
  ASSERT_EQ(TakeUiEventsOfKind("dialog").size(), 1u);

  // Static because PostMessageA returns before the text is read; the pointers must stay valid
  // until the loop dispatches them.
  static const char kStages[][24] = {"Resolving host...", "Connecting..."};
  for (const char* stage : kStages) ASSERT_TRUE(PostMessageA(dialog, WM_APP, 0, reinterpret_cast<LPARAM>(stage)));
  // SendMessageA blocks its thread until this thread has handled the command, so the loop must run
  // before the join; joining first would leave both waiting.
  std::thread sender([dialog] { SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(1039, 0), 0); });
  // Waits for the command itself rather than for a message count. An idle wait is bounded at 400
  // rounds of 5 ms, about 2 seconds.
  for (int round = 0; round < 400 && progress.commands == 0; ++round) {
    if (!ServeMessages()) usleep(5000);
  }
  sender.join();
  EXPECT_EQ(progress.commands, 1);  // the other thread's command, answered in the loop
  EXPECT_EQ(DialogItemText(dialog, 1036), "Connecting...");
  // Two posted stages at one step each. Both were queued before the sender started, so the first
  // round of the loop already served them.
  EXPECT_EQ(SendDlgItemMessageA(dialog, 1038, PBM_GETPOS, 0, 0), 2);

  // ProgressProcedure returns FALSE for WM_CLOSE, so the default handling turns it into an
  // IDCANCEL command, and that branch destroys the window.
  ASSERT_TRUE(PostMessageA(dialog, WM_CLOSE, 0, 0));  // becomes Cancel
  ServeMessages();
  EXPECT_EQ(progress.destroyed, dialog);
  EXPECT_FALSE(IsWindow(dialog));
}

TEST_F(DialogTest, NewBalloonReplacesTheOneShown) {
  HWND dialog = CreateDialogParamA(nullptr, MAKEINTRESOURCE(9), nullptr, nullptr, 0);
  ASSERT_NE(dialog, nullptr);
  HWND password = GetDlgItem(dialog, 1010), user = GetDlgItem(dialog, 1009);
  // Without a control there is nothing to attach to: this call records no event, which is why
  // three calls leave two balloons below.
  ShowBalloonTip(nullptr, "Nobody", "nothing", TTI_ERROR, false);
  ShowBalloonTip(password, "Incorrect Password", "Check it and try again.", TTI_ERROR, true);
  ShowBalloonTip(user, "The username field was left blank", "You must specify a username to connect.", TTI_ERROR,
                 false);
  std::string title, text;
  EXPECT_EQ(GetBalloonControl(&title, &text), user);
  EXPECT_EQ(title, "The username field was left blank");
  EXPECT_EQ(text, "You must specify a username to connect.");
  EXPECT_EQ(GetFocus(), user);
  std::vector<_UiEvent> balloons = TakeUiEventsOfKind("balloon");
  ASSERT_EQ(balloons.size(), 2u);
  EXPECT_EQ(balloons[0].id, 1010);
  EXPECT_EQ(balloons[0].style, static_cast<UINT>(TTI_ERROR));
  EXPECT_EQ(balloons[1].id, 1009);
  // Destroying another control leaves it; destroying its control takes it.
  DestroyWindow(password);
  EXPECT_EQ(GetBalloonControl(nullptr, nullptr), user);
  // Takes the user edit with it as a child window, and therefore the balloon too.
  DestroyWindow(dialog);
  EXPECT_EQ(GetBalloonControl(nullptr, nullptr), nullptr);
}

// ---------------------------------------------------------------------------

using testsupport::_TerminalStep;

// Runs the prompt program under a pseudo-terminal, answering its prompts;
// it prints its result line and exits 0. Returns everything the terminal
// showed.
std::string AnswerThroughTerminal(const std::vector<std::string>& arguments, const std::vector<_TerminalStep>& steps) {
  testsupport::_TerminalRun run = testsupport::RunOnTerminal(UI_TERMINAL_PROMPT, arguments, steps);
  // The newline after the result is required as well, so a line cut off halfway does not count as
  // a result.
  size_t result = run.shown.find("result=");
  EXPECT_TRUE(result != std::string::npos && run.shown.find('\n', result) != std::string::npos) << run.shown;
  EXPECT_EQ(run.exitCode, 0) << run.shown;
  return run.shown;
}

TEST_F(DialogTest, TerminalAnswersThePromptsWithoutEchoingSecrets) {
  const std::string secret = "s3cret-Word";
  struct Case {
    // The first argument picks the dialog. The secret is passed along for "9", whose result line
    // reports match instead of the password, so the whole output can be searched for the secret.
    std::vector<std::string> arguments;
    // Each step pairs the text to wait for with the answer to give: "" is a bare Enter and "\x04"
    // is Ctrl-D, the end of input.
    std::vector<_TerminalStep> steps;
    // Looked for as a substring of the output. For dialogs the number is the button's id, such as
    // 1037 for Accept Once or 2 for Cancel; for "save" it is 1 or 0 for whether a name was chosen.
    const char* result;
  } cases[] = {
      // Enter keeps the user name shown; the password is read without echo.
      {{"9", secret},
       {{"Username: [alice] ", ""}, {"Password: ", secret}, {"Save password? [y/N] ", "y"}},
       "result=1 user=alice save=1 match=1"},
      // A bare Enter does not save the password.
      {{"9", secret},
       {{"Username: [alice] ", ""}, {"Password: ", secret}, {"Save password? [y/N] ", ""}},
       "result=1 user=alice save=0 match=1"},
      // The host key message is printed; a choice among the buttons.
      {{"105"}, {{"2) Accept Once", "2"}}, "result=1037"},
      // An empty answer is Cancel, though Accept Always is the default button.
      {{"105"}, {{"An empty answer is Cancel.", ""}}, "result=2"},
      // The end of input cancels.
      {{"9", secret}, {{"Username: [alice] ", "\x04"}}, "result=2 user=alice save=0 match=0"},
      // A file dialog asks for the name as a line.
      {{"save"}, {{"File name: ", "key"}}, "result=1 path=/srv/keys/key.pub"},
      {{"save"}, {{"File name: ", "\x04"}}, "result=0 path="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[0]);
    std::string output = AnswerThroughTerminal(c.arguments, c.steps);
    EXPECT_NE(output.find(c.result), std::string::npos) << output;
    EXPECT_EQ(output.find(secret), std::string::npos) << output;
    // Each question is printed once, without the controls' accelerators.
    EXPECT_EQ(output.find('&'), std::string::npos) << output;
    // Picks a text that each kind of dialog must show exactly once; the second search starts one
    // past the first hit, so a repeated prompt is caught.
    const char* once = c.arguments[0] == "9" ? "Username:" : c.arguments[0] == "save" ? "File name:" : "Accept Always";
    size_t first = output.find(once);
    EXPECT_TRUE(first != std::string::npos && output.find(once, first + 1) == std::string::npos) << output;
  }
}

}  // namespace
