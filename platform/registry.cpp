// Registry on SQLite. Each hive is one database file holding two tables:
//   keys(id, parent, name)         a key's parent is 0 for the hive's root;
//   vals(key, name, type, data)    the default value has the name "".
// Names use SQLite's NOCASE collation, which folds ASCII letters only, so
// names compare and sort without regard to ASCII case while keeping the
// spelling they were created with. Key ids are never reused (AUTOINCREMENT),
// so a handle whose key was deleted cannot silently reach a newer key that
// happens to get the same id.
//
// One connection per hive file is shared by the threads of a process and
// guarded by a mutex; between processes the database runs in WAL mode (a
// rollback journal when others may read the file) with a busy time-out, and
// every operation is one transaction (writes take the write lock up front
// with BEGIN IMMEDIATE), retried a bounded number of times when another
// process holds the database.
//
// Write access: asking for a write right in a hive whose file (or, while it
// does not exist, the nearest existing directory above it) the caller cannot
// write fails with ERROR_ACCESS_DENIED. The check uses faccessat with the
// effective ids. For the super-user, for whom faccessat grants writing
// everywhere, a file counts as writable only when at least one of its write
// bits is set — the same rule the kernel applies to the super-user and
// execute bits — so that a hive made read-only with chmod is refused as well.
#include "platform/registry.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/environment.h"
#include "platform/syscalls.h"

class HiveT;

// An open key. The predefined roots are objects of this type too, but only
// their addresses are used: they stand for "the root of whichever hive the
// environment names right now".
struct _RegistryKey {
  std::string hivePath;
  std::shared_ptr<HiveT> hive;  // null while the hive file does not exist
  int64_t id = 0;               // 0 is the hive's root
  REGSAM access = 0;
  // The first failed change through this handle since RegFlushKey last ran.
  std::atomic<LONG> changeError{ERROR_SUCCESS};
};

namespace {

_RegistryKey g_currentUserRoot;
_RegistryKey g_localMachineRoot;

}  // namespace

HKEY const HKEY_CURRENT_USER = &g_currentUserRoot;
HKEY const HKEY_LOCAL_MACHINE = &g_localMachineRoot;

class HiveT {
 public:
  explicit HiveT(sqlite3* db) : db_(db) {}
  ~HiveT() { sqlite3_close_v2(db_); }
  HiveT(const HiveT&) = delete;
  HiveT& operator=(const HiveT&) = delete;

  sqlite3* db_;
  std::mutex lock_;  // one transaction at a time on the shared connection
};

