// One mounted letter: every FUSE call becomes one or more request records
// for the client, and the replies become the call's result.
#define FUSE_USE_VERSION 314
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <spawn.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/Fatal.h"
#include "driver/Driver.h"
#include "driver/Replies.h"
#include "platform/codepage.h"

extern char** environ;

namespace {

constexpr double kAttributeSeconds = 10.0;

// Reads and writes go out in pieces of the most one record carries.
constexpr size_t kIoPiece = kMaxReadLength;
static_assert(kMaxReadLength == kMaxWriteLength);

MountT* CurrentMount() { return static_cast<MountT*>(fuse_get_context()->private_data); }

}  // namespace

// Open files outlive their names. When a file that is open is removed, or
// another is renamed over it, the library keeps the file under a hidden name
// of its own (".fuse_hidden" and 16 hex digits) by renaming it; without one
// it could not ask for the file's attributes at all (fstat). The daemon
// removes the file on the server at once instead, and serves the hidden
// name from the open keys, which the server's handles still back.
struct _OpenNames {
  std::mutex lock;
  std::unordered_map<uint64_t, std::string> paths;  // open file key -> its path now
  std::unordered_set<std::string> hidden;           // hidden names not yet released

  void Opened(uint64_t key, const char* path) {
    std::lock_guard<std::mutex> guard(lock);
    paths[key] = path;
  }
  void Closed(uint64_t key) {
    std::lock_guard<std::mutex> guard(lock);
    paths.erase(key);
  }
  // A rename moves the paths of the open files at or below the source.
  void Renamed(const std::string& from, const std::string& to) {
    std::lock_guard<std::mutex> guard(lock);
    for (auto& [key, path] : paths) {
      if (path == from) path = to;
      else if (path.size() > from.size() && path.compare(0, from.size(), from) == 0 && path[from.size()] == '/')
        path = to + path.substr(from.size());
    }
  }
  bool IsOpen(const char* name) {
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& [key, path] : paths)
      if (path == name) return true;
    return false;
  }
  void Hide(const std::string& from, const std::string& to) {
    std::lock_guard<std::mutex> guard(lock);
    for (auto& [key, path] : paths)
      if (path == from) path = to;
    hidden.insert(to);
  }
  // A key of an open file that lives on under a hidden name.
  bool HiddenKey(const char* name, uint64_t* key) {
    if (!name) return false;
    std::lock_guard<std::mutex> guard(lock);
    if (!hidden.count(name)) return false;
    for (const auto& [k, path] : paths) {
      if (path != name) continue;
      *key = k;
      return true;
    }
    return false;
  }
  // The library removes a hidden name once its last open file is closed.
  bool ForgetHidden(const char* name) {
    std::lock_guard<std::mutex> guard(lock);
    return hidden.erase(name) > 0;
  }
};

