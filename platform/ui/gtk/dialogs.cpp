#include "platform/ui/gtk/dialogs.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <memory>
#include <utility>
#include <vector>

#include "platform/sync.h"
#include "platform/ui/backend.h"
#include "platform/ui/gtk/gtkthread.h"
#include "platform/ui/gtk/listview.h"
#include "platform/ui/gtk/tray.h"
#include "platform/ui/gtk/widgets.h"
#include "platform/ui/headless.h"
#include "platform/ui/listview.h"
#include "platform/ui/templates.h"
#include "platform/ui/window.h"

namespace {

// ---------------------------------------------------------------------------
// What the window's thread reads for the GTK thread.

struct _DialogSnapshot {
  HWND dialog = nullptr;
  std::string caption;
  RECT rect = {0, 0, 0, 0};
  RECT client = {0, 0, 0, 0};
  bool visible = false;
  HWND owner = nullptr;
  HWND focus = nullptr;
  std::vector<_ControlState> controls;
  std::map<HWND, _GtkListViewShown> lists;  // the list views' items, selection and edit
  HICON classIcon = nullptr;  // the icon of the dialogs' class
};

// A control's state; off its own thread only what the window record guards
// (enabled, visible) is read, the rest is left as it was (partial).
struct _ControlSnapshot {
  _ControlState state;
  bool partial = false;
  bool balloon = false;  // the control has the process's balloon
  _GtkListViewShown list = {};  // a list view's items, selection and edit
};

_ControlSnapshot SnapshotControl(HWND control) {
  _ControlSnapshot snapshot;
  if (GetWindowThreadProcessId(control, nullptr) == GetCurrentThreadId()) {
    snapshot.state = GetControlState(control);
    if (snapshot.state.className == kListViewClass) snapshot.list = SnapshotGtkListView(control);
  } else {
    snapshot.partial = true;
    snapshot.state.window = control;
    snapshot.state.enabled = IsWindowEnabled(control) != FALSE;
    snapshot.state.visible = IsWindowVisible(control) != FALSE;
  }
  snapshot.balloon = GetBalloonControl(nullptr, nullptr) == control;
  return snapshot;
}

_DialogSnapshot SnapshotDialog(HWND dialog) {
  _DialogSnapshot snapshot;
  snapshot.dialog = dialog;
  {
    std::lock_guard<std::mutex> guard(dialog->lock);
    snapshot.caption = dialog->title;
    snapshot.visible = dialog->visible;
  }
  GetWindowRect(dialog, &snapshot.rect);
  GetClientRect(dialog, &snapshot.client);
  snapshot.owner = GetParent(dialog);
  snapshot.classIcon = reinterpret_cast<HICON>(GetClassLongPtrA(dialog, GCLP_HICON));
  if (GetWindowThreadProcessId(dialog, nullptr) == GetCurrentThreadId()) {
    snapshot.focus = GetFocus();
    for (HWND item : GetDialogItems(dialog)) {
      snapshot.controls.push_back(GetControlState(item));
      if (snapshot.controls.back().className == kListViewClass) snapshot.lists[item] = SnapshotGtkListView(item);
    }
  }
  return snapshot;
}

// ---------------------------------------------------------------------------
// The widgets, on the GTK thread.

struct _ControlWidget {
  HWND control = nullptr;
  HWND dialog = nullptr;
  int id = 0;
  std::string className;
  DWORD style = 0;
  GtkWidget* widget = nullptr;  // the control itself
  GtkWidget* outer = nullptr;   // what is shown and hidden (a scrolled window around a view)
  GtkListStore* list = nullptr;
  guint pulse = 0;  // a marquee's timer
  std::vector<std::string> items;  // what a drop-down list's widget holds
  bool enabled = true;  // as its record has it
};

struct _DialogWidget {
  GtkWidget* window = nullptr;
  std::vector<HWND> controls;
  GtkWidget* balloon = nullptr;
  HWND balloonControl = nullptr;
  guint balloonTimer = 0;
  bool chooser = false;  // a file dialog shown as the desktop's file chooser
  // A file dialog's child dialog shown inside its chooser: the file dialog;
  // window is then the box of its controls, not a window of its own.
  HWND host = nullptr;
};

std::map<HWND, _DialogWidget>& Dialogs() {
  static auto* dialogs = new std::map<HWND, _DialogWidget>;
  return *dialogs;
}

std::map<HWND, _ControlWidget>& Controls() {
  static auto* controls = new std::map<HWND, _ControlWidget>;
  return *controls;
}

// The name chosen in a file chooser, for its file dialog's name edit to read.
std::map<HWND, std::string>& ChosenNames() {
  static auto* chosen = new std::map<HWND, std::string>;
  return *chosen;
}

// Set while the widgets are brought in line with the records, so that their
// change signals are not taken for the user's input.
bool gSyncing = false;

// "&Save" -> "_Save"; "&&" is a plain "&", a plain "_" stays one.
std::string MnemonicOf(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '&' && i + 1 < text.size()) {
      ++i;
      out += text[i] == '&' ? "&" : std::string("_") + text[i];
    } else if (text[i] == '_') {
      out += "__";
    } else {
      out += text[i];
    }
  }
  return out;
}