namespace {

constexpr REGSAM kDeleteRight = 0x00010000;
constexpr REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | 0x0020 /* create link */ | kDeleteRight |
                                0x00040000 /* write DAC */ | 0x00080000 /* write owner */;
constexpr DWORD kRegMultiSz = 7;
constexpr size_t kMaxKeyNameLength = 255;
constexpr int kBusyTimeoutMs = 5000;
constexpr int kMaxAttempts = 20;
// Returned by a transaction body when an SQLite call failed; the code is in
// the transaction record.
constexpr LONG kSqliteFailed = -1;

const char kSchema[] =
    "BEGIN IMMEDIATE;"
    "CREATE TABLE IF NOT EXISTS keys("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  parent INTEGER NOT NULL,"
    "  name TEXT NOT NULL COLLATE NOCASE,"
    "  UNIQUE(parent, name));"
    "CREATE TABLE IF NOT EXISTS vals("
    "  key INTEGER NOT NULL,"
    "  name TEXT NOT NULL COLLATE NOCASE,"
    "  type INTEGER NOT NULL,"
    "  data BLOB NOT NULL,"
    "  PRIMARY KEY(key, name)) WITHOUT ROWID;"
    "COMMIT;";

// ---------------------------------------------------------------------------
// SQLite helpers

bool IsBusy(int rc) {
  int primary = rc & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

LONG MapSqliteError(int rc) {
  switch (rc & 0xff) {
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return ERROR_ACCESS_DENIED;
    case SQLITE_NOMEM:
      return ERROR_OUTOFMEMORY;
    case SQLITE_CANTOPEN:
      return ERROR_CANTOPEN;
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ERROR_CANTWRITE;
    default:
      return ERROR_BADDB;
  }
}

void BackOff(int attempt) { std::this_thread::sleep_for(std::chrono::milliseconds(5 * attempt)); }

void RollBack(sqlite3* db) {
  if (!sqlite3_get_autocommit(db)) SystemCalls().sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

class StatementT {
 public:
  StatementT(sqlite3* db, const char* sql) { rc_ = SystemCalls().sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr); }
  ~StatementT() { sqlite3_finalize(statement_); }
  StatementT(const StatementT&) = delete;
  StatementT& operator=(const StatementT&) = delete;

  void Bind(int index, int64_t value) { Note(sqlite3_bind_int64(statement_, index, value)); }
  void Bind(int index, const std::string& text) {
    Note(sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
  }
  void BindBlob(int index, const std::string& bytes) {
    // A null pointer would bind NULL; an empty blob needs a real pointer.
    Note(sqlite3_bind_blob(statement_, index, bytes.empty() ? "" : bytes.data(), static_cast<int>(bytes.size()),
                           SQLITE_TRANSIENT));
  }

  // SQLITE_ROW or SQLITE_DONE; anything else is kept as the error.
  int Step() {
    if (rc_ != SQLITE_OK) return rc_;
    int rc = SystemCalls().sqlite3_step(statement_);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) rc_ = rc;
    return rc;
  }
  int64_t ColumnInteger(int column) { return sqlite3_column_int64(statement_, column); }
  std::string ColumnBytes(int column) {
    const void* bytes = sqlite3_column_blob(statement_, column);
    int size = sqlite3_column_bytes(statement_, column);
    return bytes ? std::string(static_cast<const char*>(bytes), static_cast<size_t>(size)) : std::string();
  }
  int Error() const { return rc_; }

 private:
  void Note(int rc) {
    if (rc_ == SQLITE_OK && rc != SQLITE_OK) rc_ = rc;
  }

  sqlite3_stmt* statement_ = nullptr;
  int rc_ = SQLITE_OK;
};

struct _Transaction {
  sqlite3* db;
  int error = SQLITE_OK;

  LONG Fail(int rc) {
    error = rc;
    return kSqliteFailed;
  }
};

// Runs body inside one transaction, committing when it returns
// ERROR_SUCCESS and rolling back otherwise. Busy databases are retried.
LONG RunTransaction(HiveT& hive, bool write, const std::function<LONG(_Transaction&)>& body) {
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    if (attempt > 0) BackOff(attempt);
    std::lock_guard<std::mutex> guard(hive.lock_);
    sqlite3* db = hive.db_;
    int rc = SystemCalls().sqlite3_exec(db, write ? "BEGIN IMMEDIATE" : "BEGIN", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      RollBack(db);
      if (IsBusy(rc)) continue;
      return MapSqliteError(rc);
    }
    _Transaction transaction{db};
    LONG result = body(transaction);
    if (result == kSqliteFailed) {
      RollBack(db);
      if (IsBusy(transaction.error)) continue;
      return MapSqliteError(transaction.error);
    }
    rc = SystemCalls().sqlite3_exec(db, result == ERROR_SUCCESS ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      RollBack(db);
      if (IsBusy(rc)) continue;
      return MapSqliteError(rc);
    }
    return result;
  }
  return write ? ERROR_CANTWRITE : ERROR_CANTOPEN;
}

// Runs SQL outside a transaction of ours (set-up), retrying a busy database.
int ExecuteWithRetry(sqlite3* db, const char* sql) {
  int rc = SQLITE_OK;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    if (attempt > 0) BackOff(attempt);
    rc = SystemCalls().sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return rc;
    RollBack(db);
    if (!IsBusy(rc)) return rc;
  }
  return rc;
}

// ---------------------------------------------------------------------------
// Hive files

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string GetHivePath(HKEY root) {
  return root == HKEY_CURRENT_USER ? GetUserHomeDirectory() + "/user.db" : GetMachineHomeDirectory() + "/machine.db";
}

bool MayWriteObject(const std::string& path, const struct stat& st, int mode) {
  if (faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) != 0) return false;
  if (geteuid() == 0) return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
  return true;
}

// Whether the caller may change the hive at path (see the file comment).
bool CallerMayWriteHive(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return S_ISREG(st.st_mode) && MayWriteObject(path, st, W_OK);
  if (errno != ENOENT) return false;
  std::string directory = DirectoryOf(path);
  for (int depth = 0; depth < 256; ++depth) {
    if (stat(directory.c_str(), &st) == 0) return S_ISDIR(st.st_mode) && MayWriteObject(directory, st, W_OK | X_OK);
    if (errno != ENOENT || directory == "/" || directory == ".") return false;
    directory = DirectoryOf(directory);
  }
  return false;
}

// A hive that others may read (an installed machine hive) keeps a rollback
// journal: in WAL mode every reader needs write access to the shared-memory
// file, so readers who may not write could not read it any more.
int PrepareHive(sqlite3* db, bool shared) {
  int rc = ExecuteWithRetry(db, shared ? "PRAGMA journal_mode=DELETE" : "PRAGMA journal_mode=WAL");
  if (rc == SQLITE_OK) rc = ExecuteWithRetry(db, "PRAGMA synchronous=NORMAL");
  if (rc == SQLITE_OK) rc = ExecuteWithRetry(db, kSchema);
  return rc;
}