namespace {

// Whether a rename is the library hiding an open file: the source is open
// and the target is ".fuse_hidden" and 16 hex digits in its folder.
bool IsHidingRename(const char* from, const char* to) {
  const char kPrefix[] = ".fuse_hidden";
  const char* slash = strrchr(to, '/');
  if (!slash) return false;
  size_t folder = static_cast<size_t>(slash - to) + 1;
  if (strncmp(from, to, folder) != 0 || strchr(from + folder, '/')) return false;
  const char* name = slash + 1;
  if (strncmp(name, kPrefix, sizeof kPrefix - 1) != 0) return false;
  const char* digits = name + sizeof kPrefix - 1;
  return strlen(digits) == 16 && strspn(digits, "0123456789abcdef") == 16 && CurrentMount()->Names().IsOpen(from);
}

// The drive keeps no owners or modes: everything belongs to the user who
// runs the daemon, with modes from the umask option.
void FillStat(const _Attributes& a, unsigned umask, struct stat* st) {
  memset(st, 0, sizeof *st);
  st->st_mode = a.directory ? (S_IFDIR | (0777 & ~umask)) : (S_IFREG | (0666 & ~umask));
  st->st_nlink = a.directory ? 2 : 1;
  st->st_uid = getuid();
  st->st_gid = getgid();
  st->st_size = static_cast<off_t>(a.size);
  st->st_blocks = static_cast<blkcnt_t>((a.size + 511) / 512);
  st->st_blksize = 8 * kIoPiece;  // invites 1 MiB transfers, sent as concurrent pieces
  st->st_atim.tv_sec = a.accessTime;
  st->st_mtim.tv_sec = a.modificationTime;
  st->st_ctim.tv_sec = a.changeTime;
}

// Writes a FUSE path into a record as a UTF-16LE name with '\\' separators.
// A path the library could not name (an open file whose name is gone) is
// ENOENT; a component longer than a name may be, or a path longer than the
// record holds, is ENAMETOOLONG.
int PutName(std::vector<uint8_t>& record, size_t lengthOffset, size_t nameOffset, const char* path) {
  if (!path) return -ENOENT;
  if (strchr(path, '\\')) return -EINVAL;
  for (const char* component = path; *component;) {
    size_t length = strcspn(component, "/");
    if (length > kMaxNameBytes) return -ENAMETOOLONG;
    component += length;
    if (*component) ++component;
  }
  char16_t wide[kMaxRequestNameLength];
  int units = 0;
  size_t bytes = strlen(path);
  if (bytes > 0) {
    if (bytes > 4 * kMaxRequestNameLength) return -ENAMETOOLONG;
    int needed = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, static_cast<int>(bytes), nullptr, 0);
    if (needed <= 0) return -EINVAL;
    if (needed > static_cast<int>(kMaxRequestNameLength)) return -ENAMETOOLONG;
    units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, static_cast<int>(bytes), wide, needed);
    if (units != needed) return -EINVAL;
  }
  StoreLe32(record.data() + lengthOffset, static_cast<uint32_t>(units));
  for (int i = 0; i < units; ++i) {
    char16_t c = wide[i] == u'/' ? u'\\' : wide[i];
    record[nameOffset + 2 * i] = static_cast<uint8_t>(c);
    record[nameOffset + 2 * i + 1] = static_cast<uint8_t>(c >> 8);
  }
  return 0;
}

std::vector<uint8_t> NewRecord(uint32_t opcode, uint64_t key, size_t size) {
  MountT* mount = CurrentMount();
  return mount->Driver()->MakeRecord(mount->Letter(), opcode, key, size);
}

// Sends a record and waits: 0 on STATUS_SUCCESS, else a negative errno.
// *status gets the NTSTATUS when a reply came.
int Exchange(std::vector<uint8_t> record, std::vector<uint8_t>* reply, uint32_t* status = nullptr) {
  int rc = CurrentMount()->Driver()->Transact(std::move(record), reply);
  if (rc != 0) return rc;
  uint32_t s = LoadLe32(reply->data() + DriverReply::kStatus);
  if (status) *status = s;
  return s == STATUS_SUCCESS ? 0 : -MapStatusToErrno(s);
}

int QueryPath(const char* path, _Attributes* attributes) {
  auto record = NewRecord(OpQueryInformation, 0, DriverRequest::kQueryInformationSize);
  if (int rc = PutName(record, DriverRequest::kNameLength, DriverRequest::kName, path)) return rc;
  std::vector<uint8_t> reply;
  if (int rc = Exchange(std::move(record), &reply)) return rc;
  *attributes = AttributesFromReply(reply);
  return 0;
}

// The attributes of an open file through its key, with no name: they stay
// available after the file's name was removed or taken by another file.
int QueryKey(uint64_t key, _Attributes* attributes) {
  std::vector<uint8_t> reply;
  if (int rc = Exchange(NewRecord(OpQueryInformation, key, DriverRequest::kQueryInformationSize), &reply)) return rc;
  *attributes = AttributesFromReply(reply);
  return 0;
}

// Opens a path through OpCreate; the request id becomes the file key.
int OpenKey(const char* path, uint32_t disposition, uint32_t access, uint32_t options, uint64_t* key,
            _Attributes* attributes = nullptr) {
  auto record = NewRecord(OpCreate, 0, DriverRequest::kCreateSize);
  if (int rc = PutName(record, DriverRequest::kNameLength, DriverRequest::kName, path)) return rc;
  StoreLe32(record.data() + DriverRequest::kCreateDisposition, disposition);
  StoreLe32(record.data() + DriverRequest::kCreateAccess, access);
  StoreLe32(record.data() + DriverRequest::kCreateOptions, options);
  uint64_t id = LoadLe64(record.data() + DriverRequest::kId);
  std::vector<uint8_t> reply;
  if (int rc = Exchange(std::move(record), &reply)) return rc;
  *key = id;
  if (attributes) *attributes = AttributesFromReply(reply);
  return 0;
}