bool IsMultiline(const _ControlState& state) { return (state.style & ES_MULTILINE) != 0; }
DWORD ButtonType(const _ControlState& state) { return state.style & BS_TYPEMASK; }
bool IsPushButton(const _ControlState& state) {
  return state.className == kButtonClass && ButtonType(state) <= BS_DEFPUSHBUTTON;
}
bool IsCheckBox(const _ControlState& state) {
  return state.className == kButtonClass && (ButtonType(state) == BS_AUTOCHECKBOX || ButtonType(state) == BS_AUTO3STATE);
}

std::string EditText(const _ControlWidget& control) {
  if (GTK_IS_ENTRY(control.widget)) return gtk_entry_get_text(GTK_ENTRY(control.widget));
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(control.widget));
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  char* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
  std::string copy = text;
  g_free(text);
  return copy;
}

gboolean PulseProgress(gpointer bar) {
  gtk_progress_bar_pulse(GTK_PROGRESS_BAR(bar));
  return G_SOURCE_CONTINUE;
}

void HideBalloon(_DialogWidget& dialog) {
  if (dialog.balloonTimer) g_source_remove(dialog.balloonTimer);
  if (dialog.balloon) gtk_widget_destroy(dialog.balloon);
  dialog.balloon = nullptr;
  dialog.balloonControl = nullptr;
  dialog.balloonTimer = 0;
}

// Brings a control's widget in line with its record.
void ApplyControl(_ControlWidget& control, const _ControlSnapshot& snapshot) {
  const _ControlState& state = snapshot.state;
  gSyncing = true;
  control.enabled = state.enabled;
  gtk_widget_set_sensitive(control.widget, state.enabled);
  gtk_widget_set_visible(control.outer, state.visible);
  if (!snapshot.partial) {
    std::string label = MnemonicOf(state.text);
    if (control.className == "Static") {
      gtk_label_set_text_with_mnemonic(GTK_LABEL(control.widget), label.c_str());
    } else if (control.className == kEditClass) {
      if (GTK_IS_ENTRY(control.widget)) gtk_entry_set_visibility(GTK_ENTRY(control.widget), !state.secret);
      if (EditText(control) != state.text) {
        if (GTK_IS_ENTRY(control.widget)) {
          gtk_entry_set_text(GTK_ENTRY(control.widget), state.text.c_str());
        } else {
          gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(control.widget)), state.text.c_str(), -1);
        }
      }
    } else if (GTK_IS_FRAME(control.widget)) {
      gtk_frame_set_label(GTK_FRAME(control.widget), state.text.empty() ? nullptr : label.c_str());
    } else if (GTK_IS_CHECK_BUTTON(control.widget)) {
      gtk_button_set_label(GTK_BUTTON(control.widget), label.c_str());
      gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(control.widget), state.check == BST_CHECKED);
      gtk_toggle_button_set_inconsistent(GTK_TOGGLE_BUTTON(control.widget), state.check == BST_INDETERMINATE);
    } else if (GTK_IS_BUTTON(control.widget)) {
      gtk_button_set_label(GTK_BUTTON(control.widget), label.c_str());
    } else if (control.className == kListViewClass) {
      ApplyGtkListView(control.widget, snapshot.list);
    } else if (control.list) {
      gtk_list_store_clear(control.list);
      for (const std::string& item : state.strings) {
        GtkTreeIter row;
        gtk_list_store_append(control.list, &row);
        gtk_list_store_set(control.list, &row, 0, item.c_str(), -1);
      }
    } else if (GTK_IS_COMBO_BOX_TEXT(control.widget)) {
      if (control.items != state.strings) {
        gtk_combo_box_text_remove_all(GTK_COMBO_BOX_TEXT(control.widget));
        for (const std::string& item : state.strings) {
          gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(control.widget), item.c_str());
        }
        control.items = state.strings;
      }
      gtk_combo_box_set_active(GTK_COMBO_BOX(control.widget), state.selected);
    } else if (GTK_IS_PROGRESS_BAR(control.widget)) {
      bool marquee = (state.style & PBS_MARQUEE) != 0;
      if (marquee && !control.pulse) control.pulse = g_timeout_add(100, PulseProgress, control.widget);
      if (!marquee && control.pulse) {
        g_source_remove(control.pulse);
        control.pulse = 0;
      }
      if (!marquee) {
        int span = state.rangeHigh - state.rangeLow;
        double fraction = span > 0 ? static_cast<double>(state.position - state.rangeLow) / span : 0.0;
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(control.widget), fraction);
      }
    }
  }
  gSyncing = false;
  auto dialog = Dialogs().find(control.dialog);
  if (dialog != Dialogs().end() && dialog->second.balloonControl == control.control && !snapshot.balloon) {
    HideBalloon(dialog->second);
  }
}

// ---------------------------------------------------------------------------
// The user's input, posted to the windows' own threads.

