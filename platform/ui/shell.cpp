// Menus, key state, registered messages, icons and the tray icon. The menus
// and tray icons of the process are kept here; the backend shows them.
#include "platform/ui/shell.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/environment.h"
#include "platform/ui/backend.h"
#include "platform/ui/headless.h"
#include "platform/ui/window.h"

// Keeps menus and tray icons as plain data behind one process-wide lock and hands copies of them
// to the UI backend, which does the drawing. A menu handle is the address of its record and is
// looked up in the table before use. Calls into the backend are made with the lock released, and a
// user's choice comes back as a return value or as a message posted to the owner window.
// Registered message ids take another path: they come from a file in the runtime directory, so
// processes sharing that directory agree on them. Icons are only numbers here, with no image
// behind them.
struct _Menu {
  struct _Entry {
    UINT flags;
    UINT id;
    std::string text;
    // A handle, not ownership: it is looked up with FindMenu at each use, since the submenu may
    // have been destroyed on its own meanwhile.
    HMENU submenu;
    std::string image = {};  // SetMenuItemImageA
  };
  std::vector<_Entry> entries;
  // Index into entries, -1 for no default. Entries are only appended, so an index once set keeps
  // naming the same entry.
  int defaultPosition = -1;
};

namespace {

// The lock guards both maps and the contents of every menu. It is not recursive, so the helpers
// that expect it held must not call the public functions, which take it themselves.
struct ShellStateT {
  std::mutex lock;
  std::map<_Menu*, std::unique_ptr<_Menu>> menus;
  struct TrayIconT {
    UINT callbackMessage = 0;
    HICON icon = nullptr;
    std::string tip;
  };
  // Keyed by window and icon id together, so two windows may use the same id.
  std::map<std::pair<HWND, UINT>, TrayIconT> trayIcons;
};

ShellStateT& State() {
  static ShellStateT* state = new ShellStateT;  // used until the last thread ends
  return *state;
}

// How deep submenus are followed at most: menus may be each other's submenus.
const int kMaxMenuNesting = 16;

// The live menu of a handle, null for none; the caller holds the lock.
_Menu* FindMenu(HMENU menu) {
  // The handle serves only as a key and is not dereferenced before it is found, so an unknown
  // value gives null.
  auto found = State().menus.find(static_cast<_Menu*>(menu));
  return found == State().menus.end() ? nullptr : found->second.get();
}

HMENU MakeMenu() {
  auto menu = std::make_unique<_Menu>();
  // Taken before the move below empties menu; the address is both the map key and the handle.
  _Menu* handle = menu.get();
  std::lock_guard<std::mutex> guard(State().lock);
  State().menus.emplace(handle, std::move(menu));
  return handle;
}

// The entry by command id (searching submenus) or position; null for none.
_Menu::_Entry* FindEntry(_Menu* menu, UINT item, UINT flags, int depth = 0) {
  if (!menu || depth > kMaxMenuNesting) return nullptr;
  // A position counts in this menu alone, without descending, and may name a separator or a
  // submenu entry.
  if (flags & MF_BYPOSITION) return item < menu->entries.size() ? &menu->entries[item] : nullptr;
  for (_Menu::_Entry& entry : menu->entries) {
    if (entry.flags & MF_POPUP) {
      // Depth first, so the first match in menu order wins. A popup entry itself never matches by
      // command id.
      if (_Menu::_Entry* inner = FindEntry(FindMenu(entry.submenu), item, flags, depth + 1)) return inner;
    } else if (!(entry.flags & MF_SEPARATOR) && entry.id == item) {
      return &entry;
    }
  }
  return nullptr;
}

// Replaces only the bits in mask and returns their former state, so MF_BYPOSITION passed in the
// same flags is not stored. If the entry is grayed and flags ask for no gray, the result is
// MF_GRAYED and the bit is cleared. All bits set means no such entry.
DWORD SetEntryFlag(HMENU menu, UINT item, UINT flags, UINT mask) {
  std::lock_guard<std::mutex> guard(State().lock);
  _Menu::_Entry* entry = FindEntry(FindMenu(menu), item, flags);
  if (!entry) return static_cast<DWORD>(-1);
  DWORD previous = entry->flags & mask;
  entry->flags = (entry->flags & ~mask) | (flags & mask);
  return previous;
}

// Builds a copy that needs no lock once returned. Two menus that are each other's submenus are
// unrolled for depths 0 to 16, then an empty list ends the recursion.
std::vector<_UiMenuItem> DescribeLocked(_Menu* menu, int depth) {
  std::vector<_UiMenuItem> items;
  if (!menu || depth > kMaxMenuNesting) return items;
  for (size_t i = 0; i < menu->entries.size(); ++i) {
    const _Menu::_Entry& entry = menu->entries[i];
    _UiMenuItem item;
    item.text = entry.text;
    item.separator = (entry.flags & MF_SEPARATOR) != 0;
    item.checked = (entry.flags & MF_CHECKED) != 0;
    item.grayed = (entry.flags & (MF_GRAYED | MF_DISABLED)) != 0;
    item.isDefault = static_cast<int>(i) == menu->defaultPosition;
    item.image = entry.image;
    if (entry.flags & MF_POPUP) {
      item.submenu = DescribeLocked(FindMenu(entry.submenu), depth + 1);
    } else if (!item.separator) {
      item.id = entry.id;
    }
    items.push_back(std::move(item));
  }
  return items;
}

void DestroyLocked(_Menu* menu, int depth) {
  if (!menu || depth > kMaxMenuNesting) return;
  for (const _Menu::_Entry& entry : menu->entries) {
    if (entry.flags & MF_POPUP) DestroyLocked(FindMenu(entry.submenu), depth + 1);
  }
  State().menus.erase(menu);
}

// Copies a fixed-size text field that need not be terminated.
std::string FieldText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

const UINT kFirstRegisteredMessage = 0xC000;
const UINT kLastRegisteredMessage = 0xFFFF;

}  // namespace