int CloseKey(uint64_t key) {
  std::vector<uint8_t> reply;
  return Exchange(NewRecord(OpClose, key, DriverRequest::kCloseSize), &reply);
}

// Size and times through a key, or through a key opened for the call.
int SetInformation(const char* path, const fuse_file_info* fi, uint64_t size, int64_t accessTime,
                   int64_t modificationTime, uint32_t selector) {
  uint64_t key = fi ? fi->fh : 0;
  bool temporary = fi == nullptr && !CurrentMount()->Names().HiddenKey(path, &key);
  if (temporary) {
    uint32_t access = (selector & kSelectSize) ? (kAccessWriteData | kAccessWriteAttributes) : kAccessWriteAttributes;
    uint32_t options = (selector & kSelectSize) ? uint32_t{kOptionNonDirectory} : 0u;
    if (int rc = OpenKey(path, kDispositionOpen, access, options, &key)) return rc;
  }
  auto clampTime = [](int64_t t) {
    return static_cast<uint32_t>(std::clamp<int64_t>(t, 0, std::numeric_limits<uint32_t>::max()));
  };
  auto record = NewRecord(OpSetInformation, key, DriverRequest::kSetInformationSize);
  StoreLe64(record.data() + DriverRequest::kNewSize, size);
  StoreLe32(record.data() + DriverRequest::kNewAccessTime, clampTime(accessTime));
  StoreLe32(record.data() + DriverRequest::kNewModificationTime, clampTime(modificationTime));
  StoreLe32(record.data() + DriverRequest::kSelector, selector);
  std::vector<uint8_t> reply;
  int rc = Exchange(std::move(record), &reply);
  if (temporary) CloseKey(key);
  return rc;
}

// The attributes an OpCreate reply brought for the path just created. The
// library asks for them on the same thread right after create and mkdir;
// answering from here saves a round trip per new object.
struct _JustCreated {
  std::string path;
  _Attributes attributes;
};
thread_local _JustCreated justCreated;

void RememberCreated(const char* path, const _Attributes& attributes) {
  justCreated.path = path;
  justCreated.attributes = attributes;
}

void* DoInit(fuse_conn_info* conn, fuse_config* cfg) {
  MountT* mount = CurrentMount();
  // The kernel keeps names and attributes for this long. Every change made
  // through the mount updates or drops the kernel's copy as it happens, so
  // the lifetime only bounds how late changes made elsewhere on the server
  // show; a listing hands out every entry's attributes, and with 1 s a
  // slow listing of a large folder outlived them and `ls -l` asked the
  // server again for every entry.
  cfg->attr_timeout = kAttributeSeconds;
  cfg->entry_timeout = kAttributeSeconds;
  cfg->negative_timeout = 0;
  cfg->use_ino = 0;
  cfg->hard_remove = 0;  // open files are hidden, see _OpenNames
  cfg->kernel_cache = 0;
  cfg->auto_cache = 0;
  conn->max_write = 8 * kIoPiece;
  conn->max_readahead = 8 * kIoPiece;
  conn->max_background = 64;
  conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  if (conn->capable & FUSE_CAP_READDIRPLUS) {
    conn->want |= FUSE_CAP_READDIRPLUS;
    conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
  }
  if (mount->Driver()->Options().writebackCache && (conn->capable & FUSE_CAP_WRITEBACK_CACHE))
    conn->want |= FUSE_CAP_WRITEBACK_CACHE;
  return mount;
}

// An open file or folder (fstat and friends) is asked through its key: the
// library passes no path once the name is gone.
int DoGetattr(const char* path, struct stat* st, fuse_file_info* fi) {
  _Attributes a;
  bool fresh = path && !justCreated.path.empty() && justCreated.path == path;
  justCreated.path.clear();
  uint64_t key = fi ? fi->fh : 0;
  if (fresh) {
    a = justCreated.attributes;
  } else if (int rc = (fi || CurrentMount()->Names().HiddenKey(path, &key)) ? QueryKey(key, &a) : QueryPath(path, &a)) {
    return rc;
  }
  FillStat(a, CurrentMount()->Driver()->Options().umask, st);
  return 0;
}

