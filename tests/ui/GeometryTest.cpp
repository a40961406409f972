// Window geometry and painting in the headless UI layer: messages routed to
// a modeless dialog, paint records that show a progress bar's stages, and
// the common-controls check.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/ui/headless.h"

namespace {

const int kProgressDialog = 104;
const int kProgressBar = 1038;

std::vector<_UiEvent> EventsOfKind(const std::string& kind) {
  std::vector<_UiEvent> chosen;
  for (_UiEvent& event : TakeUiEvents()) {
    if (event.kind == kind) chosen.push_back(event);
  }
  return chosen;
}

// The messages the dialog procedure was given, after WM_INITDIALOG.
std::vector<UINT> gDialogMessages;

INT_PTR RecordingProcedure(HWND, UINT message, WPARAM, LPARAM) {
  if (message >= WM_APP) gDialogMessages.push_back(message);
  return message == WM_INITDIALOG;
}

LRESULT PlainProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message >= WM_APP) gDialogMessages.push_back(message);
  return DefWindowProcA(window, message, wParam, lParam);
}

HWND MakePlainWindow(HWND parent) {
  static const ATOM registered = [] {
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = PlainProcedure;
    windowClass.lpszClassName = "GeometryTestPlain";
    return RegisterClassA(&windowClass);
  }();
  EXPECT_NE(registered, 0);
  return CreateWindowExA(0, "GeometryTestPlain", "plain", 0, 0, 0, 10, 10, parent, nullptr, nullptr, nullptr);
}

// The message taken from the queue after posting it to target.
MSG PostAndTake(HWND target, UINT message, WPARAM wParam) {
  MSG taken = {};
  EXPECT_TRUE(PostMessageA(target, message, wParam, 0));
  EXPECT_TRUE(PeekMessageA(&taken, nullptr, 0, 0, PM_REMOVE));
  return taken;
}

TEST(GeometryTest, DialogMessagesGoToTheDialogAndItsControlsOnly) {
  HWND dialog = CreateDialogParamA(nullptr, MAKEINTRESOURCE(kProgressDialog), nullptr, RecordingProcedure, 0);
  HWND other = CreateDialogParamA(nullptr, MAKEINTRESOURCE(kProgressDialog), nullptr, RecordingProcedure, 0);
  HWND plain = MakePlainWindow(nullptr);
  ASSERT_TRUE(dialog && other && plain);
  SendDlgItemMessageA(dialog, kProgressBar, PBM_SETRANGE32, 0, 100);
  SendDlgItemMessageA(other, kProgressBar, PBM_SETRANGE32, 0, 100);

  struct Case {
    const char* what;
    HWND offeredTo;
    HWND target;
    UINT message;
    WPARAM wParam;
    BOOL taken;
  } cases[] = {
      {"the dialog itself", dialog, dialog, WM_APP + 1, 0, TRUE},
      {"a control of the dialog", dialog, GetDlgItem(dialog, kProgressBar), PBM_SETPOS, 40, TRUE},
      {"a control of another dialog", dialog, GetDlgItem(other, kProgressBar), PBM_SETPOS, 70, FALSE},
      {"a window that is no dialog's", dialog, plain, WM_APP + 2, 0, FALSE},
      {"no dialog", nullptr, dialog, WM_APP + 3, 0, FALSE},
      {"a plain window offered as the dialog", plain, plain, WM_APP + 4, 0, FALSE},
  };
  for (const Case& c : cases) {
    gDialogMessages.clear();
    MSG message = PostAndTake(c.target, c.message, c.wParam);
    EXPECT_EQ(IsDialogMessageA(c.offeredTo, &message), c.taken) << c.what;
    // Only a message that was taken reached its window.
    bool reached = c.message == PBM_SETPOS
                       ? SendMessageA(c.target, PBM_GETPOS, 0, 0) == static_cast<LRESULT>(c.wParam)
                       : std::count(gDialogMessages.begin(), gDialogMessages.end(), c.message) == 1;
    EXPECT_EQ(reached, c.taken != FALSE) << c.what;
  }
  EXPECT_EQ(SendDlgItemMessageA(dialog, kProgressBar, PBM_GETPOS, 0, 0), 40);
  EXPECT_EQ(SendDlgItemMessageA(other, kProgressBar, PBM_GETPOS, 0, 0), 0);
  EXPECT_EQ(IsDialogMessageA(dialog, nullptr), FALSE);
  DestroyWindow(plain);
  DestroyWindow(other);
  DestroyWindow(dialog);
}