void OnButtonClicked(GtkButton*, gpointer data) {
  if (!gSyncing) PostMessageA(static_cast<HWND>(data), BM_CLICK, 0, 0);
}

void OnEditChanged(gpointer, gpointer data) {
  if (!gSyncing) PostMessageA(static_cast<HWND>(data), kControlInputMessage, 0, 0);
}

gboolean OnFocusIn(GtkWidget*, GdkEvent*, gpointer data) {
  if (!gSyncing) PostMessageA(static_cast<HWND>(data), kControlFocusMessage, 0, 0);
  return FALSE;
}

gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
  PostMessageA(static_cast<HWND>(data), WM_CLOSE, 0, 0);
  return TRUE;  // the dialog's procedure decides
}

// Esc clicks the Cancel button; without one it is WM_COMMAND IDCANCEL.
gboolean OnKeyPress(GtkWidget* window, GdkEventKey* event, gpointer data) {
  if (event->keyval != GDK_KEY_Escape) return FALSE;
  // Esc in a list's label edit cancels the edit.
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window));
  if (focus && GTK_IS_TREE_VIEW(gtk_widget_get_parent(focus))) return FALSE;
  HWND dialog = static_cast<HWND>(data);
  auto found = Dialogs().find(dialog);
  if (found == Dialogs().end()) return FALSE;
  for (HWND control : found->second.controls) {
    auto widget = Controls().find(control);
    if (widget != Controls().end() && widget->second.id == IDCANCEL) {
      PostMessageA(control, BM_CLICK, 0, 0);
      return TRUE;
    }
  }
  PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
  return TRUE;
}

// ---------------------------------------------------------------------------
// Building a dialog's window.

GtkWidget* Scrolled(GtkWidget* view, int minimumHeight) {
  GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scrolled), GTK_SHADOW_IN);
  gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(scrolled), minimumHeight);
  gtk_widget_set_vexpand(scrolled, TRUE);
  gtk_container_add(GTK_CONTAINER(scrolled), view);
  gtk_widget_show(view);
  return scrolled;
}

// A digits-only edit: typing or pasting anything but digits inserts nothing
// (the program's own texts go in as they are).
void RefuseNonDigits(GtkEditable* editable, const gchar* text, gint length, gint*, gpointer) {
  if (gSyncing) return;
  size_t count = length < 0 ? strlen(text) : static_cast<size_t>(length);
  for (size_t i = 0; i < count; ++i) {
    if (text[i] < '0' || text[i] > '9') {
      gtk_widget_error_bell(GTK_WIDGET(editable));
      g_signal_stop_emission_by_name(editable, "insert-text");
      return;
    }
  }
}

// Makes a control's widget, connected to its record; outer is what goes into
// the layout.
_ControlWidget MakeControl(HWND dialog, const _ControlState& state) {
  _ControlWidget made;
  made.control = state.window;
  made.dialog = dialog;
  made.id = state.id;
  made.className = state.className;
  made.style = state.style;
  gpointer data = state.window;
  if (state.className == "Static") {
    made.widget = gtk_label_new(nullptr);
    gtk_label_set_line_wrap(GTK_LABEL(made.widget), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(made.widget), 60);
    gtk_label_set_xalign(GTK_LABEL(made.widget), state.style & SS_CENTER ? 0.5f : 0.0f);
  } else if (state.className == kEditClass && IsMultiline(state)) {
    made.widget = gtk_text_view_new();
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(made.widget), GTK_WRAP_WORD_CHAR);
    bool readOnly = (state.style & ES_READONLY) != 0;
    gtk_text_view_set_editable(GTK_TEXT_VIEW(made.widget), !readOnly);
    gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(made.widget), !readOnly);
    gtk_text_view_set_monospace(GTK_TEXT_VIEW(made.widget), readOnly);
    g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(made.widget)), "changed", G_CALLBACK(OnEditChanged), data);
    made.outer = Scrolled(made.widget, 90);
  } else if (state.className == kEditClass) {
    made.widget = gtk_entry_new();
    gtk_entry_set_activates_default(GTK_ENTRY(made.widget), TRUE);
    gtk_editable_set_editable(GTK_EDITABLE(made.widget), !(state.style & ES_READONLY));
    gtk_widget_set_hexpand(made.widget, TRUE);
    g_signal_connect(made.widget, "changed", G_CALLBACK(OnEditChanged), data);
    if (state.style & ES_NUMBER) {
      gtk_entry_set_input_purpose(GTK_ENTRY(made.widget), GTK_INPUT_PURPOSE_DIGITS);
      g_signal_connect(made.widget, "insert-text", G_CALLBACK(RefuseNonDigits), nullptr);
    }
  } else if (IsCheckBox(state)) {
    made.widget = gtk_check_button_new_with_mnemonic("");
    g_signal_connect(made.widget, "toggled", G_CALLBACK(OnButtonClicked), data);
  } else if (state.className == kButtonClass && ButtonType(state) == BS_GROUPBOX) {
    made.widget = gtk_frame_new(nullptr);
  } else if (state.className == kButtonClass) {
    made.widget = gtk_button_new_with_mnemonic("");
    g_signal_connect(made.widget, "clicked", G_CALLBACK(OnButtonClicked), data);
  } else if (state.className == kComboBoxClass) {
    made.widget = gtk_combo_box_text_new();
    gtk_widget_set_hexpand(made.widget, TRUE);
    g_signal_connect(made.widget, "changed", G_CALLBACK(OnEditChanged), data);
  } else if (state.className == kListViewClass) {
    made.widget = MakeGtkListView(state.window);
    made.outer = Scrolled(made.widget, 90);
  } else if (state.className == kListBoxClass) {
    made.list = gtk_list_store_new(1, G_TYPE_STRING);
    made.widget = gtk_tree_view_new_with_model(GTK_TREE_MODEL(made.list));
    g_object_unref(made.list);  // the view holds it
    gtk_tree_view_set_headers_visible(GTK_TREE_VIEW(made.widget), FALSE);
    gtk_tree_view_append_column(GTK_TREE_VIEW(made.widget),
                                gtk_tree_view_column_new_with_attributes("", gtk_cell_renderer_text_new(), "text", 0,
                                                                         nullptr));
    made.outer = Scrolled(made.widget, 90);
  } else {
    made.widget = gtk_progress_bar_new();
    gtk_widget_set_hexpand(made.widget, TRUE);
  }
  if (!made.outer) made.outer = made.widget;
  g_signal_connect(made.widget, "focus-in-event", G_CALLBACK(OnFocusIn), data);
  gtk_widget_set_no_show_all(made.outer, TRUE);  // shown only when the record says so
  return made;
}