uint32_t AccessFromFlags(int flags) {
  int mode = flags & O_ACCMODE;
  bool read = mode == O_RDONLY || mode == O_RDWR;
  bool write = mode == O_WRONLY || mode == O_RDWR;
  // With the kernel's write-back cache, pages of a write-only file are read
  // back to fill partial writes.
  if (write && CurrentMount()->Driver()->Options().writebackCache) read = true;
  uint32_t access = 0;
  if (read) access |= kAccessReadData | kAccessReadAttributes;
  if (write) access |= kAccessWriteData | kAccessWriteAttributes;
  if (flags & O_APPEND) access |= kAccessAppendData;
  return access;
}

uint32_t DispositionFromFlags(int flags) {
  if (flags & O_CREAT) {
    if (flags & O_EXCL) return kDispositionCreate;
    return (flags & O_TRUNC) ? kDispositionOverwriteIf : kDispositionOpenIf;
  }
  return (flags & O_TRUNC) ? kDispositionOverwrite : kDispositionOpen;
}

int OpenFile(const char* path, int flags, fuse_file_info* fi, _Attributes* attributes) {
  uint64_t key = 0;
  if (int rc = OpenKey(path, DispositionFromFlags(flags), AccessFromFlags(flags), kOptionNonDirectory, &key,
                       attributes))
    return rc;
  fi->fh = key;
  CurrentMount()->Names().Opened(key, path);
  return 0;
}

int DoOpen(const char* path, fuse_file_info* fi) { return OpenFile(path, fi->flags, fi, nullptr); }

int DoCreate(const char* path, mode_t, fuse_file_info* fi) {
  _Attributes attributes;
  int rc = OpenFile(path, fi->flags | O_CREAT, fi, &attributes);
  if (rc == 0) RememberCreated(path, attributes);
  return rc;
}

int DoRelease(const char*, fuse_file_info* fi) {
  CurrentMount()->Names().Closed(fi->fh);
  CloseKey(fi->fh);
  return 0;
}

// Reads and writes go out as pieces that the client serves concurrently
// (one after the other when inOrder: appends land where the server's file
// ends, so their order is the order they are served in); the result counts
// the bytes up to the first short or failed piece, and *failure the errno
// of a failed piece (0 when none failed). sendPiece submits the record of
// one piece.
template <typename SendPiece, typename TakeReply>
int Transfer(size_t size, SendPiece sendPiece, TakeReply takeReply, bool inOrder = false, int* failure = nullptr) {
  DriverT* driver = CurrentMount()->Driver();
  size_t pieces = (size + kIoPiece - 1) / kIoPiece;
  std::vector<std::shared_ptr<_PendingRequest>> sent;
  sent.reserve(pieces);
  auto submit = [&](size_t i) {
    size_t start = i * kIoPiece;
    sent.push_back(sendPiece(driver, start, std::min<size_t>(kIoPiece, size - start)));
  };
  if (!inOrder)
    for (size_t i = 0; i < pieces; ++i) submit(i);
  size_t total = 0;
  int error = 0;
  bool stopped = false;
  for (size_t i = 0; i < pieces; ++i) {
    if (inOrder) {
      if (stopped) break;
      submit(i);
    }
    std::vector<uint8_t> reply;
    int rc = driver->Wait(sent[i], &reply);
    if (stopped) continue;
    if (rc != 0) {
      error = rc;
      stopped = true;
      continue;
    }
    size_t start = i * kIoPiece;
    size_t wanted = std::min<size_t>(kIoPiece, size - start);
    int64_t got = takeReply(reply, start, wanted);
    if (got < 0) {
      error = static_cast<int>(got);
      stopped = true;
      continue;
    }
    total += static_cast<size_t>(got);
    if (static_cast<size_t>(got) < wanted) stopped = true;
  }
  driver->NoteTransfer(total);
  if (failure) *failure = error;
  if (total > 0 || error == 0) return static_cast<int>(total);
  return error;
}

