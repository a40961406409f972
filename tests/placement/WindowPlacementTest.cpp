// The manager's window placement on the headless screen: next to the tray
// wherever the taskbar sits, centred over an owner dialog, below an owner's
// caption, the connect prompts placed over their owner, and the boxes that
// show a system error's text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Service/Prompts.h"
#include "Service/WindowPlacement.h"
#include "platform/errortext.h"
#include "platform/ui/headless.h"

namespace {

// Checks where windows land on a simulated 1920 x 1080 screen. SetUp puts back the shared screen,
// taskbar and responders and creates a hidden main window. The tests then either place dialogs
// themselves and compare the resulting corner with one worked out from the frame metrics, or let a
// prompt or message box open and read the position from the recorded UI events. Client sizes leave
// out the frame and caption while window rectangles include them, so the expected values depend on
// which of the two a placement function works with.
const RECT kScreen = {0, 0, 1920, 1080};
// The dialog template without a size of its own: a client area of 320 x 160.
const int kDialog = 104;
const LONG kClientWidth = 320, kClientHeight = 160;

LONG FrameWidth() { return 2 * GetSystemMetrics(SM_CXDLGFRAME); }
// Top and bottom frame plus the caption; added to a client height it gives the height of the whole
// window.
LONG FrameHeight() { return 2 * GetSystemMetrics(SM_CYDLGFRAME) + GetSystemMetrics(SM_CYCAPTION); }

LRESULT MainProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcA(window, message, wParam, lParam);
}

class WindowPlacementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The taskbar takes the lowest 40 pixels, so the work area ends at 1040. Tests that set no
    // screen of their own count on this, and the reset also undoes the taskbar edges tried by
    // another test.
    SetHeadlessScreen(kScreen, RECT{0, 1040, 1920, 1080}, ABE_BOTTOM);
    ClearDialogResponders();
    SetMessageBoxResponder(nullptr);
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = MainProcedure;
    windowClass.lpszClassName = "WindowPlacementTestMain";
    RegisterClassA(&windowClass);
    // The hidden main window: size 0 x 0 at the default position.
    main_ = CreateWindowExA(0, "WindowPlacementTestMain", "Quillmere", 0, CW_USEDEFAULT, CW_USEDEFAULT, 0, 0,
                            nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(main_, nullptr);
    // Drops the events recorded so far, so that a test sees only those it causes.
    TakeUiEvents();
  }
  void TearDown() override {
    ClearDialogResponders();
    DestroyWindow(main_);
  }

  // A dialog owned by owner whose window is put at (x, y).
  HWND MakeDialogAt(HWND owner, LONG x, LONG y) {
    HWND dialog = CreateDialogParamA(nullptr, MAKEINTRESOURCE(kDialog), owner, nullptr, 0);
    EXPECT_NE(dialog, nullptr);
    // SWP_NOSIZE and SWP_NOZORDER make the call ignore the zero size and HWND_TOP; only the
    // position changes.
    SetWindowPos(dialog, HWND_TOP, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    return dialog;
  }

  // Where place puts a dialog owned by a dialog whose window is at ownerRect,
  // and the client size the placed dialog kept.
  POINT PlaceOwnedDialog(void (*place)(HWND, HWND), const RECT& ownerRect, RECT* client) {
    HWND owner = MakeDialogAt(nullptr, 0, 0);
    MoveWindow(owner, ownerRect.left, ownerRect.top, ownerRect.right - ownerRect.left,
               ownerRect.bottom - ownerRect.top, FALSE);
    HWND dialog = MakeDialogAt(owner, 5, 5);
    place(dialog, main_);
    RECT rect = {};
    EXPECT_TRUE(GetWindowRect(dialog, &rect));
    EXPECT_TRUE(GetClientRect(dialog, client));
    DestroyWindow(dialog);
    DestroyWindow(owner);
    return POINT{rect.left, rect.top};
  }

  HWND main_ = nullptr;
};

POINT TopLeft(HWND window) {
  RECT rect = {};
  EXPECT_TRUE(GetWindowRect(window, &rect));
  return POINT{rect.left, rect.top};
}