struct _HiveCache {
  std::mutex lock;
  std::unordered_map<std::string, std::shared_ptr<HiveT>> hives;
};

_HiveCache& GetHiveCache() {
  // Never destroyed: keys may still be used while the process exits.
  static _HiveCache* cache = new _HiveCache;
  return *cache;
}

// The open hive at path. When its file does not exist, returns null with
// ERROR_SUCCESS unless create is set, in which case the file (0600) and its
// directories (0700) are made.
std::shared_ptr<HiveT> OpenHive(const std::string& path, bool create, LONG* error) {
  *error = ERROR_SUCCESS;
  _HiveCache& cache = GetHiveCache();
  std::lock_guard<std::mutex> guard(cache.lock);
  auto found = cache.hives.find(path);
  if (found != cache.hives.end()) return found->second;

  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      *error = errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_CANTOPEN;
      return nullptr;
    }
    if (!create) return nullptr;
    if (!EnsureDirectory(DirectoryOf(path), 0700)) {
      *error = errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_CANTOPEN;
      return nullptr;
    }
    // Made here rather than by SQLite so that it gets mode 0600; SQLite gives
    // its -wal and -shm files the mode of the database file.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      *error = errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_CANTOPEN;
      return nullptr;
    }
    close(fd);
  } else if (!S_ISREG(st.st_mode)) {
    *error = ERROR_BADDB;
    return nullptr;
  }

  sqlite3* db = nullptr;
  int rc =
      SystemCalls().sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // A file the caller may only read opens read-only; it is used as it is.
    if (!sqlite3_db_readonly(db, "main")) {
      struct stat opened;
      bool shared = stat(path.c_str(), &opened) == 0 && (opened.st_mode & (S_IRGRP | S_IROTH)) != 0;
      rc = PrepareHive(db, shared);
    }
  }
  if (rc != SQLITE_OK) {
    *error = MapSqliteError(rc);
    sqlite3_close_v2(db);
    return nullptr;
  }
  auto hive = std::make_shared<HiveT>(db);
  cache.hives.emplace(path, hive);
  return hive;
}

// ---------------------------------------------------------------------------
// Handles

struct _HandleTable {
  std::mutex lock;
  std::unordered_map<HKEY, std::shared_ptr<_RegistryKey>> open;
};

_HandleTable& GetHandleTable() {
  static _HandleTable* table = new _HandleTable;
  return *table;
}

bool IsPredefined(HKEY key) { return key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE; }

HKEY MakeHandle(const std::string& hivePath, std::shared_ptr<HiveT> hive, int64_t id, REGSAM access) {
  auto handle = std::make_shared<_RegistryKey>();
  handle->hivePath = hivePath;
  handle->hive = std::move(hive);
  handle->id = id;
  handle->access = access;
  _HandleTable& table = GetHandleTable();
  std::lock_guard<std::mutex> guard(table.lock);
  HKEY key = handle.get();
  table.open.emplace(key, std::move(handle));
  return key;
}

std::shared_ptr<_RegistryKey> FindHandle(HKEY key) {
  _HandleTable& table = GetHandleTable();
  std::lock_guard<std::mutex> guard(table.lock);
  auto found = table.open.find(key);
  return found == table.open.end() ? nullptr : found->second;
}

enum class KeyNeed { Read, SetValue, CreateSubKey, Delete };

bool HasRight(REGSAM access, KeyNeed need) {
  switch (need) {
    case KeyNeed::Read:
      return true;
    case KeyNeed::SetValue:
      return (access & KEY_SET_VALUE) != 0;
    case KeyNeed::CreateSubKey:
      return (access & KEY_CREATE_SUB_KEY) != 0;
    case KeyNeed::Delete:
      return (access & kWriteRights) != 0;
  }
  return false;
}

// What an operation works on: a key of a hive, and the rights it holds.
struct _KeyRef {
  std::string hivePath;
  std::shared_ptr<HiveT> hive;  // null: the hive file does not exist (only for id 0)
  int64_t id = 0;
  bool root = false;
  REGSAM access = 0;
};