int DoRead(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  uint64_t key = fi->fh;
  return Transfer(
      size,
      [&](DriverT* driver, size_t start, size_t length) {
        auto record = NewRecord(OpRead, key, DriverRequest::kReadSize);
        StoreLe64(record.data() + DriverRequest::kOffsetLow, static_cast<uint64_t>(offset) + start);
        StoreLe32(record.data() + DriverRequest::kByteCount, static_cast<uint32_t>(length));
        // The data lands in the caller's buffer as the reply arrives.
        return driver->Submit(std::move(record), reinterpret_cast<uint8_t*>(buffer) + start, length);
      },
      [&](const std::vector<uint8_t>& reply, size_t, size_t wanted) -> int64_t {
        uint32_t status = LoadLe32(reply.data() + DriverReply::kStatus);
        if (status == STATUS_END_OF_FILE) return 0;
        if (status != STATUS_SUCCESS) return -MapStatusToErrno(status);
        return static_cast<int64_t>(std::min<size_t>(LoadLe32(reply.data() + DriverReply::kByteCount), wanted));
      });
}

int DoWrite(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  uint64_t key = fi->fh;
  int failure = 0;
  int written = Transfer(
      size,
      [&](DriverT* driver, size_t start, size_t length) {
        auto record = NewRecord(OpWrite, key, DriverRequest::kWriteData + length);
        StoreLe64(record.data() + DriverRequest::kOffsetLow, static_cast<uint64_t>(offset) + start);
        StoreLe32(record.data() + DriverRequest::kByteCount, static_cast<uint32_t>(length));
        memcpy(record.data() + DriverRequest::kWriteData, buffer + start, length);
        return driver->Submit(std::move(record));
      },
      [&](const std::vector<uint8_t>& reply, size_t, size_t wanted) -> int64_t {
        uint32_t status = LoadLe32(reply.data() + DriverReply::kStatus);
        if (status != STATUS_SUCCESS) return -MapStatusToErrno(status);
        return WriteReplyLength(reply, wanted);
      },
      (fi->flags & O_APPEND) != 0, &failure);
  // The kernel writing back its pages (a shared mapping, the write-back
  // cache) takes a short count as done and drops the rest without a word;
  // only an error reaches the writer, at fsync or close. A write call's
  // short count tells its caller what was stored, and the next call meets
  // the error.
  if (fi->writepage && written >= 0 && static_cast<size_t>(written) < size) return failure ? failure : -EIO;
  return written;
}

// An open directory: its key and its listing, fetched whole by the first
// readdir and handed to the kernel from there by offset (entry index + 1),
// so that every batch carries the entries' attributes. A read from offset
// 0 after the listing was used (rewinddir) lists afresh under a new key.
struct _DirectoryEntry {
  std::string name;
  struct stat st;
};

struct _DirectoryHandle {
  uint64_t key = 0;
  bool listed = false;
  std::mutex lock;
  std::vector<_DirectoryEntry> entries;
};

// Open folders by key. The file handle of every open file and folder is its
// key, so that calls with a file handle (fstat, futimens) work alike on
// both; keys are the daemon's request ids, unique across its mounts.
std::mutex directoryLock;
std::unordered_map<uint64_t, std::unique_ptr<_DirectoryHandle>> directories;

_DirectoryHandle* FindDirectory(uint64_t key) {
  std::lock_guard<std::mutex> guard(directoryLock);
  auto found = directories.find(key);
  return found == directories.end() ? nullptr : found->second.get();
}

int DoOpendir(const char* path, fuse_file_info* fi) {
  auto handle = std::make_unique<_DirectoryHandle>();
  if (int rc = OpenKey(path, kDispositionOpen, kAccessReadData | kAccessReadAttributes, kOptionDirectory,
                       &handle->key))
    return rc;
  fi->fh = handle->key;
  std::lock_guard<std::mutex> guard(directoryLock);
  directories[handle->key] = std::move(handle);
  return 0;
}

int DoReleasedir(const char*, fuse_file_info* fi) {
  std::unique_ptr<_DirectoryHandle> handle;
  {
    std::lock_guard<std::mutex> guard(directoryLock);
    auto found = directories.find(fi->fh);
    if (found == directories.end()) return 0;
    handle = std::move(found->second);
    directories.erase(found);
  }
  CloseKey(handle->key);
  return 0;
}

