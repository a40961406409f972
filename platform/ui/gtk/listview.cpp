/*
 * Keeps a GtkTreeView and a list of the UI layer in step, in both directions. Towards the widget,
 * SnapshotGtkListView copies the list's state and ApplyGtkListView compares that copy with the
 * record hung on the view, rebuilding the rows only when texts, images or image size differ.
 * Towards the list, the signal handlers turn clicks, keys, drags and label edits into actions
 * posted to it. Both directions share the record, whose syncing flag keeps changes made by
 * ApplyGtkListView from being posted back as the user's. MakeGtkListView comes first, since it
 * creates the record the others work on.
 */
#include "platform/ui/gtk/listview.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/sync.h"
#include "platform/ui/gtk/tray.h"
#include "platform/ui/window.h"

namespace {

// Columns of the list store; their order must match the types MakeGtkListView hands to
// gtk_list_store_new.
enum : int { kTextColumn, kImageColumn, kColumnCount };
constexpr char kRecordKey[] = "quillmere-list-view";

// State of one tree view, owned by the widget and deleted through FreeRecord. The GTK pointers are
// borrowed: the view keeps those objects alive.
struct ListWidget {
  HWND list = nullptr;
  GtkTreeView* view = nullptr;
  GtkListStore* store = nullptr;
  GtkTreeViewColumn* column = nullptr;
  GtkCellRenderer* text = nullptr;
  // The texts and images last put in the store, kept to tell whether the next snapshot needs a
  // rebuild.
  std::vector<std::string> texts;
  std::vector<std::string> images;
  int imageSize = 0;
  // The images loaded for these names at this size (null: did not load),
  // so that a change of the texts alone reads no file again.
  std::map<std::string, GdkPixbuf*> loaded;
  // The row last reported by the user or set by the layer; OnSelectionChanged posts nothing when
  // the selection lands on it again.
  int selected = -1;
  int editing = -1;  // the row whose label edit the widget shows
  size_t editLimit = 0;
  bool syncing = false;  // the widget is brought in line: its signals are not the user's
  int pressed = -1;      // the row the first button went down on
  double pressX = 0, pressY = 0;
  bool dragging = false;
};

// Null for a widget that carries no such record; ApplyGtkListView then does nothing.
ListWidget* RecordOf(gpointer view) { return static_cast<ListWidget*>(g_object_get_data(G_OBJECT(view), kRecordKey)); }

void Post(ListWidget* record, _ListViewAction action) { PostListViewAction(record->list, std::move(action)); }

_ListViewAction Action(_ListViewAction::Kind kind, int index) {
  _ListViewAction action;
  action.kind = kind;
  action.index = index;
  return action;
}

// The list is flat, so the first index of a path is its row; a null or empty path gives -1.
int IndexOfPath(GtkTreePath* path) {
  return path && gtk_tree_path_get_depth(path) > 0 ? gtk_tree_path_get_indices(path)[0] : -1;
}

// The row at a point of the tree view's bin window (-1 for none); within
// its row, the point's height as a fraction.
int RowAt(ListWidget* record, double x, double y, double* fraction) {
  GtkTreePath* path = nullptr;
  int cellX = 0, cellY = 0;
  *fraction = 0;
  if (!gtk_tree_view_get_path_at_pos(record->view, static_cast<int>(x), static_cast<int>(y), &path, nullptr, &cellX,
                                     &cellY))
    return -1;
  int index = IndexOfPath(path);
  GdkRectangle area{};
  gtk_tree_view_get_background_area(record->view, path, record->column, &area);
  gtk_tree_path_free(path);
  // Kept below 1 so that a point at the very bottom of a row does not count for the next one: with
  // rows 20 pixels high, 0.999 gives 19, not 20.
  if (area.height > 0) *fraction = std::clamp(static_cast<double>(cellY) / area.height, 0.0, 0.999);
  return index;
}

// A point of the bin window in the list's own client coordinates, where
// items stand in rows of kListViewRowHeight pixels: the same row, at the
// same height within it.
POINT ListPoint(ListWidget* record, double x, double y) {
  // The widget's rows may have another height than the layer's, so the point is scaled by row
  // instead of copied. With a row height of 20, the middle of row 2 becomes 2 * 20 + 10 = 50.
  double fraction = 0;
  int row = RowAt(record, x, y, &fraction);
  POINT point{std::max(0, static_cast<int>(x)), 0};
  if (row >= 0) {
    point.y = row * kListViewRowHeight + static_cast<int>(fraction * static_cast<int>(kListViewRowHeight));
  } else if (y < 0) {
    // Above the first row, so that the point falls on no item.
    point.y = -1;
  } else {
    // Any other miss counts as below the items, half a row past the last: three rows of 20 pixels
    // give 70.
    point.y = static_cast<int>(record->texts.size()) * kListViewRowHeight + kListViewRowHeight / 2;
  }
  return point;
}

// An event's point in the bin window's coordinates.
void BinPoint(ListWidget* record, GdkWindow* window, double x, double y, double* binX, double* binY) {
  // Events on the bin window already have its coordinates; others are taken as the widget's and
  // converted.
  if (window == gtk_tree_view_get_bin_window(record->view)) {
    *binX = x;
    *binY = y;
    return;
  }
  int bx = 0, by = 0;
  gtk_tree_view_convert_widget_to_bin_window_coords(record->view, static_cast<int>(x), static_cast<int>(y), &bx, &by);
  *binX = bx;
  *binY = by;
}

void OnSelectionChanged(GtkTreeSelection* selection, gpointer data) {
  ListWidget* record = static_cast<ListWidget*>(data);
  // ApplyGtkListView selects rows too; posting those changes would send the layer its own
  // selection back as a click.
  if (record->syncing) return;
  GtkTreeIter row;
  GtkTreeModel* model = nullptr;
  if (!gtk_tree_selection_get_selected(selection, &model, &row)) return;
  GtkTreePath* path = gtk_tree_model_get_path(model, &row);
  int index = IndexOfPath(path);
  gtk_tree_path_free(path);
  if (index >= 0 && index != record->selected) {
    record->selected = index;
    Post(record, Action(_ListViewAction::kClick, index));
  }
}

void OnRowActivated(GtkTreeView*, GtkTreePath* path, GtkTreeViewColumn*, gpointer data) {
  ListWidget* record = static_cast<ListWidget*>(data);
  if (!record->syncing) Post(record, Action(_ListViewAction::kActivate, IndexOfPath(path)));
}

gboolean OnKeyPress(GtkWidget*, GdkEventKey* event, gpointer data) {
  ListWidget* record = static_cast<ListWidget*>(data);
  // FALSE lets the event go on, so that Return or Delete works on the label being typed and not on
  // the list.
  if (record->editing >= 0) return FALSE;  // the label edit's own keys
  WORD key = 0;
  switch (event->keyval) {
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_ISO_Enter:
      key = VK_RETURN;
      break;
    case GDK_KEY_Delete:
    case GDK_KEY_KP_Delete:
      key = VK_DELETE;
      break;
    case GDK_KEY_F2:
      key = VK_F2;
      break;
    default:
      return FALSE;
  }
  _ListViewAction action = Action(_ListViewAction::kKey, -1);
  action.key = key;
  Post(record, action);
  // The tree view does not get the key: its own handling of Return would activate the row and post
  // a second action.
  return TRUE;
}

gboolean OnButtonPress(GtkWidget*, GdkEventButton* event, gpointer data) {
  ListWidget* record = static_cast<ListWidget*>(data);
  double x = 0, y = 0;
  BinPoint(record, event->window, event->x, event->y, &x, &y);
  double fraction = 0;
  int row = RowAt(record, x, y, &fraction);
  if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_SECONDARY) {
    // A right click beside the rows leaves the known selection alone, yet is still posted, with
    // index -1.
    record->selected = row >= 0 ? row : record->selected;
    // The menu the parent shows for the click is popped up for this press.
    GdkRectangle point = {static_cast<int>(event->x), static_cast<int>(event->y), 1, 1};
    // Kept before the action is posted, because the list's thread may act on the click as soon as
    // it is queued.
    KeepGtkMenuTrigger(GetParent(record->list), reinterpret_cast<GdkEvent*>(event), point);
    Post(record, Action(_ListViewAction::kRightClick, row));
    return TRUE;  // the layer selects the row
  }
  if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) {
    // A press beside the rows stores -1, which keeps OnMotion from starting a drag.
    record->pressed = row;
    record->pressX = x;
    record->pressY = y;
    record->dragging = false;
  }
  return FALSE;  // the tree view selects, and activates on a double click
}

