// The desktop backend's tray icon, its popup menus and tray balloons, on the
// GTK thread (gtkthread.h).
//
// The tray icon is a StatusNotifierItem (libayatana-appindicator) where a
// StatusNotifierWatcher runs on the session bus, else an XEmbed tray icon
// (GtkStatusIcon) on X11; QUILLMERE_TRAY=sni or xembed chooses one. Its
// balloons are desktop notifications (org.freedesktop.Notifications), each
// replacing the one before.
//
// A StatusNotifierItem's menu is exported before anyone clicks, so the menu
// the program builds on a right click is asked for ahead of time: the icon's
// callback message is posted to its window with WM_CONTEXTMENU, and the
// popup menu that window then tracks is taken as the icon's menu instead of
// being shown. It is asked for when the icon appears or changes, after each
// command chosen from it and once a second while the icon exists, and the
// exported menu changes only when the built one differs. A command chosen
// from it is posted to the window as WM_COMMAND, as TrackPopupMenu without
// TPM_RETURNCMD does. Activating the icon is the left click: the XEmbed
// icon's posts the callback message with WM_LBUTTONDOWN; a
// StatusNotifierItem's host activates the item (SecondaryActivate), which
// chooses the menu's default item (SetMenuDefaultItem; the manager's is
// "Open Connect Window...", what its left click opens), as the library
// activates that menu item itself and nothing tells the two apart.
#pragma once

#include <gtk/gtk.h>
#include <string>

#include "platform/ui/shell.h"
#include "platform/ui/ui.h"

// As _UiBackend::TrackMenu, TrayIconChanged and TrayBalloonShown
// (platform/ui/backend.h); called on the thread that owns the window.
UINT TrackGtkMenu(HWND owner, HMENU menu, POINT at);
void ChangeGtkTrayIcon(DWORD change, HWND window, UINT id, HICON icon, const char* tip);
void ShowGtkTrayBalloon(HWND window, UINT id, const char* title, const char* text, DWORD flags);

// The input event that asks a window for a popup menu (a right click's
// button press), kept on the GTK thread for the menu that owner's thread
// then tracks: GTK keeps a menu up only when it knows the event that opened
// it (its button and time tell the button's own release from a click that
// ends the menu), and the window's thread asks for the menu after GTK has
// long finished with the event. The menu shows at the rectangle of the
// event's window (its corner for a point). A later trigger replaces it; the
// next TrackGtkMenu for owner takes it.
void KeepGtkMenuTrigger(HWND owner, const GdkEvent* event, GdkRectangle rect);

// The icon name (in the resource directory and the icon theme) of an icon
// resource: 113 the program's, 114 the tray's at rest, 115 the tray's busy.
const char* GetIconNameOfResource(WORD resourceId);
// The image file of an icon resource.
std::string GetIconFileOfResource(WORD resourceId);
