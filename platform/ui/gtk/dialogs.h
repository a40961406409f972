// Dialogs from the templates as GTK windows: their controls as GTK widgets
// laid out from the template (labels beside their boxes, check boxes and
// texts in rows, push buttons in a row at the bottom), and the user's input
// delivered to the dialog's own thread as the Win32 notifications its
// procedure expects:
//   a push button or check box clicked (also Enter for the default button)
//     -> BM_CLICK posted to the control -> WM_COMMAND BN_CLICKED;
//   text typed into an edit -> kControlInputMessage -> EN_CHANGE;
//   Esc -> the Cancel button clicked (WM_COMMAND IDCANCEL without one);
//   the window's close button -> WM_CLOSE.
// A file dialog is the desktop's file chooser, and a child dialog of a file
// dialog (its part, with the hook's controls) is laid out inside that
// chooser, below its own widgets.
// The layer's records stay what the dialog procedures read; the widgets
// follow them (WindowChanged). Every entry is called on the window's own
// thread and hands the widget work to the GTK thread.
#pragma once

#include <string>

#include "platform/ui/ui.h"

void ShowGtkDialog(HWND dialog);
void ChangeGtkWindow(HWND window);
void FocusGtkControl(HWND control);
bool ReadGtkControlInput(HWND control, std::string* text);
void DestroyGtkWindow(HWND window);
void RunGtkModalDialog(HWND dialog);
void ShowGtkBalloon(HWND control, const char* title, const char* text, int icon);
