// The session list and its registry form under "Software\\Quillmere\\Sessions".
#include "Service/SessionList.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/Fatal.h"
#include "common/Strings.h"

const char kSessionsKeyPath[] = "Software\\Quillmere\\Sessions";

namespace {

enum { kSessionGrowthStep = 16, kSessionNameLimit = 260 };

const char kSessionPrefix[] = "Session ";

// The number after prefix when the whole rest of the name is decimal digits.
bool ParseListNumber(const std::string& name, const char* prefix, unsigned long* number) {
  size_t length = strlen(prefix);
  if (name.size() <= length || strncasecmp(name.c_str(), prefix, length) != 0) return false;
  const char* digits = name.c_str() + length;
  if (strspn(digits, "0123456789") != strlen(digits) || strlen(digits) > 9) return false;
  *number = strtoul(digits, nullptr, 10);
  return true;
}

std::vector<std::string> ListNumberedSubkeys(HKEY key, const char* prefix, int nameLimit) {
  DWORD count = 0;
  std::vector<std::string> names;
  if (RegQueryInfoKey(key, &count, nullptr) != ERROR_SUCCESS) return names;
  std::vector<char> name(static_cast<size_t>(nameLimit) + 1);
  for (DWORD i = 0; i < count; ++i) {
    DWORD size = static_cast<DWORD>(name.size());
    if (RegEnumKeyEx(key, i, name.data(), &size) == ERROR_SUCCESS) names.emplace_back(name.data(), size);
  }
  // Enumeration is in name order, which is the numeric order only while every
  // number has the same width; sort by the number itself.
  std::stable_sort(names.begin(), names.end(), [prefix](const std::string& left, const std::string& right) {
    unsigned long a = 0, b = 0;
    bool leftNumbered = ParseListNumber(left, prefix, &a);
    bool rightNumbered = ParseListNumber(right, prefix, &b);
    if (leftNumbered != rightNumbered) return leftNumbered;
    return leftNumbered && a < b;
  });
  return names;
}

SessionT* EntryAt(GrowableArray* sessions, int index) { return *static_cast<SessionT**>(ArrayAt(sessions, index)); }

}  // namespace

namespace {

// Where a list is written before it replaces the saved one.
std::string StagingPath(const char* path) { return std::string(path) + " (saving)"; }

// The last name of a key path.
const char* LeafName(const char* path) {
  const char* slash = strrchr(path, '\\');
  return slash ? slash + 1 : path;
}

// Gives the staging key the list's name (the list's own key is gone).
LONG PutStagedListInPlace(const char* path) {
  return RegRenameKey(HKEY_CURRENT_USER, StagingPath(path).c_str(), LeafName(path));
}

}  // namespace

void ReadNumberedList(const char* path, const char* prefix, int nameLimit, const std::function<void(HKEY)>& read) {
  HKEY root = nullptr;
  LONG opened = RegOpenKeyEx(HKEY_CURRENT_USER, path, KEY_ALL_ACCESS, &root);
  if (opened == ERROR_FILE_NOT_FOUND) {
    // A save stopped between removing the old list and naming the new one.
    PutStagedListInPlace(path);
    opened = RegCreateKeyEx(HKEY_CURRENT_USER, path, KEY_ALL_ACCESS, &root, nullptr);
  }
  if (opened != ERROR_SUCCESS) return;
  for (const std::string& name : ListNumberedSubkeys(root, prefix, nameLimit)) {
    HKEY subkey = nullptr;
    if (RegOpenKeyEx(root, name.c_str(), KEY_ALL_ACCESS, &subkey) != ERROR_SUCCESS) continue;
    read(subkey);
    RegCloseKey(subkey);
  }
  RegCloseKey(root);
}

bool WriteNumberedList(const char* path, const char* prefix, int count, const std::function<bool(int)>& wanted,
                       const std::function<void(int, HKEY)>& write) {
  std::string staging = StagingPath(path);
  LONG cleared = RegDeleteTree(HKEY_CURRENT_USER, staging.c_str());
  if (cleared != ERROR_SUCCESS && cleared != ERROR_FILE_NOT_FOUND) return false;
  HKEY root = nullptr;
  if (RegCreateKeyEx(HKEY_CURRENT_USER, staging.c_str(), KEY_ALL_ACCESS, &root, nullptr) != ERROR_SUCCESS) return false;
  bool stored = true;
  for (int i = 0; i < count && stored; ++i) {
    if (!wanted(i)) continue;
    char name[64];
    FormatString(name, sizeof name, "%s%03d", prefix, i);
    HKEY subkey = nullptr;
    if (RegCreateKeyEx(root, name, KEY_ALL_ACCESS, &subkey, nullptr) != ERROR_SUCCESS) {
      stored = false;
      break;
    }
    write(i, subkey);
    stored = RegFlushKey(subkey) == ERROR_SUCCESS;
    RegCloseKey(subkey);
  }
  RegCloseKey(root);
  LONG deleted = stored ? RegDeleteTree(HKEY_CURRENT_USER, path) : ERROR_CANTWRITE;
  if (deleted != ERROR_SUCCESS && deleted != ERROR_FILE_NOT_FOUND) {
    RegDeleteTree(HKEY_CURRENT_USER, staging.c_str());
    return false;
  }
  // From here on the staged list is the saved one: when it cannot take its
  // name now, ReadNumberedList gives it that name.
  return PutStagedListInPlace(path) == ERROR_SUCCESS;
}