// Lays the controls out in template order: a static text right before a
// single-line edit labels it (the two share a row of a grid, so labels line
// up); a group box holds the controls after it up to the next group box;
// push buttons go in one row at the bottom, in template order; anything else
// takes a row of its own.
GtkWidget* Lay(HWND dialog, const std::vector<_ControlState>& controls, GtkWidget** defaultButton) {
  GtkWidget* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  gtk_container_set_border_width(GTK_CONTAINER(page), 12);
  GtkWidget* column = page;
  GtkWidget* grid = nullptr;
  int gridRow = 0;
  GtkWidget* buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
  gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), GTK_BUTTONBOX_END);
  gtk_box_set_spacing(GTK_BOX(buttons), 6);
  gtk_widget_set_margin_top(buttons, 4);
  for (size_t i = 0; i < controls.size(); ++i) {
    const _ControlState& state = controls[i];
    _ControlWidget made = MakeControl(dialog, state);
    Controls()[state.window] = made;
    Dialogs()[dialog].controls.push_back(state.window);
    const _ControlState* next = i + 1 < controls.size() ? &controls[i + 1] : nullptr;
    bool labelsEdit = state.className == "Static" && next &&
                      ((next->className == kEditClass && !IsMultiline(*next)) || next->className == kComboBoxClass);
    if (labelsEdit) {
      _ControlWidget field = MakeControl(dialog, *next);
      Controls()[next->window] = field;
      Dialogs()[dialog].controls.push_back(next->window);
      gtk_label_set_mnemonic_widget(GTK_LABEL(made.widget), field.widget);
      if (!grid) {
        grid = gtk_grid_new();
        gtk_grid_set_row_spacing(GTK_GRID(grid), 6);
        gtk_grid_set_column_spacing(GTK_GRID(grid), 12);
        gtk_box_pack_start(GTK_BOX(column), grid, FALSE, FALSE, 0);
        gtk_widget_show(grid);
        gridRow = 0;
      }
      gtk_grid_attach(GTK_GRID(grid), made.outer, 0, gridRow, 1, 1);
      gtk_grid_attach(GTK_GRID(grid), field.outer, 1, gridRow, 1, 1);
      ++gridRow;
      ++i;
      continue;
    }
    grid = nullptr;
    if (IsPushButton(state)) {
      gtk_container_add(GTK_CONTAINER(buttons), made.outer);
      // Each button as wide as its own label: a dialog with many buttons
      // (the connect window's) is not its widest label times their number.
      gtk_button_box_set_child_non_homogeneous(GTK_BUTTON_BOX(buttons), made.outer, TRUE);
      if (ButtonType(state) == BS_DEFPUSHBUTTON) *defaultButton = made.widget;
    } else if (GTK_IS_FRAME(made.widget)) {
      gtk_box_pack_start(GTK_BOX(page), made.outer, FALSE, FALSE, 0);
      column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
      gtk_container_set_border_width(GTK_CONTAINER(column), 8);
      gtk_container_add(GTK_CONTAINER(made.widget), column);
      gtk_widget_show(column);
    } else {
      bool grows = made.outer != made.widget;  // a view in a scrolled window
      gtk_box_pack_start(GTK_BOX(column), made.outer, grows, grows, 0);
    }
  }
  GList* pushButtons = gtk_container_get_children(GTK_CONTAINER(buttons));
  if (pushButtons) {
    gtk_box_pack_end(GTK_BOX(page), buttons, FALSE, FALSE, 0);
    gtk_widget_show(buttons);
  } else {
    g_object_unref(g_object_ref_sink(buttons));  // a part without buttons takes no room for them
  }
  g_list_free(pushButtons);
  return page;
}