// The whole listing of an open key, batch by batch.
int ListDirectory(uint64_t key, std::vector<_DirectoryEntry>* entries) {
  unsigned umask = CurrentMount()->Driver()->Options().umask;
  for (;;) {
    auto record = NewRecord(OpQueryDirectory, key, DriverRequest::kQueryDirectorySize);
    StoreLe32(record.data() + DriverRequest::kMaxEntries, kMaxReplyEntries);
    std::vector<uint8_t> reply;
    uint32_t status = 0;
    int rc = Exchange(std::move(record), &reply, &status);
    if (rc != 0 && status != STATUS_NO_MORE_FILES) return rc;
    bool end = false;
    std::vector<_ListedName> names;
    uint32_t count = TakeListingBatch(reply, status, &names, &end);
    for (_ListedName& listed : names) {
      _DirectoryEntry taken;
      taken.name = std::move(listed.name);
      FillStat(listed.attributes, umask, &taken.st);
      entries->push_back(std::move(taken));
    }
    // A batch that brings nothing and does not end the listing would
    // repeat forever.
    if (end || count == 0) return 0;
  }
}

int DoReaddir(const char* path, void* buffer, fuse_fill_dir_t filler, off_t offset, fuse_file_info* fi,
              fuse_readdir_flags) {
  _DirectoryHandle* handle = FindDirectory(fi->fh);
  if (!handle) return -EBADF;
  std::lock_guard<std::mutex> guard(handle->lock);
  if (offset == 0) {
    uint64_t key = handle->key;
    bool fresh = handle->listed;
    handle->listed = true;
    handle->entries.clear();
    // A folder removed while open lists as empty again.
    if (fresh && !path) return 0;
    if (fresh) {
      if (int rc = OpenKey(path, kDispositionOpen, kAccessReadData | kAccessReadAttributes, kOptionDirectory, &key))
        return rc;
    }
    int rc = ListDirectory(key, &handle->entries);
    if (fresh) CloseKey(key);
    if (rc != 0) return rc;
  }
  for (size_t i = static_cast<size_t>(std::max<off_t>(offset, 0)); i < handle->entries.size(); ++i) {
    const _DirectoryEntry& entry = handle->entries[i];
    if (filler(buffer, entry.name.c_str(), &entry.st, static_cast<off_t>(i + 1), FUSE_FILL_DIR_PLUS)) break;
  }
  return 0;
}

int DoMkdir(const char* path, mode_t) {
  uint64_t key = 0;
  _Attributes attributes;
  if (int rc = OpenKey(path, kDispositionCreate, kAccessReadData | kAccessReadAttributes, kOptionDirectory, &key,
                       &attributes))
    return rc;
  CloseKey(key);
  RememberCreated(path, attributes);
  return 0;
}

int Delete(const char* path, bool directory) {
  auto record = NewRecord(OpDelete, 0, DriverRequest::kDeleteSize);
  if (int rc = PutName(record, DriverRequest::kNameLength, DriverRequest::kName, path)) return rc;
  record[DriverRequest::kDeleteDirectory] = directory ? 1 : 0;
  std::vector<uint8_t> reply;
  return Exchange(std::move(record), &reply);
}

int DoUnlink(const char* path) {
  // A hidden name never reached the server.
  if (CurrentMount()->Names().ForgetHidden(path)) return 0;
  return Delete(path, false);
}
int DoRmdir(const char* path) { return Delete(path, true); }