gboolean OnMotion(GtkWidget* widget, GdkEventMotion* event, gpointer data) {
  ListWidget* record = static_cast<ListWidget*>(data);
  if (record->pressed < 0 || !(event->state & GDK_BUTTON1_MASK) || record->editing >= 0) return FALSE;
  double x = 0, y = 0;
  BinPoint(record, event->window, event->x, event->y, &x, &y);
  // Small movements stay part of a click. Once the threshold is passed, kBeginDrag goes out a
  // single time with the row that was pressed, not the one now under the pointer, and the first
  // kDragMove follows from the same event.
  if (!record->dragging) {
    if (!gtk_drag_check_threshold(widget, static_cast<int>(record->pressX), static_cast<int>(record->pressY),
                                  static_cast<int>(x), static_cast<int>(y)))
      return FALSE;
    record->dragging = true;
    Post(record, Action(_ListViewAction::kBeginDrag, record->pressed));
  }
  _ListViewAction move = Action(_ListViewAction::kDragMove, -1);
  move.point = ListPoint(record, x, y);
  Post(record, move);
  return TRUE;
}

gboolean OnButtonRelease(GtkWidget*, GdkEventButton* event, gpointer data) {
  ListWidget* record = static_cast<ListWidget*>(data);
  if (event->button != GDK_BUTTON_PRIMARY) return FALSE;
  // The drag state is cleared before either return, so the next press starts afresh. Without a
  // drag the release goes on to the tree view; a drop is thus posted only after a kBeginDrag.
  bool dragging = std::exchange(record->dragging, false);
  record->pressed = -1;
  if (!dragging) return FALSE;
  double x = 0, y = 0;
  BinPoint(record, event->window, event->x, event->y, &x, &y);
  _ListViewAction drop = Action(_ListViewAction::kDrop, -1);
  drop.point = ListPoint(record, x, y);
  Post(record, drop);
  return TRUE;
}

