// The widgets the GTK backend keeps for the layer's windows. Everything here
// runs on the GTK thread only.
#pragma once

#include <gtk/gtk.h>

#include "platform/ui/ui.h"

// The top-level GTK window shown for a window of the layer (a dialog); null
// for a window without one.
GtkWindow* FindGtkWindow(HWND window);