HMENU CreateMenu() { return MakeMenu(); }
HMENU CreatePopupMenu() { return MakeMenu(); }

BOOL AppendMenuA(HMENU menu, UINT flags, UINT_PTR idOrSubmenu, const char* text) {
  std::lock_guard<std::mutex> guard(State().lock);
  _Menu* found = FindMenu(menu);
  bool separator = (flags & MF_SEPARATOR) != 0;
  bool popup = (flags & MF_POPUP) != 0;
  HMENU submenu = popup ? reinterpret_cast<HMENU>(idOrSubmenu) : nullptr;
  // Only a separator may lack text. A submenu must be live and must not be the menu itself; longer
  // cycles are accepted here, which is why the recursive helpers count depth.
  if (!found || (!separator && !text) || (popup && (!FindMenu(submenu) || submenu == menu))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  UINT id = popup || separator ? 0 : static_cast<UINT>(idOrSubmenu);
  found->entries.push_back(_Menu::_Entry{flags, id, separator ? "" : text, submenu});
  return TRUE;
}

DWORD CheckMenuItem(HMENU menu, UINT item, UINT check) { return SetEntryFlag(menu, item, check, MF_CHECKED); }

BOOL EnableMenuItem(HMENU menu, UINT item, UINT enable) {
  return static_cast<BOOL>(SetEntryFlag(menu, item, enable, MF_GRAYED | MF_DISABLED));
}

// Unlike CheckMenuItem, this looks at the menu's own entries only, not at submenus. An item of -1
// removes the default.
BOOL SetMenuDefaultItem(HMENU menu, UINT item, UINT byPosition) {
  std::lock_guard<std::mutex> guard(State().lock);
  _Menu* found = FindMenu(menu);
  if (!found) return FALSE;
  if (item == static_cast<UINT>(-1)) {
    found->defaultPosition = -1;
    return TRUE;
  }
  for (size_t i = 0; i < found->entries.size(); ++i) {
    const _Menu::_Entry& entry = found->entries[i];
    bool command = !(entry.flags & (MF_POPUP | MF_SEPARATOR));
    if (byPosition ? i == item : command && entry.id == item) {
      found->defaultPosition = static_cast<int>(i);
      return TRUE;
    }
  }
  return FALSE;
}

BOOL SetMenuItemImageA(HMENU menu, UINT item, UINT byPosition, const char* image) {
  std::lock_guard<std::mutex> guard(State().lock);
  _Menu* found = FindMenu(menu);
  if (!found) return FALSE;
  for (size_t i = 0; i < found->entries.size(); ++i) {
    _Menu::_Entry& entry = found->entries[i];
    bool command = !(entry.flags & (MF_POPUP | MF_SEPARATOR));
    if (byPosition ? i == item : command && entry.id == item) {
      entry.image = image ? image : "";
      return TRUE;
    }
  }
  return FALSE;
}

int GetMenuItemCount(HMENU menu) {
  std::lock_guard<std::mutex> guard(State().lock);
  _Menu* found = FindMenu(menu);
  return found ? static_cast<int>(found->entries.size()) : -1;
}

BOOL DestroyMenu(HMENU menu) {
  std::lock_guard<std::mutex> guard(State().lock);
  _Menu* found = FindMenu(menu);
  if (!found) return FALSE;
  DestroyLocked(found, 0);
  return TRUE;
}

std::vector<_UiMenuItem> DescribeMenu(HMENU menu) {
  std::lock_guard<std::mutex> guard(State().lock);
  return DescribeLocked(FindMenu(menu), 0);
}

BOOL TrackPopupMenuEx(HMENU menu, UINT flags, int x, int y, HWND owner, void*) {
  {
    // Held for the check only: the backend may need DescribeMenu, which takes the same lock, while
    // the menu is open.
    std::lock_guard<std::mutex> guard(State().lock);
    if (!FindMenu(menu)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
  }
  if (!IsLocalWindowOrDesktop(owner)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  UINT command = GetUiBackend()->TrackMenu(owner, menu, POINT{x, y});
  if (command != 0) {
    // Only an enabled command of this menu can be chosen.
    std::lock_guard<std::mutex> guard(State().lock);
    // Looked up afresh, because the menu may have been changed or destroyed while it was shown.
    _Menu::_Entry* entry = FindEntry(FindMenu(menu), command, MF_BYCOMMAND);
    if (!entry || (entry->flags & (MF_GRAYED | MF_DISABLED))) command = 0;
  }
  if (flags & TPM_RETURNCMD) return static_cast<BOOL>(command);
  if (command != 0 && !(flags & TPM_NONOTIFY)) PostMessageA(owner, WM_COMMAND, command, 0);
  return TRUE;
}

BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int, HWND owner, const void*) {
  return TrackPopupMenuEx(menu, flags, x, y, owner, nullptr);
}

BOOL GetCursorPos(POINT* point) {
  if (!point) return FALSE;
  GetUiBackend()->GetPointer(point);
  return TRUE;
}

BOOL SetForegroundWindow(HWND window) { return IsWindow(window); }

// The high bit makes the SHORT negative while the key is down. The low toggle bit is never
// reported.
SHORT GetKeyState(int key) { return GetUiBackend()->IsKeyDown(key) ? static_cast<SHORT>(0x8000) : 0; }

// The names are kept one a line in a file of the runtime directory, under an
// exclusive lock; a name's id is 0xC000 plus its line number.
UINT RegisterWindowMessageA(const char* name) {
  // A newline inside a name would make two lines of it and shift the ids of later names.
  if (!name || !*name || strchr(name, '\n')) return 0;
  std::string directory = GetRuntimeDirectory();
  if (directory.empty()) return 0;
  std::string path = directory + "/window-messages";
  int file = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (file < 0) return 0;
  UINT id = 0;
  // Held across both reading and appending, so two processes cannot give the same new line to
  // different names.
  if (flock(file, LOCK_EX) == 0) {
    std::string names;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(file, buffer, sizeof buffer)) > 0) names.append(buffer, static_cast<size_t>(got));
    UINT next = kFirstRegisteredMessage;
    size_t start = 0;
    while (start < names.size() && id == 0) {
      size_t end = names.find('\n', start);
      if (end == std::string::npos) break;  // a line cut short is no name
      // Case is ignored. With "Alpha" and "Beta" in the file, "beta" gives 0xC001; "Gamma" matches
      // nothing and leaves next at 0xC002 and start at 11, the end of the last whole line.
      if (strcasecmp(names.substr(start, end - start).c_str(), name) == 0) id = next;
      ++next;
      start = end + 1;
    }
    // Cutting the file at start drops an unfinished last line, so the new name begins a line of
    // its own. Names already listed still resolve when the id range is used up.
    if (id == 0 && next <= kLastRegisteredMessage && ftruncate(file, static_cast<off_t>(start)) == 0) {
      std::string line = std::string(name) + "\n";
      // After a short write the newline is missing, so id stays 0 and the next registration cuts
      // the fragment off.
      if (pwrite(file, line.data(), line.size(), static_cast<off_t>(start)) == static_cast<ssize_t>(line.size())) {
        id = next;
      }
    }
    flock(file, LOCK_UN);
  }
  close(file);
  return id;
}