// Where the window goes: where the layer put it, moved back inside the work
// area when its real size (the widgets' natural one, often larger than the
// template's) would reach past it. The layer's record learns the real place.
void PlaceDialog(HWND dialog, GtkWindow* window, RECT wanted) {
  // The natural width (at least the template's), and the height the
  // wrapped texts take at that width.
  int minimum = 0, natural = 0;
  gtk_widget_get_preferred_width(GTK_WIDGET(window), &minimum, &natural);
  int width = std::max(natural, static_cast<int>(wanted.right - wanted.left));
  gtk_widget_get_preferred_height_for_width(GTK_WIDGET(window), width, &minimum, &natural);
  int height = std::max(natural, static_cast<int>(wanted.bottom - wanted.top));
  if (width != wanted.right - wanted.left || height != wanted.bottom - wanted.top) {
    gtk_window_resize(window, width, height);
  }
  int x = wanted.left, y = wanted.top;
  // The place is the frame's (a window manager's caption and borders around
  // the client area, as a Windows window rectangle has them): the frame has
  // to fit as well.
  int frameWidth = 0, frameHeight = 0;
  GdkWindow* shown = gtk_widget_get_window(GTK_WIDGET(window));
  if (shown && gtk_widget_get_mapped(GTK_WIDGET(window))) {
    GdkRectangle frame;
    gdk_window_get_frame_extents(shown, &frame);
    frameWidth = std::max(0, frame.width - gdk_window_get_width(shown));
    frameHeight = std::max(0, frame.height - gdk_window_get_height(shown));
  }
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (monitor) {
    GdkRectangle work;
    gdk_monitor_get_workarea(monitor, &work);
    x = std::max(work.x, std::min(x, work.x + work.width - width - frameWidth));
    y = std::max(work.y, std::min(y, work.y + work.height - height - frameHeight));
  }
  int atX = 0, atY = 0;
  gtk_window_get_position(window, &atX, &atY);
  if (x != atX || y != atY || !gtk_widget_get_visible(GTK_WIDGET(window))) gtk_window_move(window, x, y);
  if (x == wanted.left && y == wanted.top && width == wanted.right - wanted.left &&
      height == wanted.bottom - wanted.top) {
    return;
  }
  std::lock_guard<std::mutex> guard(dialog->lock);
  dialog->rect = RECT{x, y, x + width, y + height};
}

// Once the window has its real size (styles applied, texts wrapped), it is
// kept inside the work area the same way.
gboolean OnConfigure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
  // The event tells where the client area is; a move places the frame
  // (GTK's north-west gravity), which a window manager puts above and left
  // of it: taken as the place, the client's position would move the window
  // down and right by the frame at every event, to the work area's edge.
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
  RECT now = {x, y, x + event->width, y + event->height};
  PlaceDialog(static_cast<HWND>(data), GTK_WINDOW(widget), now);
  return FALSE;
}

void ApplyDialog(const _DialogSnapshot& snapshot) {
  auto found = Dialogs().find(snapshot.dialog);
  if (found == Dialogs().end()) return;
  if (found->second.host) {
    // A part of a file chooser: it has the chooser's place; only shown or not.
    if (!snapshot.visible) HideBalloon(found->second);
    gtk_widget_set_visible(found->second.window, snapshot.visible);
    return;
  }
  GtkWindow* window = GTK_WINDOW(found->second.window);
  gtk_window_set_title(window, snapshot.caption.c_str());
  // The file chooser has its own size and place.
  if (!found->second.chooser) PlaceDialog(snapshot.dialog, window, snapshot.rect);
  if (snapshot.visible && !gtk_widget_get_visible(GTK_WIDGET(window))) {
    gtk_widget_show(GTK_WIDGET(window));
    gtk_window_present(window);
  } else if (!snapshot.visible) {
    HideBalloon(found->second);
    gtk_widget_hide(GTK_WIDGET(window));
  }
}

void BuildDialog(const _DialogSnapshot& snapshot) {
  _DialogWidget& made = Dialogs()[snapshot.dialog];
  made.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(made.window);
  gtk_window_set_title(window, snapshot.caption.c_str());
  gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_default_size(window, snapshot.client.right, snapshot.client.bottom);
  if (snapshot.classIcon) {
    std::string icon = GetIconFileOfResource(GetIconResourceId(snapshot.classIcon));
    gtk_window_set_icon_from_file(window, icon.c_str(), nullptr);
  }
  if (GtkWindow* owner = FindGtkWindow(snapshot.owner)) gtk_window_set_transient_for(window, owner);
  g_signal_connect(made.window, "delete-event", G_CALLBACK(OnDeleteEvent), snapshot.dialog);
  g_signal_connect(made.window, "key-press-event", G_CALLBACK(OnKeyPress), snapshot.dialog);
  g_signal_connect(made.window, "configure-event", G_CALLBACK(OnConfigure), snapshot.dialog);
  GtkWidget* defaultButton = nullptr;
  GtkWidget* page = Lay(snapshot.dialog, snapshot.controls, &defaultButton);
  gtk_container_add(GTK_CONTAINER(made.window), page);
  gtk_widget_show(page);
  for (const _ControlState& state : snapshot.controls) {
    auto list = snapshot.lists.find(state.window);
    ApplyControl(Controls()[state.window],
                 _ControlSnapshot{state, false, false, list != snapshot.lists.end() ? list->second : _GtkListViewShown{}});
  }
  if (defaultButton) {
    gtk_widget_set_can_default(defaultButton, TRUE);
    gtk_window_set_default(window, defaultButton);
  }
  ApplyDialog(snapshot);
  auto focus = Controls().find(snapshot.focus);
  if (focus != Controls().end()) gtk_widget_grab_focus(focus->second.widget);
}