void OnEditingStarted(GtkCellRenderer*, GtkCellEditable* editable, gchar*, gpointer data) {
  ListWidget* record = static_cast<ListWidget*>(data);
  if (GTK_IS_ENTRY(editable) && record->editLimit > 0) {
    // 65536 is the longest limit a GtkEntry takes; the cap also keeps the cast to gint in range.
    gtk_entry_set_max_length(GTK_ENTRY(editable), static_cast<gint>(std::min<size_t>(record->editLimit, 65536)));
  }
}

// Also makes the cells read-only again, so that a click on a row cannot open an edit the layer has
// not asked for.
void StopEditing(ListWidget* record) {
  record->editing = -1;
  g_object_set(record->text, "editable", FALSE, nullptr);
}

// The store is left as it is: a new label shows only when a later snapshot brings the changed
// text. Clearing editing before posting makes a further end signal for the same edit a no-op.
void OnEdited(GtkCellRendererText*, gchar*, gchar* text, gpointer data) {
  ListWidget* record = static_cast<ListWidget*>(data);
  if (record->syncing || record->editing < 0) return;
  StopEditing(record);
  _ListViewAction end = Action(_ListViewAction::kEndEdit, -1);
  end.text = text ? text : "";
  Post(record, end);
}

void OnEditingCanceled(GtkCellRenderer*, gpointer data) {
  ListWidget* record = static_cast<ListWidget*>(data);
  // ApplyGtkListView cancels an edit while syncing is set; the layer ended that one itself and
  // needs no kEndEdit.
  if (record->syncing || record->editing < 0) return;
  StopEditing(record);
  _ListViewAction end = Action(_ListViewAction::kEndEdit, -1);
  end.cancelled = true;
  Post(record, end);
}

// Drops the record's own references only; rows still in the store hold theirs, so their pictures
// stay valid. Names that did not load have null entries.
void ForgetImages(ListWidget* record) {
  for (auto& entry : record->loaded) {
    if (entry.second) g_object_unref(entry.second);
  }
  record->loaded.clear();
}

