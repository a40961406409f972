// The list view control (class "SysListView32", template kind "listview"):
// a column of items, each a text and a data value, one of them selected,
// with label editing, an insertion mark for reordering by drag, and the
// notifications a dialog hears through WM_NOTIFY (wParam the control id,
// lParam the NMHDR-headed record; the dialog procedure's answer is the
// notification's answer). Messages and records have their Win32 values and
// layouts, as far as they go.
//
// Items stand in rows of kListViewRowHeight pixels from the top of the
// list's client area, item i in [i * height, (i + 1) * height). A point in
// the top or bottom kListViewMarkBand pixels of a row gives an insertion
// mark before or after that item; a point in the middle of a row gives none
// (it is on the item), nor does a point below the last item.
#pragma once

#include <string>
#include <vector>

#include "platform/ui/imagelist.h"
#include "platform/ui/ui.h"

inline constexpr char kListViewClass[] = "SysListView32";
enum : int { kListViewRowHeight = 20, kListViewMarkBand = 5 };

enum : DWORD {
  LVS_SINGLESEL = 0x0004,
  LVS_SHOWSELALWAYS = 0x0008,
  LVS_SMALLICON = 0x0002,
  LVS_SHAREIMAGELISTS = 0x0040,
  LVS_AUTOARRANGE = 0x0100,
  LVS_EDITLABELS = 0x0200,
  LVS_ALIGNLEFT = 0x0800,
  LVS_EX_SNAPTOGRID = 0x00080000,
};

enum : UINT {
  LVM_FIRST = 0x1000,
  LVM_GETIMAGELIST = LVM_FIRST + 2,
  LVM_SETIMAGELIST = LVM_FIRST + 3,
  LVM_GETITEMCOUNT = LVM_FIRST + 4,
  LVM_GETITEMA = LVM_FIRST + 5,
  LVM_INSERTITEMA = LVM_FIRST + 7,
  LVM_DELETEITEM = LVM_FIRST + 8,
  LVM_DELETEALLITEMS = LVM_FIRST + 9,
  LVM_GETNEXTITEM = LVM_FIRST + 12,
  LVM_HITTEST = LVM_FIRST + 18,
  LVM_ENSUREVISIBLE = LVM_FIRST + 19,
  LVM_REDRAWITEMS = LVM_FIRST + 21,
  LVM_EDITLABELA = LVM_FIRST + 23,
  LVM_GETEDITCONTROL = LVM_FIRST + 24,
  LVM_SETITEMSTATE = LVM_FIRST + 43,
  LVM_GETITEMSTATE = LVM_FIRST + 44,
  LVM_GETITEMTEXTA = LVM_FIRST + 45,
  LVM_SETITEMTEXTA = LVM_FIRST + 46,
  LVM_SETEXTENDEDLISTVIEWSTYLE = LVM_FIRST + 54,
  LVM_GETEXTENDEDLISTVIEWSTYLE = LVM_FIRST + 55,
  LVM_SETINSERTMARK = LVM_FIRST + 166,
  LVM_GETINSERTMARK = LVM_FIRST + 167,
  LVM_INSERTMARKHITTEST = LVM_FIRST + 168,
};

enum : UINT { LVIF_TEXT = 0x1, LVIF_IMAGE = 0x2, LVIF_PARAM = 0x4, LVIF_STATE = 0x8 };
// Which of a list's image lists LVM_SETIMAGELIST and LVM_GETIMAGELIST mean
// (wParam): a small-icon list shows its items with the small one. A list
// destroys the image lists it holds when it is destroyed, unless it was made
// with LVS_SHAREIMAGELISTS; LVM_SETIMAGELIST answers the list it replaced,
// which is the caller's to destroy.
enum : WPARAM { LVSIL_NORMAL = 0, LVSIL_SMALL = 1, LVSIL_STATE = 2 };
enum : UINT { LVIS_FOCUSED = 0x1, LVIS_SELECTED = 0x2 };
enum : UINT { LVNI_ALL = 0x0, LVNI_FOCUSED = 0x1, LVNI_SELECTED = 0x2 };
enum : DWORD { LVIM_AFTER = 0x1 };
enum : UINT { LVHT_NOWHERE = 0x1, LVHT_ONITEMLABEL = 0x4 };
// An item's text asked of the parent (LVN_GETDISPINFOA) whenever the list
// shows it: when it is inserted and when LVM_REDRAWITEMS names it.
inline char* const LPSTR_TEXTCALLBACKA = reinterpret_cast<char*>(static_cast<intptr_t>(-1));
// An item image that shows none.
enum : int { I_IMAGENONE = -2 };

struct LVITEMA {
  UINT mask;
  int iItem;
  int iSubItem;
  UINT state;
  UINT stateMask;
  char* pszText;
  int cchTextMax;
  int iImage;
  LPARAM lParam;
};

struct LVHITTESTINFO {
  POINT pt;
  UINT flags;
  int iItem;
  int iSubItem;
};

struct LVINSERTMARK {
  UINT cbSize;
  DWORD dwFlags;
  int iItem;  // -1: no mark
  DWORD dwReserved;
};

