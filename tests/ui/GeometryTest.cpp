// Window geometry and painting in the headless UI layer: rectangles of
// windows, dialogs and controls, moving and sizing, the screen, work area and
// taskbar, where message boxes land, messages routed to a modeless dialog,
// paint records that show a progress bar's stages, and the common-controls
// check.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/ui/headless.h"
#include "tests/support/HeadlessUi.h"
#include "tests/support/TestSupport.h"

namespace {

// The tests load this template by number. It stacks the controls 1039, 1036 and the progress bar
// 1038 in that order, which is why paint records hold the bar as their third item.
const int kProgressDialog = 104;
const int kProgressBar = 1038;

using testsupport::TakeUiEventsOfKind;

// The messages the dialog procedure was given, after WM_INITDIALOG.
std::vector<UINT> gDialogMessages;

// Keeps only messages from WM_APP up, so the traffic of creating and showing a dialog leaves no
// entries. The result is TRUE for WM_INITDIALOG alone; the FALSE for anything else tells the
// dialog manager that the message was not handled here.
INT_PTR RecordingProcedure(HWND, UINT message, WPARAM, LPARAM) {
  if (message >= WM_APP) gDialogMessages.push_back(message);
  return message == WM_INITDIALOG;
}

// Records into the same vector as the dialog procedure, so a test can ask whether a message
// arrived without caring which kind of window it was sent to.
LRESULT PlainProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message >= WM_APP) gDialogMessages.push_back(message);
  return DefWindowProcA(window, message, wParam, lParam);
}

// The class is registered once per process, by the initializer of a function-local static, because
// registering the same name again would fail. The window has style 0: no caption, no frame and not
// visible, which lets the tests treat its window and client sizes as equal.
HWND MakePlainWindow(HWND parent) {
  static const ATOM registered = [] {
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = PlainProcedure;
    windowClass.lpszClassName = "GeometryTestPlain";
    return RegisterClassA(&windowClass);
  }();
  // The atom is kept, so a failed registration is reported by every test that makes a window, not
  // just by the first.
  EXPECT_NE(registered, 0);
  return CreateWindowExA(0, "GeometryTestPlain", "plain", 0, 0, 0, 10, 10, parent, nullptr, nullptr, nullptr);
}

// The message taken from the queue after posting it to target.
MSG PostAndTake(HWND target, UINT message, WPARAM wParam) {
  // The peek has no window or message filter, so it removes whatever this thread's queue offers
  // first; the queue must hold nothing else when this is called. The message is not dispatched, so
  // the target has not seen it when this returns.
  MSG taken = {};
  EXPECT_TRUE(PostMessageA(target, message, wParam, 0));
  EXPECT_TRUE(PeekMessageA(&taken, nullptr, 0, 0, PM_REMOVE));
  return taken;
}