// ---------------------------------------------------------------------------
// The file dialogs as the desktop's file chooser. The layer's dialog stays
// what its procedure reads: the name chosen goes into its name edit and its
// OK is clicked (which may ask about replacing a file and leave the chooser
// open); its OK's enabled state is the chooser's accept button's.

const _ControlState* FindState(const _DialogSnapshot& snapshot, int id) {
  for (const _ControlState& state : snapshot.controls)
    if (state.id == id) return &state;
  return nullptr;
}

void OnChooserResponse(GtkDialog* chooser, gint response, gpointer data) {
  HWND dialog = static_cast<HWND>(data);
  HWND edit = GetDlgItem(dialog, kFileNameEdit);
  if (response == GTK_RESPONSE_ACCEPT) {
    GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
    char* name = gtk_file_chooser_get_filename(files);
    std::string chosen = name ? name : "";
    g_free(name);
    // A name typed into a save chooser that has not been taken in yet: the
    // folder shown and the name.
    if (chosen.empty() && gtk_file_chooser_get_action(files) == GTK_FILE_CHOOSER_ACTION_SAVE) {
      char* folder = gtk_file_chooser_get_current_folder(files);
      char* typed = gtk_file_chooser_get_current_name(files);
      if (typed && *typed) chosen = typed[0] == '/' ? typed : std::string(folder ? folder : ".") + "/" + typed;
      g_free(folder);
      g_free(typed);
    }
    if (chosen.empty()) return;
    ChosenNames()[edit] = chosen;
    PostMessageA(edit, kControlInputMessage, 0, 0);
    PostMessageA(GetDlgItem(dialog, IDOK), BM_CLICK, 0, 0);
  } else {
    PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
  }
}

// The chooser makes its accept button sensitive whenever it has a name to
// take; a button the dialog disabled (its part refuses the passphrases as
// they are, say) stays greyed all the same.
void OnChooserButtonSensitive(GtkWidget* button, GParamSpec*, gpointer data) {
  auto found = Controls().find(static_cast<HWND>(data));
  if (found == Controls().end() || found->second.enabled || !gtk_widget_get_sensitive(button)) return;
  gtk_widget_set_sensitive(button, FALSE);
}

