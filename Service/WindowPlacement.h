// Where the manager's windows appear: near the notification area, centred
// over their owner, or just below the owner's caption; and the message box
// that shows a system error's text.
#pragma once

#include "platform/ui/ui.h"

// The top-left corner for a window of this client size next to the tray:
// the bottom-right corner of the work area, or the taskbar's edge when the
// taskbar sits on the left or top.
POINT PlaceNearTray(int width, int height);
// Moves the dialog (without resizing it) centred over its owner, kept within
// the owner's right and bottom edges and at x, y >= 0; a dialog owned by
// nothing, the desktop or the hidden main window goes near the tray.
void CenterOverOwner(HWND dialog, HWND mainWindow);
// Moves the dialog centred horizontally over its owner, its top just below
// the owner's caption, kept inside the work area; else near the tray.
void PlaceBelowOwnerCaption(HWND dialog, HWND mainWindow);
// Shows the system's text for the error code in a centred information box.
int SystemErrorBox(HWND owner, const char* caption, DWORD error);
// The same for the calling thread's last error.
int SystemErrorBoxForLastError(HWND owner, const char* caption);
