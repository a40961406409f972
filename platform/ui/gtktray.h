// The notification-area icon on a desktop: a StatusNotifierItem
// (libayatana-appindicator) where a StatusNotifierWatcher runs on the session
// bus, else an XEmbed tray icon (GtkStatusIcon) on X11; and the tray's
// balloons as desktop notifications (org.freedesktop.Notifications).
//
// A StatusNotifierItem's menu is exported before anyone clicks, so the menu
// the program builds on a right click is asked for ahead of time: the icon's
// callback message is posted to its window with WM_CONTEXTMENU, and the
// popup menu that window then tracks is taken as the icon's menu instead of
// being shown (TakeGtkTrayMenu). It is asked for again when the icon
// appears or changes, after each command chosen from it and once a second
// while the icon exists, and the exported menu changes only when the built
// one differs. A command chosen from it is posted to the window as
// WM_COMMAND, as TrackPopupMenu without TPM_RETURNCMD does; activating the
// icon (the host's secondary activation, the XEmbed icon's left click)
// posts the callback message with WM_LBUTTONDOWN.
//
// Called on the window's thread; the widgets are made and changed on the
// GTK thread.
#pragma once

#include "platform/ui/shell.h"

// A tray icon was added, modified or deleted (NIM_*).
void ChangeGtkTrayIcon(DWORD change, HWND window, UINT id, HICON icon, const char* tip);
// A tray icon shows a balloon (NIIF_* flags): one notification, replacing the
// one the icon showed before.
void ShowGtkTrayBalloon(HWND window, UINT id, const char* title, const char* text, DWORD flags);
// True when the menu the owner tracks now was asked for as its tray icon's
// menu and has been taken as that; the caller then shows nothing and no
// command is chosen now.
bool TakeGtkTrayMenu(HWND owner, HMENU menu);

// The icon name (in the resource directory and the icon theme) of an icon
// resource: 113 the program's, 114 the tray's at rest, 115 the tray's busy.
const char* GetIconNameOfResource(WORD resourceId);
