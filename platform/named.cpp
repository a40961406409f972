// Named mutexes, events and file mappings as files in the runtime directory.
//
// Existence: every handle holds a shared flock on its object's file. Whether
// an object exists is asked by trying an exclusive flock without waiting;
// creating, opening and that question all happen under the directory's
// ".lock" file, so no two processes can both decide to create (and so
// initialise) the same object.
#include "platform/named.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "platform/environment.h"

namespace {

enum class NamedKind { Mutex, Event, Mapping };

// The state of a named event, shared by every process through its file.
struct _SharedEvent {
  pthread_mutex_t mutex;
  pthread_cond_t condition;
  int manualReset;
  int state;
};

struct _NamedObject {
  NamedKind kind;
  int fd = -1;       // the object's file, holding the shared presence lock
  int sideFd = -1;   // mutex: "<name>.owner", exclusive flock while owned;
                     // event: "<name>.signal", a FIFO holding one byte while set
  std::mutex guard;  // mutex: the fields below, for threads of this process
  long ownerThread = 0;
  unsigned recursion = 0;
  _SharedEvent* event = nullptr;
  size_t size = 0;   // mapping: its size in bytes
};

void CloseNamedObject(void* pointer) {
  _NamedObject* object = static_cast<_NamedObject*>(pointer);
  if (object->event) munmap(object->event, sizeof(_SharedEvent));
  if (object->sideFd >= 0) close(object->sideFd);
  close(object->fd);
  delete object;
}

_NamedObject* GetNamed(HANDLE handle, NamedKind kind) {
  _NamedObject* object = static_cast<_NamedObject*>(GetExternalHandleObject(handle, CloseNamedObject));
  return object && object->kind == kind ? object : nullptr;
}

// The object's files without their suffix; empty (with the last error set)
// for a name that cannot be one or without a runtime directory.
std::string GetObjectBasePath(const char* name) {
  if (name && strncmp(name, "Local\\", 6) == 0) name += 6;
  if (!name || !*name || strchr(name, '/') || strlen(name) > 200) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return std::string();
  }
  std::string directory = GetRuntimeSubdirectory("named");
  if (directory.empty()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return std::string();
  }
  return directory + "/" + name;
}

// Opens the object's file with its presence lock. With create, a missing
// object is made by initialise(fd) (still under the directory lock) and
// *existed says which happened; without it, a missing object fails with
// ERROR_FILE_NOT_FOUND. -1 with the last error set on failure.
int OpenPresence(const std::string& path, bool create, bool* existed, const std::function<bool(int fd)>& initialise) {
  std::string lockPath = path.substr(0, path.rfind('/')) + "/.lock";
  int lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return -1;
  }
  while (flock(lockFd, LOCK_EX) != 0 && errno == EINTR) {
  }
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  if (!ok) SetLastError(ERROR_ACCESS_DENIED);
  if (ok && flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // No handle anywhere: the object does not exist.
    *existed = false;
    if (!create) SetLastError(ERROR_FILE_NOT_FOUND);
    ok = create && initialise(fd);
    if (create && !ok) SetLastError(ERROR_ACCESS_DENIED);
  } else if (ok) {
    *existed = true;
  }
  // Exclusive locks are only ever held under the directory lock, so this
  // shared lock (or the conversion to it) never waits.
  if (ok) ok = flock(fd, LOCK_SH) == 0;
  if (!ok && fd >= 0) {
    close(fd);
    fd = -1;
  }
  close(lockFd);
  return fd;
}

DWORD TakeNamedObject(HANDLE handle) { return WaitForNamedObject(handle, 0); }

// The ordinary waits, SetEvent and ResetEvent reach named objects through
// these: a mutex only alone, an event also among other objects.
const _ExternalWaitOps kNamedMutexWaitOps = {WaitForNamedObject, nullptr, nullptr, nullptr, nullptr};
const _ExternalWaitOps kNamedEventWaitOps = {WaitForNamedObject, GetNamedEventDescriptor, TakeNamedObject,
                                             SetNamedEvent, ResetNamedEvent};

