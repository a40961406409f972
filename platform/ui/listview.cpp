// The list view control: its items, selection, label edit and insertion
// mark, kept on the list's own thread, and the user's actions on it.
#include "platform/ui/listview.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "platform/ui/backend.h"
#include "platform/ui/templates.h"
#include "platform/ui/window.h"

namespace {

// For a callback item, text holds the parent's last answer, so the list can be described without
// asking the parent again.
struct ListItem {
  std::string text;
  bool callback = false;  // the text is asked of the parent
  LPARAM data = 0;
  UINT state = 0;
  int image = -1;  // its index in the image lists (LVIF_IMAGE); -1 for none
};

// One list's whole state. WM_NCCREATE makes it, WM_NCDESTROY deletes it, and in between only the
// map in ListsT holds it, by plain pointer.
struct ListRecord {
  int id = 0;
  std::vector<ListItem> items;
  DWORD extendedStyle = 0;
  HIMAGELIST imageLists[LVSIL_STATE + 1] = {};  // by LVSIL_*
  // Index of the item whose label is being edited, -1 for none. It is set only once the parent has
  // let the edit begin, so it can still be -1 while edit already names a control.
  int editing = -1;
  HWND edit = nullptr;
  LVINSERTMARK mark = {sizeof(LVINSERTMARK), 0, -1, 0};
  std::deque<_ListViewAction> posted;  // the drawing backend's actions, in order
};

struct ListsT {
  std::mutex lock;  // guards the map and every record's contents
  std::map<HWND, ListRecord*> records;
};

ListsT& Lists() {
  static ListsT* lists = new ListsT;  // outlives every thread's windows
  return *lists;
}

// The user's actions come to the list's own thread as this message: wParam
// the action, lParam its record.
// (Clear of the backend's kControlInputMessage and kControlFocusMessage, which the
// desktop posts to any control.)
enum : UINT { kListViewAction = WM_USER + 0x3F8, kListViewPostedAction = WM_USER + 0x3F9 };
// The values must keep the order of _ListViewAction::Kind, since a posted action's kind is cast
// straight to one of these. The static_assert in PostListViewAction compares only the last pair:
// it notices an entry added on one side, but not two entries swapped.
enum : WPARAM {
  kActionClick,
  kActionActivate,
  kActionRightClick,
  kActionKey,
  kActionEndEdit,
  kActionDrag,
  kActionBeginDrag,
  kActionDragMove,
  kActionDrop
};
// The arguments of one action, living on the stack of whoever starts it. That works because
// SendMessageA returns only after the action has run; it also lets done carry an answer back. For
// kActionEndEdit a null text means the edit is cancelled.
struct ActionRecord {
  int index;
  WORD key;
  const char* text;
  POINT point;
  bool done;
};

// Fills in the header and waits for the parent's answer. A list without a parent gets 0, which
// BeginEdit reads as leave to edit and EndEdit as a refusal of the new text.
LRESULT Notify(HWND list, NMHDR* header, UINT code) {
  header->hwndFrom = list;
  header->idFrom = static_cast<UINT_PTR>(GetDlgCtrlID(list));
  header->code = code;
  HWND parent = GetParent(list);
  return parent ? SendMessageA(parent, WM_NOTIFY, header->idFrom, reinterpret_cast<LPARAM>(header)) : 0;
}

bool ValidIndex(const ListRecord* record, int index) {
  return index >= 0 && index < static_cast<int>(record->items.size());
}

// The records are changed on the list's thread only; the lock keeps a
// describing thread from reading half a change. Notifications are sent
// with the lock released, as the parent calls back into the list.
template <typename F>
auto WithRecord(HWND list, F&& change) {
  // The mutex is not recursive, so change must not call Notify, WithRecord or anything else that
  // comes back to this lock. It is handed null for a window that has no record.
  std::lock_guard<std::mutex> guard(Lists().lock);
  auto found = Lists().records.find(list);
  return change(found == Lists().records.end() ? nullptr : found->second);
}

// Asks the parent for the text of a callback item and keeps it.
void FetchText(HWND list, int index) {
  bool callback = WithRecord(list, [&](ListRecord* record) {
    return record && ValidIndex(record, index) && record->items[static_cast<size_t>(index)].callback;
  });
  // Items with a text of their own, and indexes out of range, end here, so callers may pass any
  // index without looking first.
  if (!callback) return;
  char buffer[1024] = "";
  NMLVDISPINFOA info{};
  info.item.mask = LVIF_TEXT;
  info.item.iItem = index;
  info.item.pszText = buffer;
  info.item.cchTextMax = sizeof buffer;
  info.item.lParam = WithRecord(list, [&](ListRecord* record) {
    return ValidIndex(record, index) ? record->items[static_cast<size_t>(index)].data : 0;
  });
  Notify(list, &info.hdr, LVN_GETDISPINFOA);
  // The parent may point pszText at a text of its own instead.
  std::string text = info.item.pszText ? std::string(info.item.pszText).substr(0, sizeof buffer - 1) : "";
  // The item is looked up afresh, because the parent may have changed the list while the lock was
  // released. The callback flag stays set, so a later redraw asks again.
  WithRecord(list, [&](ListRecord* record) {
    if (ValidIndex(record, index)) record->items[static_cast<size_t>(index)].text = text;
    return 0;
  });
}

// Changes the states of one item (mask bits only) and tells the parent.
void ChangeItemState(HWND list, int index, UINT state, UINT mask) {
  // Everything the notification needs is copied out under the lock and used after it is released.
  // Only bits in mask move: a state of 0x2 changed with state 0x1 and mask 0x1 becomes 0x3.
  UINT oldState = 0, newState = 0;
  LPARAM data = 0;
  bool changed = WithRecord(list, [&](ListRecord* record) {
    if (!ValidIndex(record, index)) return false;
    ListItem& item = record->items[static_cast<size_t>(index)];
    oldState = item.state;
    item.state = (item.state & ~mask) | (state & mask);
    newState = item.state;
    data = item.data;
    return oldState != newState;
  });
  // Setting a state the item already has sends nothing, so a second click on the selected item is
  // silent.
  if (!changed) return;
  NMLISTVIEW change{};
  change.iItem = index;
  change.uNewState = newState;
  change.uOldState = oldState;
  change.uChanged = LVIF_STATE;
  change.lParam = data;
  Notify(list, &change.hdr, LVN_ITEMCHANGED);
}

// Single selection: selecting one item takes the selection and the focus
// from every other, which hear of it first.
void SetStates(HWND list, int index, UINT state, UINT mask) {
  int count = WithRecord(list, [](ListRecord* record) { return record ? static_cast<int>(record->items.size()) : 0; });
  // A negative index means every item, and here the single-selection rule is not applied.
  if (index < 0) {
    for (int i = 0; i < count; ++i) ChangeItemState(list, i, state, mask);
    return;
  }
  // Only bits being switched on are exclusive. Selecting with state 0x2 and mask 0x2 gives 0x2 and
  // clears that bit elsewhere; deselecting with state 0 and mask 0x2 gives 0 and leaves the other
  // items alone.
  UINT exclusive = state & mask & (LVIS_SELECTED | LVIS_FOCUSED);
  if (exclusive) {
    for (int i = 0; i < count; ++i) {
      if (i != index) ChangeItemState(list, i, 0, exclusive);
    }
  }
  ChangeItemState(list, index, state, mask);
}

// The search begins after start, so -1 covers the whole list and passing the last answer back
// continues from there. When both flags are given an item must have both states; with neither, the
// next item is the answer.
int NextItem(ListRecord* record, int start, UINT flags) {
  for (int i = start + 1; i < static_cast<int>(record->items.size()); ++i) {
    UINT state = record->items[static_cast<size_t>(i)].state;
    if ((flags & LVNI_SELECTED) && !(state & LVIS_SELECTED)) continue;
    if ((flags & LVNI_FOCUSED) && !(state & LVIS_FOCUSED)) continue;
    return i;
  }
  return -1;
}

// Rows are 20 pixels high with bands of 5. A y of 23 is 3 pixels into item 1 and gives band -1
// (before it), 30 is 10 in and gives 0, 37 is 17 in and gives 1 (after it). When no item is hit,
// band is left as the caller set it.
int HitItem(ListRecord* record, POINT point, int* band) {
  // Negative values must go first: division rounds towards zero, so a y of -5 would otherwise
  // count as row 0.
  if (point.y < 0 || point.x < 0) return -1;
  int index = point.y / kListViewRowHeight;
  if (!ValidIndex(record, index)) return -1;
  int within = point.y - index * kListViewRowHeight;
  if (band) *band = within < kListViewMarkBand ? -1 : within >= kListViewRowHeight - kListViewMarkBand ? 1 : 0;
  return index;
}

// Ends the edit in progress, if there is one, and tells the parent. done reports that an edit was
// in progress, not that the parent accepted the text.
void EndEdit(HWND list, const char* text, bool* done) {
  int index = -1;
  HWND edit = nullptr;
  LPARAM data = 0;
  WithRecord(list, [&](ListRecord* record) {
    if (!record || record->editing < 0) return 0;
    // The edit is taken out of the record before anything is sent, so a second call made from
    // within the parent's handlers finds no edit and does nothing.
    index = std::exchange(record->editing, -1);
    edit = std::exchange(record->edit, nullptr);
    if (ValidIndex(record, index)) data = record->items[static_cast<size_t>(index)].data;
    return 0;
  });
  *done = index >= 0;
  if (index < 0) return;
  std::string typed;
  if (text) {
    // The limit has to be read while the edit control still exists. With a limit of 5, "folders"
    // is cut to "folde".
    size_t limit = static_cast<size_t>(SendMessageA(edit, EM_GETLIMITTEXT, 0, 0));
    typed = std::string(text).substr(0, limit);
  }
  if (edit) DestroyWindow(edit);
  NMLVDISPINFOA info{};
  info.item.mask = LVIF_TEXT;
  info.item.iItem = index;
  info.item.pszText = text ? typed.data() : nullptr;
  info.item.cchTextMax = static_cast<int>(typed.size() + 1);
  info.item.lParam = data;
  bool accepted = Notify(list, &info.hdr, LVN_ENDLABELEDITA) != 0;
  if (!text || !accepted) return;
  // A callback item does not keep the typed text, as its text belongs to the parent; the FetchText
  // below asks the parent for it instead.
  WithRecord(list, [&](ListRecord* record) {
    if (ValidIndex(record, index) && !record->items[static_cast<size_t>(index)].callback)
      record->items[static_cast<size_t>(index)].text = typed;
    return 0;
  });
  FetchText(list, index);
  // Called with the lock released, so a backend that describes the list straight away can take it.
  GetUiBackend()->WindowChanged(list);
}

// Starts a label edit and returns its control, or null when the index is not valid, the style
// forbids editing or the parent refuses.
HWND BeginEdit(HWND list, int index) {
  bool ok = WithRecord(list, [&](ListRecord* record) { return ValidIndex(record, index); });
  bool done;
  // An edit already in progress is cancelled before the checks below, so even a call with index -1
  // ends it, and the parent hears LVN_ENDLABELEDITA with a null text.
  EndEdit(list, nullptr, &done);
  if (!ok || !(GetWindowLongPtrA(list, GWLP_USERDATA) & LVS_EDITLABELS)) return nullptr;
  NMLVDISPINFOA info{};
  info.item.mask = LVIF_TEXT | LVIF_PARAM;
  info.item.iItem = index;
  std::string text;
  WithRecord(list, [&](ListRecord* record) {
    text = record->items[static_cast<size_t>(index)].text;
    info.item.lParam = record->items[static_cast<size_t>(index)].data;
    return 0;
  });
  info.item.pszText = text.data();
  // The edit is there while the parent hears of the edit, so that it can
  // limit the text (LVM_GETEDITCONTROL, EM_LIMITTEXT).
  HWND edit = CreateWindowExA(0, kEditClass, text.c_str(), WS_CHILD | WS_VISIBLE, 0, index * kListViewRowHeight, 100,
                              kListViewRowHeight, list, nullptr, nullptr, nullptr);
  WithRecord(list, [&](ListRecord* record) {
    record->edit = edit;
    return 0;
  });
  // Any answer but 0 refuses the edit. The control is then taken out of the record before it is
  // destroyed, so LVM_GETEDITCONTROL does not hand out a dead window.
  if (Notify(list, &info.hdr, LVN_BEGINLABELEDITA) != 0) {
    WithRecord(list, [&](ListRecord* record) {
      if (record) record->edit = nullptr;
      return 0;
    });
    if (edit) DestroyWindow(edit);
    return nullptr;
  }
  WithRecord(list, [&](ListRecord* record) {
    record->editing = index;
    return 0;
  });
  GetUiBackend()->WindowChanged(list);
  return edit;
}

void Activate(HWND list, int index, UINT code, POINT point) {
  NMITEMACTIVATE activate{};
  activate.iItem = index;
  activate.ptAction = point;
  Notify(list, &activate.hdr, code);
}

// A point that HitItem places in the middle of the row: item 2 gives y 50, 10 pixels into its row.
// For -1 it gives y -10, which hits no item, as suits an action on empty space.
POINT CentreOf(int index) { return POINT{10, index * kListViewRowHeight + kListViewRowHeight / 2}; }

void BeginDrag(HWND list, int index) {
  NMLISTVIEW begin{};
  begin.iItem = index;
  begin.ptAction = CentreOf(index);
  Notify(list, &begin.hdr, LVN_BEGINDRAG);
}

// The pointer of a drag under way, to the parent (there is no capture).
void SendPointer(HWND list, UINT message, POINT point) {
  HWND parent = GetParent(list);
  // Each coordinate is cut to 16 bits, and PointOfLParam restores the sign: -5 travels as 0xFFFB
  // and comes back as -5. Coordinates from -32768 to 32767 survive the trip.
  if (parent) SendMessageA(parent, message, 0, MAKELPARAM(static_cast<WORD>(point.x), static_cast<WORD>(point.y)));
}

// Runs one action on the list's thread, whether it was sent or posted. Selection changes come
// before the activation or right-click notification, so the parent already finds the item selected
// when it hears of it.
void RunAction(HWND list, WPARAM action, ActionRecord* args) {
  // A disabled list ignores the action and leaves done as it was, which is how
  // EndListViewLabelEdit comes to answer false.
  if (!IsWindowEnabled(list)) return;
  bool valid = WithRecord(list, [&](ListRecord* record) { return ValidIndex(record, args->index); });
  switch (action) {
    case kActionClick:
      if (valid) SetStates(list, args->index, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
      return;
    case kActionActivate:
      if (valid) SetStates(list, args->index, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
      // The parent hears of an activation on empty space too, with item -1 and the selection
      // unchanged. The right click below works the same way.
      Activate(list, valid ? args->index : -1, LVN_ITEMACTIVATE, CentreOf(args->index));
      return;
    case kActionRightClick:
      if (valid) SetStates(list, args->index, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
      Activate(list, valid ? args->index : -1, NM_RCLICK, CentreOf(args->index));
      return;
    case kActionKey: {
      NMLVKEYDOWN key{};
      key.wVKey = args->key;
      Notify(list, &key.hdr, LVN_KEYDOWN);
      if (args->key == VK_RETURN) {
        // The selection is read only after LVN_KEYDOWN has returned, since the parent may have
        // moved it while handling the key.
        int selected = WithRecord(list, [](ListRecord* record) { return record ? NextItem(record, -1, LVNI_SELECTED) : -1; });
        if (selected >= 0) Activate(list, selected, LVN_ITEMACTIVATE, CentreOf(selected));
      }
      return;
    }
    case kActionEndEdit:
      EndEdit(list, args->text, &args->done);
      return;
    // A whole drag in one action: the parent gets the beginning, one move and the release, the
    // last two at the same point. The three steps that follow give a backend the same messages one
    // at a time.
    case kActionDrag:
      if (!valid) return;
      BeginDrag(list, args->index);
      SendPointer(list, WM_MOUSEMOVE, args->point);
      SendPointer(list, WM_LBUTTONUP, args->point);
      return;
    case kActionBeginDrag:
      if (valid) BeginDrag(list, args->index);
      return;
    // The moves and the drop carry only a point, so the index is not checked: the pointer may be
    // over no item.
    case kActionDragMove:
      SendPointer(list, WM_MOUSEMOVE, args->point);
      return;
    case kActionDrop:
      SendPointer(list, WM_LBUTTONUP, args->point);
      return;
    default:
      return;
  }
}

LRESULT InsertItem(HWND list, const LVITEMA* item) {
  if (!item) return -1;
  int index = WithRecord(list, [&](ListRecord* record) {
    if (!record) return -1;
    ListItem added;
    if (item->mask & LVIF_TEXT) {
      // The marker for callback texts is an address that must not be read, so it is compared
      // before the text is copied.
      added.callback = item->pszText == LPSTR_TEXTCALLBACKA;
      if (!added.callback && item->pszText) added.text = item->pszText;
    }
    if (item->mask & LVIF_PARAM) added.data = item->lParam;
    if (item->mask & LVIF_STATE) added.state = item->state & item->stateMask;
    if (item->mask & LVIF_IMAGE) added.image = item->iImage;
    // A position out of range is moved to the nearest end: with 3 items, 99 inserts at 3 and -4 at
    // 0. The answer is the position really used.
    int at = std::clamp(item->iItem, 0, static_cast<int>(record->items.size()));
    record->items.insert(record->items.begin() + at, added);
    return at;
  });
  if (index >= 0) {
    // The parent is asked for the text before the backend is told, so that a redraw finds the text
    // in place.
    FetchText(list, index);
    GetUiBackend()->WindowChanged(list);
  }
  return index;
}

LRESULT ListViewProcedure(HWND list, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_NCCREATE: {
      // The style is kept where the label-edit check finds it.
      const auto* create = reinterpret_cast<const CREATESTRUCTA*>(lParam);
      SetWindowLongPtrA(list, GWLP_USERDATA, create->style);
      auto* record = new ListRecord;
      // For a child window hMenu carries the control's id, not a menu.
      record->id = static_cast<int>(reinterpret_cast<intptr_t>(create->hMenu));
      std::lock_guard<std::mutex> guard(Lists().lock);
      Lists().records[list] = record;
      return TRUE;
    }
    case WM_NCDESTROY: {
      bool shared = (GetWindowLongPtrA(list, GWLP_USERDATA) & LVS_SHAREIMAGELISTS) != 0;
      std::lock_guard<std::mutex> guard(Lists().lock);
      auto found = Lists().records.find(list);
      if (found != Lists().records.end()) {
        // ImageList_Destroy takes the image lists' own lock while this one is held.
        // DescribeListView nests them in the same order, and the image list code does not come
        // back for this lock. Empty slots, or one list held in two slots, do no harm, because a
        // handle that is not live is simply not found.
        if (!shared) {
          for (HIMAGELIST images : found->second->imageLists) ImageList_Destroy(images);
        }
        delete found->second;
        Lists().records.erase(found);
      }
      return 0;
    }
    case kListViewAction:
      RunAction(list, wParam, reinterpret_cast<ActionRecord*>(lParam));
      return 0;
    // The message carries no data: each one takes the oldest action from the queue, which keeps
    // them in the order posted. The action is moved into this frame, so its text stays alive while
    // RunAction uses it.
    case kListViewPostedAction: {
      _ListViewAction posted;
      bool any = WithRecord(list, [&](ListRecord* record) {
        if (!record || record->posted.empty()) return false;
        posted = std::move(record->posted.front());
        record->posted.pop_front();
        return true;
      });
      if (!any) return 0;
      ActionRecord args{posted.index, posted.key, posted.cancelled ? nullptr : posted.text.c_str(), posted.point, false};
      RunAction(list, static_cast<WPARAM>(posted.kind), &args);
      return 0;
    }
    case LVM_GETITEMCOUNT:
      return WithRecord(list, [](ListRecord* record) { return record ? static_cast<LRESULT>(record->items.size()) : 0; });
    case LVM_INSERTITEMA:
      return InsertItem(list, reinterpret_cast<const LVITEMA*>(lParam));
    case LVM_GETITEMA: {
      auto* item = reinterpret_cast<LVITEMA*>(lParam);
      return WithRecord(list, [&](ListRecord* record) -> LRESULT {
        if (!item || !ValidIndex(record, item->iItem)) return FALSE;
        const ListItem& found = record->items[static_cast<size_t>(item->iItem)];
        if (item->mask & LVIF_PARAM) item->lParam = found.data;
        if (item->mask & LVIF_STATE) item->state = found.state & item->stateMask;
        if (item->mask & LVIF_IMAGE) item->iImage = found.image;
        // The text is copied into the caller's buffer, cut to fit and terminated, so no pointer
        // into the record leaves the lock.
        if ((item->mask & LVIF_TEXT) && item->pszText && item->cchTextMax > 0)
          snprintf(item->pszText, static_cast<size_t>(item->cchTextMax), "%s", found.text.c_str());
        return TRUE;
      });
    }
    case LVM_DELETEITEM: {
      int index = static_cast<int>(wParam);
      bool done = WithRecord(list, [&](ListRecord* record) {
        if (!ValidIndex(record, index)) return false;
        record->items.erase(record->items.begin() + index);
        if (record->editing == index) record->editing = -1;
        return true;
      });
      if (done) GetUiBackend()->WindowChanged(list);
      return done;
    }
    case LVM_DELETEALLITEMS: {
      bool done;
      // The edit is cancelled while its item still exists, so that the parent's LVN_ENDLABELEDITA
      // carries the item's data value.
      EndEdit(list, nullptr, &done);
      WithRecord(list, [](ListRecord* record) {
        if (record) record->items.clear();
        return 0;
      });
      GetUiBackend()->WindowChanged(list);
      return TRUE;
    }
    case LVM_GETNEXTITEM:
      return WithRecord(list, [&](ListRecord* record) {
        return record ? NextItem(record, static_cast<int>(wParam), static_cast<UINT>(LOWORD(lParam))) : -1;
      });
    case LVM_HITTEST: {
      auto* hit = reinterpret_cast<LVHITTESTINFO*>(lParam);
      if (!hit) return -1;
      int index = WithRecord(list, [&](ListRecord* record) { return record ? HitItem(record, hit->pt, nullptr) : -1; });
      hit->iItem = index;
      hit->flags = index < 0 ? LVHT_NOWHERE : LVHT_ONITEMLABEL;
      return index;
    }
    // The list keeps no scroll position; item i stands at i * kListViewRowHeight, so there is
    // nothing to move.
    case LVM_ENSUREVISIBLE:
      return TRUE;
    case LVM_REDRAWITEMS: {
      // Both ends of the range are included. Only callback items are asked for again, and indexes
      // past the end are skipped by FetchText.
      for (int i = static_cast<int>(wParam); i <= static_cast<int>(lParam); ++i) FetchText(list, i);
      GetUiBackend()->WindowChanged(list);
      return TRUE;
    }
    case LVM_EDITLABELA:
      return reinterpret_cast<LRESULT>(BeginEdit(list, static_cast<int>(wParam)));
    case LVM_GETEDITCONTROL:
      return reinterpret_cast<LRESULT>(WithRecord(list, [](ListRecord* record) { return record ? record->edit : nullptr; }));
    case LVM_SETITEMSTATE: {
      auto* item = reinterpret_cast<const LVITEMA*>(lParam);
      if (!item) return FALSE;
      // A wParam of -1 becomes index -1 here and so changes every item.
      SetStates(list, static_cast<int>(wParam), item->state, item->stateMask);
      GetUiBackend()->WindowChanged(list);
      return TRUE;
    }
    case LVM_GETITEMSTATE:
      return WithRecord(list, [&](ListRecord* record) -> LRESULT {
        int index = static_cast<int>(wParam);
        return ValidIndex(record, index) ? record->items[static_cast<size_t>(index)].state & static_cast<UINT>(lParam) : 0;
      });
    case LVM_GETITEMTEXTA: {
      auto* item = reinterpret_cast<LVITEMA*>(lParam);
      return WithRecord(list, [&](ListRecord* record) -> LRESULT {
        int index = static_cast<int>(wParam);
        if (!item || !item->pszText || item->cchTextMax <= 0 || !ValidIndex(record, index)) return 0;
        return snprintf(item->pszText, static_cast<size_t>(item->cchTextMax), "%s",
                        record->items[static_cast<size_t>(index)].text.c_str());
      });
    }
    case LVM_SETITEMTEXTA: {
      auto* item = reinterpret_cast<const LVITEMA*>(lParam);
      bool done = WithRecord(list, [&](ListRecord* record) {
        int index = static_cast<int>(wParam);
        if (!item || !ValidIndex(record, index)) return false;
        ListItem& changed = record->items[static_cast<size_t>(index)];
        changed.callback = item->pszText == LPSTR_TEXTCALLBACKA;
        // A callback item's text is emptied until FetchText below has asked for it; a null text
        // also stores an empty one.
        changed.text = changed.callback || !item->pszText ? "" : item->pszText;
        return true;
      });
      if (done) {
        FetchText(list, static_cast<int>(wParam));
        GetUiBackend()->WindowChanged(list);
      }
      return done;
    }
    case LVM_SETEXTENDEDLISTVIEWSTYLE:
      return WithRecord(list, [&](ListRecord* record) -> LRESULT {
        if (!record) return 0;
        // A mask of 0 means all bits, so wParam 0 replaces the whole style, while wParam 0x80000
        // changes that bit alone. The answer is the style before the change.
        DWORD mask = wParam ? static_cast<DWORD>(wParam) : static_cast<DWORD>(~0u);
        DWORD old = record->extendedStyle;
        record->extendedStyle = (old & ~mask) | (static_cast<DWORD>(lParam) & mask);
        return old;
      });
    case LVM_SETIMAGELIST: {
      // wParam indexes the record's array directly, and being unsigned it needs only this upper
      // check.
      if (wParam > LVSIL_STATE) return 0;
      HIMAGELIST old = WithRecord(list, [&](ListRecord* record) -> HIMAGELIST {
        return record ? std::exchange(record->imageLists[wParam], reinterpret_cast<HIMAGELIST>(lParam)) : nullptr;
      });
      GetUiBackend()->WindowChanged(list);
      return reinterpret_cast<LRESULT>(old);
    }
    case LVM_GETIMAGELIST:
      return WithRecord(list, [&](ListRecord* record) -> LRESULT {
        return record && wParam <= LVSIL_STATE ? reinterpret_cast<LRESULT>(record->imageLists[wParam]) : 0;
      });
    case LVM_GETEXTENDEDLISTVIEWSTYLE:
      return WithRecord(list, [](ListRecord* record) -> LRESULT { return record ? record->extendedStyle : 0; });
    case LVM_SETINSERTMARK: {
      auto* mark = reinterpret_cast<const LVINSERTMARK*>(lParam);
      // The size field must be set by the caller even when the mark is only being read; any other
      // size is refused and nothing is copied.
      if (!mark || mark->cbSize != sizeof(LVINSERTMARK)) return FALSE;
      WithRecord(list, [&](ListRecord* record) {
        if (record) record->mark = *mark;
        return 0;
      });
      GetUiBackend()->WindowChanged(list);
      return TRUE;
    }
    case LVM_GETINSERTMARK: {
      auto* mark = reinterpret_cast<LVINSERTMARK*>(lParam);
      if (!mark || mark->cbSize != sizeof(LVINSERTMARK)) return FALSE;
      return WithRecord(list, [&](ListRecord* record) {
        if (record) *mark = record->mark;
        return record != nullptr;
      });
    }
    // Works out the mark for a point without storing it; LVM_SETINSERTMARK does that. A y of 37
    // gives item 1 with LVIM_AFTER, and 30, in the middle of the row, gives item -1. The answer is
    // TRUE in both cases, so the caller has to look at iItem.
    case LVM_INSERTMARKHITTEST: {
      auto* point = reinterpret_cast<const POINT*>(wParam);
      auto* mark = reinterpret_cast<LVINSERTMARK*>(lParam);
      if (!point || !mark || mark->cbSize != sizeof(LVINSERTMARK)) return FALSE;
      int band = 0;
      int index = WithRecord(list, [&](ListRecord* record) { return record ? HitItem(record, *point, &band) : -1; });
      mark->iItem = index >= 0 && band != 0 ? index : -1;
      mark->dwFlags = band > 0 ? static_cast<DWORD>(LVIM_AFTER) : 0u;
      return TRUE;
    }
    default:
      return DefWindowProcA(list, message, wParam, lParam);
  }
}

void SendAction(HWND list, WPARAM action, ActionRecord* args) {
  // Message numbers from WM_USER up mean something different to each window class, so the action
  // goes only to a real list view. Otherwise args stays as the caller filled it.
  if (!IsWindow(list) || list->className != kListViewClass) return;
  SendMessageA(list, kListViewAction, action, reinterpret_cast<LPARAM>(args));
}

}  // namespace

void RegisterListViewClass() {
  // A class name can be registered only once, so repeated calls, from any thread, must come down
  // to a single registration.
  static std::once_flag once;
  std::call_once(once, [] {
    WNDCLASSA listClass = {};
    listClass.lpfnWndProc = ListViewProcedure;
    listClass.lpszClassName = kListViewClass;
    FailUnless(RegisterClassA(&listClass));
  });
}

void ClickListViewItem(HWND list, int index) {
  ActionRecord args{index, 0, nullptr, {}, false};
  SendAction(list, kActionClick, &args);
}

void ActivateListViewItem(HWND list, int index) {
  ActionRecord args{index, 0, nullptr, {}, false};
  SendAction(list, kActionActivate, &args);
}

void RightClickListViewItem(HWND list, int index) {
  ActionRecord args{index, 0, nullptr, {}, false};
  SendAction(list, kActionRightClick, &args);
}

void PressListViewKey(HWND list, WORD key) {
  ActionRecord args{-1, key, nullptr, {}, false};
  SendAction(list, kActionKey, &args);
}

bool EndListViewLabelEdit(HWND list, const char* text) {
  // done starts as false and only EndEdit sets it, so a window that is no list view also gives
  // false.
  ActionRecord args{-1, 0, text, {}, false};
  SendAction(list, kActionEndEdit, &args);
  return args.done;
}

void DragListViewItem(HWND list, int index, POINT drop) {
  ActionRecord args{index, 0, nullptr, drop, false};
  SendAction(list, kActionDrag, &args);
}

void PostListViewAction(HWND list, _ListViewAction action) {
  static_assert(static_cast<WPARAM>(_ListViewAction::kDrop) == kActionDrop);
  // The action is queued before its message is posted, so the message finds it there. A window
  // without a record gets neither.
  bool queued = WithRecord(list, [&](ListRecord* record) {
    if (!record) return false;
    record->posted.push_back(std::move(action));
    return true;
  });
  if (queued) PostMessageA(list, kListViewPostedAction, 0, 0);
}

int GetListViewControlId(HWND window) {
  return WithRecord(window, [](ListRecord* record) { return record ? record->id : 0; });
}

// Copies everything under a single hold of the lock, so another thread sees one consistent moment.
// Entry i of texts, images and data belongs to the same item.
_ListViewState DescribeListView(HWND list) {
  _ListViewState state;
  WithRecord(list, [&](ListRecord* record) {
    if (!record) return 0;
    HIMAGELIST small = record->imageLists[LVSIL_SMALL];
    int height = 0;
    // The width serves as the size. The height is not used, but ImageList_GetIconSize fails unless
    // it is given a place for both.
    if (!ImageList_GetIconSize(small, &state.imageSize, &height)) state.imageSize = 0;
    for (const ListItem& item : record->items) {
      state.texts.push_back(item.text);
      // An image index of -1 or I_IMAGENONE is below 0 and so gives "", as does a missing small
      // image list.
      state.images.push_back(GetImageListImage(small, item.image));
      state.data.push_back(item.data);
    }
    state.selected = NextItem(record, -1, LVNI_SELECTED);
    state.editing = record->editing;
    state.edit = record->edit;
    state.mark = record->mark;
    return 0;
  });
  return state;
}