HICON LoadIconA(HINSTANCE, const char* name) {
  uintptr_t id = reinterpret_cast<uintptr_t>(name);
  // Accepts only a resource number cast to a pointer, 1 to 0xFFFF; the number itself becomes the
  // handle, so 101 gives handle 101 and DestroyIcon has nothing to free.
  if (id == 0 || id > 0xFFFF) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<HICON>(id);
}

void* LoadImageA(HINSTANCE instance, const char* name, UINT type, int, int, UINT) {
  if (type != IMAGE_ICON) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return LoadIconA(instance, name);
}

BOOL DestroyIcon(HICON icon) { return icon != nullptr; }

BOOL Shell_NotifyIconA(DWORD message, NOTIFYICONDATAA* data) {
  if (!data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!IsLocalWindowOrDesktop(data->hWnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  const _UiBackend* backend = GetUiBackend();
  std::unique_lock<std::mutex> guard(State().lock);
  auto key = std::make_pair(data->hWnd, data->uID);
  auto found = State().trayIcons.find(key);
  bool exists = found != State().trayIcons.end();
  bool known = message == NIM_ADD || message == NIM_MODIFY || message == NIM_DELETE || message == NIM_SETVERSION;
  // Adding needs an absent icon and the other messages an existing one: a second NIM_ADD compares
  // true with true and fails, a NIM_MODIFY of a missing icon false with false.
  if (!known || (message == NIM_ADD) == exists) return FALSE;
  // The version is only checked, not stored.
  if (message == NIM_SETVERSION) return data->uVersion <= NOTIFYICON_VERSION + 1;
  if (message == NIM_DELETE) {
    State().trayIcons.erase(found);
    guard.unlock();
    backend->TrayIconChanged(NIM_DELETE, data->hWnd, data->uID, nullptr, "");
    return TRUE;
  }
  // Creates the record for NIM_ADD and finds the existing one for NIM_MODIFY; fields without their
  // flag keep their values.
  ShellStateT::TrayIconT& icon = State().trayIcons[key];
  if (data->uFlags & NIF_MESSAGE) icon.callbackMessage = data->uCallbackMessage;
  if (data->uFlags & NIF_ICON) icon.icon = data->hIcon;
  if (data->uFlags & NIF_TIP) icon.tip = FieldText(data->szTip, sizeof data->szTip);
  // Copied because another thread may change or erase the record once the lock is released.
  ShellStateT::TrayIconT shown = icon;
  guard.unlock();
  // A modify that carries only a balloon does not redraw the icon.
  if (message == NIM_ADD || (data->uFlags & (NIF_MESSAGE | NIF_ICON | NIF_TIP))) {
    backend->TrayIconChanged(message, data->hWnd, data->uID, shown.icon, shown.tip.c_str());
  }
  if (data->uFlags & NIF_INFO) {
    backend->TrayBalloonShown(data->hWnd, data->uID, FieldText(data->szInfoTitle, sizeof data->szInfoTitle).c_str(),
                              FieldText(data->szInfo, sizeof data->szInfo).c_str(), data->dwInfoFlags);
  }
  return TRUE;
}

bool ClickTrayIcon(HWND window, UINT id, UINT mouseMessage) {
  UINT callback = 0;
  {
    std::lock_guard<std::mutex> guard(State().lock);
    auto found = State().trayIcons.find(std::make_pair(window, id));
    if (found == State().trayIcons.end()) return false;
    callback = found->second.callbackMessage;
  }
  // Posts the icon id as wParam and the mouse message as lParam. An icon without a callback
  // message reports false, as does a failed post.
  return callback != 0 && PostMessageA(window, callback, id, static_cast<LPARAM>(mouseMessage));
}
