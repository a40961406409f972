// Message boxes as GTK message dialogs: the Win32 button sets, icons and
// answers (ID*), put where the layer placed them.
#pragma once

#include "platform/ui/ui.h"

// As _UiBackend::MeasureMessageBox and ShowMessageBox. The box is modal on
// the calling thread only: that thread serves its own messages until a
// button is chosen, while the GTK thread and every other window stay live.
void MeasureGtkMessageBox(const char* text, const char* caption, UINT type, int* width, int* height);
int ShowGtkMessageBox(HWND owner, const char* text, const char* caption, UINT type, POINT at);
