// Window rectangles, the desktop, the screen's metrics and work area, the
// taskbar and the one monitor, and where message boxes go.
#include <algorithm>
#include <mutex>

#include "platform/ui/backend.h"
#include "platform/ui/window.h"

namespace {

// The desktop's record: not in the table of live windows, never freed.
_Window& Desktop() {
  // One record for the whole process, so GetDesktopWindow returns the same pointer on each call
  // and the functions below can compare against it.
  static _Window* desktop = [] {
    auto* window = new _Window;
    window->place = _Window::PlaceT::Local;
    window->className = "#32769";
    window->visible = true;
    return window;
  }();
  return *desktop;
}

// The one monitor's handle.
int gMonitor;
// Only the address matters, as a unique handle to compare with; the integer's value is never used.
HMONITOR OneMonitor() { return &gMonitor; }

LONG Width(const RECT& rect) { return rect.right - rect.left; }
LONG Height(const RECT& rect) { return rect.bottom - rect.top; }

RECT ScreenRect() {
  RECT screen, work;
  GetUiBackend()->GetScreen(&screen, &work);
  return screen;
}

RECT WorkArea() {
  RECT screen, work;
  GetUiBackend()->GetScreen(&screen, &work);
  return work;
}

// The window's own rectangle and style, as kept.
void ReadPlacement(HWND window, RECT* rect, DWORD* style) {
  // Taken so that the four edges and the style belong together: SetWindowPos changes the edges one
  // by one under the same lock.
  std::lock_guard<std::mutex> guard(window->lock);
  *rect = window->rect;
  *style = window->style;
}

// The window's rectangle on the screen: its own for a top-level window,
// moved by its parents' client origins for a child.
RECT ScreenRectOf(HWND window) {
  RECT rect;
  DWORD style;
  ReadPlacement(window, &rect, &style);
  HWND parent = window->parent;
  // Each parent adds its own position plus its frame's left and top. A child at left 10 in a
  // parent at left 100 with a frame 3 wide lands at 113. The depth limit ends the walk even if the
  // parent chain loops, and only one window's lock is held at a time.
  for (int depth = 0; parent && depth < kMaxWindowNesting; ++depth, parent = parent->parent) {
    RECT outer;
    ReadPlacement(parent, &outer, &style);
    RECT frame = FrameOfStyle(style);
    LONG dx = outer.left + frame.left, dy = outer.top + frame.top;
    rect = RECT{rect.left + dx, rect.top + dy, rect.right + dx, rect.bottom + dy};
  }
  return rect;
}

bool CheckWindowAndRect(HWND window, const RECT* rect) {
  // The window is checked before the pointer, so when both are bad the error reported is the
  // window's.
  if (!IsLocalWindowOrDesktop(window)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  if (!rect) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return true;
}

}  // namespace

RECT FrameOfStyle(DWORD style) {
  // WS_CAPTION is two bits, WS_BORDER and WS_DLGFRAME, so the whole mask is compared; a window
  // with just a border counts as frameless.
  if ((style & WS_CAPTION) != WS_CAPTION) return RECT{0, 0, 0, 0};
  int x = GetSystemMetrics(SM_CXDLGFRAME), y = GetSystemMetrics(SM_CYDLGFRAME);
  // The four fields are thicknesses per side, not a position. With a frame of 3 by 3 and a caption
  // of 20 this is {3, 23, 3, 3}.
  return RECT{x, y + GetSystemMetrics(SM_CYCAPTION), x, y};
}

HWND GetDesktopWindow() { return &Desktop(); }

BOOL GetWindowRect(HWND window, RECT* rect) {
  if (!CheckWindowAndRect(window, rect)) return FALSE;
  *rect = window == GetDesktopWindow() ? ScreenRect() : ScreenRectOf(window);
  return TRUE;
}

BOOL GetClientRect(HWND window, RECT* rect) {
  if (!CheckWindowAndRect(window, rect)) return FALSE;
  // The desktop's record holds no screen size, so it is asked of the backend on each call.
  if (window == GetDesktopWindow()) {
    RECT screen = ScreenRect();
    *rect = RECT{0, 0, Width(screen), Height(screen)};
    return TRUE;
  }
  RECT outer;
  DWORD style;
  ReadPlacement(window, &outer, &style);
  // Client coordinates start at 0,0 with the frame taken off: a 200 by 100 window with frame {3,
  // 23, 3, 3} has a 194 by 74 client area. A window smaller than its frame gets 0 rather than a
  // negative size.
  RECT frame = FrameOfStyle(style);
  *rect = RECT{0, 0, std::max(Width(outer) - frame.left - frame.right, LONG{0}),
               std::max(Height(outer) - frame.top - frame.bottom, LONG{0})};
  return TRUE;
}

BOOL SetWindowPos(HWND window, HWND, int x, int y, int width, int height, UINT flags) {
  if (!IsLocalWindow(window)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> guard(window->lock);
    RECT& rect = window->rect;
    // The size must be worked out before left and top move. Moving a window from 10..110 to x 50
    // with SWP_NOSIZE keeps width 100 and ends at 150; measured after the move, the width would
    // come out as 60.
    LONG newWidth = flags & SWP_NOSIZE ? Width(rect) : std::max(width, 0);
    LONG newHeight = flags & SWP_NOSIZE ? Height(rect) : std::max(height, 0);
    if (!(flags & SWP_NOMOVE)) {
      rect.left = x;
      rect.top = y;
    }
    rect.right = rect.left + newWidth;
    rect.bottom = rect.top + newHeight;
  }
  // Called after the lock is released, so the backend can read the window's rectangle without
  // deadlocking.
  GetUiBackend()->WindowChanged(window);
  return TRUE;
}

BOOL MoveWindow(HWND window, int x, int y, int width, int height, BOOL repaint) {
  if (!SetWindowPos(window, HWND_TOP, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE)) return FALSE;
  if (repaint) UpdateWindow(window);
  return TRUE;
}

int GetSystemMetrics(int index) { return GetUiBackend()->GetSystemMetric(index); }

BOOL SystemParametersInfoA(UINT action, UINT, void* pvParam, UINT) {
  // The work area is the one setting answered; any other action fails like a null pointer does.
  if (action != SPI_GETWORKAREA || !pvParam) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *static_cast<RECT*>(pvParam) = WorkArea();
  return TRUE;
}

UINT_PTR SHAppBarMessage(DWORD message, APPBARDATA* data) {
  if (message != ABM_GETTASKBARPOS || !data) return FALSE;
  RECT taskbar;
  UINT edge;
  // The answer goes into locals first, so the caller's data stays untouched when there is no
  // taskbar.
  if (!GetUiBackend()->GetTaskbar(&taskbar, &edge)) return FALSE;
  data->rc = taskbar;
  data->uEdge = edge;
  return TRUE;
}

HMONITOR MonitorFromRect(const RECT* rect, DWORD flags) {
  // With one monitor both defaults have the same answer, so the rectangle is not looked at and may
  // be null.
  if (flags == MONITOR_DEFAULTTOPRIMARY || flags == MONITOR_DEFAULTTONEAREST) return OneMonitor();
  RECT screen = ScreenRect();
  // Touching edges do not count as meeting: on a screen 1920 wide, a rectangle starting at left
  // 1920 is off it.
  bool meets = rect && rect->left < screen.right && rect->right > screen.left && rect->top < screen.bottom &&
               rect->bottom > screen.top;
  return meets ? OneMonitor() : nullptr;
}

BOOL GetMonitorInfoA(HMONITOR monitor, MONITORINFO* info) {
  // The caller must fill in cbSize beforehand; it is checked before anything is written.
  if (monitor != OneMonitor() || !info || info->cbSize != sizeof(MONITORINFO)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  GetUiBackend()->GetScreen(&info->rcMonitor, &info->rcWork);
  info->dwFlags = MONITORINFOF_PRIMARY;
  return TRUE;
}

POINT PlaceCenteredBox(HWND owner, int width, int height) {
  RECT over;
  // Without a usable owner the box is centered on the whole screen instead.
  if (!IsLocalWindow(owner) || !GetWindowRect(owner, &over)) GetWindowRect(GetDesktopWindow(), &over);
  RECT work = WorkArea();
  auto place = [](LONG start, LONG span, int size, LONG workEnd) {
    LONG at = start + (span - size) / 2;
    // Keeps the box from starting below 0 or running past the work area's far edge. A box of 200
    // over an owner at 900 with width 400 would start at 1000; with the work area ending at 1000
    // it starts at 800.
    return at < 0 ? 0 : std::min(at, workEnd - size);
  };
  return POINT{place(over.left, Width(over), width, work.right), place(over.top, Height(over), height, work.bottom)};
}
