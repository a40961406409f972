// The GTK 3 backend's operation table. Every widget lives on the GTK thread
// (gtkthread.h); the entries here run on the threads that own the windows
// and hand the widget work over to it. What is not built on GTK yet behaves
// as the headless backend does.
#include <gtk/gtk.h>

#include <algorithm>

#include "platform/ui/backend.h"
#include "platform/ui/gtk/dialogs.h"
#include "platform/ui/gtk/gtkthread.h"
#include "platform/ui/gtk/messagebox.h"
#include "platform/ui/gtk/tray.h"

namespace {

const _UiBackend* Headless() { return GetHeadlessUiBackend(); }

// The monitor the dialogs go on: the primary one, else the first.
GdkMonitor* MainMonitor() {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  return monitor ? monitor : gdk_display_get_monitor(display, 0);
}

RECT RectOf(const GdkRectangle& area) { return RECT{area.x, area.y, area.x + area.width, area.y + area.height}; }

void GetGtkScreen(RECT* screen, RECT* workArea) {
  RunOnGtkThread([&] {
    GdkMonitor* monitor = MainMonitor();
    GdkRectangle whole = {0, 0, 0, 0}, work = {0, 0, 0, 0};
    if (monitor) {
      gdk_monitor_get_geometry(monitor, &whole);
      gdk_monitor_get_workarea(monitor, &work);
    }
    *screen = RectOf(whole);
    *workArea = RectOf(work);
  });
}

// The desktop's panel counts as the taskbar when it takes a whole edge off
// the work area; the edge it takes most from wins.
bool GetGtkTaskbar(RECT* taskbar, UINT* edge) {
  RECT screen, work;
  GetGtkScreen(&screen, &work);
  const struct {
    UINT edge;
    LONG size;
    RECT rect;
  } edges[] = {
      {ABE_LEFT, work.left - screen.left, {screen.left, screen.top, work.left, screen.bottom}},
      {ABE_TOP, work.top - screen.top, {screen.left, screen.top, screen.right, work.top}},
      {ABE_RIGHT, screen.right - work.right, {work.right, screen.top, screen.right, screen.bottom}},
      {ABE_BOTTOM, screen.bottom - work.bottom, {screen.left, work.bottom, screen.right, screen.bottom}},
  };
  const auto* widest = std::max_element(std::begin(edges), std::end(edges),
                                        [](const auto& a, const auto& b) { return a.size < b.size; });
  if (widest->size <= 0) return false;
  *taskbar = widest->rect;
  *edge = widest->edge;
  return true;
}

int GetGtkSystemMetric(int index) {
  RECT screen, work;
  switch (index) {
    case SM_CXSCREEN:
    case SM_CYSCREEN:
      GetGtkScreen(&screen, &work);
      return index == SM_CXSCREEN ? screen.right - screen.left : screen.bottom - screen.top;
    default:
      return Headless()->GetSystemMetric(index);
  }
}

// The modifier keys as the display has them now; other keys as the headless
// backend keeps them.
bool IsGtkKeyDown(int key) {
  GdkModifierType mask;
  switch (key) {
    case VK_SHIFT:
      mask = GDK_SHIFT_MASK;
      break;
    case VK_CONTROL:
      mask = GDK_CONTROL_MASK;
      break;
    case VK_MENU:
      mask = GDK_MOD1_MASK;
      break;
    default:
      return Headless()->IsKeyDown(key);
  }
  guint state = 0;
  RunOnGtkThread([&] { state = gdk_keymap_get_modifier_state(gdk_keymap_get_for_display(gdk_display_get_default())); });
  return (state & mask) != 0;
}

// Where the pointer is on the screen (a popup menu of the program's own is
// placed there).
void GetGtkPointer(POINT* point) {
  int x = 0, y = 0;
  RunOnGtkThread([&] {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
  });
  *point = POINT{x, y};
}

// The GTK thread runs its own loop: a window's thread only waits for its
// queue.
void WaitForGtkMessages(HANDLE wake, DWORD milliseconds) { WaitForSingleObject(wake, milliseconds); }

}  // namespace

const _UiBackend* GetGtkUiBackend() {
  // Made on first use: its entries are copied from the headless table.
  static const _UiBackend backend = {"gtk",
                                MeasureGtkMessageBox,
                                ShowGtkMessageBox,
                                GetGtkScreen,
                                GetGtkTaskbar,
                                GetGtkSystemMetric,
                                WaitForGtkMessages,
                                Headless()->WindowCreated,
                                DestroyGtkWindow,
                                ShowGtkDialog,
                                Headless()->WindowPainted,
                                RunGtkModalDialog,
                                ChangeGtkWindow,
                                FocusGtkControl,
                                ReadGtkControlInput,
                                ShowGtkBalloon,
                                TrackGtkMenu,
                                IsGtkKeyDown,
                                GetGtkPointer,
                                ChangeGtkTrayIcon,
                                ShowGtkTrayBalloon};
  return &backend;
}