// PlaceNearTray gets a client size and returns the corner of the framed window, which must touch
// the work area's edges nearest the tray. With the taskbar at the bottom, x + FrameWidth() + 300
// is 1920 and y + FrameHeight() + 200 is 1040. A taskbar on the left moves x to 60, one on top
// moves y to 30, and an empty taskbar rectangle leaves the full height of 1080.
TEST_F(WindowPlacementTest, NearTheTrayOnEveryTaskbarEdge) {
  const LONG w = 300, h = 200;
  struct Case {
    const char* edgeName;
    RECT taskbar;
    UINT edge;
    POINT expected;
  } cases[] = {
      {"bottom", {0, 1040, 1920, 1080}, ABE_BOTTOM, {1920 - FrameWidth() - w, 1040 - FrameHeight() - h}},
      {"right", {1860, 0, 1920, 1080}, ABE_RIGHT, {1860 - FrameWidth() - w, 1080 - FrameHeight() - h}},
      {"left", {0, 0, 60, 1080}, ABE_LEFT, {60, 1080 - FrameHeight() - h}},
      {"top", {0, 0, 1920, 30}, ABE_TOP, {1920 - FrameWidth() - w, 30}},
      {"none", {0, 0, 0, 0}, ABE_BOTTOM, {1920 - FrameWidth() - w, 1080 - FrameHeight() - h}},
  };
  for (const Case& c : cases) {
    SetHeadlessScreen(kScreen, c.taskbar, c.edge);
    POINT at = PlaceNearTray(w, h);
    EXPECT_EQ(at.x, c.expected.x) << c.edgeName;
    EXPECT_EQ(at.y, c.expected.y) << c.edgeName;
    // The whole framed window lies inside the work area.
    RECT work = {};
    ASSERT_TRUE(SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0));
    EXPECT_GE(at.x, work.left) << c.edgeName;
    EXPECT_GE(at.y, work.top) << c.edgeName;
    EXPECT_LE(at.x + FrameWidth() + w, work.right) << c.edgeName;
    EXPECT_LE(at.y + FrameHeight() + h, work.bottom) << c.edgeName;
  }
}

// The owned dialog is the same template as its owner: its client box
// centred over the owner's window lands this far in from the owner's corner.
LONG InsetX() { return FrameWidth() / 2; }
LONG InsetY() { return FrameHeight() / 2; }

// The last case shows which limit wins. The owner spans 500 to 700 and 300 to 400, so plain
// centring of 320 x 160 would give (440, 270). The expected corner is (380, 240), where the client
// box ends at the owner's right and bottom edges, even though it then starts outside the owner's
// left and top. Owners that reach past the screen's left or top edge give 0 on that axis.
TEST_F(WindowPlacementTest, CenterOverOwnerCentresOverADialogAndKeepsWithinIt) {
  const LONG ownerWidth = kClientWidth + FrameWidth(), ownerHeight = kClientHeight + FrameHeight();
  struct Case {
    const char* what;
    RECT owner;
    POINT expected;
  } cases[] = {
      {"on screen", {500, 300, 500 + ownerWidth, 300 + ownerHeight}, {500 + InsetX(), 300 + InsetY()}},
      {"partly left of the screen", {-100, 300, -100 + ownerWidth, 300 + ownerHeight}, {0, 300 + InsetY()}},
      {"partly above the screen", {500, -50, 500 + ownerWidth, -50 + ownerHeight}, {500 + InsetX(), 0}},
      {"smaller than the dialog: kept within its right and bottom", {500, 300, 700, 400},
       {700 - kClientWidth, 400 - kClientHeight}},
  };
  for (const Case& c : cases) {
    RECT client = {};
    POINT at = PlaceOwnedDialog(CenterOverOwner, c.owner, &client);
    EXPECT_EQ(at.x, c.expected.x) << c.what;
    EXPECT_EQ(at.y, c.expected.y) << c.what;
    EXPECT_EQ(client.right, kClientWidth) << c.what << ": moved without resizing";
    EXPECT_EQ(client.bottom, kClientHeight) << c.what << ": moved without resizing";
  }
}

// No owner, the main window given as second argument and the desktop all count as no real owner.
// Both placement functions must then give the same corner as PlaceNearTray for the dialog's client
// size.
TEST_F(WindowPlacementTest, WindowsWithoutARealOwnerGoNearTheTray) {
  POINT nearTray = PlaceNearTray(kClientWidth, kClientHeight);
  HWND owners[] = {nullptr, main_, GetDesktopWindow()};
  for (HWND owner : owners) {
    for (auto place : {CenterOverOwner, PlaceBelowOwnerCaption}) {
      HWND dialog = MakeDialogAt(owner, 5, 5);
      place(dialog, main_);
      POINT at = TopLeft(dialog);
      EXPECT_EQ(at.x, nearTray.x);
      EXPECT_EQ(at.y, nearTray.y);
      DestroyWindow(dialog);
    }
  }
}

