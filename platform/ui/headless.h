// The headless backend's record of what was shown, and its responder, for
// tests and for machines without a display.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/ui/ui.h"

// An item of a menu as it was shown: a command, a submenu or a separator.
struct _UiMenuItem {
  std::string text;
  UINT id = 0;  // a command's id; 0 for a submenu or separator
  bool checked = false;
  bool grayed = false;
  bool separator = false;
  bool isDefault = false;
  std::vector<_UiMenuItem> submenu = {};
  std::string image = {};  // an image file or theme icon name shown beside the text
};

// A control of a dialog as it was shown.
struct _UiItem {
  int id;
  std::string className;  // "Static", "Edit", "Button", ...
  std::string text;
  DWORD style;
  UINT check;  // BST_* of a button
  bool enabled;
  bool visible;
  int position = 0;  // a progress bar's position
  int rangeMax = 0;  // a progress bar's upper end
  std::vector<std::string> strings = {};  // a drop-down list's items
  int selected = -1;                      // and its selection
};

struct _UiEvent {
  std::string kind;     // "messagebox", "dialog", "paint", "balloon", "menu", "tray", "tray-balloon"
  std::string caption;  // a dialog's caption, a balloon's title
  std::string text;     // a dialog's control texts, one a line; a tray icon's tip
  UINT style;           // a balloon's icon; a tray balloon's NIIF_* flags
  int answer;           // a menu's command chosen (0 for none); a tray change's NIM_*
  int id = 0;  // a dialog's (or paint's) template id; a balloon's control id; a tray icon's uID
  std::vector<_UiItem> items = {};  // a dialog's controls, in template order
  std::vector<_UiMenuItem> menu = {};  // a menu's items
  HWND window = nullptr;               // a menu's owner; a tray icon's window
  UINT icon = 0;                       // a tray icon's icon resource id
  int x = 0;  // where a message box or dialog was put: its top-left corner on the screen
  int y = 0;
};

// The headless screen: its rectangle, and the taskbar's rectangle and edge
// (ABE_*); an empty taskbar rectangle means there is none. The work area is
// the screen less the taskbar on its edge. At first the screen is 1920 x 1080
// with a 40-pixel taskbar at the bottom. Message boxes are 360 x 150.
void SetHeadlessScreen(RECT screen, RECT taskbar, UINT edge);
enum : int { kHeadlessMessageBoxWidth = 360, kHeadlessMessageBoxHeight = 150 };

// Everything shown since the last call, in order; the record is emptied.
std::vector<_UiEvent> TakeUiEvents();

// Chooses the answer of a message box (return one of the ID* values); null
// restores the default answers.
void SetMessageBoxResponder(std::function<int(const _UiEvent& shown)> responder);

// Answers the modal dialogs of a template id as a user would: the callback
// gets the dialog (on the dialog's thread) and what it shows, sets control
// texts and check states, and presses a button (PressDialogButton). While the
// dialog stays open it is called again, a few times at most; a dialog it
// leaves open then ends as if Cancel were pressed. Null removes it.
void SetDialogResponder(int dialogId, std::function<void(HWND dialog, const _UiEvent& shown)> responder);
void ClearDialogResponders();
// Clicks a control of the dialog (BM_CLICK: a check box toggles, then
// WM_COMMAND BN_CLICKED); an id without a control (IDCANCEL of a dialog
// without a Cancel button: Esc) is sent as WM_COMMAND alone.
void PressDialogButton(HWND dialog, int id);
// Chooses item index of a drop-down list as the user would (CBN_SELCHANGE,
// then CBN_SELENDOK); nothing for a disabled list or an index out of range.
void SelectDialogListItem(HWND dialog, int id, int index);
// The dialog a file dialog holds as its child template; null for none.
HWND GetFileDialogChild(HWND fileDialog);
// Types text into an edit of the dialog as the user would (replacing what
// it holds): the edit takes it as keyboard input, so a digits-only edit
// refuses anything but digits. Nothing for a disabled or missing control.
void TypeDialogItemText(HWND dialog, int id, const char* text);
// What the dialog shows now.
_UiEvent DescribeDialog(HWND dialog);
// The control that has the balloon, and its title and text; null when none.
HWND GetBalloonControl(std::string* title, std::string* text);

// The items of a live menu, submenus included.
std::vector<_UiMenuItem> DescribeMenu(HMENU menu);
// Chooses the command of a popup menu (return its id, 0 for none); a
// command that is not an enabled command item of the menu counts as none.
// Null: nothing is chosen.
void SetMenuResponder(std::function<UINT(const _UiEvent& shown)> responder);
// Holds a key (VK_*) down or lets it go, for GetKeyState.
void SetKeyDown(int key, bool down);
// Clicks a tray icon as the user would: posts the icon's callback message to
// its window (wParam the uID, lParam mouseMessage). False when there is no
// such icon or it has no callback message.
bool ClickTrayIcon(HWND window, UINT id, UINT mouseMessage);
