// The Win32-shaped entry points of the UI layer, forwarded to the backend.
#include "platform/ui/ui.h"

#include <cstdlib>
#include <cstring>

#include "platform/ui/backend.h"
#include "platform/ui/window.h"
#ifdef QUILLMERE_HAVE_GTK
#include "platform/ui/gtk/gtkthread.h"
#endif

namespace {

// A variable that is set but empty counts as not set.
bool IsSet(const char* variable) {
  const char* value = getenv(variable);
  return value && *value;
}

const _UiBackend* ChooseUiBackend() {
  const char* choice = getenv("QUILLMERE_UI");
  if (choice && strcmp(choice, "headless") == 0) return GetHeadlessUiBackend();
#ifdef QUILLMERE_HAVE_GTK
  // The display check comes first, so the GTK thread is started only when a display is named; if
  // it fails to start, the headless backend serves instead.
  if ((IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY")) && StartGtkThread()) return GetGtkUiBackend();
#endif
  return GetHeadlessUiBackend();
}

}  // namespace

const _UiBackend* GetUiBackend() {
  // Chosen once, on the first call, even when several threads race to it; later changes to the
  // environment have no effect.
  static const _UiBackend* chosen = ChooseUiBackend();
  return chosen;
}

namespace {

// Message boxes go centred over their owner (MessageBoxA: the desktop).
int ShowMessageBoxOver(HWND owner, HWND placedOver, const char* text, const char* caption, UINT type) {
  const _UiBackend* backend = GetUiBackend();
  int width = 0, height = 0;
  // The size must be known before the box can be centred, so measuring comes before showing.
  backend->MeasureMessageBox(text, caption, type, &width, &height);
  return backend->ShowMessageBox(owner, text, caption, type, PlaceCenteredBox(placedOver, width, height));
}

}  // namespace

// The owner still reaches the backend; only the placement ignores it.
int MessageBoxA(HWND owner, const char* text, const char* caption, UINT type) {
  return ShowMessageBoxOver(owner, nullptr, text, caption, type);
}

int CenteredMessageBox(HWND owner, const char* text, const char* caption, UINT type) {
  return ShowMessageBoxOver(owner, owner, text, caption, type);
}