void FreeRecord(gpointer data) {
  auto* record = static_cast<ListWidget*>(data);
  ForgetImages(record);
  delete record;
}

// An item's image at size x size pixels: an image file by its path, else an
// icon of the widget's icon theme by its name; null for none or one that
// does not load. The record keeps it.
GdkPixbuf* LoadImage(ListWidget* record, const std::string& image, int size) {
  if (image.empty()) return nullptr;
  // A null entry counts as found, so an image that failed is not tried again for every row or
  // update. The key has no size in it, which works because ApplyGtkListView empties the map when
  // the size changes.
  auto found = record->loaded.find(image);
  if (found != record->loaded.end()) return found->second;
  GdkPixbuf* picture = nullptr;
  if (image[0] == '/') {
    picture = gdk_pixbuf_new_from_file_at_size(image.c_str(), size, size, nullptr);
  } else {
    GtkIconTheme* theme = gtk_icon_theme_get_for_screen(gtk_widget_get_screen(GTK_WIDGET(record->view)));
    picture = gtk_icon_theme_load_icon(theme, image.c_str(), size, GTK_ICON_LOOKUP_FORCE_SIZE, nullptr);
  }
  record->loaded[image] = picture;
  return picture;
}

}  // namespace

_GtkListViewShown SnapshotGtkListView(HWND list) {
  _GtkListViewShown shown;
  shown.list = DescribeListView(list);
  // The limit is asked for only on the list's own thread, since SendMessageA to another thread's
  // window would wait for that thread; elsewhere it stays 0.
  if (shown.list.edit && GetWindowThreadProcessId(list, nullptr) == GetCurrentThreadId())
    shown.editLimit = static_cast<size_t>(SendMessageA(shown.list.edit, EM_GETLIMITTEXT, 0, 0));
  return shown;
}

GtkWidget* MakeGtkListView(HWND list) {
  auto* record = new ListWidget;
  record->list = list;
  record->store = gtk_list_store_new(kColumnCount, G_TYPE_STRING, GDK_TYPE_PIXBUF);
  GtkWidget* widget = gtk_tree_view_new_with_model(GTK_TREE_MODEL(record->store));
  g_object_unref(record->store);  // the view holds it
  record->view = GTK_TREE_VIEW(widget);
  // From here on the widget owns the record, so the handlers can use the plain pointer while the
  // view lives.
  g_object_set_data_full(G_OBJECT(widget), kRecordKey, record, FreeRecord);
  gtk_tree_view_set_headers_visible(record->view, FALSE);
  gtk_tree_view_set_enable_search(record->view, FALSE);  // typing is not a search
  record->column = gtk_tree_view_column_new();
  GtkCellRenderer* icon = gtk_cell_renderer_pixbuf_new();
  gtk_tree_view_column_pack_start(record->column, icon, FALSE);
  gtk_tree_view_column_add_attribute(record->column, icon, "pixbuf", kImageColumn);
  record->text = gtk_cell_renderer_text_new();
  gtk_tree_view_column_pack_start(record->column, record->text, TRUE);
  gtk_tree_view_column_add_attribute(record->column, record->text, "text", kTextColumn);
  gtk_tree_view_append_column(record->view, record->column);
  GtkTreeSelection* selection = gtk_tree_view_get_selection(record->view);
  gtk_tree_selection_set_mode(selection, GTK_SELECTION_SINGLE);
  gtk_widget_add_events(widget, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_BUTTON1_MOTION_MASK);
  g_signal_connect(selection, "changed", G_CALLBACK(OnSelectionChanged), record);
  g_signal_connect(widget, "row-activated", G_CALLBACK(OnRowActivated), record);
  // Handlers connected to key and button events run before the tree view's own, so returning TRUE
  // withholds the event from it.
  g_signal_connect(widget, "key-press-event", G_CALLBACK(OnKeyPress), record);
  g_signal_connect(widget, "button-press-event", G_CALLBACK(OnButtonPress), record);
  g_signal_connect(widget, "motion-notify-event", G_CALLBACK(OnMotion), record);
  g_signal_connect(widget, "button-release-event", G_CALLBACK(OnButtonRelease), record);
  g_signal_connect(record->text, "editing-started", G_CALLBACK(OnEditingStarted), record);
  g_signal_connect(record->text, "edited", G_CALLBACK(OnEdited), record);
  g_signal_connect(record->text, "editing-canceled", G_CALLBACK(OnEditingCanceled), record);
  return widget;
}