TEST(GeometryTest, ProgressBarAnswersItsMessages) {
  HWND dialog = CreateDialogParamA(nullptr, MAKEINTRESOURCE(kProgressDialog), nullptr, nullptr, 0);
  ASSERT_TRUE(dialog);
  struct Step {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    LRESULT answer;    // what the message returns
    LRESULT position;  // PBM_GETPOS afterwards
  } steps[] = {
      {PBM_SETRANGE, 0, MAKELPARAM(0, 10), MAKELPARAM(0, 100), 0},
      {PBM_SETPOS, 4, 0, 0, 4},
      {PBM_SETPOS, 25, 0, 4, 10},   // clamped to the range
      {PBM_DELTAPOS, static_cast<WPARAM>(-3), 0, 10, 7},
      {PBM_SETSTEP, 2, 0, 10, 7},  // the old step
      {PBM_STEPIT, 0, 0, 7, 9},
      {PBM_STEPIT, 0, 0, 9, 0},  // past the end: from the bottom again
      {PBM_SETRANGE32, 0, 1000, MAKELPARAM(0, 10), 0},
      {PBM_SETPOS, 600, 0, 0, 600},
      {PBM_GETRANGE, TRUE, 0, 0, 600},
      {PBM_GETRANGE, FALSE, 0, 1000, 600},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    EXPECT_EQ(SendDlgItemMessageA(dialog, kProgressBar, s.message, s.wParam, s.lParam), s.answer) << "step " << i;
    EXPECT_EQ(SendDlgItemMessageA(dialog, kProgressBar, PBM_GETPOS, 0, 0), s.position) << "step " << i;
  }
  DestroyWindow(dialog);
}

TEST(GeometryTest, PaintsRecordEveryStageOfAVisibleDialog) {
  HWND dialog = CreateDialogParamA(nullptr, MAKEINTRESOURCE(kProgressDialog), nullptr, nullptr, 0);
  ASSERT_TRUE(dialog);
  SendDlgItemMessageA(dialog, kProgressBar, PBM_SETRANGE32, 0, 5);
  SendDlgItemMessageA(dialog, kProgressBar, PBM_SETSTEP, 1, 0);
  TakeUiEvents();
  // Hidden: nothing is painted.
  EXPECT_TRUE(UpdateWindow(dialog));
  EXPECT_TRUE(EventsOfKind("paint").empty());

  ShowWindow(dialog, SW_SHOW);
  const char* stages[] = {"Resolving", "Connecting", "Logging in"};
  for (const char* stage : stages) {
    SetDlgItemTextA(dialog, 1039, stage);
    SendDlgItemMessageA(dialog, kProgressBar, PBM_STEPIT, 0, 0);
    EXPECT_TRUE(stage == stages[1] ? RedrawWindow(dialog, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW)
                                   : UpdateWindow(dialog));
  }
  std::vector<_UiEvent> paints = EventsOfKind("paint");
  ASSERT_EQ(paints.size(), std::size(stages));
  for (size_t i = 0; i < paints.size(); ++i) {
    EXPECT_EQ(paints[i].id, kProgressDialog);
    EXPECT_EQ(paints[i].caption, "Connecting...");
    EXPECT_EQ(paints[i].text, stages[i]);
    ASSERT_EQ(paints[i].items.size(), 3u);
    const _UiItem& bar = paints[i].items[2];
    EXPECT_EQ(bar.className, "msctls_progress32");
    EXPECT_EQ(bar.position, static_cast<int>(i + 1));
    EXPECT_EQ(bar.rangeMax, 5);
    EXPECT_EQ(paints[i].items[0].position, 0);  // only bars have a position
  }

  EXPECT_TRUE(RedrawWindow(nullptr, nullptr, nullptr, RDW_INVALIDATE));
  DestroyWindow(dialog);
  EXPECT_FALSE(UpdateWindow(dialog));
  EXPECT_TRUE(EventsOfKind("paint").empty());
}

TEST(GeometryTest, CommonControlsCheckTheirRecord) {
  INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_LISTVIEW_CLASSES | ICC_BAR_CLASSES | ICC_PROGRESS_CLASS};
  EXPECT_TRUE(InitCommonControlsEx(&controls));
  controls.dwSize = 4;
  EXPECT_FALSE(InitCommonControlsEx(&controls));
  EXPECT_FALSE(InitCommonControlsEx(nullptr));
}

}  // namespace
