// The Win32-shaped entry points of the UI layer, forwarded to the backend.
#include "platform/ui/ui.h"

#include "platform/ui/backend.h"

const _UiBackend* GetUiBackend() { return GetHeadlessUiBackend(); }

int MessageBoxA(HWND owner, const char* text, const char* caption, UINT type) {
  return GetUiBackend()->ShowMessageBox(owner, text, caption, type, false);
}

int CenteredMessageBox(HWND owner, const char* text, const char* caption, UINT type) {
  return GetUiBackend()->ShowMessageBox(owner, text, caption, type, true);
}
