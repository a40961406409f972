// One mounted letter, served through libfuse's low-level API: every FUSE
// call becomes one or more request records for the client, and nothing
// waits for them. The call's reply goes to the kernel from the thread that
// takes the client's last reply (a device handle's reader), so one request
// costs no hand-off between threads on this side.
#define FUSE_USE_VERSION 314
#include <errno.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <spawn.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>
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

// Threads that read the kernel's requests (see RunLoop). Measured with 1,
// 4 and 16: metadata work runs alike, and one thread alone held back
// sequential writes and four parallel readers, as a call's records are
// copied and sent on the thread that read it.
constexpr int kLoopThreads = 4;

MountT* MountOf(fuse_req_t req) { return static_cast<MountT*>(fuse_req_userdata(req)); }

unsigned UmaskOf(MountT* mount) { return mount->Driver()->Options().umask; }

// The drive keeps no owners or modes: everything belongs to the user who
// runs the daemon, with modes from the umask option.
void FillStat(const _Attributes& a, unsigned umask, fuse_ino_t node, struct stat* st) {
  memset(st, 0, sizeof *st);
  st->st_ino = node;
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

// --- Replies to the kernel. Each one ends the call's count (BeginCall at
// the call's start), so the mount knows when none is left.

void ReplyError(fuse_req_t req, int error) {
  MountT* mount = MountOf(req);
  fuse_reply_err(req, error);
  mount->EndCall();
}

void ReplyAttributes(fuse_req_t req, fuse_ino_t node, const _Attributes& a) {
  MountT* mount = MountOf(req);
  struct stat st;
  FillStat(a, UmaskOf(mount), node, &st);
  fuse_reply_attr(req, &st, kAttributeSeconds);
  mount->EndCall();
}

// Fills an entry for name in folder, raising its node's lookup count.
void FillEntry(MountT* mount, fuse_ino_t folder, const std::string& name, const _Attributes& a,
               fuse_entry_param* entry) {
  memset(entry, 0, sizeof *entry);
  entry->ino = mount->Nodes().Remember(folder, name, a);
  entry->attr_timeout = kAttributeSeconds;
  entry->entry_timeout = kAttributeSeconds;
  FillStat(a, UmaskOf(mount), entry->ino, &entry->attr);
}

// An entry the kernel did not take holds no lookup.
void ReplyEntry(fuse_req_t req, fuse_ino_t folder, const std::string& name, const _Attributes& a) {
  MountT* mount = MountOf(req);
  fuse_entry_param entry;
  FillEntry(mount, folder, name, a, &entry);
  if (fuse_reply_entry(req, &entry) != 0) mount->Nodes().Forget(entry.ino, 1);
  mount->EndCall();
}

// --- Requests to the client.

std::vector<uint8_t> NewRecord(MountT* mount, uint32_t opcode, uint64_t key, size_t size) {
  return mount->Driver()->MakeRecord(mount->Letter(), opcode, key, size);
}

// The errno of a reply: 0 for STATUS_SUCCESS.
int ErrnoOfReply(const std::vector<uint8_t>& reply) {
  uint32_t status = LoadLe32(reply.data() + DriverReply::kStatus);
  return status == STATUS_SUCCESS ? 0 : MapStatusToErrno(status);
}

// What follows a request: error 0 with the reply of a request that
// succeeded, else the errno (no reply, or a failure status).
using _Then = std::function<void(int error, std::vector<uint8_t>& reply)>;

void Ask(MountT* mount, std::vector<uint8_t> record, _Then then) {
  mount->Send(std::move(record), [then = std::move(then)](int error, std::vector<uint8_t>& reply) {
    then(error != 0 ? -error : ErrnoOfReply(reply), reply);
  });
}

using _AttributesThen = std::function<void(int error, const _Attributes& attributes)>;

void QueryPath(MountT* mount, const std::string& path, _AttributesThen then) {
  auto record = NewRecord(mount, OpQueryInformation, 0, DriverRequest::kQueryInformationSize);
  if (int rc = PutName(record, DriverRequest::kNameLength, DriverRequest::kName, path.c_str())) {
    then(-rc, _Attributes());
    return;
  }
  Ask(mount, std::move(record), [then = std::move(then)](int error, std::vector<uint8_t>& reply) {
    then(error, error == 0 ? AttributesFromReply(reply) : _Attributes());
  });
}

// The attributes of an open file through its key, with no name: they stay
// available after the file's name was removed or taken by another file.
void QueryKey(MountT* mount, uint64_t key, _AttributesThen then) {
  Ask(mount, NewRecord(mount, OpQueryInformation, key, DriverRequest::kQueryInformationSize),
      [then = std::move(then)](int error, std::vector<uint8_t>& reply) {
        then(error, error == 0 ? AttributesFromReply(reply) : _Attributes());
      });
}

using _OpenThen = std::function<void(int error, uint64_t key, const _Attributes& attributes)>;

// Opens a path through OpCreate; the request id becomes the file key.
void OpenKey(MountT* mount, const std::string& path, uint32_t disposition, uint32_t access, uint32_t options,
             _OpenThen then) {
  auto record = NewRecord(mount, OpCreate, 0, DriverRequest::kCreateSize);
  if (int rc = PutName(record, DriverRequest::kNameLength, DriverRequest::kName, path.c_str())) {
    then(-rc, 0, _Attributes());
    return;
  }
  StoreLe32(record.data() + DriverRequest::kCreateDisposition, disposition);
  StoreLe32(record.data() + DriverRequest::kCreateAccess, access);
  StoreLe32(record.data() + DriverRequest::kCreateOptions, options);
  uint64_t key = LoadLe64(record.data() + DriverRequest::kId);
  Ask(mount, std::move(record), [then = std::move(then), key](int error, std::vector<uint8_t>& reply) {
    then(error, error == 0 ? key : 0, error == 0 ? AttributesFromReply(reply) : _Attributes());
  });
}

// Closing needs no answer: nothing a caller sees waits for it.
void CloseKey(MountT* mount, uint64_t key) {
  mount->Send(NewRecord(mount, OpClose, key, DriverRequest::kCloseSize), [](int, std::vector<uint8_t>&) {});
}

void SetInformation(MountT* mount, uint64_t key, uint64_t size, int64_t accessTime, int64_t modificationTime,
                    uint32_t selector, _Then then) {
  auto clampTime = [](int64_t t) {
    return static_cast<uint32_t>(std::clamp<int64_t>(t, 0, std::numeric_limits<uint32_t>::max()));
  };
  auto record = NewRecord(mount, OpSetInformation, key, DriverRequest::kSetInformationSize);
  StoreLe64(record.data() + DriverRequest::kNewSize, size);
  StoreLe32(record.data() + DriverRequest::kNewAccessTime, clampTime(accessTime));
  StoreLe32(record.data() + DriverRequest::kNewModificationTime, clampTime(modificationTime));
  StoreLe32(record.data() + DriverRequest::kSelector, selector);
  Ask(mount, std::move(record), std::move(then));
}

uint32_t AccessFromFlags(MountT* mount, int flags) {
  int mode = flags & O_ACCMODE;
  bool read = mode == O_RDONLY || mode == O_RDWR;
  bool write = mode == O_WRONLY || mode == O_RDWR;
  // With the kernel's write-back cache, pages of a write-only file are read
  // back to fill partial writes.
  if (write && mount->Driver()->Options().writebackCache) read = true;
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

// --- The calls.

void DoInit(void* userdata, fuse_conn_info* conn) {
  auto* mount = static_cast<MountT*>(userdata);
  conn->max_write = 8 * kIoPiece;
  conn->max_readahead = 8 * kIoPiece;
  conn->max_background = 64;
  conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  // Every listing hands out its entries' attributes, so that `ls -l` needs
  // no query per entry.
  if (conn->capable & FUSE_CAP_READDIRPLUS) {
    conn->want |= FUSE_CAP_READDIRPLUS;
    conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
  }
  if (mount->Driver()->Options().writebackCache && (conn->capable & FUSE_CAP_WRITEBACK_CACHE))
    conn->want |= FUSE_CAP_WRITEBACK_CACHE;
}

// The kernel keeps names and attributes for kAttributeSeconds. Every change
// made through the mount updates or drops the kernel's copy as it happens,
// so the lifetime only bounds how late changes made elsewhere on the server
// show. Failed lookups are not kept.
void DoLookup(fuse_req_t req, fuse_ino_t folder, const char* name) {
  MountT* mount = MountOf(req);
  mount->BeginCall();
  std::string path;
  if (!mount->Nodes().ChildPath(folder, name, &path)) return ReplyError(req, ENOENT);
  QueryPath(mount, path, [req, folder, child = std::string(name)](int error, const _Attributes& a) {
    if (error) return ReplyError(req, error);
    ReplyEntry(req, folder, child, a);
  });
}

void DoForget(fuse_req_t req, fuse_ino_t node, uint64_t lookups) {
  MountOf(req)->Nodes().Forget(node, lookups);
  fuse_reply_none(req);
}

void DoForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  MountT* mount = MountOf(req);
  for (size_t i = 0; i < count; ++i) mount->Nodes().Forget(forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

// An object that still has its name is asked by its path; one whose name
// went (removed or replaced while open) through one of its open keys. A
// call on an open file (fstat, when the kernel passes it) goes by its key.
void DoGetattr(fuse_req_t req, fuse_ino_t node, fuse_file_info* fi) {
  MountT* mount = MountOf(req);
  mount->BeginCall();
  auto then = [req, node](int error, const _Attributes& a) {
    if (error) return ReplyError(req, error);
    MountOf(req)->Nodes().SetAttributes(node, a);
    ReplyAttributes(req, node, a);
  };
  std::string path;
  uint64_t key = 0;
  if (fi) QueryKey(mount, fi->fh, std::move(then));
  else if (mount->Nodes().PathOf(node, &path)) QueryPath(mount, path, std::move(then));
  else if (mount->Nodes().BorrowKey(node, &key))
    QueryKey(mount, key, [mount, node, key, then = std::move(then)](int error, const _Attributes& a) {
      if (mount->Nodes().Return(node, key)) CloseKey(mount, key);
      then(error, a);
    });
  else ReplyError(req, ENOENT);
}

// setattr: size and times through a key (the open file's, one of the
// node's when its name is gone, or one opened for the call), then the
// attributes that result. chmod and chown change nothing. The kernel takes the reply's
// attributes whole (its size too), so they are always the server's: asked
// for alongside the change, with the times just set put in, or asked for
// after a new size (which moves the modification time on the server).
struct _SetAttributes {
  fuse_req_t req = nullptr;
  fuse_ino_t node = 0;
  std::string path;
  bool named = false;
  uint64_t key = 0;
  bool haveKey = false;
  bool temporary = false;  // opened for the call
  bool borrowed = false;   // one of a nameless node's, given back at the end
  bool setSize = false;
  uint64_t size = 0;
  bool setAccess = false, setModification = false;
  int64_t accessTime = 0, modificationTime = 0;
  _Attributes attributes;
  int step = 0;
  // The first step's requests, which go out together: the query (when a
  // time left alone needs its value before the change) and the key's
  // opening.
  std::atomic<int> left{0};
  int queryError = 0, openError = 0;
  // A query that runs alongside the change: the reply waits for it and for
  // the change (tail counts both).
  bool queryAlongside = false;
  std::atomic<int> tail{2};
  int changeError = 0;
};

void CompleteSetAttributes(const std::shared_ptr<_SetAttributes>& s, int error) {
  MountT* mount = MountOf(s->req);
  if (s->temporary || (s->borrowed && mount->Nodes().Return(s->node, s->key))) CloseKey(mount, s->key);
  if (error) return ReplyError(s->req, error);
  if (!s->setSize && (s->setAccess || s->setModification)) {
    s->attributes.accessTime = s->accessTime;
    s->attributes.modificationTime = s->modificationTime;
  }
  mount->Nodes().SetAttributes(s->node, s->attributes);
  ReplyAttributes(s->req, s->node, s->attributes);
}

// The change is done (or failed); the reply goes once a query alongside
// has come too.
void FinishSetAttributes(const std::shared_ptr<_SetAttributes>& s, int error) {
  if (!s->queryAlongside) return CompleteSetAttributes(s, error);
  s->changeError = error;
  if (s->tail.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  CompleteSetAttributes(s, s->changeError ? s->changeError : s->queryError);
}

void QueryForSetAttributes(MountT* mount, const std::shared_ptr<_SetAttributes>& s, _AttributesThen then) {
  if (s->haveKey) return QueryKey(mount, s->key, std::move(then));
  if (s->named) return QueryPath(mount, s->path, std::move(then));
  then(ENOENT, _Attributes());
}

void ContinueSetAttributes(std::shared_ptr<_SetAttributes> s) {
  MountT* mount = MountOf(s->req);
  bool setTimes = s->setAccess || s->setModification;
  auto next = [s](int error) {
    if (error) return FinishSetAttributes(s, error);
    ContinueSetAttributes(s);
  };
  switch (s->step++) {
    case 0: {
      // Both times are always sent: one left alone keeps its value now,
      // asked for first.
      bool keepsTime = setTimes && !(s->setAccess && s->setModification);
      bool query = !s->setSize;
      bool open = (s->setSize || setTimes) && !s->haveKey;
      if (open && !s->named) return FinishSetAttributes(s, ENOENT);
      if (query && !keepsTime) {
        s->queryAlongside = true;
        QueryForSetAttributes(mount, s, [s](int error, const _Attributes& a) {
          s->queryError = error;
          if (error == 0) s->attributes = a;
          if (s->tail.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
          CompleteSetAttributes(s, s->changeError ? s->changeError : s->queryError);
        });
      }
      s->left = (query && keepsTime ? 1 : 0) + (open ? 1 : 0);
      if (s->left == 0) return ContinueSetAttributes(s);
      auto joined = [s]() {
        if (s->left.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        if (s->openError || (s->queryError && !s->queryAlongside))
          return FinishSetAttributes(s, s->openError ? s->openError : s->queryError);
        ContinueSetAttributes(s);
      };
      if (query && keepsTime) {
        QueryForSetAttributes(mount, s, [s, joined](int error, const _Attributes& a) {
          s->queryError = error;
          if (error == 0) {
            s->attributes = a;
            if (!s->setAccess) s->accessTime = a.accessTime;
            if (!s->setModification) s->modificationTime = a.modificationTime;
          }
          joined();
        });
      }
      if (open) {
        uint32_t access = s->setSize ? (kAccessWriteData | kAccessWriteAttributes) : kAccessWriteAttributes;
        uint32_t options = s->setSize ? uint32_t{kOptionNonDirectory} : 0u;
        OpenKey(mount, s->path, kDispositionOpen, access, options,
                [s, joined](int error, uint64_t key, const _Attributes&) {
                  s->openError = error;
                  if (error == 0) {
                    s->key = key;
                    s->haveKey = true;
                    s->temporary = true;
                  }
                  joined();
                });
      }
      return;
    }
    case 1:
      if (!s->setSize) return ContinueSetAttributes(s);
      return SetInformation(mount, s->key, s->size, 0, 0, kSelectSize,
                            [next](int error, std::vector<uint8_t>&) { next(error); });
    case 2:
      if (!setTimes) return ContinueSetAttributes(s);
      return SetInformation(mount, s->key, 0, s->accessTime, s->modificationTime,
                            kSelectAccessTime | kSelectModificationTime,
                            [next](int error, std::vector<uint8_t>&) { next(error); });
    default: {
      if (!s->setSize) return FinishSetAttributes(s, 0);
      QueryForSetAttributes(mount, s, [s, setTimes](int error, const _Attributes& a) {
        s->attributes = a;
        if (error == 0 && setTimes) {
          s->attributes.accessTime = s->accessTime;
          s->attributes.modificationTime = s->modificationTime;
        }
        FinishSetAttributes(s, error);
      });
      return;
    }
  }
}

void DoSetattr(fuse_req_t req, fuse_ino_t node, struct stat* attr, int toSet, fuse_file_info* fi) {
  MountT* mount = MountOf(req);
  mount->BeginCall();
  auto s = std::make_shared<_SetAttributes>();
  s->req = req;
  s->node = node;
  s->named = mount->Nodes().PathOf(node, &s->path);
  s->setSize = (toSet & FUSE_SET_ATTR_SIZE) != 0;
  if (s->setSize && attr->st_size < 0) return ReplyError(req, EINVAL);
  s->size = static_cast<uint64_t>(attr->st_size);
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  s->setAccess = (toSet & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_ATIME_NOW)) != 0;
  s->setModification = (toSet & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW)) != 0;
  s->accessTime = (toSet & FUSE_SET_ATTR_ATIME_NOW) ? now.tv_sec : attr->st_atim.tv_sec;
  s->modificationTime = (toSet & FUSE_SET_ATTR_MTIME_NOW) ? now.tv_sec : attr->st_mtim.tv_sec;
  if (fi) {
    s->key = fi->fh;
    s->haveKey = true;
  } else if (!s->named) {
    s->haveKey = s->borrowed = mount->Nodes().BorrowKey(node, &s->key);
  }
  ContinueSetAttributes(std::move(s));
}

void DoOpen(fuse_req_t req, fuse_ino_t node, fuse_file_info* fi) {
  MountT* mount = MountOf(req);
  mount->BeginCall();
  std::string path;
  if (!mount->Nodes().PathOf(node, &path)) return ReplyError(req, ENOENT);
  fuse_file_info opened = *fi;
  OpenKey(mount, path, DispositionFromFlags(fi->flags), AccessFromFlags(mount, fi->flags), kOptionNonDirectory,
          [req, node, opened](int error, uint64_t key, const _Attributes&) mutable {
            if (error) return ReplyError(req, error);
            MountT* served = MountOf(req);
            // The page cache is dropped on every open (keep_cache 0).
            opened.fh = key;
            opened.keep_cache = 0;
            opened.direct_io = 0;
            served->Nodes().Opened(node, key, AccessFromFlags(served, opened.flags));
            if (fuse_reply_open(req, &opened) != 0) {
              if (served->Nodes().Closed(node, key)) CloseKey(served, key);
            }
            served->EndCall();
          });
}

// The create reply brings the new file's attributes: the kernel gets them
// with the entry, with no further query.
void DoCreate(fuse_req_t req, fuse_ino_t folder, const char* name, mode_t, fuse_file_info* fi) {
  MountT* mount = MountOf(req);
  mount->BeginCall();
  std::string path;
  if (!mount->Nodes().ChildPath(folder, name, &path)) return ReplyError(req, ENOENT);
  fuse_file_info opened = *fi;
  OpenKey(mount, path, DispositionFromFlags(fi->flags | O_CREAT), AccessFromFlags(mount, fi->flags),
          kOptionNonDirectory,
          [req, folder, child = std::string(name), opened](int error, uint64_t key, const _Attributes& a) mutable {
            if (error) return ReplyError(req, error);
            MountT* served = MountOf(req);
            fuse_entry_param entry;
            FillEntry(served, folder, child, a, &entry);
            opened.fh = key;
            opened.keep_cache = 0;
            opened.direct_io = 0;
            served->Nodes().Opened(entry.ino, key, AccessFromFlags(served, opened.flags));
            if (fuse_reply_create(req, &entry, &opened) != 0) {
              if (served->Nodes().Closed(entry.ino, key)) CloseKey(served, key);
              served->Nodes().Forget(entry.ino, 1);
            }
            served->EndCall();
          });
}

void DoRelease(fuse_req_t req, fuse_ino_t node, fuse_file_info* fi) {
  MountT* mount = MountOf(req);
  mount->BeginCall();
  // A key another call borrowed is closed when that call gives it back.
  if (mount->Nodes().Closed(node, fi->fh)) CloseKey(mount, fi->fh);
  ReplyError(req, 0);
}

// Reads and writes go out as pieces that the client serves concurrently
// (one after the other for appends: they land where the server's file
// ends, so their order is the order they are served in). The result counts
// the bytes up to the first short or failed piece.
struct _Transfer {
  fuse_req_t req = nullptr;
  size_t size = 0;
  size_t pieces = 0;
  std::vector<int> errors;                  // per piece: 0 or the errno
  std::vector<std::vector<uint8_t>> replies;  // per piece
  std::atomic<size_t> left{0};
  // A write: the records of pieces still to send in order, and whether the
  // kernel writes back its own pages.
  std::vector<std::vector<uint8_t>> records;
  bool inOrder = false;
  bool writepage = false;
};

size_t PieceLength(const _Transfer& t, size_t i) { return std::min<size_t>(kIoPiece, t.size - i * kIoPiece); }

void FinishRead(const std::shared_ptr<_Transfer>& t) {
  MountT* mount = MountOf(t->req);
  std::vector<iovec> data;
  data.reserve(t->pieces);
  size_t total = 0;
  int error = 0;
  for (size_t i = 0; i < t->pieces; ++i) {
    if (t->errors[i]) {
      error = t->errors[i];
      break;
    }
    const std::vector<uint8_t>& reply = t->replies[i];
    uint32_t status = LoadLe32(reply.data() + DriverReply::kStatus);
    size_t wanted = PieceLength(*t, i);
    size_t got = 0;
    if (status == STATUS_SUCCESS) {
      got = ReadReplyLength(reply, wanted);
    } else if (status != STATUS_END_OF_FILE) {
      error = MapStatusToErrno(status);
      break;
    }
    // The data goes to the kernel straight from the replies.
    if (got > 0) data.push_back({const_cast<uint8_t*>(reply.data()) + DriverReply::kReadData, got});
    total += got;
    if (got < wanted) break;
  }
  mount->Driver()->NoteTransfer(total);
  if (total == 0 && error) return ReplyError(t->req, error);
  if (data.empty()) fuse_reply_buf(t->req, nullptr, 0);
  else fuse_reply_iov(t->req, data.data(), static_cast<int>(data.size()));
  mount->EndCall();
}

// A read or write of size bytes, cut into pieces of at most kIoPiece.
std::shared_ptr<_Transfer> NewTransfer(fuse_req_t req, size_t size) {
  auto t = std::make_shared<_Transfer>();
  t->req = req;
  t->size = size;
  t->pieces = (size + kIoPiece - 1) / kIoPiece;
  t->errors.assign(t->pieces, 0);
  t->replies.resize(t->pieces);
  t->left = t->pieces;
  return t;
}

void DoRead(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
  MountT* mount = MountOf(req);
  mount->BeginCall();
  if (size == 0) {
    fuse_reply_buf(req, nullptr, 0);
    return mount->EndCall();
  }
  auto t = NewTransfer(req, size);
  for (size_t i = 0; i < t->pieces; ++i) {
    auto record = NewRecord(mount, OpRead, fi->fh, DriverRequest::kReadSize);
    StoreLe64(record.data() + DriverRequest::kOffsetLow, static_cast<uint64_t>(offset) + i * kIoPiece);
    StoreLe32(record.data() + DriverRequest::kByteCount, static_cast<uint32_t>(PieceLength(*t, i)));
    mount->Send(std::move(record), [t, i](int error, std::vector<uint8_t>& reply) {
      if (error) t->errors[i] = -error;
      else t->replies[i] = std::move(reply);
      if (t->left.fetch_sub(1, std::memory_order_acq_rel) == 1) FinishRead(t);
    });
  }
}

void FinishWrite(const std::shared_ptr<_Transfer>& t) {
  MountT* mount = MountOf(t->req);
  size_t total = 0;
  int error = 0;
  for (size_t i = 0; i < t->pieces; ++i) {
    if (t->errors[i]) {
      error = t->errors[i];
      break;
    }
    if (t->replies[i].empty()) break;  // an append piece not sent
    size_t wanted = PieceLength(*t, i);
    size_t got = WriteReplyLength(t->replies[i], wanted);
    total += got;
    if (got < wanted) break;
  }
  mount->Driver()->NoteTransfer(total);
  // The kernel writing back its pages (a shared mapping, the write-back
  // cache) takes a short count as done and drops the rest without a word;
  // only an error reaches the writer, at fsync or close. A write call's
  // short count tells its caller what was stored, and the next call meets
  // the error.
  if (t->writepage && total < t->size) return ReplyError(t->req, error ? error : EIO);
  if (total == 0 && error) return ReplyError(t->req, error);
  fuse_reply_write(t->req, total);
  mount->EndCall();
}

// Sends piece i of a write; an append's next piece follows the last one's
// reply, and only when it was stored whole.
void SendWritePiece(MountT* mount, const std::shared_ptr<_Transfer>& t, size_t i) {
  mount->Send(std::move(t->records[i]), [t, i](int error, std::vector<uint8_t>& reply) {
    if (error == 0) error = ErrnoOfReply(reply);
    else error = -error;
    if (error) t->errors[i] = error;
    else t->replies[i] = std::move(reply);
    if (t->inOrder) {
      bool whole = error == 0 && WriteReplyLength(t->replies[i], PieceLength(*t, i)) == PieceLength(*t, i);
      if (whole && i + 1 < t->pieces) return SendWritePiece(MountOf(t->req), t, i + 1);
      return FinishWrite(t);
    }
    if (t->left.fetch_sub(1, std::memory_order_acq_rel) == 1) FinishWrite(t);
  });
}

void DoWrite(fuse_req_t req, fuse_ino_t, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  MountT* mount = MountOf(req);
  mount->BeginCall();
  if (size == 0) {
    fuse_reply_write(req, 0);
    return mount->EndCall();
  }
  auto t = NewTransfer(req, size);
  t->inOrder = (fi->flags & O_APPEND) != 0;
  t->writepage = fi->writepage != 0;
  t->records.resize(t->pieces);
  for (size_t i = 0; i < t->pieces; ++i) {
    size_t length = PieceLength(*t, i);
    auto record = NewRecord(mount, OpWrite, fi->fh, DriverRequest::kWriteData + length);
    StoreLe64(record.data() + DriverRequest::kOffsetLow, static_cast<uint64_t>(offset) + i * kIoPiece);
    StoreLe32(record.data() + DriverRequest::kByteCount, static_cast<uint32_t>(length));
    memcpy(record.data() + DriverRequest::kWriteData, buffer + i * kIoPiece, length);
    t->records[i] = std::move(record);
  }
  if (t->inOrder) return SendWritePiece(mount, t, 0);
  for (size_t i = 0; i < t->pieces; ++i) SendWritePiece(mount, t, i);
}

// fsync and flush succeed at once: each write was answered before its call
// returned.
void DoFlush(fuse_req_t req, fuse_ino_t, fuse_file_info*) {
  MountOf(req)->BeginCall();
  ReplyError(req, 0);
}
void DoFsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) {
  MountOf(req)->BeginCall();
  ReplyError(req, 0);
}

}  // namespace

// An open folder: its key and its listing, fetched whole by the read from
// offset 0 and handed to the kernel from there by offset (entry index + 1),
// each entry with its attributes. A read from offset 0 after the listing
// was used (rewinddir) lists afresh under a new key.
struct _OpenFolder {
  uint64_t key = 0;
  fuse_ino_t node = 0;
  std::mutex lock;
  bool listed = false;
  std::vector<_ListedName> entries;
};

struct _OpenFolders {
  std::mutex lock;
  std::unordered_map<uint64_t, std::shared_ptr<_OpenFolder>> byKey;

  std::shared_ptr<_OpenFolder> Find(uint64_t key) {
    std::lock_guard<std::mutex> guard(lock);
    auto found = byKey.find(key);
    return found == byKey.end() ? nullptr : found->second;
  }
};

namespace {

void DoOpendir(fuse_req_t req, fuse_ino_t node, fuse_file_info* fi) {
  MountT* mount = MountOf(req);
  mount->BeginCall();
  std::string path;
  if (!mount->Nodes().PathOf(node, &path)) return ReplyError(req, ENOENT);
  fuse_file_info opened = *fi;
  OpenKey(mount, path, kDispositionOpen, kAccessReadData | kAccessReadAttributes, kOptionDirectory,
          [req, node, opened](int error, uint64_t key, const _Attributes&) mutable {
            if (error) return ReplyError(req, error);
            MountT* served = MountOf(req);
            auto folder = std::make_shared<_OpenFolder>();
            folder->key = key;
            folder->node = node;
            {
              std::lock_guard<std::mutex> guard(served->Folders().lock);
              served->Folders().byKey[key] = folder;
            }
            served->Nodes().Opened(node, key, kAccessReadData | kAccessReadAttributes);
            opened.fh = key;
            if (fuse_reply_open(req, &opened) != 0) {
              {
                std::lock_guard<std::mutex> guard(served->Folders().lock);
                served->Folders().byKey.erase(key);
              }
              if (served->Nodes().Closed(node, key)) CloseKey(served, key);
            }
            served->EndCall();
          });
}

void DoReleasedir(fuse_req_t req, fuse_ino_t node, fuse_file_info* fi) {
  MountT* mount = MountOf(req);
  mount->BeginCall();
  {
    std::lock_guard<std::mutex> guard(mount->Folders().lock);
    mount->Folders().byKey.erase(fi->fh);
  }
  // A key another call borrowed is closed when that call gives it back.
  if (mount->Nodes().Closed(node, fi->fh)) CloseKey(mount, fi->fh);
  ReplyError(req, 0);
}

using _ListThen = std::function<void(int error)>;

// The whole listing of an open key, batch by batch, each asked for when
// the last one came.
void ListBatches(MountT* mount, uint64_t key, std::shared_ptr<std::vector<_ListedName>> entries, _ListThen then) {
  auto record = NewRecord(mount, OpQueryDirectory, key, DriverRequest::kQueryDirectorySize);
  StoreLe32(record.data() + DriverRequest::kMaxEntries, kMaxReplyEntries);
  mount->Send(std::move(record), [mount, key, entries, then = std::move(then)](int error,
                                                                              std::vector<uint8_t>& reply) {
    if (error) return then(-error);
    uint32_t status = LoadLe32(reply.data() + DriverReply::kStatus);
    if (status != STATUS_SUCCESS && status != STATUS_NO_MORE_FILES) return then(MapStatusToErrno(status));
    bool end = false;
    uint32_t count = TakeListingBatch(reply, status, entries.get(), &end);
    // A batch that brings nothing and does not end the listing would
    // repeat forever.
    if (end || count == 0) return then(0);
    ListBatches(mount, key, entries, std::move(then));
  });
}

bool IsDots(const std::string& name) { return name == "." || name == ".."; }

// Hands the kernel the entries from offset on, as many as fit in size. With
// plus every entry carries its attributes and holds a lookup of its node
// ("." and ".." hold none).
void ReplyListing(fuse_req_t req, const std::shared_ptr<_OpenFolder>& folder, size_t size, off_t offset,
                  bool plus) {
  MountT* mount = MountOf(req);
  std::vector<char> buffer(size);
  size_t used = 0;
  std::vector<fuse_ino_t> remembered;
  {
    std::lock_guard<std::mutex> guard(folder->lock);
    for (size_t i = static_cast<size_t>(std::max<off_t>(offset, 0)); i < folder->entries.size(); ++i) {
      const _ListedName& listed = folder->entries[i];
      const char* name = listed.name.c_str();
      off_t next = static_cast<off_t>(i + 1);
      if (plus) {
        size_t needed = fuse_add_direntry_plus(req, nullptr, 0, name, nullptr, 0);
        if (used + needed > size) break;
        fuse_entry_param entry;
        if (IsDots(listed.name)) {
          memset(&entry, 0, sizeof entry);
          FillStat(listed.attributes, UmaskOf(mount), folder->node, &entry.attr);
        } else {
          FillEntry(mount, folder->node, listed.name, listed.attributes, &entry);
          remembered.push_back(entry.ino);
        }
        used += fuse_add_direntry_plus(req, buffer.data() + used, size - used, name, &entry, next);
      } else {
        size_t needed = fuse_add_direntry(req, nullptr, 0, name, nullptr, 0);
        if (used + needed > size) break;
        struct stat st;
        FillStat(listed.attributes, UmaskOf(mount), folder->node + i + 1, &st);
        used += fuse_add_direntry(req, buffer.data() + used, size - used, name, &st, next);
      }
    }
  }
  if (fuse_reply_buf(req, buffer.data(), used) != 0)
    for (fuse_ino_t node : remembered) mount->Nodes().Forget(node, 1);
  mount->EndCall();
}

void Readdir(fuse_req_t req, fuse_ino_t node, size_t size, off_t offset, fuse_file_info* fi, bool plus) {
  MountT* mount = MountOf(req);
  mount->BeginCall();
  std::shared_ptr<_OpenFolder> folder = mount->Folders().Find(fi->fh);
  if (!folder) return ReplyError(req, EBADF);
  if (offset != 0) return ReplyListing(req, folder, size, offset, plus);
  bool fresh;
  {
    std::lock_guard<std::mutex> guard(folder->lock);
    fresh = folder->listed;
    folder->listed = true;
    folder->entries.clear();
  }
  auto entries = std::make_shared<std::vector<_ListedName>>();
  auto listed = [req, folder, size, plus, entries](int error) {
    if (error) return ReplyError(req, error);
    {
      std::lock_guard<std::mutex> guard(folder->lock);
      folder->entries = std::move(*entries);
    }
    ReplyListing(req, folder, size, 0, plus);
  };
  if (!fresh) return ListBatches(mount, folder->key, entries, listed);
  // A folder removed while open lists as empty again.
  std::string path;
  if (!mount->Nodes().PathOf(node, &path)) return listed(0);
  OpenKey(mount, path, kDispositionOpen, kAccessReadData | kAccessReadAttributes, kOptionDirectory,
          [mount, entries, listed](int error, uint64_t key, const _Attributes&) {
            if (error) return listed(error);
            ListBatches(mount, key, entries, [mount, key, listed](int failure) {
              CloseKey(mount, key);
              listed(failure);
            });
          });
}

void DoReaddir(fuse_req_t req, fuse_ino_t node, size_t size, off_t offset, fuse_file_info* fi) {
  Readdir(req, node, size, offset, fi, false);
}

void DoReaddirplus(fuse_req_t req, fuse_ino_t node, size_t size, off_t offset, fuse_file_info* fi) {
  Readdir(req, node, size, offset, fi, true);
}

void DoFsyncdir(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) {
  MountOf(req)->BeginCall();
  ReplyError(req, 0);
}

// The create reply brings the new folder's attributes for its entry.
void DoMkdir(fuse_req_t req, fuse_ino_t folder, const char* name, mode_t) {
  MountT* mount = MountOf(req);
  mount->BeginCall();
  std::string path;
  if (!mount->Nodes().ChildPath(folder, name, &path)) return ReplyError(req, ENOENT);
  OpenKey(mount, path, kDispositionCreate, kAccessReadData | kAccessReadAttributes, kOptionDirectory,
          [req, folder, child = std::string(name)](int error, uint64_t key, const _Attributes& a) {
            if (error) return ReplyError(req, error);
            CloseKey(MountOf(req), key);
            ReplyEntry(req, folder, child, a);
          });
}

// Removing a name removes it on the server at once, also while the file is
// open: the kernel keeps the open file's inode, and its node, now without
// a name, is served through its open keys (the server's handles still name
// the file).
void Delete(fuse_req_t req, fuse_ino_t folder, const char* name, bool directory) {
  MountT* mount = MountOf(req);
  mount->BeginCall();
  std::string path;
  if (!mount->Nodes().ChildPath(folder, name, &path)) return ReplyError(req, ENOENT);
  auto record = NewRecord(mount, OpDelete, 0, DriverRequest::kDeleteSize);
  if (int rc = PutName(record, DriverRequest::kNameLength, DriverRequest::kName, path.c_str()))
    return ReplyError(req, -rc);
  record[DriverRequest::kDeleteDirectory] = directory ? 1 : 0;
  Ask(mount, std::move(record), [req, folder, child = std::string(name)](int error, std::vector<uint8_t>&) {
    if (error == 0) MountOf(req)->Nodes().Unlink(folder, child);
    ReplyError(req, error);
  });
}

void DoUnlink(fuse_req_t req, fuse_ino_t folder, const char* name) { Delete(req, folder, name, false); }
void DoRmdir(fuse_req_t req, fuse_ino_t folder, const char* name) { Delete(req, folder, name, true); }

void SendRename(fuse_req_t req, fuse_ino_t folder, const std::string& name, fuse_ino_t newFolder,
                const std::string& newName, const std::string& from, const std::string& to, bool replace,
                bool targetIsDirectory) {
  MountT* mount = MountOf(req);
  auto record = NewRecord(mount, OpRename, 0, DriverRequest::kRenameSize);
  record[DriverRequest::kReplace] = replace ? 1 : 0;
  record[DriverRequest::kTargetDirectory] = targetIsDirectory ? 1 : 0;
  if (int rc = PutName(record, DriverRequest::kSourceLength, DriverRequest::kSource, from.c_str()))
    return ReplyError(req, -rc);
  if (int rc = PutName(record, DriverRequest::kTargetLength, DriverRequest::kTarget, to.c_str()))
    return ReplyError(req, -rc);
  Ask(mount, std::move(record), [req, folder, name, newFolder, newName](int error, std::vector<uint8_t>&) {
    if (error == 0) MountOf(req)->Nodes().Move(folder, name, newFolder, newName);
    ReplyError(req, error);
  });
}

// The client removes an existing target before renaming onto it, so the
// target's kind goes with the rename, and the kinds are checked the way
// rename(2) does. The kernel has just looked up both names: a target it
// holds a node for exists, with the kind that node has; one it holds none
// for was not found. Only a name the table does not know is asked for.
void DoRename(fuse_req_t req, fuse_ino_t folder, const char* name, fuse_ino_t newFolder, const char* newName,
              unsigned int flags) {
  MountT* mount = MountOf(req);
  mount->BeginCall();
  if (flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) return ReplyError(req, EINVAL);
  std::string from, to;
  if (!mount->Nodes().ChildPath(folder, name, &from) || !mount->Nodes().ChildPath(newFolder, newName, &to))
    return ReplyError(req, ENOENT);
  bool replace = !(flags & RENAME_NOREPLACE);
  std::string source = name, target = newName;
  auto send = [req, folder, source, newFolder, target, from, to, replace](bool targetIsDirectory) {
    SendRename(req, folder, source, newFolder, target, from, to, replace, targetIsDirectory);
  };
  if (!replace) return send(false);
  _Attributes sourceAttributes, targetAttributes;
  bool knowSource = mount->Nodes().Find(folder, source, &sourceAttributes);
  bool knowTarget = mount->Nodes().Find(newFolder, target, &targetAttributes);
  auto check = [req, send](const _Attributes& s, const _Attributes& t) {
    if (s.directory && !t.directory) return ReplyError(req, ENOTDIR);
    if (!s.directory && t.directory) return ReplyError(req, EISDIR);
    send(t.directory);
  };
  if (!knowTarget) return send(false);
  if (knowSource) return check(sourceAttributes, targetAttributes);
  QueryPath(mount, from, [req, check, targetAttributes](int error, const _Attributes& s) {
    if (error) return ReplyError(req, error);
    check(s, targetAttributes);
  });
}

// Symbolic links, hard links and special files cannot be kept.
void DoSymlink(fuse_req_t req, const char*, fuse_ino_t, const char*) {
  MountOf(req)->BeginCall();
  ReplyError(req, EPERM);
}
void DoLink(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) {
  MountOf(req)->BeginCall();
  ReplyError(req, EPERM);
}
void DoMknod(fuse_req_t req, fuse_ino_t, const char*, mode_t, dev_t) {
  MountOf(req)->BeginCall();
  ReplyError(req, EPERM);
}
void DoReadlink(fuse_req_t req, fuse_ino_t) {
  MountOf(req)->BeginCall();
  ReplyError(req, EINVAL);
}

void DoStatfs(fuse_req_t req, fuse_ino_t) {
  struct statvfs st;
  memset(&st, 0, sizeof st);
  st.f_bsize = 4096;
  st.f_frsize = 4096;
  st.f_blocks = 1ull << 32;  // 16 TiB
  st.f_bfree = st.f_blocks;
  st.f_bavail = st.f_blocks;
  st.f_files = 1ull << 24;
  st.f_ffree = st.f_files;
  st.f_favail = st.f_files;
  st.f_namemax = 255;
  fuse_reply_statfs(req, &st);
}

fuse_lowlevel_ops MakeOperations() {
  fuse_lowlevel_ops ops;
  memset(&ops, 0, sizeof ops);
  ops.init = DoInit;
  ops.lookup = DoLookup;
  ops.forget = DoForget;
  ops.forget_multi = DoForgetMulti;
  ops.getattr = DoGetattr;
  ops.setattr = DoSetattr;
  ops.open = DoOpen;
  ops.create = DoCreate;
  ops.release = DoRelease;
  ops.read = DoRead;
  ops.write = DoWrite;
  ops.flush = DoFlush;
  ops.fsync = DoFsync;
  ops.opendir = DoOpendir;
  ops.readdir = DoReaddir;
  ops.readdirplus = DoReaddirplus;
  ops.releasedir = DoReleasedir;
  ops.fsyncdir = DoFsyncdir;
  ops.mkdir = DoMkdir;
  ops.unlink = DoUnlink;
  ops.rmdir = DoRmdir;
  ops.rename = DoRename;
  ops.symlink = DoSymlink;
  ops.link = DoLink;
  ops.mknod = DoMknod;
  ops.readlink = DoReadlink;
  ops.statfs = DoStatfs;
  return ops;
}

const fuse_lowlevel_ops kOperations = MakeOperations();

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
    : driver_(driver), letter_(letter), directory_(std::move(directory)), folders_(std::make_unique<_OpenFolders>()) {}

MountT::~MountT() { Stop(); }

void MountT::EndCall() {
  if (calls_.fetch_sub(1, std::memory_order_acq_rel) == 1 && closing_.load()) {
    std::lock_guard<std::mutex> guard(lock_);
    ended_.notify_all();
  }
}

void MountT::Send(std::vector<uint8_t> record, _ReplyHandler handler) {
  if (closing_.load(std::memory_order_acquire)) {
    std::vector<uint8_t> none;
    handler(-ENOTCONN, none);
    return;
  }
  driver_->Submit(std::move(record), std::move(handler));
}

bool MountT::Start() {
  std::string options = std::string("fsname=quillmere-") + letter_ + ",subtype=quillmere";
  const char* argv[] = {"quillmere-fsd", "-o", options.c_str()};
  fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
  session_ = fuse_session_new(&args, &kOperations, sizeof kOperations, this);
  fuse_opt_free_args(&args);
  if (!session_) return false;
  if (fuse_session_mount(session_, directory_.c_str()) != 0) {
    fuse_session_destroy(session_);
    session_ = nullptr;
    return false;
  }
  loop_ = std::thread([this] { RunLoop(); });
  return true;
}

// The calls only build records and hand them over, so few threads read the
// kernel's requests; the replies go out from the device's reader threads.
void MountT::RunLoop() {
  fuse_loop_config* config = fuse_loop_cfg_create();
  fuse_loop_cfg_set_max_threads(config, kLoopThreads);
  fuse_loop_cfg_set_idle_threads(config, kLoopThreads);
  fuse_session_loop_mt(session_, config);
  fuse_loop_cfg_destroy(config);
  std::lock_guard<std::mutex> guard(lock_);
  loopEnded_ = true;
  ended_.notify_all();
}

void MountT::Stop() {
  if (!session_) return;
  closing_ = true;
  long connection = ConnectionOf(directory_);
  fuse_session_exit(session_);
  DetachMount(directory_);
  {
    std::unique_lock<std::mutex> guard(lock_);
    if (!ended_.wait_for(guard, std::chrono::seconds(2), [&] { return loopEnded_; })) {
      guard.unlock();
      AbortConnection(connection);
    }
  }
  loop_.join();
  // Calls still waiting for the client fail now: every call has had its
  // reply before the session goes.
  {
    std::unique_lock<std::mutex> guard(lock_);
    while (calls_.load() > 0) {
      guard.unlock();
      driver_->FailRequestsOfLetter(letter_);
      guard.lock();
      ended_.wait_for(guard, std::chrono::milliseconds(20), [&] { return calls_.load() == 0; });
    }
  }
  fuse_session_unmount(session_);
  fuse_session_destroy(session_);
  session_ = nullptr;
}