gboolean OnChooserDelete(GtkWidget*, GdkEvent*, gpointer data) {
  PostMessageA(static_cast<HWND>(data), WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
  return TRUE;
}

// The open chooser's preview: the file under the pointer, when it is an
// image (an icon being chosen, say), at most 96 pixels; nothing otherwise.
void OnChooserUpdatePreview(GtkFileChooser* chooser, gpointer data) {
  GtkWidget* preview = GTK_WIDGET(data);
  char* name = gtk_file_chooser_get_preview_filename(chooser);
  GdkPixbuf* picture = name ? gdk_pixbuf_new_from_file_at_size(name, 96, 96, nullptr) : nullptr;
  g_free(name);
  gtk_image_set_from_pixbuf(GTK_IMAGE(preview), picture);
  if (picture) g_object_unref(picture);
  gtk_file_chooser_set_preview_widget_active(chooser, picture != nullptr);
}

void BuildFileChooser(const _DialogSnapshot& snapshot, bool save) {
  _DialogWidget& made = Dialogs()[snapshot.dialog];
  made.chooser = true;
  const _ControlState* ok = FindState(snapshot, IDOK);
  const _ControlState* cancel = FindState(snapshot, IDCANCEL);
  const _ControlState* name = FindState(snapshot, kFileNameEdit);
  const _ControlState* filterName = FindState(snapshot, kFileFilterText);
  const _ControlState* filterPatterns = FindState(snapshot, kFileFilterPatterns);
  made.window = gtk_file_chooser_dialog_new(snapshot.caption.c_str(), FindGtkWindow(snapshot.owner),
                                            save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
                                            "_Cancel", GTK_RESPONSE_CANCEL, save ? "_Save" : "_Open",
                                            GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(made.window);
  gtk_dialog_set_default_response(GTK_DIALOG(made.window), GTK_RESPONSE_ACCEPT);
  if (filterName && filterPatterns && !filterPatterns->text.empty()) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, filterName->text.c_str());
    std::string patterns = filterPatterns->text;
    for (size_t start = 0; start <= patterns.size();) {
      size_t end = patterns.find(';', start);
      if (end == std::string::npos) end = patterns.size();
      if (end > start) gtk_file_filter_add_pattern(filter, patterns.substr(start, end - start).c_str());
      start = end + 1;
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
  if (name && !name->text.empty()) {
    if (save && name->text.find('/') == std::string::npos) {
      gtk_file_chooser_set_current_name(chooser, name->text.c_str());
    } else {
      gtk_file_chooser_set_filename(chooser, name->text.c_str());
    }
  }
  if (!save) {
    GtkWidget* preview = gtk_image_new();
    gtk_file_chooser_set_preview_widget(chooser, preview);
    gtk_file_chooser_set_use_preview_label(chooser, FALSE);
    g_signal_connect(chooser, "update-preview", G_CALLBACK(OnChooserUpdatePreview), preview);
  }
  g_signal_connect(made.window, "response", G_CALLBACK(OnChooserResponse), snapshot.dialog);
  g_signal_connect(made.window, "delete-event", G_CALLBACK(OnChooserDelete), snapshot.dialog);
  // OK and Cancel follow their records as the chooser's two buttons.
  for (const _ControlState* button : {ok, cancel}) {
    if (!button) continue;
    _ControlWidget widget;
    widget.control = button->window;
    widget.dialog = snapshot.dialog;
    widget.id = button->id;
    widget.className = button->className;
    widget.style = button->style;
    widget.widget = gtk_dialog_get_widget_for_response(
        GTK_DIALOG(made.window), button == ok ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
    widget.outer = widget.widget;
    widget.enabled = button->enabled;
    Controls()[button->window] = widget;
    made.controls.push_back(button->window);
    gtk_widget_set_sensitive(widget.widget, button->enabled);
    g_signal_connect(widget.widget, "notify::sensitive", G_CALLBACK(OnChooserButtonSensitive), button->window);
  }
  gtk_widget_show(made.window);
  gtk_window_present(GTK_WINDOW(made.window));
}

// A file dialog's child dialog, shown on the desktop as the chooser's extra
// widget: its controls laid out as a dialog's are, below the chooser's own,
// so that the user sees one dialog. False when the owner is no chooser.
bool EmbedInChooser(const _DialogSnapshot& snapshot) {
  auto host = Dialogs().find(snapshot.owner);
  if (host == Dialogs().end() || !host->second.chooser) return false;
  GtkWidget* chooser = host->second.window;
  GtkWidget* defaultButton = nullptr;
  GtkWidget* page = Lay(snapshot.dialog, snapshot.controls, &defaultButton);
  _DialogWidget& made = Dialogs()[snapshot.dialog];
  made.window = page;
  made.host = snapshot.owner;
  for (const _ControlState& state : snapshot.controls) {
    auto list = snapshot.lists.find(state.window);
    ApplyControl(Controls()[state.window],
                 _ControlSnapshot{state, false, false, list != snapshot.lists.end() ? list->second : _GtkListViewShown{}});
  }
  gtk_file_chooser_set_extra_widget(GTK_FILE_CHOOSER(chooser), page);
  gtk_widget_set_visible(page, snapshot.visible);
  auto focus = Controls().find(snapshot.focus);
  if (focus != Controls().end()) gtk_widget_grab_focus(focus->second.widget);
  return true;
}

void ForgetDialog(HWND dialog) {
  auto found = Dialogs().find(dialog);
  if (found == Dialogs().end()) return;
  if (found->second.chooser) {
    // The parts inside the chooser go first, while their widgets still live.
    std::vector<HWND> parts;
    for (const auto& [part, shown] : Dialogs())
      if (shown.host == dialog) parts.push_back(part);
    for (HWND part : parts) ForgetDialog(part);
    found = Dialogs().find(dialog);
  }
  HideBalloon(found->second);
  for (HWND control : found->second.controls) {
    auto widget = Controls().find(control);
    if (widget != Controls().end() && widget->second.pulse) g_source_remove(widget->second.pulse);
    Controls().erase(control);
  }
  gtk_widget_destroy(found->second.window);
  Dialogs().erase(found);
}

}  // namespace

GtkWindow* FindGtkWindow(HWND window) {
  auto found = Dialogs().find(window);
  if (found == Dialogs().end()) return nullptr;
  if (found->second.host) return FindGtkWindow(found->second.host);  // a part: the chooser it is in
  return GTK_WINDOW(found->second.window);
}

void ShowGtkDialog(HWND dialog) {
  if (IsAnsweredOnTerminal(dialog)) return;
  _DialogSnapshot snapshot = SnapshotDialog(dialog);
  int id = GetDialogTemplateId(dialog);
  if (id == kOpenFileDialog || id == kSaveFileDialog) {
    RunOnGtkThread([&] { BuildFileChooser(snapshot, id == kSaveFileDialog); });
    return;
  }
  RunOnGtkThread([&] {
    if (!EmbedInChooser(snapshot)) BuildDialog(snapshot);
  });
}

void ChangeGtkWindow(HWND window) {
  if (GetDialogTemplateId(window)) {
    _DialogSnapshot snapshot = SnapshotDialog(window);
    snapshot.controls.clear();
    PostToGtkThread([snapshot] { ApplyDialog(snapshot); });
    return;
  }
  _ControlSnapshot snapshot = SnapshotControl(window);
  PostToGtkThread([snapshot] {
    auto found = Controls().find(snapshot.state.window);
    if (found != Controls().end()) ApplyControl(found->second, snapshot);
  });
}

void FocusGtkControl(HWND control) {
  PostToGtkThread([control] {
    auto found = Controls().find(control);
    if (found != Controls().end()) gtk_widget_grab_focus(found->second.widget);
  });
}

bool ReadGtkControlInput(HWND control, std::string* text) {
  bool found = false;
  RunOnGtkThread([&] {
    auto chosen = ChosenNames().find(control);
    if (chosen != ChosenNames().end()) {
      *text = chosen->second;
      ChosenNames().erase(chosen);
      found = true;
      return;
    }
    auto widget = Controls().find(control);
    if (widget == Controls().end()) return;
    if (widget->second.className == kComboBoxClass) {
      *text = std::to_string(gtk_combo_box_get_active(GTK_COMBO_BOX(widget->second.widget)));
      found = true;
      return;
    }
    if (widget->second.className != kEditClass) return;
    *text = EditText(widget->second);
    found = true;
  });
  return found;
}

void DestroyGtkWindow(HWND window) {
  if (!GetDialogTemplateId(window)) return;  // a control goes with its dialog
  RunOnGtkThread([window] { ForgetDialog(window); });
}

void RunGtkModalDialog(HWND dialog) {
  if (IsAnsweredOnTerminal(dialog)) {
    GetHeadlessUiBackend()->RunModalDialog(dialog);
    return;
  }
  // Modal on this thread only: it serves its own messages (the dialog's
  // notifications among them) until the procedure ends the dialog.
  MSG message;
  while (!IsDialogEnded(dialog)) {
    BOOL got = GetMessageA(&message, nullptr, 0, 0);
    if (got <= 0) {
      PostQuitMessage(static_cast<int>(message.wParam));  // for the thread's own loop
      break;
    }
    DispatchMessageA(&message);
  }
  if (!IsDialogEnded(dialog)) EndDialog(dialog, IDCANCEL);
}

gboolean HideBalloonLater(gpointer data) {
  auto found = Dialogs().find(static_cast<HWND>(data));
  if (found != Dialogs().end()) {
    found->second.balloonTimer = 0;
    HideBalloon(found->second);
  }
  return G_SOURCE_REMOVE;
}

void ShowGtkBalloon(HWND control, const char* title, const char* text, int icon) {
  std::string heading = title, body = text;
  HWND dialog = GetParent(control);
  PostToGtkThread([=] {
    for (auto& [_, shown] : Dialogs()) HideBalloon(shown);  // one balloon in the process
    auto owner = Dialogs().find(dialog);
    auto widget = Controls().find(control);
    if (owner == Dialogs().end() || widget == Controls().end()) return;
    GtkWidget* popover = gtk_popover_new(widget->second.widget);
    gtk_popover_set_modal(GTK_POPOVER(popover), FALSE);  // the user keeps typing
    gtk_popover_set_position(GTK_POPOVER(popover), GTK_POS_BOTTOM);
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_container_set_border_width(GTK_CONTAINER(row), 8);
    const char* iconName = icon == TTI_ERROR     ? "dialog-error"
                           : icon == TTI_WARNING ? "dialog-warning"
                           : icon == TTI_INFO    ? "dialog-information"
                                                 : nullptr;
    if (iconName) gtk_box_pack_start(GTK_BOX(row), gtk_image_new_from_icon_name(iconName, GTK_ICON_SIZE_DIALOG), FALSE, FALSE, 0);
    GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    GtkWidget* headingLabel = gtk_label_new(nullptr);
    char* markup = g_markup_printf_escaped("<b>%s</b>", heading.c_str());
    gtk_label_set_markup(GTK_LABEL(headingLabel), markup);
    g_free(markup);
    gtk_label_set_xalign(GTK_LABEL(headingLabel), 0.0f);
    GtkWidget* bodyLabel = gtk_label_new(body.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(bodyLabel), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(bodyLabel), 40);
    gtk_label_set_xalign(GTK_LABEL(bodyLabel), 0.0f);
    gtk_box_pack_start(GTK_BOX(texts), headingLabel, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(texts), bodyLabel, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), texts, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(popover), row);
    gtk_widget_show_all(row);
    atk_object_set_name(gtk_widget_get_accessible(popover), heading.c_str());
    gtk_popover_popup(GTK_POPOVER(popover));
    owner->second.balloon = popover;
    owner->second.balloonControl = control;
    // As the layer's balloon timer: gone after three seconds.
    owner->second.balloonTimer = g_timeout_add(3000, HideBalloonLater, dialog);
  });
}