// RECT is a plain C structure without operator==, so the tests compare its four edges here.
bool SameRect(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

std::string Show(const RECT& r) {
  return "{" + std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
         std::to_string(r.bottom) + "}";
}

RECT WindowRect(HWND window) {
  // Starts from -1 so that a call which leaves the rectangle unwritten cannot pass for an empty
  // rectangle at the origin.
  RECT rect = {-1, -1, -1, -1};
  EXPECT_TRUE(GetWindowRect(window, &rect));
  return rect;
}

RECT ClientRect(HWND window) {
  RECT rect = {-1, -1, -1, -1};
  EXPECT_TRUE(GetClientRect(window, &rect));
  return rect;
}

// The steps run on one window and build on each other, so their order matters: a flag that keeps
// the place or the size keeps what the step before left.
TEST(GeometryTest, WindowsKeepWhereTheyAreMovedAndSized) {
  HWND window = MakePlainWindow(nullptr);
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(SameRect(WindowRect(window), RECT{0, 0, 10, 10}));
  // For example, "no size" ignores its 1 by 1 and keeps the 300 by 200 of the first step: moved to
  // 10, 20 the window ends at 310, 220. "No move" then keeps 10, 20 and takes 40 by 30, ending at
  // 50, 50. A negative size counts as zero, so the last rectangle is {5, 5, 5, 5}.
  struct Step {
    const char* what;
    int x, y, width, height;
    UINT flags;  // SetWindowPos flags; ~0u: MoveWindow
    RECT expected;
  } steps[] = {
      {"move and size", 100, 50, 300, 200, ~0u, {100, 50, 400, 250}},
      {"no size", 10, 20, 1, 1, SWP_NOSIZE | SWP_NOZORDER, {10, 20, 310, 220}},
      {"no move", 999, 999, 40, 30, SWP_NOMOVE | SWP_NOACTIVATE, {10, 20, 50, 50}},
      {"neither", 1, 2, 3, 4, SWP_NOMOVE | SWP_NOSIZE, {10, 20, 50, 50}},
      {"off the screen", -80, -60, 50, 40, SWP_NOZORDER | SWP_NOACTIVATE, {-80, -60, -30, -20}},
      {"negative size", 5, 5, -7, -9, ~0u, {5, 5, 5, 5}},
  };
  for (const Step& s : steps) {
    // The marker ~0u has every SWP_ bit set and is never passed on; it only selects MoveWindow,
    // which takes no flags.
    EXPECT_TRUE(s.flags == ~0u ? MoveWindow(window, s.x, s.y, s.width, s.height, TRUE)
                               : SetWindowPos(window, HWND_TOP, s.x, s.y, s.width, s.height, s.flags));
    RECT rect = WindowRect(window);
    EXPECT_TRUE(SameRect(rect, s.expected)) << s.what << ": " << Show(rect);
    // A window without a caption is all client area.
    RECT client = ClientRect(window);
    // Client coordinates start at the window's own corner, so left and top are 0 wherever the
    // window lies, also off the screen.
    EXPECT_TRUE(SameRect(client, RECT{0, 0, rect.right - rect.left, rect.bottom - rect.top})) << s.what;
  }
  // CW_USEDEFAULT is a large negative number when read as an int. It has to be recognized as a
  // request for a default, here 0 for place and size, and not used as a coordinate.
  HWND defaulted = CreateWindowExA(0, "GeometryTestPlain", "", 0, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                   CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
  EXPECT_TRUE(SameRect(WindowRect(defaulted), RECT{0, 0, 0, 0}));
  DestroyWindow(defaulted);
  DestroyWindow(window);

  RECT rect;
  // The handle still has its old value but its window is gone, so each call has to refuse it. The
  // error code is read straight after the first failure, before another call can replace it.
  EXPECT_FALSE(GetWindowRect(window, &rect));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  EXPECT_FALSE(GetClientRect(nullptr, &rect));
  EXPECT_FALSE(MoveWindow(window, 0, 0, 1, 1, FALSE));
  EXPECT_FALSE(SetWindowPos(window, HWND_TOP, 0, 0, 1, 1, 0));
}

TEST(GeometryTest, DialogsHaveAFrameAndTheirControlsLieInside) {
  HWND dialog = CreateDialogParamA(nullptr, MAKEINTRESOURCE(kProgressDialog), nullptr, nullptr, 0);
  ASSERT_NE(dialog, nullptr);
  const LONG frameX = GetSystemMetrics(SM_CXDLGFRAME), frameY = GetSystemMetrics(SM_CYDLGFRAME);
  const LONG caption = GetSystemMetrics(SM_CYCAPTION);
  EXPECT_GT(frameX, 0);
  EXPECT_GT(caption, 0);
  // The outer size is the wanted client size plus a frame on both sides and the caption once. With
  // a frame of 3 and a caption of 20, for instance, 400 by 300 needs 406 by 326.
  ASSERT_TRUE(MoveWindow(dialog, 200, 100, 400 + 2 * frameX, 300 + 2 * frameY + caption, FALSE));
  EXPECT_TRUE(SameRect(ClientRect(dialog), RECT{0, 0, 400, 300}));
  RECT outer = WindowRect(dialog);
  // The client area in screen coordinates, because GetWindowRect gives the controls' rectangles in
  // those as well. The caption is taken off at the top only.
  RECT client = {outer.left + frameX, outer.top + frameY + caption, outer.right - frameX, outer.bottom - frameY};
  // Only the bottom edge matters here: the first control must start at or below the client area's
  // top, and each later one at or below the bottom of the control before it.
  RECT previous = {0, 0, 0, client.top};
  for (int id : {1039, 1036, kProgressBar}) {
    HWND control = GetDlgItem(dialog, id);
    RECT rect = WindowRect(control);
    EXPECT_GE(rect.left, client.left) << id << " " << Show(rect);
    EXPECT_GE(rect.top, previous.bottom) << id << ": stacked in template order";
    EXPECT_LE(rect.right, client.right) << id;
    EXPECT_LE(rect.bottom, client.bottom) << id;
    EXPECT_GT(rect.bottom, rect.top) << id;
    previous = rect;
  }
  // A control moves with its dialog.
  RECT bar = WindowRect(GetDlgItem(dialog, kProgressBar));
  // The dialog goes from 200, 100 to 250, 90, so its bar must shift by +50 and -10. The zero width
  // and height are ignored because of SWP_NOSIZE.
  ASSERT_TRUE(SetWindowPos(dialog, HWND_TOP, 250, 90, 0, 0, SWP_NOSIZE));
  RECT moved = WindowRect(GetDlgItem(dialog, kProgressBar));
  EXPECT_TRUE(SameRect(moved, RECT{bar.left + 50, bar.top - 10, bar.right + 50, bar.bottom - 10})) << Show(moved);
  DestroyWindow(dialog);
}

// readlink writes no terminating null, so the string is built from the returned length. If the
// link cannot be read the length is not positive, the string is empty, and the result is an empty
// directory name.
std::string ProgramDirectory() {
  char path[4096];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  std::string program(path, length > 0 ? static_cast<size_t>(length) : 0);
  return program.substr(0, program.rfind('/'));
}

// Each case writes a template file named after its id, creates the dialog by that id and checks
// the client size. Without a size option the dialog gets 320 by 160. A size that is zero, lacks
// its height or is not a number makes creation fail; it does not fall back to that default.
TEST(GeometryTest, DialogTemplatesGiveTheClientSize) {
  // Templates beside the program, where an installed program has them.
  std::string directory = ProgramDirectory() + "/resources";
  // mkdir also fails when the directory already exists. Remembering which case it was keeps the
  // test from removing a directory it did not make.
  bool made = mkdir(directory.c_str(), 0700) == 0;
  struct Case {
    int id;
    const char* options;
    LONG width, height;  // 0: the template does not load
  } cases[] = {
      {4201, "size 200 120", 200, 120},
      {4202, "size 640 480 visible", 640, 480},
      {4203, "", 320, 160},
      {4204, "size 0 100", 0, 0},
      {4205, "size 100", 0, 0},
      {4206, "size wide tall", 0, 0},
  };
  for (const Case& c : cases) {
    std::string path = directory + "/dialog-" + std::to_string(c.id) + ".txt";
    // For 4201 the file reads: dialog 4201 "Sized" size 200 120, then a line with one static
    // control.
    testsupport::WriteFileText(path, "dialog " + std::to_string(c.id) + " \"Sized\" " + c.options +
                                         "\nstatic 1000 \"text\"\n");
    HWND dialog = CreateDialogParamA(nullptr, MAKEINTRESOURCE(c.id), nullptr, nullptr, 0);
    // The file is needed only while the dialog is created. Removing it before the checks means
    // that a failed ASSERT, which leaves the test at once, does not leave the template behind.
    unlink(path.c_str());
    if (c.width == 0) {
      EXPECT_EQ(dialog, nullptr) << c.options;
      continue;
    }
    ASSERT_NE(dialog, nullptr) << c.options;
    EXPECT_TRUE(SameRect(ClientRect(dialog), RECT{0, 0, c.width, c.height})) << c.options;
    DestroyWindow(dialog);
  }
  if (made) rmdir(directory.c_str());
}

TEST(GeometryTest, ScreenWorkAreaAndTaskbarFollowTheBackend) {
  const RECT screen = {0, 0, 1600, 900};
  // The work area is the screen less the strip the taskbar covers at its edge: a bar from 860 to
  // 900 at the bottom leaves 0 to 860, and one 70 wide at the left moves the left edge to 70. An
  // empty taskbar rectangle takes nothing away.
  struct Case {
    RECT taskbar;
    UINT edge;
    RECT work;
  } cases[] = {
      {{0, 860, 1600, 900}, ABE_BOTTOM, {0, 0, 1600, 860}},
      {{0, 0, 1600, 50}, ABE_TOP, {0, 50, 1600, 900}},
      {{0, 0, 70, 900}, ABE_LEFT, {70, 0, 1600, 900}},
      {{1520, 0, 1600, 900}, ABE_RIGHT, {0, 0, 1520, 900}},
      {{0, 0, 0, 0}, ABE_BOTTOM, screen},  // no taskbar
  };
  for (const Case& c : cases) {
    SetHeadlessScreen(screen, c.taskbar, c.edge);
    RECT work = {};
    ASSERT_TRUE(SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0));
    EXPECT_TRUE(SameRect(work, c.work)) << Show(work);
    // The edge starts as 99, which is none of the ABE_ values, so a match below shows that the
    // call filled it in.
    APPBARDATA bar = {sizeof bar, nullptr, 0, 99, {}, 0};
    // A real taskbar has a positive right edge even when it stands at the left, so only the empty
    // rectangle counts as none. The message then answers 0.
    bool hasTaskbar = c.taskbar.right > 0;
    EXPECT_EQ(SHAppBarMessage(ABM_GETTASKBARPOS, &bar), static_cast<UINT_PTR>(hasTaskbar));
    if (hasTaskbar) {
      EXPECT_EQ(bar.uEdge, c.edge);
      EXPECT_TRUE(SameRect(bar.rc, c.taskbar));
    }
    MONITORINFO monitor = {sizeof monitor, {}, {}, 0};
    // The monitor is looked up by the taskbar's rectangle. For the case without a taskbar that
    // rectangle is empty, and the fallback to the primary monitor still gives a handle.
    HMONITOR found = MonitorFromRect(&c.taskbar, MONITOR_DEFAULTTOPRIMARY);
    ASSERT_TRUE(GetMonitorInfoA(found, &monitor));
    EXPECT_TRUE(SameRect(monitor.rcMonitor, screen));
    EXPECT_TRUE(SameRect(monitor.rcWork, c.work));
    EXPECT_EQ(monitor.dwFlags, static_cast<DWORD>(MONITORINFOF_PRIMARY));
  }
  // The last case, the screen without a taskbar, is still set here. The metrics and the desktop
  // window report the whole screen, not the work area.
  EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 1600);
  EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), 900);
  EXPECT_TRUE(SameRect(WindowRect(GetDesktopWindow()), screen));
  EXPECT_TRUE(SameRect(ClientRect(GetDesktopWindow()), RECT{0, 0, 1600, 900}));
  EXPECT_TRUE(IsWindow(GetDesktopWindow()));
  // Nobody hides or disables the desktop.
  ShowWindow(GetDesktopWindow(), SW_HIDE);
  EnableWindow(GetDesktopWindow(), FALSE);
  EXPECT_TRUE(IsWindowVisible(GetDesktopWindow()));
  EXPECT_TRUE(IsWindowEnabled(GetDesktopWindow()));

  // Touches no monitor, so the flag decides: DEFAULTTONULL gives null, DEFAULTTONEAREST falls back
  // to a monitor.
  RECT away = {5000, 5000, 5100, 5100};
  EXPECT_EQ(MonitorFromRect(&away, MONITOR_DEFAULTTONULL), nullptr);
  // A size of 8 is less than a MONITORINFO takes up, and the call must refuse the record instead
  // of writing past the size it was told.
  MONITORINFO small = {8, {}, {}, 0};
  EXPECT_FALSE(GetMonitorInfoA(MonitorFromRect(&away, MONITOR_DEFAULTTONEAREST), &small));
  RECT work;
  EXPECT_FALSE(SystemParametersInfoA(0x0001, 0, &work, 0));
  APPBARDATA bar = {};
  EXPECT_EQ(SHAppBarMessage(0x0003, &bar), 0u);
  // The screen the other tests of this process expect.
  SetHeadlessScreen(RECT{0, 0, 1920, 1080}, RECT{0, 1040, 1920, 1080}, ABE_BOTTOM);
}