void ApplyGtkListView(GtkWidget* view, const _GtkListViewShown& shown) {
  ListWidget* record = RecordOf(view);
  if (!record) return;
  const _ListViewState& list = shown.list;
  // Set until the end of the function: clearing the store, selecting and stopping an edit all emit
  // signals that the handlers must ignore.
  record->syncing = true;
  // A label edit the list has ended (or moved) goes away first.
  if (record->editing >= 0 && record->editing != list.editing) {
    // Stopping emits editing-canceled, which OnEditingCanceled skips during syncing, so the record
    // is reset by hand below. If the edit moves from row 2 to row 4, it is closed here and opened
    // again at the end; with the same row in both, neither happens and the typed text stays.
    gtk_cell_area_stop_editing(gtk_cell_layout_get_area(GTK_CELL_LAYOUT(record->column)), TRUE);
    StopEditing(record);
  }
  // An unchanged list keeps its rows, as clearing the store would lose the selection and disturb
  // an open label edit.
  if (record->texts != list.texts || record->images != list.images || record->imageSize != list.imageSize) {
    // New images (the list was filled again) are read again.
    if (record->images != list.images || record->imageSize != list.imageSize) ForgetImages(record);
    gtk_list_store_clear(record->store);
    for (size_t i = 0; i < list.texts.size(); ++i) {
      // Uses the snapshot's size, as the record's is updated only after the loop. Rows beyond the
      // end of images get no picture.
      GdkPixbuf* image = i < list.images.size() ? LoadImage(record, list.images[i], list.imageSize) : nullptr;
      GtkTreeIter row;
      gtk_list_store_append(record->store, &row);
      gtk_list_store_set(record->store, &row, kTextColumn, list.texts[i].c_str(), kImageColumn, image, -1);
    }
    record->texts = list.texts;
    record->images = list.images;
    record->imageSize = list.imageSize;
  }
  GtkTreeSelection* selection = gtk_tree_view_get_selection(record->view);
  // Done on every call, because a rebuild has dropped the selection. An index outside the rows
  // clears it.
  record->selected = list.selected;
  if (list.selected >= 0 && list.selected < static_cast<int>(list.texts.size())) {
    GtkTreePath* path = gtk_tree_path_new_from_indices(list.selected, -1);
    gtk_tree_selection_select_path(selection, path);
    gtk_tree_path_free(path);
  } else {
    gtk_tree_selection_unselect_all(selection);
  }
  if (list.mark.iItem >= 0 && list.mark.iItem < static_cast<int>(list.texts.size())) {
    GtkTreePath* path = gtk_tree_path_new_from_indices(list.mark.iItem, -1);
    gtk_tree_view_set_drag_dest_row(record->view, path,
                                    (list.mark.dwFlags & LVIM_AFTER) ? GTK_TREE_VIEW_DROP_AFTER : GTK_TREE_VIEW_DROP_BEFORE);
    gtk_tree_path_free(path);
  } else {
    // A null path takes the drop line away.
    gtk_tree_view_set_drag_dest_row(record->view, nullptr, GTK_TREE_VIEW_DROP_BEFORE);
  }
  // Comes last, when the row to edit is sure to be in the store.
  if (list.editing >= 0 && record->editing != list.editing && list.editing < static_cast<int>(list.texts.size())) {
    record->editing = list.editing;
    // The limit and the editable property must be set before the cursor call, which starts the
    // edit at once: OnEditingStarted reads the limit, and a read-only cell would open no entry.
    record->editLimit = shown.editLimit;
    g_object_set(record->text, "editable", TRUE, nullptr);
    GtkTreePath* path = gtk_tree_path_new_from_indices(list.editing, -1);
    gtk_widget_grab_focus(view);
    gtk_tree_view_set_cursor_on_cell(record->view, path, record->column, record->text, TRUE);
    gtk_tree_path_free(path);
  }
  record->syncing = false;
}
