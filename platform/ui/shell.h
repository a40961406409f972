// Menus, the keyboard and cursor state that menus look at, registered window
// messages, icons and the notification-area (tray) icon, Win32-shaped over
// the UI backend.
#pragma once

#include "platform/ui/ui.h"

typedef int16_t SHORT;

// ---------------------------------------------------------------------------
// Menus. A menu is a list of items, each a command (text and id), a submenu
// (MF_POPUP: the id is the submenu's handle) or a separator. DestroyMenu
// frees a menu and its submenus.

enum : UINT {
  MF_STRING = 0x0,
  MF_ENABLED = 0x0,
  MF_UNCHECKED = 0x0,
  MF_BYCOMMAND = 0x0,
  MF_GRAYED = 0x1,
  MF_DISABLED = 0x2,
  MF_CHECKED = 0x8,
  MF_POPUP = 0x10,
  MF_BYPOSITION = 0x400,
  MF_SEPARATOR = 0x800,
};

enum : UINT {
  TPM_LEFTALIGN = 0x0,
  TPM_RIGHTBUTTON = 0x2,
  TPM_NONOTIFY = 0x80,
  TPM_RETURNCMD = 0x100,
};

HMENU CreateMenu();
HMENU CreatePopupMenu();
// FALSE with ERROR_INVALID_PARAMETER for a menu that is not live, a null
// text of a command, or a popup whose submenu is not a live menu.
BOOL AppendMenuA(HMENU menu, UINT flags, UINT_PTR idOrSubmenu, const char* text);
// The item by command id (searching submenus) or by position; both return
// the item's previous MF_CHECKED / MF_GRAYED state, -1 when there is none.
DWORD CheckMenuItem(HMENU menu, UINT item, UINT check);
BOOL EnableMenuItem(HMENU menu, UINT item, UINT enable);
// The default item by command id (byPosition FALSE) or position; -1 for none.
BOOL SetMenuDefaultItem(HMENU menu, UINT item, UINT byPosition);
// Shows an image beside an item's text (what an item's bitmap is on
// Windows): an image file by its absolute path, or an icon of the desktop's
// icon theme by its name; null or "" takes it away. The item by command id
// (byPosition FALSE) or position; FALSE when there is no such item.
BOOL SetMenuItemImageA(HMENU menu, UINT item, UINT byPosition, const char* image);
// -1 for a menu that is not live.
int GetMenuItemCount(HMENU menu);
BOOL DestroyMenu(HMENU menu);

// Shows the menu at the point and lets the user choose. With TPM_RETURNCMD
// the chosen command id is returned (0 when nothing was chosen); without it
// the command is posted to the owner as WM_COMMAND (wParam the id) and the
// result is TRUE. FALSE / 0 with ERROR_INVALID_PARAMETER for a menu that is
// not live, ERROR_INVALID_WINDOW_HANDLE for an owner that is not a live
// window of this process. Headless: the menu is recorded (kind "menu") and
// the menu responder chooses; without one nothing is chosen.
BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND owner, const void* rect);
BOOL TrackPopupMenuEx(HMENU menu, UINT flags, int x, int y, HWND owner, void* parameters);

BOOL GetCursorPos(POINT* point);
// TRUE for a live window.
BOOL SetForegroundWindow(HWND window);

enum : int { VK_SHIFT = 0x10, VK_CONTROL = 0x11, VK_MENU = 0x12 };
// The high bit is set while the key is held down.
SHORT GetKeyState(int key);

// ---------------------------------------------------------------------------
// Registered messages: the same name gives the same id (0xC000 to 0xFFFF) in
// every process of the user; case does not matter, as on Windows. 0 for an
// empty name or when no id is left.
UINT RegisterWindowMessageA(const char* name);

// ---------------------------------------------------------------------------
// Icons are plain identifiers: the handle of icon resource n is n. Nothing is
// loaded and DestroyIcon frees nothing.

enum : UINT { IMAGE_ICON = 1 };
enum : UINT { LR_DEFAULTCOLOR = 0x0 };
enum : int { SM_CXSMICON = 49, SM_CYSMICON = 50 };

// Null (ERROR_RESOURCE_NAME_NOT_FOUND) for a name that is not a resource id.
HICON LoadIconA(HINSTANCE instance, const char* name);
// IMAGE_ICON only; the size and flags change nothing.
void* LoadImageA(HINSTANCE instance, const char* name, UINT type, int cx, int cy, UINT flags);
BOOL DestroyIcon(HICON icon);
// GetSystemMetrics (ui.h) answers these from the backend too.
// The resource id an icon handle stands for.
inline WORD GetIconResourceId(HICON icon) { return static_cast<WORD>(reinterpret_cast<uintptr_t>(icon)); }

// The icon chooser (the shell's icon picker): a modal dialog owned by owner
// where the user picks an image file (typed, or through the open-file
// dialog) or an icon of the desktop's icon theme (from a list of the icons
// every theme has, or typed by name). path holds the
// current icon (UTF-16, size characters with the terminator) and receives
// the one chosen: an absolute path of a readable file, or a theme name;
// *index becomes 0. FALSE when the user cancelled (path unchanged) or the
// choice does not fit. Headless: answered by the responder of
// kIconPickerDialog, else on the terminal, else cancelled.
enum : int { kIconPickerDialog = 1538, kIconNameEdit = 1153, kIconBrowseButton = 1154, kIconThemeList = 1156 };
BOOL PickIconDlg(HWND owner, char16_t* path, UINT size, int* index);

// ---------------------------------------------------------------------------
// The notification-area icon. An icon is named by its window and uID. The
// callback message comes to the window with wParam the uID and lParam the
// mouse message (WM_LBUTTONDOWN, WM_RBUTTONUP, WM_CONTEXTMENU, ...).

enum : DWORD { NIM_ADD = 0x0, NIM_MODIFY = 0x1, NIM_DELETE = 0x2, NIM_SETVERSION = 0x4 };
enum : UINT { NIF_MESSAGE = 0x1, NIF_ICON = 0x2, NIF_TIP = 0x4, NIF_INFO = 0x10 };
enum : DWORD { NIIF_NONE = 0x0, NIIF_INFO = 0x1, NIIF_WARNING = 0x2, NIIF_ERROR = 0x3 };
enum : UINT { NOTIFYICON_VERSION = 3 };
enum : UINT {
  WM_CONTEXTMENU = 0x007B,
  WM_LBUTTONDOWN = 0x0201,
  WM_LBUTTONUP = 0x0202,
  WM_RBUTTONDOWN = 0x0204,
  WM_RBUTTONUP = 0x0205,
};

struct NOTIFYICONDATAA {
  DWORD cbSize;
  HWND hWnd;
  UINT uID;
  UINT uFlags;
  UINT uCallbackMessage;
  HICON hIcon;
  char szTip[128];
  DWORD dwState;
  DWORD dwStateMask;
  char szInfo[256];
  union {
    UINT uTimeout;
    UINT uVersion;
  };
  char szInfoTitle[64];
  DWORD dwInfoFlags;
};

// NIM_ADD: FALSE when the icon exists; NIM_MODIFY, NIM_DELETE and
// NIM_SETVERSION: FALSE when it does not. FALSE with
// ERROR_INVALID_PARAMETER for a null record, ERROR_INVALID_WINDOW_HANDLE
// for a window that is not live.
BOOL Shell_NotifyIconA(DWORD message, NOTIFYICONDATAA* data);
