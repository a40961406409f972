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