// The box is centered over its owner, or over the desktop if it has none, and then pushed back
// into the work area in each direction separately.
TEST(GeometryTest, CenteredMessageBoxStaysOnTheScreenWhateverItsOwner) {
  const int w = kHeadlessMessageBoxWidth, h = kHeadlessMessageBoxHeight;
  const RECT work = {0, 0, 1920, 1040};  // the headless screen less its taskbar
  // The owner at 400, 300 is 600 by 400, so half of what the box leaves free is added to its
  // corner. An owner off the left changes only x, which becomes 0, while y stays centered. Without
  // an owner the full height of 1080 is used for centering, not the 1040 of the work area.
  struct Case {
    const char* what;
    RECT owner;  // empty: no owner
    POINT expected;
  } cases[] = {
      {"on screen", {400, 300, 1000, 700}, {400 + (600 - w) / 2, 300 + (400 - h) / 2}},
      {"no owner: the desktop", {0, 0, 0, 0}, {(1920 - w) / 2, (1080 - h) / 2}},
      {"off the left", {-900, 300, -100, 700}, {0, 300 + (400 - h) / 2}},
      {"off the top", {400, -800, 1000, 100}, {400 + (600 - w) / 2, 0}},
      {"off the right", {1800, 300, 2600, 700}, {1920 - w, 300 + (400 - h) / 2}},
      {"below the work area", {400, 1000, 1000, 1400}, {400 + (600 - w) / 2, 1040 - h}},
      {"off the bottom-left corner", {-500, 900, 100, 1500}, {0, 1040 - h}},
  };
  for (const Case& c : cases) {
    HWND owner = nullptr;
    // A right edge of 0 marks the case without an owner, so no case with an owner may use that
    // value, even for a window partly off the screen.
    if (c.owner.right != 0) {
      owner = MakePlainWindow(nullptr);
      MoveWindow(owner, c.owner.left, c.owner.top, c.owner.right - c.owner.left, c.owner.bottom - c.owner.top, FALSE);
    }
    // Drops the records left by earlier cases and by making the owner, so that exactly one message
    // box is found below.
    TakeUiEvents();
    EXPECT_EQ(CenteredMessageBox(owner, "text", "caption", MB_OK), IDOK);
    std::vector<_UiEvent> boxes = TakeUiEventsOfKind("messagebox");
    ASSERT_EQ(boxes.size(), 1u) << c.what;
    EXPECT_EQ(boxes[0].x, c.expected.x) << c.what;
    EXPECT_EQ(boxes[0].y, c.expected.y) << c.what;
    // These bounds are checked apart from the expected position, so a wrong number in the table
    // cannot hide a box that leaves the work area.
    EXPECT_GE(boxes[0].x, 0) << c.what;
    EXPECT_GE(boxes[0].y, 0) << c.what;
    EXPECT_LE(boxes[0].x + w, work.right) << c.what;
    EXPECT_LE(boxes[0].y + h, work.bottom) << c.what;
    // A plain message box goes over the desktop whoever owns it.
    MessageBoxA(owner, "text", "caption", MB_OK);
    boxes = TakeUiEventsOfKind("messagebox");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].x, (1920 - w) / 2) << c.what;
    if (owner) DestroyWindow(owner);
  }
}