SessionListT::SessionListT() {
  InitializeCriticalSection(&lock_);
  sessions_ = CreateArray(sizeof(SessionT*), kSessionGrowthStep, nullptr);
}

SessionListT::~SessionListT() {
  DestroyArray(sessions_);  // no other thread holds the list any more
  DeleteCriticalSection(&lock_);
}

void SessionListT::LoadSessions() {
  ListLockT hold(&lock_);
  if (ArrayCount(sessions_) > 0) return;
  // The callbacks run inside this call, with the lock held.
  GrowableArray* sessions = sessions_;
  ReadNumberedList(kSessionsKeyPath, kSessionPrefix, kSessionNameLimit, [sessions](HKEY subkey) {
    SessionT* session = new SessionT();
    session->LoadSession(subkey);
    ArrayAppend(sessions, &session);
  });
}

void SessionListT::SaveSessions() {
  ListLockT hold(&lock_);
  // The callbacks run inside this call, with the lock held.
  GrowableArray* sessions = sessions_;
  WriteNumberedList(
      kSessionsKeyPath, kSessionPrefix, ArrayCount(sessions),
      [sessions](int i) { return EntryAt(sessions, i)->GetSaveState(); },
      [sessions](int i, HKEY subkey) { EntryAt(sessions, i)->SaveSession(subkey); });
}

int SessionListT::SessionCount() {
  ListLockT hold(&lock_);
  return ArrayCount(sessions_);
}

std::vector<SessionT*> SessionListT::CopySessions() {
  ListLockT hold(&lock_);
  std::vector<SessionT*> copy;
  copy.reserve(static_cast<size_t>(ArrayCount(sessions_)));
  for (int i = 0; i < ArrayCount(sessions_); ++i) copy.push_back(EntryAt(sessions_, i));
  return copy;
}

SessionT* SessionListT::SessionAt(int index) {
  ListLockT hold(&lock_);
  if (index < 0 || index >= ArrayCount(sessions_)) return nullptr;
  return EntryAt(sessions_, index);
}

SessionT* SessionListT::FindSessionByName(const char* name) {
  FATAL_UNLESS(name != nullptr);
  ListLockT hold(&lock_);
  for (int i = 0; i < ArrayCount(sessions_); ++i) {
    SessionT* session = EntryAt(sessions_, i);
    if (strcmp(session->GetName(), name) == 0) return session;
  }
  return nullptr;
}

int SessionListT::FindLocked(const SessionT* session) {
  for (int i = 0; i < ArrayCount(sessions_); ++i) {
    if (EntryAt(sessions_, i) == session) return i;
  }
  return -1;
}

int SessionListT::IndexOfSession(const SessionT* session) {
  ListLockT hold(&lock_);
  return FindLocked(session);
}

void SessionListT::AppendSession(SessionT* session) {
  FATAL_UNLESS(session != nullptr);
  ListLockT hold(&lock_);
  ArrayAppend(sessions_, &session);
}

void SessionListT::RemoveSession(const SessionT* session) {
  ListLockT hold(&lock_);
  RemoveLocked(session);
}

void SessionListT::RemoveLocked(const SessionT* session) {
  for (int i = FindLocked(session); i >= 0; i = FindLocked(session)) ArrayRemove(sessions_, i);
}

void SessionListT::MoveSession(int from, int to) {
  ListLockT hold(&lock_);
  int count = ArrayCount(sessions_);
  if (from < 0 || from >= count || to < 0 || to > count) return;
  SessionT* moving = EntryAt(sessions_, from);
  ArrayInsert(sessions_, to, &moving);
  ArrayRemove(sessions_, to < from ? from + 1 : from);
}

void SessionListT::DestroySessions() {
  ListLockT hold(&lock_);
  while (ArrayCount(sessions_) > 0) {
    SessionT* session = EntryAt(sessions_, 0);
    RemoveLocked(session);
    delete session;
  }
}
