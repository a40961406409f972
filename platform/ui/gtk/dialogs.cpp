// Dialogs from the templates as GTK windows.
#include <gtk/gtk.h>

#include <map>

#include "platform/ui/gtk/widgets.h"

namespace {

std::map<HWND, GtkWidget*>& Windows() {
  static auto* windows = new std::map<HWND, GtkWidget*>;
  return *windows;
}

}  // namespace

GtkWindow* FindGtkWindow(HWND window) {
  auto found = Windows().find(window);
  return found == Windows().end() ? nullptr : GTK_WINDOW(found->second);
}