// A record keeps the place the dialog had at that moment: 640, 480 when shown and 10, 20 when
// painted. Moving the visible dialog adds no record of its own, hence exactly two.
TEST(GeometryTest, ShownDialogsRecordWhereTheyAre) {
  HWND dialog = CreateDialogParamA(nullptr, MAKEINTRESOURCE(kProgressDialog), nullptr, nullptr, 0);
  ASSERT_NE(dialog, nullptr);
  SetWindowPos(dialog, HWND_TOP, 640, 480, 0, 0, SWP_NOSIZE);
  TakeUiEvents();
  ShowWindow(dialog, SW_SHOW);
  SetWindowPos(dialog, HWND_TOP, 10, 20, 0, 0, SWP_NOSIZE);
  UpdateWindow(dialog);
  std::vector<_UiEvent> events = TakeUiEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, "dialog");
  EXPECT_EQ(events[0].x, 640);
  EXPECT_EQ(events[0].y, 480);
  EXPECT_EQ(events[1].kind, "paint");
  EXPECT_EQ(events[1].x, 10);
  EXPECT_EQ(events[1].y, 20);
  DestroyWindow(dialog);
}

TEST(GeometryTest, DialogMessagesGoToTheDialogAndItsControlsOnly) {
  HWND dialog = CreateDialogParamA(nullptr, MAKEINTRESOURCE(kProgressDialog), nullptr, RecordingProcedure, 0);
  HWND other = CreateDialogParamA(nullptr, MAKEINTRESOURCE(kProgressDialog), nullptr, RecordingProcedure, 0);
  HWND plain = MakePlainWindow(nullptr);
  ASSERT_TRUE(dialog && other && plain);
  // Both bars need a range that includes 40 and 70. A clamped position would differ from the one
  // sent and look like a message that never arrived.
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
    // The count below must cover this case alone.
    gDialogMessages.clear();
    // Nothing in this loop calls DispatchMessage, so the message can reach its window only through
    // IsDialogMessageA, which delivers what it takes.
    MSG message = PostAndTake(c.target, c.message, c.wParam);
    EXPECT_EQ(IsDialogMessageA(c.offeredTo, &message), c.taken) << c.what;
    // Only a message that was taken reached its window.
    bool reached = c.message == PBM_SETPOS
                       ? SendMessageA(c.target, PBM_GETPOS, 0, 0) == static_cast<LRESULT>(c.wParam)
                       : std::count(gDialogMessages.begin(), gDialogMessages.end(), c.message) == 1;
    // A bar's message is not seen by the recording procedures, so delivery shows in the bar's
    // position; other messages must appear in the record exactly once. Both directions are
    // checked: taken means delivered, and refused means untouched.
    EXPECT_EQ(reached, c.taken != FALSE) << c.what;
  }
  // The first dialog's bar took its 40. The other bar was offered 70 through the wrong dialog and
  // is still at 0.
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
  // The steps share one bar, so each starts from the position, range and step width left by those
  // before it. Setting a position returns the old one, and setting a range returns the old range
  // packed with the low limit in the low word. From 10, a delta of -3 gives 7; a step of 2 gives
  // 9; the next would be 11, past the limit of 10, and gives 0.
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
    // The answer and the position are checked separately because the setters return the old value,
    // which alone would not show that the new one took effect.
    EXPECT_EQ(SendDlgItemMessageA(dialog, kProgressBar, s.message, s.wParam, s.lParam), s.answer) << "step " << i;
    EXPECT_EQ(SendDlgItemMessageA(dialog, kProgressBar, PBM_GETPOS, 0, 0), s.position) << "step " << i;
  }
  DestroyWindow(dialog);
}