HANDLE WrapNamed(_NamedObject* object, bool existed) {
  HANDLE handle = MakeExternalHandle(object, CloseNamedObject);
  if (!handle) {
    CloseNamedObject(object);
    SetLastError(ERROR_OUTOFMEMORY);
    return nullptr;
  }
  if (object->kind == NamedKind::Mutex) SetExternalWaitOps(handle, &kNamedMutexWaitOps);
  if (object->kind == NamedKind::Event) SetExternalWaitOps(handle, &kNamedEventWaitOps);
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

// The object over an event's or a mapping's file, which must hold at least
// minimum bytes; null (the file closed) when it does not.
_NamedObject* MakeSizedObject(NamedKind kind, int fd, size_t minimum) {
  struct stat status;
  if (fstat(fd, &status) != 0 || static_cast<size_t>(status.st_size) < minimum) {
    close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  _NamedObject* object = new _NamedObject;
  object->kind = kind;
  object->fd = fd;
  object->size = static_cast<size_t>(status.st_size);
  return object;
}

long CurrentThread() { return static_cast<long>(GetCurrentThreadId()); }

int64_t NowMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// ---- mutexes ----

HANDLE OpenNamedMutex(const char* name, bool create, bool initialOwner) {
  std::string base = GetObjectBasePath(name);
  if (base.empty()) return nullptr;
  std::string path = base + ".mutex";
  std::string ownerPath = base + ".owner";
  int ownerFd = open(ownerPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (ownerFd < 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  bool existed = false;
  // A new mutex starts not abandoned, whatever a dead owner left in the file.
  int fd = OpenPresence(path, create, &existed, [ownerFd](int) {
    char clear = 0;
    return pwrite(ownerFd, &clear, 1, 0) == 1;
  });
  if (fd < 0) {
    close(ownerFd);
    return nullptr;
  }
  _NamedObject* object = new _NamedObject;
  object->kind = NamedKind::Mutex;
  object->fd = fd;
  object->sideFd = ownerFd;
  HANDLE handle = WrapNamed(object, existed);
  if (handle && create && initialOwner && !existed) {
    WaitForNamedObject(handle, 0);
    SetLastError(ERROR_SUCCESS);
  }
  return handle;
}

// One attempt to take the mutex for the calling thread; WAIT_TIMEOUT when
// another thread or process owns it.
DWORD TryTakeMutex(_NamedObject* object) {
  std::lock_guard<std::mutex> lock(object->guard);
  long self = CurrentThread();
  if (object->ownerThread == self) {
    ++object->recursion;
    return WAIT_OBJECT_0;
  }
  if (object->ownerThread != 0 || flock(object->sideFd, LOCK_EX | LOCK_NB) != 0) return WAIT_TIMEOUT;
  // The owner file's first byte is 1 while owned; finding it set means the
  // last owner died without releasing.
  char held = 0;
  bool abandoned = pread(object->sideFd, &held, 1, 0) == 1 && held == 1;
  char mark = 1;
  if (pwrite(object->sideFd, &mark, 1, 0) != 1) {
    flock(object->sideFd, LOCK_UN);
    return WAIT_FAILED;
  }
  object->ownerThread = self;
  object->recursion = 1;
  return abandoned ? static_cast<DWORD>(WAIT_ABANDONED) : static_cast<DWORD>(WAIT_OBJECT_0);
}

// flock has no time-out, so a contended mutex is polled.
DWORD WaitForMutex(_NamedObject* object, DWORD milliseconds) {
  int64_t deadline = milliseconds == INFINITE ? 0 : NowMs() + milliseconds;
  for (;;) {
    DWORD result = TryTakeMutex(object);
    if (result != WAIT_TIMEOUT) return result;
    if (milliseconds != INFINITE && NowMs() >= deadline) return WAIT_TIMEOUT;
    usleep(2000);
  }
}

// ---- events ----
//
// Besides its shared state an event has a FIFO, "<name>.signal", that holds
// exactly one byte while the event is set (kept so under the event's mutex),
// so that poll() can see the state from any process.

void SetSignalByte(int fifoFd, int oldState, int newState) {
  char byte = 1;
  if (!oldState && newState) (void)!write(fifoFd, &byte, 1);
  if (oldState && !newState) (void)!read(fifoFd, &byte, 1);
}

int OpenSignalFifo(const std::string& fifoPath) { return open(fifoPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC); }

void LockSharedEvent(_SharedEvent* event) {
  // The mutex is robust: a process that died holding it leaves the state
  // as it was, which is still consistent (one int written at a time).
  if (pthread_mutex_lock(&event->mutex) == EOWNERDEAD) pthread_mutex_consistent(&event->mutex);
}

bool InitialiseSharedEvent(int fd, bool manualReset, bool initialState) {
  if (ftruncate(fd, 0) != 0 || ftruncate(fd, sizeof(_SharedEvent)) != 0) return false;
  void* view = mmap(nullptr, sizeof(_SharedEvent), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) return false;
  _SharedEvent* event = static_cast<_SharedEvent*>(view);
  pthread_mutexattr_t mutexAttributes;
  pthread_mutexattr_init(&mutexAttributes);
  pthread_mutexattr_setpshared(&mutexAttributes, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&mutexAttributes, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&event->mutex, &mutexAttributes);
  pthread_mutexattr_destroy(&mutexAttributes);
  pthread_condattr_t conditionAttributes;
  pthread_condattr_init(&conditionAttributes);
  pthread_condattr_setpshared(&conditionAttributes, PTHREAD_PROCESS_SHARED);
  pthread_condattr_setclock(&conditionAttributes, CLOCK_MONOTONIC);
  pthread_cond_init(&event->condition, &conditionAttributes);
  pthread_condattr_destroy(&conditionAttributes);
  event->manualReset = manualReset ? 1 : 0;
  event->state = initialState ? 1 : 0;
  munmap(view, sizeof(_SharedEvent));
  return true;
}

HANDLE OpenNamedEvent(const char* name, bool create, bool manualReset, bool initialState) {
  std::string base = GetObjectBasePath(name);
  if (base.empty()) return nullptr;
  std::string path = base + ".event";
  std::string fifoPath = base + ".signal";
  bool existed = false;
  int fifoFd = -1;
  // A new event gets a new FIFO: no one holds the old one open, so it is empty.
  int fd = OpenPresence(path, create, &existed, [&](int file) {
    unlink(fifoPath.c_str());
    if (mkfifo(fifoPath.c_str(), 0600) != 0 || (fifoFd = OpenSignalFifo(fifoPath)) < 0) return false;
    SetSignalByte(fifoFd, 0, initialState ? 1 : 0);
    return InitialiseSharedEvent(file, manualReset, initialState);
  });
  if (fd >= 0 && fifoFd < 0) fifoFd = OpenSignalFifo(fifoPath);
  if (fd < 0 || fifoFd < 0) {
    if (fd >= 0) close(fd);
    if (fifoFd >= 0) close(fifoFd);
    if (fd >= 0) SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  _NamedObject* object = MakeSizedObject(NamedKind::Event, fd, sizeof(_SharedEvent));
  if (!object) {
    close(fifoFd);
    return nullptr;
  }
  object->sideFd = fifoFd;
  void* view = mmap(nullptr, sizeof(_SharedEvent), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) {
    CloseNamedObject(object);
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  object->event = static_cast<_SharedEvent*>(view);
  return WrapNamed(object, existed);
}

BOOL ChangeEventState(HANDLE handle, int state) {
  _NamedObject* object = GetNamed(handle, NamedKind::Event);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  _SharedEvent* event = object->event;
  LockSharedEvent(event);
  SetSignalByte(object->sideFd, event->state, state);
  event->state = state;
  if (state) pthread_cond_broadcast(&event->condition);
  pthread_mutex_unlock(&event->mutex);
  return TRUE;
}

DWORD WaitForEvent(_NamedObject* object, DWORD milliseconds) {
  _SharedEvent* event = object->event;
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  if (milliseconds != INFINITE) {
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000;
    if (deadline.tv_nsec >= 1000000000) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000;
    }
  }
  LockSharedEvent(event);
  DWORD result = WAIT_OBJECT_0;
  while (!event->state) {
    int waited = milliseconds == INFINITE ? pthread_cond_wait(&event->condition, &event->mutex)
                                          : pthread_cond_timedwait(&event->condition, &event->mutex, &deadline);
    if (waited == EOWNERDEAD) pthread_mutex_consistent(&event->mutex);
    if (waited == ETIMEDOUT && !event->state) {
      result = WAIT_TIMEOUT;
      break;
    }
  }
  if (result == WAIT_OBJECT_0 && !event->manualReset) {
    SetSignalByte(object->sideFd, 1, 0);
    event->state = 0;
  }
  pthread_mutex_unlock(&event->mutex);
  return result;
}

// ---- mappings ----

std::mutex g_viewsLock;
std::map<const void*, size_t> g_views;

HANDLE OpenNamedMapping(const char* name, bool create, size_t size) {
  std::string base = GetObjectBasePath(name);
  if (base.empty()) return nullptr;
  std::string path = base + ".mapping";
  bool existed = false;
  int fd = OpenPresence(path, create, &existed, [size](int file) {
    return ftruncate(file, 0) == 0 && ftruncate(file, static_cast<off_t>(size)) == 0;
  });
  if (fd < 0) return nullptr;
  _NamedObject* object = MakeSizedObject(NamedKind::Mapping, fd, 1);
  return object ? WrapNamed(object, existed) : nullptr;
}

}  // namespace

HANDLE CreateMutexA(void*, BOOL initialOwner, const char* name) { return OpenNamedMutex(name, true, initialOwner); }

HANDLE OpenMutexA(DWORD, BOOL, const char* name) { return OpenNamedMutex(name, false, false); }

BOOL ReleaseMutex(HANDLE mutex) {
  _NamedObject* object = GetNamed(mutex, NamedKind::Mutex);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(object->guard);
  if (object->ownerThread != CurrentThread()) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  if (--object->recursion == 0) {
    char clear = 0;
    if (pwrite(object->sideFd, &clear, 1, 0) != 1) {
      // Without the mark cleared the next owner would see the mutex abandoned.
      ++object->recursion;
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    object->ownerThread = 0;
    flock(object->sideFd, LOCK_UN);
  }
  return TRUE;
}

HANDLE CreateEventA(void*, BOOL manualReset, BOOL initialState, const char* name) {
  return OpenNamedEvent(name, true, manualReset, initialState);
}

HANDLE OpenEventA(DWORD, BOOL, const char* name) { return OpenNamedEvent(name, false, false, false); }

int GetNamedEventDescriptor(HANDLE event) {
  _NamedObject* object = GetNamed(event, NamedKind::Event);
  return object ? object->sideFd : -1;
}

BOOL SetNamedEvent(HANDLE event) { return ChangeEventState(event, 1); }

BOOL ResetNamedEvent(HANDLE event) { return ChangeEventState(event, 0); }

DWORD WaitForNamedObject(HANDLE handle, DWORD milliseconds) {
  if (_NamedObject* mutex = GetNamed(handle, NamedKind::Mutex)) return WaitForMutex(mutex, milliseconds);
  if (_NamedObject* event = GetNamed(handle, NamedKind::Event)) return WaitForEvent(event, milliseconds);
  SetLastError(ERROR_INVALID_HANDLE);
  return WAIT_FAILED;
}

HANDLE CreateFileMappingA(HANDLE file, void*, DWORD protect, DWORD sizeHigh, DWORD sizeLow, const char* name) {
  if (file != INVALID_HANDLE_VALUE || protect != PAGE_READWRITE || sizeHigh != 0 || sizeLow == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return OpenNamedMapping(name, true, sizeLow);
}

HANDLE OpenFileMappingA(DWORD, BOOL, const char* name) { return OpenNamedMapping(name, false, 0); }

void* MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, size_t bytes) {
  _NamedObject* object = GetNamed(mapping, NamedKind::Mapping);
  if (!object || offsetHigh != 0 || offsetLow != 0 || bytes > object->size) {
    SetLastError(object ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return nullptr;
  }
  size_t length = bytes ? bytes : object->size;
  int protection = PROT_READ | ((access & FILE_MAP_WRITE) ? PROT_WRITE : 0);
  void* view = mmap(nullptr, length, protection, MAP_SHARED, object->fd, 0);
  if (view == MAP_FAILED) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(g_viewsLock);
  g_views[view] = length;
  return view;
}

BOOL UnmapViewOfFile(const void* view) {
  std::lock_guard<std::mutex> lock(g_viewsLock);
  auto found = g_views.find(view);
  if (found == g_views.end()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  munmap(const_cast<void*>(view), found->second);
  g_views.erase(found);
  return TRUE;
}