int DoRename(const char* from, const char* to, unsigned int flags) {
  if (flags & ~RENAME_NOREPLACE) return -EINVAL;
  if (flags == 0 && IsHidingRename(from, to)) {
    // The open file's name goes on the server now; the hidden name is ours.
    if (int rc = Delete(from, false)) return rc;
    CurrentMount()->Names().Hide(from, to);
    return 0;
  }
  bool replace = !(flags & RENAME_NOREPLACE);
  bool targetIsDirectory = false;
  if (replace) {
    // The client removes an existing target before renaming onto it, so the
    // kinds are checked here the way rename(2) would.
    _Attributes target;
    if (QueryPath(to, &target) == 0) {
      _Attributes source;
      if (int rc = QueryPath(from, &source)) return rc;
      if (source.directory && !target.directory) return -ENOTDIR;
      if (!source.directory && target.directory) return -EISDIR;
      targetIsDirectory = target.directory;
    }
  }
  auto record = NewRecord(OpRename, 0, DriverRequest::kRenameSize);
  record[DriverRequest::kReplace] = replace ? 1 : 0;
  record[DriverRequest::kTargetDirectory] = targetIsDirectory ? 1 : 0;
  if (int rc = PutName(record, DriverRequest::kSourceLength, DriverRequest::kSource, from)) return rc;
  if (int rc = PutName(record, DriverRequest::kTargetLength, DriverRequest::kTarget, to)) return rc;
  std::vector<uint8_t> reply;
  int rc = Exchange(std::move(record), &reply);
  if (rc == 0) CurrentMount()->Names().Renamed(from, to);
  return rc;
}

int DoTruncate(const char* path, off_t size, fuse_file_info* fi) {
  if (size < 0) return -EINVAL;
  return SetInformation(path, fi, static_cast<uint64_t>(size), 0, 0, kSelectSize);
}

int DoUtimens(const char* path, const struct timespec tv[2], fuse_file_info* fi) {
  bool setAccess = tv[0].tv_nsec != UTIME_OMIT;
  bool setModification = tv[1].tv_nsec != UTIME_OMIT;
  if (!setAccess && !setModification) return 0;
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  int64_t accessTime = tv[0].tv_nsec == UTIME_NOW ? now.tv_sec : tv[0].tv_sec;
  int64_t modificationTime = tv[1].tv_nsec == UTIME_NOW ? now.tv_sec : tv[1].tv_sec;
  // Both times are always sent: the one left alone keeps its current value.
  if (!setAccess || !setModification) {
    _Attributes current;
    uint64_t key = fi ? fi->fh : 0;
    bool byKey = fi || CurrentMount()->Names().HiddenKey(path, &key);
    if (int rc = byKey ? QueryKey(key, &current) : QueryPath(path, &current)) return rc;
    if (!setAccess) accessTime = current.accessTime;
    if (!setModification) modificationTime = current.modificationTime;
  }
  return SetInformation(path, fi, 0, accessTime, modificationTime, kSelectAccessTime | kSelectModificationTime);
}

int DoChmod(const char*, mode_t, fuse_file_info*) { return 0; }
int DoChown(const char*, uid_t, gid_t, fuse_file_info*) { return 0; }
int DoRefuseLink(const char*, const char*) { return -EPERM; }
int DoMknod(const char*, mode_t, dev_t) { return -EPERM; }
int DoReadlink(const char*, char*, size_t) { return -EINVAL; }
int DoFlush(const char*, fuse_file_info*) { return 0; }
int DoFsync(const char*, int, fuse_file_info*) { return 0; }

int DoStatfs(const char*, struct statvfs* st) {
  memset(st, 0, sizeof *st);
  st->f_bsize = 4096;
  st->f_frsize = 4096;
  st->f_blocks = 1ull << 32;  // 16 TiB
  st->f_bfree = st->f_blocks;
  st->f_bavail = st->f_blocks;
  st->f_files = 1ull << 24;
  st->f_ffree = st->f_files;
  st->f_favail = st->f_files;
  st->f_namemax = 255;
  return 0;
}

fuse_operations MakeOperations() {
  fuse_operations ops;
  memset(&ops, 0, sizeof ops);
  ops.init = DoInit;
  ops.getattr = DoGetattr;
  ops.open = DoOpen;
  ops.create = DoCreate;
  ops.release = DoRelease;
  ops.read = DoRead;
  ops.write = DoWrite;
  ops.opendir = DoOpendir;
  ops.readdir = DoReaddir;
  ops.releasedir = DoReleasedir;
  ops.mkdir = DoMkdir;
  ops.unlink = DoUnlink;
  ops.rmdir = DoRmdir;
  ops.rename = DoRename;
  ops.truncate = DoTruncate;
  ops.utimens = DoUtimens;
  ops.chmod = DoChmod;
  ops.chown = DoChown;
  ops.symlink = DoRefuseLink;
  ops.link = DoRefuseLink;
  ops.mknod = DoMknod;
  ops.readlink = DoReadlink;
  ops.flush = DoFlush;
  ops.fsync = DoFsync;
  ops.statfs = DoStatfs;
  return ops;
}

