// The list view control as a GtkTreeView: one column of the items' images
// (from the list's small image list, at its size) and texts (asked of the
// parent by the layer's list), the selected item, the
// insertion mark drawn as the tree view's drop line, and the label edit in
// place. The user's clicks, keys, edits and drags go to the list's own
// thread as the layer's list view actions (PostListViewAction), so the
// parent hears the notifications the headless list sends.
#pragma once

#include <gtk/gtk.h>

#include <cstddef>

#include "platform/ui/listview.h"

// What the widget shows of a list; taken on the list's own thread.
struct _GtkListViewShown {
  _ListViewState list;
  size_t editLimit = 0;  // the label edit's limit (0: none)
};
_GtkListViewShown SnapshotGtkListView(HWND list);

// On the GTK thread: the tree view for a list, and bringing it in line.
GtkWidget* MakeGtkListView(HWND list);
void ApplyGtkListView(GtkWidget* view, const _GtkListViewShown& shown);