// Notifications (NMHDR code).
enum : UINT {
  NM_RCLICK = 0u - 5u,
  LVN_ITEMCHANGED = 0u - 101u,
  LVN_BEGINDRAG = 0u - 109u,
  LVN_BEGINLABELEDITA = 0u - 105u,
  LVN_ENDLABELEDITA = 0u - 106u,
  LVN_ITEMACTIVATE = 0u - 114u,
  LVN_GETDISPINFOA = 0u - 150u,
  LVN_KEYDOWN = 0u - 155u,
};

// LVN_ITEMCHANGED (uChanged LVIF_STATE) and LVN_BEGINDRAG.
struct NMLISTVIEW {
  NMHDR hdr;
  int iItem;
  int iSubItem;
  UINT uNewState;
  UINT uOldState;
  UINT uChanged;
  POINT ptAction;
  LPARAM lParam;
};
// NM_RCLICK and LVN_ITEMACTIVATE: the item hit (-1 for none) and the point
// in the list's client coordinates.
struct NMITEMACTIVATE {
  NMHDR hdr;
  int iItem;
  int iSubItem;
  UINT uNewState;
  UINT uOldState;
  UINT uChanged;
  POINT ptAction;
  LPARAM lParam;
  UINT uKeyFlags;
};
// LVN_BEGINLABELEDITA (answer TRUE to refuse), LVN_ENDLABELEDITA (pszText
// null when the edit was cancelled; answer TRUE to accept the new text) and
// LVN_GETDISPINFOA (the parent copies the text into pszText).
struct NMLVDISPINFOA {
  NMHDR hdr;
  LVITEMA item;
};
struct NMLVKEYDOWN {
  NMHDR hdr;
  WORD wVKey;
  UINT flags;
};

enum : WORD { VK_RETURN = 0x0D, VK_DELETE = 0x2E, VK_F2 = 0x71 };

// While a drag the list began (LVN_BEGINDRAG) is under way, the list's
// parent gets the pointer as WM_MOUSEMOVE and then WM_LBUTTONUP, lParam the
// point in the list's client coordinates (MAKELPARAM(x, y)).
enum : UINT { WM_MOUSEMOVE = 0x0200 };
inline POINT PointOfLParam(LPARAM lParam) {
  return POINT{static_cast<int16_t>(LOWORD(static_cast<uintptr_t>(lParam))),
               static_cast<int16_t>(HIWORD(static_cast<uintptr_t>(lParam)))};
}

// Makes the class known; the dialog layer calls it before it makes controls.
void RegisterListViewClass();
// The control id a list view was made with; 0 for a window that is not one.
int GetListViewControlId(HWND window);

// ---------------------------------------------------------------------------
// What a user does with a list view, for the headless backend's users
// (tests, and a backend that draws the list). Each runs on the list's own
// thread (SendMessage from any other) and does nothing on a disabled list.

// A click on item index: it becomes the selected and focused item.
void ClickListViewItem(HWND list, int index);
// A double click on item index (-1: on empty space): the item is selected
// and activated.
void ActivateListViewItem(HWND list, int index);
// A right click on item index: selected, then NM_RCLICK.
void RightClickListViewItem(HWND list, int index);
// A key pressed while the list has the focus: LVN_KEYDOWN, and for Enter
// LVN_ITEMACTIVATE of the selected item.
void PressListViewKey(HWND list, WORD key);
// Ends the label edit in progress: with text (cut to the edit's limit) as
// typed, or cancelled with null. False when no edit is in progress.
bool EndListViewLabelEdit(HWND list, const char* text);
// Drags item index and lets go at the point (the list's client
// coordinates): LVN_BEGINDRAG, WM_MOUSEMOVE and WM_LBUTTONUP to the parent.
void DragListViewItem(HWND list, int index, POINT drop);

// The same actions for a backend that draws the list and must not wait for
// the list's thread (its own thread serves the dialogs' drawing): they are
// queued and run on the list's thread in the order posted. A drag comes in
// steps there: kBeginDrag on an item (LVN_BEGINDRAG), kDragMove for each
// point the pointer passes (WM_MOUSEMOVE to the parent) and kDrop where it
// is let go (WM_LBUTTONUP).
struct _ListViewAction {
  enum Kind : int { kClick, kActivate, kRightClick, kKey, kEndEdit, kDrag, kBeginDrag, kDragMove, kDrop };
  Kind kind = kClick;
  int index = -1;
  WORD key = 0;
  POINT point = {0, 0};
  std::string text = {};   // kEndEdit: the text typed
  bool cancelled = false;  // kEndEdit: the edit was cancelled
};
void PostListViewAction(HWND list, _ListViewAction action);

// What the list shows: its items' texts and images (an item's image from
// the small image list by its iImage, as imagelist.h names images; "" for
// none) and the images' size (0 without a small image list), the selected
// item (-1 for none), the item whose label is being edited (-1 for none) and
// the insertion mark.
struct _ListViewState {
  std::vector<std::string> texts;
  std::vector<std::string> images;
  int imageSize = 0;
  std::vector<LPARAM> data;
  int selected = -1;
  int editing = -1;
  HWND edit = nullptr;  // the label edit's control while editing
  LVINSERTMARK mark = {sizeof(LVINSERTMARK), 0, -1, 0};
};
_ListViewState DescribeListView(HWND list);
