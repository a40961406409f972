// The desktop backend's tray icon, its popup menus and tray balloons, on the
// GTK thread (gtkthread.h). Until they are built they behave as the headless
// backend does (recorded, printed, answered by its responders).
#pragma once

#include "platform/ui/shell.h"
#include "platform/ui/ui.h"

// As _UiBackend::TrackMenu, TrayIconChanged and TrayBalloonShown
// (platform/ui/backend.h); called on the thread that owns the window.
UINT TrackGtkMenu(HWND owner, HMENU menu, POINT at);
void ChangeGtkTrayIcon(DWORD change, HWND window, UINT id, HICON icon, const char* tip);
void ShowGtkTrayBalloon(HWND window, UINT id, const char* title, const char* text, DWORD flags);
