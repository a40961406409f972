// Where the manager's windows appear, and the box that shows a system
// error's text.
#include "Service/WindowPlacement.h"

#include <algorithm>

#include "platform/errortext.h"

namespace {

LONG Width(const RECT& rect) { return rect.right - rect.left; }
LONG Height(const RECT& rect) { return rect.bottom - rect.top; }

// The top-left corner that puts a framed window of this client size in the
// work area's bottom-right corner.
POINT BottomRightCorner(const RECT& work, int width, int height) {
  return POINT{work.right - 2 * GetSystemMetrics(SM_CXDLGFRAME) - width,
               work.bottom - 2 * GetSystemMetrics(SM_CYDLGFRAME) - height - GetSystemMetrics(SM_CYCAPTION)};
}

// The dialog's owner's rectangle when the owner is a real window of its
// own: not missing, not the desktop, not the hidden main window.
bool GetOwnerRect(HWND dialog, HWND mainWindow, RECT* ownerRect) {
  HWND owner = GetParent(dialog);
  return owner && owner != GetDesktopWindow() && owner != mainWindow && GetWindowRect(owner, ownerRect);
}

void MoveKeepingSize(HWND dialog, POINT at) {
  SetWindowPos(dialog, HWND_TOP, at.x, at.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

POINT PlaceClientNearTray(HWND dialog) {
  RECT client = {0, 0, 0, 0};
  GetClientRect(dialog, &client);
  return PlaceNearTray(Width(client), Height(client));
}

}  // namespace

POINT PlaceNearTray(int width, int height) {
  RECT work = {0, 0, 0, 0};
  SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
  POINT at = BottomRightCorner(work, width, height);
  APPBARDATA taskbar = {};
  taskbar.cbSize = sizeof taskbar;
  if (!SHAppBarMessage(ABM_GETTASKBARPOS, &taskbar)) return at;
  // The taskbar's own monitor decides; its work area ends where the taskbar
  // begins.
  MONITORINFO monitor = {};
  monitor.cbSize = sizeof monitor;
  if (GetMonitorInfoA(MonitorFromRect(&taskbar.rc, MONITOR_DEFAULTTOPRIMARY), &monitor)) work = monitor.rcWork;
  at = BottomRightCorner(work, width, height);
  if (taskbar.uEdge == ABE_LEFT) at.x = work.left;
  if (taskbar.uEdge == ABE_TOP) at.y = work.top;
  return at;
}

void CenterOverOwner(HWND dialog, HWND mainWindow) {
  RECT owner;
  if (!GetOwnerRect(dialog, mainWindow, &owner)) {
    MoveKeepingSize(dialog, PlaceClientNearTray(dialog));
    return;
  }
  RECT client = {0, 0, 0, 0};
  GetClientRect(dialog, &client);
  auto place = [](LONG start, LONG span, LONG end, LONG size) {
    LONG at = start + (span - size) / 2;
    if (at < 0) return LONG{0};
    return at + size > end ? end - size : at;
  };
  MoveKeepingSize(dialog, POINT{place(owner.left, Width(owner), owner.right, Width(client)),
                                place(owner.top, Height(owner), owner.bottom, Height(client))});
}

void PlaceBelowOwnerCaption(HWND dialog, HWND mainWindow) {
  RECT owner;
  if (!GetOwnerRect(dialog, mainWindow, &owner)) {
    MoveKeepingSize(dialog, PlaceClientNearTray(dialog));
    return;
  }
  // The whole window stays inside the work area.
  RECT window = {0, 0, 0, 0}, work = {0, 0, 0, 0};
  GetWindowRect(dialog, &window);
  SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
  LONG x = owner.left + (Width(owner) - Width(window)) / 2;
  LONG y = owner.top + GetSystemMetrics(SM_CYDLGFRAME) + GetSystemMetrics(SM_CYCAPTION);
  x = std::max(std::min(x, work.right - Width(window)), LONG{0});
  y = std::max(std::min(y, work.bottom - Height(window)), LONG{0});
  MoveKeepingSize(dialog, POINT{x, y});
}

int SystemErrorBox(HWND owner, const char* caption, DWORD error) {
  char* text = nullptr;
  FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 error, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<char*>(&text), 0, nullptr);
  // A code without a text shows an empty box, as the system's does.
  int answer = CenteredMessageBox(owner, text ? text : "", caption, MB_ICONINFORMATION);
  LocalFree(text);
  return answer;
}

int SystemErrorBoxForLastError(HWND owner, const char* caption) {
  return SystemErrorBox(owner, caption, GetLastError());
}
