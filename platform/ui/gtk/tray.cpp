// The tray, its menus and balloons: for now the headless backend's.
#include "platform/ui/gtk/tray.h"

#include "platform/ui/backend.h"

UINT TrackGtkMenu(HWND owner, HMENU menu, POINT at) { return GetHeadlessUiBackend()->TrackMenu(owner, menu, at); }

void ChangeGtkTrayIcon(DWORD change, HWND window, UINT id, HICON icon, const char* tip) {
  GetHeadlessUiBackend()->TrayIconChanged(change, window, id, icon, tip);
}

void ShowGtkTrayBalloon(HWND window, UINT id, const char* title, const char* text, DWORD flags) {
  GetHeadlessUiBackend()->TrayBalloonShown(window, id, title, text, flags);
}