// Here the full window size counts, not the client size as in CenterOverOwner. The top edge goes
// just under the owner's caption, x is centred, and then the window is held inside the work area.
// The owner from 1800 to 2400 has its centre at 2100, off the screen, so the dialog's right edge
// stops at 1920. Under the caption of the owner at y 1000, a client height of 160 alone would pass
// 1040, so the dialog moves up until its bottom edge is at 1040.
TEST_F(WindowPlacementTest, BelowTheOwnersCaptionWithinTheWorkArea) {
  const LONG width = kClientWidth + FrameWidth(), height = kClientHeight + FrameHeight();
  const LONG below = GetSystemMetrics(SM_CYDLGFRAME) + GetSystemMetrics(SM_CYCAPTION);
  const LONG workBottom = 1040;
  struct Case {
    const char* what;
    RECT owner;
    POINT expected;
  } cases[] = {
      {"wide owner", {100, 100, 900, 700}, {100 + (800 - width) / 2, 100 + below}},
      {"owner left of the screen", {-600, 100, -100, 500}, {0, 100 + below}},
      {"owner past the right edge", {1800, 100, 2400, 500}, {1920 - width, 100 + below}},
      {"owner low on the screen", {100, 1000, 900, 1070}, {100 + (800 - width) / 2, workBottom - height}},
  };
  for (const Case& c : cases) {
    RECT client = {};
    POINT at = PlaceOwnedDialog(PlaceBelowOwnerCaption, c.owner, &client);
    EXPECT_EQ(at.x, c.expected.x) << c.what;
    EXPECT_EQ(at.y, c.expected.y) << c.what;
    EXPECT_EQ(client.right, kClientWidth) << c.what << ": moved without resizing";
  }
}

TEST_F(WindowPlacementTest, PromptsAreShownCentredOverTheConnectWindow) {
  HWND connect = MakeDialogAt(nullptr, 400, 200);
  POINT nearTray = PlaceNearTray(kClientWidth, kClientHeight);
  struct Case {
    HWND connectWindow;
    POINT expected;
  } cases[] = {
      {connect, {400 + InsetX(), 200 + InsetY()}},
      {nullptr, nearTray},  // owned by the hidden main window
  };
  // The responder has to be in place before AskPassword opens the dialog, as it supplies the
  // button press that closes it. Cancel is what makes AskPassword return false below.
  SetDialogResponder(9, [](HWND dialog, const _UiEvent&) { PressDialogButton(dialog, IDCANCEL); });
  for (const Case& c : cases) {
    _PromptWindows windows = {main_, c.connectWindow};
    char username[64] = "user", password[64] = "";
    bool save = false;
    EXPECT_FALSE(AskPassword(&windows, "example.net", username, sizeof username, password, sizeof password, &save));
    std::vector<_UiEvent> shown;
    // Taking the events also clears them, so the second round counts only its own dialog.
    for (_UiEvent& event : TakeUiEvents()) {
      if (event.kind == "dialog" && event.id == 9) shown.push_back(event);
    }
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].x, c.expected.x);
    EXPECT_EQ(shown[0].y, c.expected.y);
  }
  DestroyWindow(connect);
}

TEST_F(WindowPlacementTest, SystemErrorBoxShowsTheSystemsTextCentred) {
  std::vector<_UiEvent> seen;
  SetMessageBoxResponder([&](const _UiEvent& shown) {
    seen.push_back(shown);
    return IDOK;
  });
  struct Case {
    DWORD error;
    bool fromLastError;
  } cases[] = {{ERROR_ACCESS_DENIED, false}, {ERROR_FILE_NOT_FOUND, true}, {0xDEAD, false}};
  for (const Case& c : cases) {
    HWND owner = MakeDialogAt(nullptr, 100, 100);
    // Set after the owner is created and directly before the call, because other system calls may
    // overwrite the last error.
    if (c.fromLastError) SetLastError(c.error);
    EXPECT_EQ(c.fromLastError ? SystemErrorBoxForLastError(owner, "Failure") : SystemErrorBox(owner, "Failure", c.error),
              IDOK);
    // The expected text comes from the system itself, so the test doesn't depend on its wording.
    // For a code without a message FormatMessageA writes nothing and the buffer stays empty.
    char text[512] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, c.error,
                   MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, sizeof text, nullptr);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().caption, "Failure");
    EXPECT_EQ(seen.back().text, text) << c.error;
    EXPECT_EQ(seen.back().style, static_cast<UINT>(MB_ICONINFORMATION));
    RECT over = {};
    GetWindowRect(owner, &over);
    // The box is centred over the owner's whole window, frame included, using the fixed size of
    // headless message boxes.
    EXPECT_EQ(seen.back().x, over.left + (over.right - over.left - kHeadlessMessageBoxWidth) / 2);
    EXPECT_EQ(seen.back().y, over.top + (over.bottom - over.top - kHeadlessMessageBoxHeight) / 2);
    DestroyWindow(owner);
  }
  // The entries of seen follow the order of cases: 0 is ERROR_ACCESS_DENIED and 2 is 0xDEAD.
  // Without this check the comparison in the loop would also pass if both texts were empty.
  EXPECT_NE(seen[0].text, "");
  EXPECT_EQ(seen[2].text, "");  // a code without a text
  // The responder holds a reference to seen, so it must be gone before seen is destroyed.
  SetMessageBoxResponder(nullptr);
}

}  // namespace
