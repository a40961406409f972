// The Win32-shaped entry points of the UI layer, forwarded to the backend.
#include "platform/ui/ui.h"

#include "platform/ui/backend.h"
#include "platform/ui/window.h"

const _UiBackend* GetUiBackend() { return GetHeadlessUiBackend(); }

namespace {

// Message boxes go centred over their owner (MessageBoxA: the desktop).
int ShowMessageBoxOver(HWND owner, HWND placedOver, const char* text, const char* caption, UINT type) {
  const _UiBackend* backend = GetUiBackend();
  int width = 0, height = 0;
  backend->MeasureMessageBox(text, caption, type, &width, &height);
  return backend->ShowMessageBox(owner, text, caption, type, PlaceCenteredBox(placedOver, width, height));
}

}  // namespace

int MessageBoxA(HWND owner, const char* text, const char* caption, UINT type) {
  return ShowMessageBoxOver(owner, nullptr, text, caption, type);
}

int CenteredMessageBox(HWND owner, const char* text, const char* caption, UINT type) {
  return ShowMessageBoxOver(owner, owner, text, caption, type);
}