// Finds the key behind a handle and checks that it grants need. With
// createHive a missing hive file is made; otherwise it stays null.
LONG ResolveKey(HKEY key, KeyNeed need, bool createHive, _KeyRef* ref) {
  if (!key) return ERROR_INVALID_HANDLE;
  if (IsPredefined(key)) {
    ref->root = true;
    ref->hivePath = GetHivePath(key);
    ref->id = 0;
    ref->access = KEY_ALL_ACCESS;
    if (need != KeyNeed::Read && !CallerMayWriteHive(ref->hivePath)) return ERROR_ACCESS_DENIED;
  } else {
    std::shared_ptr<_RegistryKey> handle = FindHandle(key);
    if (!handle) return ERROR_INVALID_HANDLE;
    if (!HasRight(handle->access, need)) return ERROR_ACCESS_DENIED;
    ref->hivePath = handle->hivePath;
    ref->hive = handle->hive;
    ref->id = handle->id;
    ref->access = handle->access;
  }
  if (!ref->hive) {
    LONG error = ERROR_SUCCESS;
    ref->hive = OpenHive(ref->hivePath, createHive, &error);
    if (error != ERROR_SUCCESS) return error;
  }
  return ERROR_SUCCESS;
}

// Splits "A\\B\\C" into its names. Empty names are refused except after a
// final separator; null and "" give no names.
bool SplitKeyPath(const char* path, std::vector<std::string>* names) {
  names->clear();
  if (!path || !*path) return true;
  const char* start = path;
  for (;;) {
    const char* end = strchr(start, '\\');
    size_t length = end ? static_cast<size_t>(end - start) : strlen(start);
    if (length == 0) return end == nullptr && !names->empty();
    if (length > kMaxKeyNameLength) return false;
    names->emplace_back(start, length);
    if (!end) return true;
    start = end + 1;
    if (!*start) return true;
  }
}

// ---------------------------------------------------------------------------
// Queries inside a transaction

LONG CheckKeyExists(_Transaction& tx, int64_t id) {
  if (id == 0) return ERROR_SUCCESS;
  StatementT statement(tx.db, "SELECT 1 FROM keys WHERE id = ?1");
  statement.Bind(1, id);
  int rc = statement.Step();
  if (rc == SQLITE_ROW) return ERROR_SUCCESS;
  if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
  return tx.Fail(rc);
}

LONG FindChildKey(_Transaction& tx, int64_t parent, const std::string& name, int64_t* child) {
  StatementT statement(tx.db, "SELECT id FROM keys WHERE parent = ?1 AND name = ?2");
  statement.Bind(1, parent);
  statement.Bind(2, name);
  int rc = statement.Step();
  if (rc == SQLITE_ROW) {
    *child = statement.ColumnInteger(0);
    return ERROR_SUCCESS;
  }
  if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
  return tx.Fail(rc);
}

// Follows names down from start; with create, missing keys are made.
// *created tells whether the last key was made by this call.
LONG WalkKeyPath(_Transaction& tx, int64_t start, const std::vector<std::string>& names, bool create, int64_t* id,
                 bool* created) {
  LONG rc = CheckKeyExists(tx, start);
  if (rc != ERROR_SUCCESS) return rc;
  int64_t current = start;
  bool made = false;
  for (const std::string& name : names) {
    int64_t child = 0;
    rc = FindChildKey(tx, current, name, &child);
    made = false;
    if (rc == ERROR_FILE_NOT_FOUND && create) {
      StatementT insert(tx.db, "INSERT INTO keys(parent, name) VALUES(?1, ?2) ON CONFLICT(parent, name) DO NOTHING");
      insert.Bind(1, current);
      insert.Bind(2, name);
      if (insert.Step() != SQLITE_DONE) return tx.Fail(insert.Error());
      made = sqlite3_changes(tx.db) > 0;
      rc = FindChildKey(tx, current, name, &child);
    }
    if (rc != ERROR_SUCCESS) return rc;
    current = child;
  }
  *id = current;
  if (created) *created = made;
  return ERROR_SUCCESS;
}

// Deletes every key below id with its values, and the values of id; the key
// id itself too when withKey is set.
LONG DeleteKeyTree(_Transaction& tx, int64_t id, bool withKey) {
  static const char* const steps[] = {
      "WITH RECURSIVE below(id) AS (SELECT id FROM keys WHERE parent = ?1"
      " UNION ALL SELECT keys.id FROM keys JOIN below ON keys.parent = below.id)"
      " DELETE FROM vals WHERE key IN below",
      "WITH RECURSIVE below(id) AS (SELECT id FROM keys WHERE parent = ?1"
      " UNION ALL SELECT keys.id FROM keys JOIN below ON keys.parent = below.id)"
      " DELETE FROM keys WHERE id IN below",
      "DELETE FROM vals WHERE key = ?1",
      "DELETE FROM keys WHERE id = ?1",
  };
  size_t count = withKey ? 4 : 3;
  for (size_t i = 0; i < count; ++i) {
    StatementT statement(tx.db, steps[i]);
    statement.Bind(1, id);
    if (statement.Step() != SQLITE_DONE) return tx.Fail(statement.Error());
  }
  return ERROR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Values

bool IsStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == kRegMultiSz; }

