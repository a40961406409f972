// The seam between the Win32-shaped calls of ui.h and the code that shows
// things: each backend is one operation table. The headless backend records
// and answers everything itself (headless.cpp); the GTK 3 backend
// (platform/ui/gtk/) shows it on the desktop. GetUiBackend chooses GTK when
// a display is reachable (DISPLAY or WAYLAND_DISPLAY set and gtk_init_check
// succeeds) unless QUILLMERE_UI=headless; otherwise headless.
#pragma once

#include <string>

#include "platform/sync.h"
#include "platform/ui/shell.h"
#include "platform/ui/ui.h"

struct _UiBackend {
  const char* name;
  // The size of a message box with this text, caption and type, and then
  // the box itself shown modally at the point (its top-left corner); returns
  // the button chosen.
  void (*MeasureMessageBox)(const char* text, const char* caption, UINT type, int* width, int* height);
  int (*ShowMessageBox)(HWND owner, const char* text, const char* caption, UINT type, POINT at);
  // The screen and its work area (the screen less the taskbar); the taskbar
  // and the edge it sits on (ABE_*), false when there is none.
  void (*GetScreen)(RECT* screen, RECT* workArea);
  bool (*GetTaskbar)(RECT* taskbar, UINT* edge);
  // A system metric (SM_*); 0 for one the backend does not know.
  int (*GetSystemMetric)(int index);
  // Waits until the queue's wake event is set or milliseconds pass (INFINITE
  // for no limit); a desktop backend runs its own events meanwhile.
  void (*WaitForMessages)(HANDLE wake, DWORD milliseconds);
  // A window was made (after WM_CREATE) or is being destroyed (before
  // WM_DESTROY), so that a backend can keep a widget of its own for it.
  void (*WindowCreated)(HWND window);
  void (*WindowDestroyed)(HWND window);
  // A dialog became visible for the first time (after WM_INITDIALOG).
  void (*DialogShown)(HWND dialog);
  // A window paints what it shows now (UpdateWindow, RedrawWindow).
  void (*WindowPainted)(HWND window);
  // Runs a modal dialog, already shown, until EndDialog was called for it.
  void (*RunModalDialog)(HWND dialog);
  // A window's text, check, list, progress, visibility, enabled state or
  // place changed; called on any thread.
  void (*WindowChanged)(HWND window);
  // The calling thread's focus went to this control (SetFocus).
  void (*FocusChanged)(HWND control);
  // What the user typed into an edit, read when the control gets
  // kControlInputMessage; false when the backend has nothing new.
  bool (*ReadControlInput)(HWND control, std::string* text);
  // A balloon was put on a control (replacing any other).
  void (*BalloonShown)(HWND control, const char* title, const char* text, int icon);
  // Shows a popup menu at the point and returns the command chosen (0 for
  // none); the menu is live and unchanged meanwhile.
  UINT (*TrackMenu)(HWND owner, HMENU menu, POINT at);
  // Whether the key (VK_*) is held down; where the pointer is.
  bool (*IsKeyDown)(int key);
  void (*GetPointer)(POINT* point);
  // A tray icon was added, modified (icon or tip) or deleted (NIM_*).
  void (*TrayIconChanged)(DWORD change, HWND window, UINT id, HICON icon, const char* tip);
  // A tray icon shows a balloon (NIIF_* flags).
  void (*TrayBalloonShown)(HWND window, UINT id, const char* title, const char* text, DWORD flags);
};

// Posted by a backend to an edit control when the user changed its text: the
// control reads it (ReadControlInput) on its own thread and notifies its
// dialog (EN_CHANGE). Within the range Win32 leaves to a window class.
enum : UINT { kControlInputMessage = WM_USER + 0x3F0 };
// Posted by a backend to a control the user moved the focus to (a click, Tab,
// a mnemonic): GetFocus on the control's thread answers it from then on.
enum : UINT { kControlFocusMessage = WM_USER + 0x3F1 };

const _UiBackend* GetHeadlessUiBackend();
// The GTK backend; only when the GTK thread has started (StartGtkThread).
const _UiBackend* GetGtkUiBackend();
// The backend this process uses.
const _UiBackend* GetUiBackend();