const fuse_operations kOperations = MakeOperations();

// Detaches the mount so that the kernel ends the FUSE connection.
void DetachMount(const std::string& directory) {
  if (geteuid() == 0) {
    umount2(directory.c_str(), MNT_DETACH);
    return;
  }
  const char* argv[] = {"fusermount3", "-u", "-z", "-q", directory.c_str(), nullptr};
  pid_t child = 0;
  if (posix_spawnp(&child, "fusermount3", nullptr, nullptr, const_cast<char* const*>(argv), environ) == 0)
    waitpid(child, nullptr, 0);
}

// The FUSE connection number of the mount at a directory (the minor number
// of its device), from the process's mount table; -1 when not mounted.
long ConnectionOf(const std::string& directory) {
  FILE* table = fopen("/proc/self/mountinfo", "r");
  if (!table) return -1;
  long connection = -1;
  char line[4096];
  while (connection < 0 && fgets(line, sizeof line, table)) {
    unsigned major = 0, minorNumber = 0;
    char root[2048], point[2048];
    if (sscanf(line, "%*u %*u %u:%u %2047s %2047s", &major, &minorNumber, root, point) == 4 && directory == point)
      connection = minorNumber;
  }
  fclose(table);
  return connection;
}

// Ends a connection that lingers because files in it are still open.
void AbortConnection(long connection) {
  if (connection < 0) return;
  char path[96];
  snprintf(path, sizeof path, "/sys/fs/fuse/connections/%ld/abort", connection);
  FILE* file = fopen(path, "w");
  if (!file && errno == ENOENT && geteuid() == 0) {
    // The control file system is not mounted yet.
    mount("fusectl", "/sys/fs/fuse/connections", "fusectl", 0, nullptr);
    file = fopen(path, "w");
  }
  if (!file) return;
  fputs("1", file);
  fclose(file);
}

}  // namespace

void DetachDeadMount(const std::string& directory) {
  struct stat st;
  if (stat(directory.c_str(), &st) == 0 || errno != ENOTCONN) return;
  fprintf(stderr, "quillmere-fsd: \"%s\" is a mount whose daemon is gone; it is detached\n", directory.c_str());
  DetachMount(directory);
}

MountT::MountT(DriverT* driver, char letter, std::string directory)
    : driver_(driver), letter_(letter), directory_(std::move(directory)), names_(std::make_unique<_OpenNames>()) {}

MountT::~MountT() { Stop(); }

bool MountT::Start() {
  std::string options = std::string("fsname=quillmere-") + letter_ + ",subtype=quillmere";
  const char* argv[] = {"quillmere-fsd", "-o", options.c_str()};
  fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
  fuse_ = fuse_new(&args, &kOperations, sizeof kOperations, this);
  fuse_opt_free_args(&args);
  if (!fuse_) return false;
  if (fuse_mount(fuse_, directory_.c_str()) != 0) {
    fuse_destroy(fuse_);
    fuse_ = nullptr;
    return false;
  }
  loop_ = std::thread([this] { RunLoop(); });
  return true;
}

void MountT::RunLoop() {
  fuse_loop_config* config = fuse_loop_cfg_create();
  fuse_loop_cfg_set_max_threads(config, 64);
  fuse_loop_cfg_set_idle_threads(config, 16);
  fuse_loop_mt(fuse_, config);
  fuse_loop_cfg_destroy(config);
  std::lock_guard<std::mutex> guard(lock_);
  loopEnded_ = true;
  ended_.notify_all();
}

void MountT::Stop() {
  if (!fuse_) return;
  long connection = ConnectionOf(directory_);
  fuse_exit(fuse_);
  DetachMount(directory_);
  {
    std::unique_lock<std::mutex> guard(lock_);
    if (!ended_.wait_for(guard, std::chrono::seconds(2), [&] { return loopEnded_; })) {
      guard.unlock();
      AbortConnection(connection);
    }
  }
  loop_.join();
  fuse_unmount(fuse_);
  fuse_destroy(fuse_);
  fuse_ = nullptr;
}