void AppendUtf8(std::string* out, uint32_t point) {
  if (point < 0x80) {
    out->push_back(static_cast<char>(point));
  } else if (point < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (point >> 6)));
    out->push_back(static_cast<char>(0x80 | (point & 0x3F)));
  } else if (point < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (point >> 12)));
    out->push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (point & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (point >> 18)));
    out->push_back(static_cast<char>(0x80 | ((point >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (point & 0x3F)));
  }
}

// UTF-16 to UTF-8. A surrogate without its partner is kept as the three-byte
// form of its own value so that the exact UTF-16 comes back when read.
std::string ConvertUtf16ToUtf8(const std::u16string& units) {
  std::string out;
  out.reserve(units.size() * 3);
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t unit = units[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      AppendUtf8(&out, 0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00u));
      ++i;
    } else {
      AppendUtf8(&out, unit);
    }
  }
  return out;
}

// UTF-8 to UTF-16. Bytes that are not UTF-8 (text stored through the "A"
// functions in another character set) become U+FFFD one byte at a time.
std::u16string ConvertUtf8ToUtf16(const std::string& bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  for (size_t i = 0; i < n;) {
    unsigned lead = s[i];
    size_t length = lead < 0x80             ? 1
                    : (lead & 0xE0) == 0xC0 ? 2
                    : (lead & 0xF0) == 0xE0 ? 3
                    : (lead & 0xF8) == 0xF0 ? 4
                                            : 0;
    uint32_t point = 0;
    bool valid = length > 0 && i + length <= n;
    if (valid) {
      point = length == 1 ? lead : lead & (0x7F >> length);
      for (size_t k = 1; k < length; ++k) {
        if ((s[i + k] & 0xC0) != 0x80) {
          valid = false;
          break;
        }
        point = (point << 6) | (s[i + k] & 0x3F);
      }
      static const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
      if (valid && (point < smallest[length] || point > 0x10FFFF)) valid = false;
    }
    if (!valid) {
      out.push_back(u'\uFFFD');
      ++i;
      continue;
    }
    if (point >= 0x10000) {
      point -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (point >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (point & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(point));
    }
    i += length;
  }
  return out;
}

std::string CopyBytes(const void* data, DWORD size) {
  return data ? std::string(static_cast<const char*>(data), size) : std::string();
}

// Keeps the first failed change of a handle for RegFlushKey.
LONG NoteChange(HKEY key, LONG rc) {
  if (rc == ERROR_SUCCESS || IsPredefined(key)) return rc;
  if (std::shared_ptr<_RegistryKey> handle = FindHandle(key)) {
    LONG none = ERROR_SUCCESS;
    handle->changeError.compare_exchange_strong(none, rc);
  }
  return rc;
}

LONG WriteValue(HKEY key, const char* name, DWORD type, const std::string& bytes) {
  _KeyRef ref;
  LONG rc = ResolveKey(key, KeyNeed::SetValue, true, &ref);
  if (rc != ERROR_SUCCESS) return NoteChange(key, rc);
  std::string valueName = name ? name : "";
  return NoteChange(key, RunTransaction(*ref.hive, true, [&](_Transaction& tx) -> LONG {
    LONG found = CheckKeyExists(tx, ref.id);
    if (found != ERROR_SUCCESS) return found;
    StatementT statement(tx.db,
                         "INSERT INTO vals(key, name, type, data) VALUES(?1, ?2, ?3, ?4)"
                         " ON CONFLICT(key, name) DO UPDATE SET type = excluded.type, data = excluded.data");
    statement.Bind(1, ref.id);
    statement.Bind(2, valueName);
    statement.Bind(3, static_cast<int64_t>(type));
    statement.BindBlob(4, bytes);
    if (statement.Step() != SQLITE_DONE) return tx.Fail(statement.Error());
    return ERROR_SUCCESS;
  }));
}

LONG ReadValue(HKEY key, const char* name, DWORD* type, std::string* bytes) {
  _KeyRef ref;
  LONG rc = ResolveKey(key, KeyNeed::Read, false, &ref);
  if (rc != ERROR_SUCCESS) return rc;
  if (!ref.hive) return ERROR_FILE_NOT_FOUND;
  std::string valueName = name ? name : "";
  return RunTransaction(*ref.hive, false, [&](_Transaction& tx) -> LONG {
    LONG found = CheckKeyExists(tx, ref.id);
    if (found != ERROR_SUCCESS) return found;
    StatementT statement(tx.db, "SELECT type, data FROM vals WHERE key = ?1 AND name = ?2");
    statement.Bind(1, ref.id);
    statement.Bind(2, valueName);
    int step = statement.Step();
    if (step == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
    if (step != SQLITE_ROW) return tx.Fail(step);
    *type = static_cast<DWORD>(statement.ColumnInteger(0));
    *bytes = statement.ColumnBytes(1);
    return ERROR_SUCCESS;
  });
}

// Hands stored bytes to a caller by the query rules: the size alone when
// data is null, ERROR_MORE_DATA with the needed size when the room is short.
LONG HandOutValue(DWORD storedType, const void* bytes, size_t length, DWORD* type, void* data, DWORD* size) {
  if (length > 0xFFFFFFFFu) return ERROR_BADDB;
  if (type) *type = storedType;
  DWORD needed = static_cast<DWORD>(length);
  if (!data) {
    if (size) *size = needed;
    return ERROR_SUCCESS;
  }
  if (*size < needed) {
    *size = needed;
    return ERROR_MORE_DATA;
  }
  if (needed) memcpy(data, bytes, needed);
  *size = needed;
  return ERROR_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------------------
// Keys

LONG RegCreateKeyEx(HKEY parent, const char* subKey, REGSAM access, HKEY* result, DWORD* disposition) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::vector<std::string> names;
  if (!SplitKeyPath(subKey, &names)) return ERROR_INVALID_PARAMETER;
  _KeyRef ref;
  LONG rc = ResolveKey(parent, KeyNeed::Read, false, &ref);
  if (rc != ERROR_SUCCESS) return rc;

  bool hiveWritable = CallerMayWriteHive(ref.hivePath);
  if ((access & kWriteRights) && !hiveWritable) return ERROR_ACCESS_DENIED;
  bool mayCreate = hiveWritable && (ref.root || (ref.access & KEY_CREATE_SUB_KEY));

  int64_t id = 0;
  bool created = false;
  if (mayCreate) {
    if (!ref.hive) {
      ref.hive = OpenHive(ref.hivePath, true, &rc);
      if (rc != ERROR_SUCCESS) return rc;
    }
    rc = RunTransaction(*ref.hive, true,
                        [&](_Transaction& tx) { return WalkKeyPath(tx, ref.id, names, true, &id, &created); });
  } else if (ref.hive) {
    rc = RunTransaction(*ref.hive, false,
                        [&](_Transaction& tx) { return WalkKeyPath(tx, ref.id, names, false, &id, nullptr); });
    // The key would have to be made, which the caller may not do.
    if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_ACCESS_DENIED;
  } else {
    rc = names.empty() ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
  }
  if (rc != ERROR_SUCCESS) return rc;
  *result = MakeHandle(ref.hivePath, ref.hive, id, access);
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

LONG RegOpenKeyEx(HKEY parent, const char* subKey, REGSAM access, HKEY* result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::vector<std::string> names;
  if (!SplitKeyPath(subKey, &names)) return ERROR_INVALID_PARAMETER;
  _KeyRef ref;
  LONG rc = ResolveKey(parent, KeyNeed::Read, false, &ref);
  if (rc != ERROR_SUCCESS) return rc;
  if ((access & kWriteRights) && !CallerMayWriteHive(ref.hivePath)) return ERROR_ACCESS_DENIED;

  int64_t id = 0;
  if (ref.hive) {
    rc = RunTransaction(*ref.hive, false,
                        [&](_Transaction& tx) { return WalkKeyPath(tx, ref.id, names, false, &id, nullptr); });
  } else {
    rc = names.empty() ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  }
  if (rc != ERROR_SUCCESS) return rc;
  *result = MakeHandle(ref.hivePath, ref.hive, id, access);
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
  if (!key) return ERROR_INVALID_HANDLE;
  if (IsPredefined(key)) return ERROR_SUCCESS;
  std::shared_ptr<_RegistryKey> closing;
  _HandleTable& table = GetHandleTable();
  std::lock_guard<std::mutex> guard(table.lock);
  auto found = table.open.find(key);
  if (found == table.open.end()) return ERROR_INVALID_HANDLE;
  closing = std::move(found->second);
  table.open.erase(found);
  return ERROR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Values

LONG RegQueryValueExA(HKEY key, const char* name, DWORD* type, void* data, DWORD* size) {
  if (data && !size) return ERROR_INVALID_PARAMETER;
  DWORD storedType = REG_NONE;
  std::string bytes;
  LONG rc = ReadValue(key, name, &storedType, &bytes);
  if (rc != ERROR_SUCCESS) return rc;
  return HandOutValue(storedType, bytes.data(), bytes.size(), type, data, size);
}

LONG RegQueryValueExW(HKEY key, const char* name, DWORD* type, void* data, DWORD* size) {
  if (data && !size) return ERROR_INVALID_PARAMETER;
  DWORD storedType = REG_NONE;
  std::string bytes;
  LONG rc = ReadValue(key, name, &storedType, &bytes);
  if (rc != ERROR_SUCCESS) return rc;
  if (!IsStringType(storedType)) return HandOutValue(storedType, bytes.data(), bytes.size(), type, data, size);
  std::u16string units = ConvertUtf8ToUtf16(bytes);
  return HandOutValue(storedType, units.data(), units.size() * sizeof(char16_t), type, data, size);
}

LONG RegSetValueExA(HKEY key, const char* name, DWORD type, const void* data, DWORD size) {
  if (!data && size) return ERROR_INVALID_PARAMETER;
  return WriteValue(key, name, type, CopyBytes(data, size));
}

LONG RegSetValueExW(HKEY key, const char* name, DWORD type, const void* data, DWORD size) {
  if (!data && size) return ERROR_INVALID_PARAMETER;
  if (!IsStringType(type)) return WriteValue(key, name, type, CopyBytes(data, size));
  if (size % sizeof(char16_t) != 0) return ERROR_INVALID_PARAMETER;
  // Copied unit by unit: the caller's buffer need not be aligned.
  std::u16string units(size / sizeof(char16_t), u'\0');
  if (size) memcpy(units.data(), data, size);
  return WriteValue(key, name, type, ConvertUtf16ToUtf8(units));
}

LONG RegDeleteValue(HKEY key, const char* name) {
  _KeyRef ref;
  LONG rc = ResolveKey(key, KeyNeed::SetValue, false, &ref);
  if (rc != ERROR_SUCCESS) return rc;
  if (!ref.hive) return ERROR_FILE_NOT_FOUND;
  std::string valueName = name ? name : "";
  return RunTransaction(*ref.hive, true, [&](_Transaction& tx) -> LONG {
    LONG found = CheckKeyExists(tx, ref.id);
    if (found != ERROR_SUCCESS) return found;
    StatementT statement(tx.db, "DELETE FROM vals WHERE key = ?1 AND name = ?2");
    statement.Bind(1, ref.id);
    statement.Bind(2, valueName);
    if (statement.Step() != SQLITE_DONE) return tx.Fail(statement.Error());
    return sqlite3_changes(tx.db) > 0 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  });
}

// ---------------------------------------------------------------------------
// Deletion and enumeration

LONG RegDeleteTree(HKEY key, const char* subKey) {
  std::vector<std::string> names;
  if (!SplitKeyPath(subKey, &names)) return ERROR_INVALID_PARAMETER;
  _KeyRef ref;
  LONG rc = ResolveKey(key, KeyNeed::Delete, false, &ref);
  if (rc != ERROR_SUCCESS) return rc;
  if (!ref.hive) return names.empty() ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  return RunTransaction(*ref.hive, true, [&](_Transaction& tx) -> LONG {
    int64_t target = 0;
    LONG found = WalkKeyPath(tx, ref.id, names, false, &target, nullptr);
    if (found != ERROR_SUCCESS) return found;
    return DeleteKeyTree(tx, target, !names.empty());
  });
}

LONG RegDeleteKey(HKEY key, const char* subKey) {
  if (!subKey) return ERROR_INVALID_PARAMETER;
  std::vector<std::string> names;
  if (!SplitKeyPath(subKey, &names)) return ERROR_INVALID_PARAMETER;
  _KeyRef ref;
  LONG rc = ResolveKey(key, KeyNeed::Delete, false, &ref);
  if (rc != ERROR_SUCCESS) return rc;
  if (!ref.hive) return names.empty() ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
  return RunTransaction(*ref.hive, true, [&](_Transaction& tx) -> LONG {
    int64_t target = 0;
    LONG found = WalkKeyPath(tx, ref.id, names, false, &target, nullptr);
    if (found != ERROR_SUCCESS) return found;
    if (target == 0) return ERROR_ACCESS_DENIED;  // a hive's root stays
    StatementT children(tx.db, "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1");
    children.Bind(1, target);
    int step = children.Step();
    if (step == SQLITE_ROW) return ERROR_ACCESS_DENIED;
    if (step != SQLITE_DONE) return tx.Fail(step);
    return DeleteKeyTree(tx, target, true);
  });
}

LONG RegEnumKeyEx(HKEY key, DWORD index, char* name, DWORD* nameSize) {
  if (!name || !nameSize) return ERROR_INVALID_PARAMETER;
  _KeyRef ref;
  LONG rc = ResolveKey(key, KeyNeed::Read, false, &ref);
  if (rc != ERROR_SUCCESS) return rc;
  if (!ref.hive) return ERROR_NO_MORE_ITEMS;
  std::string found;
  rc = RunTransaction(*ref.hive, false, [&](_Transaction& tx) -> LONG {
    LONG exists = CheckKeyExists(tx, ref.id);
    if (exists != ERROR_SUCCESS) return exists;
    StatementT statement(tx.db,
                         "SELECT name FROM keys WHERE parent = ?1 ORDER BY name COLLATE NOCASE LIMIT 1 OFFSET ?2");
    statement.Bind(1, ref.id);
    statement.Bind(2, static_cast<int64_t>(index));
    int step = statement.Step();
    if (step == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
    if (step != SQLITE_ROW) return tx.Fail(step);
    found = statement.ColumnBytes(0);
    return ERROR_SUCCESS;
  });
  if (rc != ERROR_SUCCESS) return rc;
  DWORD length = static_cast<DWORD>(found.size());
  if (*nameSize < length + 1) {
    *nameSize = length;
    return ERROR_MORE_DATA;
  }
  memcpy(name, found.c_str(), length + 1);
  *nameSize = length;
  return ERROR_SUCCESS;
}

LONG RegQueryInfoKey(HKEY key, DWORD* subKeys, DWORD* values) {
  _KeyRef ref;
  LONG rc = ResolveKey(key, KeyNeed::Read, false, &ref);
  if (rc != ERROR_SUCCESS) return rc;
  int64_t keyCount = 0, valueCount = 0;
  if (ref.hive) {
    rc = RunTransaction(*ref.hive, false, [&](_Transaction& tx) -> LONG {
      LONG exists = CheckKeyExists(tx, ref.id);
      if (exists != ERROR_SUCCESS) return exists;
      StatementT keysQuery(tx.db, "SELECT COUNT(*) FROM keys WHERE parent = ?1");
      keysQuery.Bind(1, ref.id);
      if (keysQuery.Step() != SQLITE_ROW) return tx.Fail(keysQuery.Error());
      keyCount = keysQuery.ColumnInteger(0);
      StatementT valuesQuery(tx.db, "SELECT COUNT(*) FROM vals WHERE key = ?1");
      valuesQuery.Bind(1, ref.id);
      if (valuesQuery.Step() != SQLITE_ROW) return tx.Fail(valuesQuery.Error());
      valueCount = valuesQuery.ColumnInteger(0);
      return ERROR_SUCCESS;
    });
    if (rc != ERROR_SUCCESS) return rc;
  }
  if (subKeys) *subKeys = static_cast<DWORD>(keyCount);
  if (values) *values = static_cast<DWORD>(valueCount);
  return ERROR_SUCCESS;
}

LONG RegRenameKey(HKEY key, const char* subKey, const char* newName) {
  std::vector<std::string> names;
  std::vector<std::string> newNames;
  if (!subKey || !*subKey || !SplitKeyPath(subKey, &names) || !newName || !SplitKeyPath(newName, &newNames) ||
      newNames.size() != 1) {
    return ERROR_INVALID_PARAMETER;
  }
  _KeyRef ref;
  LONG rc = ResolveKey(key, KeyNeed::Delete, false, &ref);
  if (rc != ERROR_SUCCESS) return rc;
  if (!ref.hive) return ERROR_FILE_NOT_FOUND;
  return RunTransaction(*ref.hive, true, [&](_Transaction& tx) -> LONG {
    int64_t target = 0;
    LONG found = WalkKeyPath(tx, ref.id, names, false, &target, nullptr);
    if (found != ERROR_SUCCESS) return found;
    StatementT parentQuery(tx.db, "SELECT parent FROM keys WHERE id = ?1");
    parentQuery.Bind(1, target);
    if (parentQuery.Step() != SQLITE_ROW) return tx.Fail(parentQuery.Error());
    int64_t parent = parentQuery.ColumnInteger(0);
    int64_t sibling = 0;
    LONG taken = FindChildKey(tx, parent, newNames[0], &sibling);
    if (taken == ERROR_SUCCESS && sibling != target) return ERROR_ALREADY_EXISTS;
    if (taken != ERROR_SUCCESS && taken != ERROR_FILE_NOT_FOUND) return taken;
    StatementT rename(tx.db, "UPDATE keys SET name = ?1 WHERE id = ?2");
    rename.Bind(1, newNames[0]);
    rename.Bind(2, target);
    if (rename.Step() != SQLITE_DONE) return tx.Fail(rename.Error());
    return ERROR_SUCCESS;
  });
}

LONG RegFlushKey(HKEY key) {
  if (!key) return ERROR_INVALID_HANDLE;
  if (IsPredefined(key)) return ERROR_SUCCESS;
  std::shared_ptr<_RegistryKey> handle = FindHandle(key);
  if (!handle) return ERROR_INVALID_HANDLE;
  return handle->changeError.exchange(ERROR_SUCCESS);
}