TEST(GeometryTest, PaintsRecordEveryStageOfAVisibleDialog) {
  HWND dialog = CreateDialogParamA(nullptr, MAKEINTRESOURCE(kProgressDialog), nullptr, nullptr, 0);
  ASSERT_TRUE(dialog);
  // With a range up to 5 and a step of 1, the three stages land on 1, 2 and 3 without wrapping, so
  // a paint's index plus one is its expected position.
  SendDlgItemMessageA(dialog, kProgressBar, PBM_SETRANGE32, 0, 5);
  SendDlgItemMessageA(dialog, kProgressBar, PBM_SETSTEP, 1, 0);
  TakeUiEvents();
  // Hidden: nothing is painted.
  EXPECT_TRUE(UpdateWindow(dialog));
  EXPECT_TRUE(TakeUiEventsOfKind("paint").empty());

  ShowWindow(dialog, SW_SHOW);
  const char* stages[] = {"Resolving", "Connecting", "Logging in"};
  for (const char* stage : stages) {
    SetDlgItemTextA(dialog, 1039, stage);
    SendDlgItemMessageA(dialog, kProgressBar, PBM_STEPIT, 0, 0);
    // The second stage is painted through RedrawWindow and the others through UpdateWindow, as
    // both must record a paint. Comparing pointers is enough because stage is copied from the same
    // array.
    EXPECT_TRUE(stage == stages[1] ? RedrawWindow(dialog, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW)
                                   : UpdateWindow(dialog));
  }
  std::vector<_UiEvent> paints = TakeUiEventsOfKind("paint");
  // One paint for each stage: showing the dialog, setting the text and stepping the bar must not
  // record paints themselves.
  ASSERT_EQ(paints.size(), std::size(stages));
  for (size_t i = 0; i < paints.size(); ++i) {
    EXPECT_EQ(paints[i].id, kProgressDialog);
    // The caption comes from the template and stays the same; the stage is the text of control
    // 1039.
    EXPECT_EQ(paints[i].caption, "Connecting...");
    EXPECT_EQ(paints[i].text, stages[i]);
    ASSERT_EQ(paints[i].items.size(), 3u);
    const _UiItem& bar = paints[i].items[2];
    EXPECT_EQ(bar.className, "msctls_progress32");
    EXPECT_EQ(bar.position, static_cast<int>(i + 1));
    EXPECT_EQ(bar.rangeMax, 5);
    EXPECT_EQ(paints[i].items[0].position, 0);  // only bars have a position
  }

  // A null window stands for the desktop. The call succeeds, but without RDW_UPDATENOW, and it
  // adds no paint to the dialog's records.
  EXPECT_TRUE(RedrawWindow(nullptr, nullptr, nullptr, RDW_INVALIDATE));
  DestroyWindow(dialog);
  EXPECT_FALSE(UpdateWindow(dialog));
  EXPECT_TRUE(TakeUiEventsOfKind("paint").empty());
}

TEST(GeometryTest, CommonControlsCheckTheirRecord) {
  INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_LISTVIEW_CLASSES | ICC_BAR_CLASSES | ICC_PROGRESS_CLASS};
  EXPECT_TRUE(InitCommonControlsEx(&controls));
  // The classes asked for stay the same as in the call that succeeded, so the refusal is due to
  // the size alone.
  controls.dwSize = 4;
  EXPECT_FALSE(InitCommonControlsEx(&controls));
  EXPECT_FALSE(InitCommonControlsEx(nullptr));
}

}  // namespace
