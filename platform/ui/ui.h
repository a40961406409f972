// The user-interface layer: Win32-shaped windows, messages and dialogs over
// a backend (headless today; GTK later). The system's code reaches the
// user's screen only through these calls.
#pragma once

#include <cstdint>

#include "platform/wintypes.h"

typedef unsigned int UINT;

// A window; null is "no window" (the desktop as an owner).
struct _Window;
typedef _Window* HWND;

// Message box styles and results, with the Win32 values.
enum : UINT {
  MB_OK = 0x0,
  MB_OKCANCEL = 0x1,
  MB_YESNOCANCEL = 0x3,
  MB_YESNO = 0x4,
  MB_RETRYCANCEL = 0x5,
  MB_ICONERROR = 0x10,
  MB_ICONQUESTION = 0x20,
  MB_ICONWARNING = 0x30,
  MB_ICONINFORMATION = 0x40,
  MB_DEFBUTTON2 = 0x100,
  MB_SYSTEMMODAL = 0x1000,
  MB_TASKMODAL = 0x2000,
  MB_SETFOREGROUND = 0x10000,
  MB_TOPMOST = 0x40000,
};

enum : int {
  IDOK = 1,
  IDCANCEL = 2,
  IDABORT = 3,
  IDRETRY = 4,
  IDIGNORE = 5,
  IDYES = 6,
  IDNO = 7,
};

// Shows a modal message box on the calling thread and returns the button
// chosen. Headless: the box is recorded and printed to standard error, and
// the responder (if any) chooses the button; without one the answer is
// IDOK for a box that has only OK, else IDCANCEL (IDNO for a yes/no box).
int MessageBoxA(HWND owner, const char* text, const char* caption, UINT type);

// A message box centred on the desktop within its work area (the system's
// own centred boxes). Same answers as MessageBoxA.
int CenteredMessageBox(HWND owner, const char* text, const char* caption, UINT type);

// ---------------------------------------------------------------------------
// Windows found across processes.
//
// A published window of a class is reachable from every process of the user
// through the Unix socket $QUILLMERE_RUNTIME/windows/<class>, served by a
// thread of the publishing process. One window of a class is published at a
// time.

// Publishes a window of this process. Null with ERROR_ALREADY_EXISTS when a
// live window of the class is published already (by any process),
// ERROR_INVALID_PARAMETER for a class name that is empty, contains a slash
// or is too long for a socket name.
HWND PublishWindow(const char* className, const char* title);
// Withdraws a window published by this process and frees it.
void WithdrawWindow(HWND window);

// The published window of the class whose title equals title exactly (any
// title when title is null); with className null, the first such window of
// any class. Null when there is none. A window of another process is a
// handle of this process that stays valid for the process's lifetime.
HWND FindWindowA(const char* className, const char* title);
