#include "platform/sync.h"

#include <errno.h>
#include <poll.h>
#include <semaphore.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUILLMERE_TSAN_BUILD 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define QUILLMERE_TSAN_BUILD 1
#endif
#ifdef QUILLMERE_TSAN_BUILD
#include <sanitizer/tsan_interface.h>
#endif
#include "platform/syscalls.h"

void InitializeCriticalSection(CRITICAL_SECTION* section) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  if (pthread_mutex_init(&section->mutex, &attributes) != 0) abort();
  pthread_mutexattr_destroy(&attributes);
}

void DeleteCriticalSection(CRITICAL_SECTION* section) { pthread_mutex_destroy(&section->mutex); }

// The annotated lock operations themselves: the analysis sees the pthread
// calls only.
void EnterCriticalSection(CRITICAL_SECTION* section) NO_THREAD_SAFETY_ANALYSIS { pthread_mutex_lock(&section->mutex); }

bool TryEnterCriticalSection(CRITICAL_SECTION* section) NO_THREAD_SAFETY_ANALYSIS { return pthread_mutex_trylock(&section->mutex) == 0; }

void LeaveCriticalSection(CRITICAL_SECTION* section) NO_THREAD_SAFETY_ANALYSIS { pthread_mutex_unlock(&section->mutex); }

enum class WaitObjectKind { Event, Thread, External };

// The eventfd counter is the signalled state: non-zero means set. It is read
// and written non-blocking, so that consuming it is one atomic read that only
// one waiter can win.
struct _WaitObject {
  WaitObjectKind kind;
  bool manualReset;
  int fd;
  std::atomic<int> references;
  // The bound descriptor: (descriptor + 1) << 16 | poll events; 0 when none.
  std::atomic<uint64_t> binding;
  std::atomic<DWORD> exitCode;
  void* external;
  void (*closeExternal)(void* object);
  const _ExternalWaitOps* waitOps;
};

namespace {

HANDLE MakeWaitObject(WaitObjectKind kind, bool manualReset, bool initialState, int references) {
  int fd = SystemCalls().eventfd(initialState ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return nullptr;
  HANDLE object = new _WaitObject;
  object->kind = kind;
  object->manualReset = manualReset;
  object->fd = fd;
  object->references = references;
  object->binding = 0;
  object->exitCode = STILL_ACTIVE;
  object->external = nullptr;
  object->closeExternal = nullptr;
  object->waitOps = nullptr;
  return object;
}

void ReleaseWaitObject(HANDLE object) {
  if (object->references.fetch_sub(1) != 1) return;
  if (object->closeExternal) object->closeExternal(object->external);
  close(object->fd);
  delete object;
}

// ThreadSanitizer does not see that a write to an eventfd wakes the thread
// that polls or reads it, so the waits would look unordered with what the
// signalling thread did before. Each signal is announced as a release of
// the object and each wait that returns it as an acquire, as a mutex would
// be. Nothing in other builds.
void AnnounceSignal(HANDLE object) {
#ifdef QUILLMERE_TSAN_BUILD
  __tsan_release(object);
#else
  (void)object;
#endif
}

void AnnounceWake(HANDLE object) {
#ifdef QUILLMERE_TSAN_BUILD
  __tsan_acquire(object);
#else
  (void)object;
#endif
}

// False when the counter could not be set. A counter at its limit refuses
// the write (EAGAIN), and it is set then anyway.
//
// The signalling thread holds a reference of its own until its write is
// done: the thread it wakes may close the handle at once (a "done" event
// closed by its waiter), and then the last reference, here, closes the
// descriptor after the write instead of under it.
bool Signal(HANDLE object) {
  object->references.fetch_add(1);
  AnnounceSignal(object);
  uint64_t one = 1;
  bool set = false;
  for (;;) {
    ssize_t written = SystemCalls().write(object->fd, &one, sizeof one);
    if (written < 0 && errno == EINTR) continue;
    set = written == static_cast<ssize_t>(sizeof one) || (written < 0 && errno == EAGAIN);
    break;
  }
  ReleaseWaitObject(object);
  return set;
}

// True when this call cleared a set counter. *failed, when given, tells a
// counter that could not be read from one that was clear (EAGAIN).
bool Consume(HANDLE object, bool* failed = nullptr) {
  uint64_t value;
  for (;;) {
    ssize_t got = SystemCalls().read(object->fd, &value, sizeof value);
    if (got == static_cast<ssize_t>(sizeof value)) return true;
    if (got < 0 && errno == EINTR) continue;
    if (failed) *failed = !(got < 0 && errno == EAGAIN);
    return false;
  }
}

int64_t MonotonicMs() { return SystemCalls().monotonicMs(); }

// How long a wait pauses before polling again after the poll ran short of
// memory.
constexpr DWORD kPollRetryMs = 5;

}  // namespace

HANDLE CreateEvent(bool manualReset, bool initialState) {
  return MakeWaitObject(WaitObjectKind::Event, manualReset, initialState, 1);
}

// Neither null nor INVALID_HANDLE_VALUE (what failed opens return).
static bool IsRealHandle(HANDLE handle) { return handle && handle != INVALID_HANDLE_VALUE; }

static bool IsExternalHandle(HANDLE handle) {
  return IsRealHandle(handle) && handle->kind == WaitObjectKind::External;
}

// The wait operations of an external handle; null for any other handle.
static const _ExternalWaitOps* WaitOpsOf(HANDLE handle) { return IsExternalHandle(handle) ? handle->waitOps : nullptr; }

BOOL SetEvent(HANDLE event) {
  if (const _ExternalWaitOps* ops = WaitOpsOf(event)) return ops->set ? ops->set(event) : FALSE;
  if (!event || event->kind != WaitObjectKind::Event) return FALSE;
  return Signal(event) ? TRUE : FALSE;
}

BOOL ResetEvent(HANDLE event) {
  if (const _ExternalWaitOps* ops = WaitOpsOf(event)) return ops->reset ? ops->reset(event) : FALSE;
  if (!event || event->kind != WaitObjectKind::Event) return FALSE;
  bool failed = false;
  Consume(event, &failed);
  return failed ? FALSE : TRUE;
}

HANDLE MakeExternalHandle(void* object, void (*closeObject)(void* object)) {
  HANDLE handle = MakeWaitObject(WaitObjectKind::External, false, false, 1);
  if (!handle) return nullptr;
  handle->external = object;
  handle->closeExternal = closeObject;
  return handle;
}

void* GetExternalHandleObject(HANDLE handle, void (*closeObject)(void* object)) {
  return IsExternalHandle(handle) && handle->closeExternal == closeObject ? handle->external : nullptr;
}

void SetExternalWaitOps(HANDLE handle, const _ExternalWaitOps* ops) {
  if (!IsExternalHandle(handle)) abort();
  handle->waitOps = ops;
}

BOOL CloseHandle(HANDLE handle) {
  if (!IsRealHandle(handle)) return FALSE;
  ReleaseWaitObject(handle);
  return TRUE;
}

void BindEventDescriptor(HANDLE event, int descriptor, short pollEvents) {
  if (!event || event->kind != WaitObjectKind::Event) abort();
  uint64_t binding = 0;
  if (descriptor >= 0) {
    binding = (static_cast<uint64_t>(descriptor) + 1) << 16 | static_cast<uint16_t>(pollEvents);
  }
  event->binding = binding;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  if (waitAll) abort();  // never used by the system; not offered
  if (!handles || count == 0 || count > MAXIMUM_WAIT_OBJECTS) return WAIT_FAILED;
  for (DWORD i = 0; i < count; ++i) {
    if (!IsRealHandle(handles[i])) return WAIT_FAILED;
    // An external object is waited for through its own operations: alone
    // by its own wait, among others through its descriptor.
    if (handles[i]->kind == WaitObjectKind::External) {
      const _ExternalWaitOps* ops = handles[i]->waitOps;
      if (count == 1 && ops && ops->waitAlone) return ops->waitAlone(handles[i], milliseconds);
      if (!ops || !ops->descriptor || !ops->take || ops->descriptor(handles[i]) < 0) return WAIT_FAILED;
    }
  }
  int64_t deadline = milliseconds == INFINITE ? 0 : MonotonicMs() + milliseconds;
  pollfd fds[2 * MAXIMUM_WAIT_OBJECTS + 1];
  int boundSlot[MAXIMUM_WAIT_OBJECTS];
  for (;;) {
    // The bindings are read again on every pass.
    nfds_t used = 0;
    for (DWORD i = 0; i < count; ++i) {
      const _ExternalWaitOps* ops = WaitOpsOf(handles[i]);
      fds[used++] = pollfd{ops ? ops->descriptor(handles[i]) : handles[i]->fd, POLLIN, 0};
      uint64_t binding = handles[i]->binding.load();
      boundSlot[i] = -1;
      if (binding != 0) {
        boundSlot[i] = static_cast<int>(used);
        fds[used++] = pollfd{static_cast<int>((binding >> 16) - 1), static_cast<short>(binding & 0xFFFF), 0};
      }
    }
    int timeout = -1;
    int clockChanged = -1;
    if (milliseconds != INFINITE) {
      // A clock moved by hand says when it moved; real time does not count.
      // Its descriptor is taken before the time is read, so that a move in
      // between still wakes this wait.
      clockChanged = SystemCalls().clockChanged();
      int64_t remaining = deadline - MonotonicMs();
      timeout = remaining > 0 ? static_cast<int>(remaining) : 0;
      if (clockChanged >= 0 && timeout > 0) {
        timeout = -1;
        fds[used] = pollfd{clockChanged, POLLIN, 0};
      } else {
        clockChanged = -1;
      }
    }
    int ready = SystemCalls().poll(fds, used + (clockChanged >= 0 ? 1 : 0), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      // Short of memory for the poll: not the caller's fault (WAIT_FAILED
      // means misuse, which callers treat as fatal); the wait goes on, and
      // its time limit still counts.
      if (errno == ENOMEM || errno == EAGAIN) {
        if (milliseconds != INFINITE && timeout == 0) return WAIT_TIMEOUT;
        Sleep(kPollRetryMs);
        continue;
      }
      return WAIT_FAILED;
    }
    if (ready == 0) return WAIT_TIMEOUT;
    // Only the clock moved: look at the time left again.
    if (clockChanged >= 0 && fds[used].revents != 0 && ready == 1) continue;
    for (DWORD i = 0, slot = 0; i < count; ++i, ++slot) {
      short own = fds[slot].revents;
      if (own & POLLNVAL) return WAIT_FAILED;  // closed while waited on
      bool bound = boundSlot[i] >= 0 && fds[boundSlot[i]].revents != 0;
      if (boundSlot[i] >= 0) ++slot;
      if (own & POLLIN) {
        // Another waiter may have taken an auto-reset event since the poll;
        // then it does not count, and later handles still may.
        if (const _ExternalWaitOps* ops = WaitOpsOf(handles[i])) {
          DWORD taken = ops->take(handles[i]);
          if (taken != WAIT_TIMEOUT) return taken + i;  // WAIT_OBJECT_0 or WAIT_ABANDONED_0, plus the index
        } else if (handles[i]->manualReset || Consume(handles[i])) {
          AnnounceWake(handles[i]);
          return WAIT_OBJECT_0 + i;
        }
      }
      if (bound) return WAIT_OBJECT_0 + i;
    }
    // Every object seen was taken by other waiters: wait on with the time left.
  }
}

namespace {

enum { kThreadEndAttempts = 100, kThreadEndRetryMs = 10 };

struct ThreadStart {
  LPTHREAD_START_ROUTINE function;
  void* parameter;
  HANDLE handle;
  DWORD threadId;
  sem_t started;
};

void* RunThread(void* argument) {
  ThreadStart* start = static_cast<ThreadStart*>(argument);
  LPTHREAD_START_ROUTINE function = start->function;
  void* parameter = start->parameter;
  HANDLE handle = start->handle;
  start->threadId = GetCurrentThreadId();
  sem_post(&start->started);  // start belongs to the creator from here on
  DWORD result = function(parameter);
  handle->exitCode = result;
  // Its waiters would wait for ever on a handle never set: a write that
  // failed is tried again.
  for (int attempt = 0; !Signal(handle) && attempt < kThreadEndAttempts; ++attempt) Sleep(kThreadEndRetryMs);
  ReleaseWaitObject(handle);
  return nullptr;
}

}  // namespace

HANDLE CreateThread(LPTHREAD_START_ROUTINE function, void* parameter, DWORD* threadId) {
  if (!function) abort();
  // One reference for the caller, one for the thread.
  HANDLE handle = MakeWaitObject(WaitObjectKind::Thread, true, false, 2);
  if (!handle) return nullptr;
  ThreadStart start{function, parameter, handle, 0, {}};
  sem_init(&start.started, 0, 0);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int made = pthread_create(&thread, &attributes, RunThread, &start);
  pthread_attr_destroy(&attributes);
  if (made != 0) {
    sem_destroy(&start.started);
    close(handle->fd);
    delete handle;
    return nullptr;
  }
  while (sem_wait(&start.started) != 0) {
  }
  sem_destroy(&start.started);
  if (threadId) *threadId = start.threadId;
  return handle;
}

BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode) {
  if (!thread || thread->kind != WaitObjectKind::Thread || !exitCode) return FALSE;
  *exitCode = thread->exitCode.load();
  return TRUE;
}

DWORD GetCurrentThreadId() { return static_cast<DWORD>(gettid()); }

void Sleep(DWORD milliseconds) {
  timespec rest{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000};
  while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
  }
}

namespace {

struct WorkItem {
  LPTHREAD_START_ROUTINE function;
  void* context;
};

struct ThreadPool {
  std::mutex lock;
  std::condition_variable work;   // an item was queued, or the pool stops
  std::condition_variable ended;  // a worker ended
  std::deque<WorkItem> queue;
  int workers = 0;
  int idle = 0;
  bool stopping = false;
};

// Never destroyed: workers may still be ending while the process exits.
ThreadPool& Pool() {
  static ThreadPool* pool = new ThreadPool;
  return *pool;
}

void* RunWorker(void*) {
  ThreadPool& pool = Pool();
  std::unique_lock<std::mutex> guard(pool.lock);
  for (;;) {
    if (pool.queue.empty()) {
      if (pool.stopping || pool.idle >= kThreadPoolMaxIdle) break;
      ++pool.idle;
      bool woken = pool.work.wait_for(guard, std::chrono::milliseconds(kThreadPoolIdleMs),
                                      [&] { return !pool.queue.empty() || pool.stopping; });
      --pool.idle;
      if (!woken) break;
      continue;
    }
    WorkItem item = pool.queue.front();
    pool.queue.pop_front();
    guard.unlock();
    item.function(item.context);
    guard.lock();
  }
  --pool.workers;
  pool.ended.notify_all();
  return nullptr;
}

// Called with the pool's lock held.
bool StartWorker(ThreadPool& pool) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  bool made = pthread_create(&thread, &attributes, RunWorker, nullptr) == 0;
  pthread_attr_destroy(&attributes);
  if (made) ++pool.workers;
  return made;
}

}  // namespace

BOOL QueueUserWorkItem(LPTHREAD_START_ROUTINE function, void* context, ULONG) {
  if (!function) abort();
  ThreadPool& pool = Pool();
  std::lock_guard<std::mutex> guard(pool.lock);
  pool.queue.push_back(WorkItem{function, context});
  // Idle workers that were woken but have not yet taken an item still count
  // as idle, so compare with the queue's length rather than with one item.
  if (static_cast<int>(pool.queue.size()) > pool.idle && pool.workers < kThreadPoolMaxWorkers && !StartWorker(pool) &&
      pool.workers == 0) {
    pool.queue.pop_back();
    return FALSE;
  }
  pool.work.notify_one();
  return TRUE;
}

void ShutdownThreadPool() {
  ThreadPool& pool = Pool();
  std::unique_lock<std::mutex> guard(pool.lock);
  pool.stopping = true;
  pool.work.notify_all();
  pool.ended.wait(guard, [&] { return pool.workers == 0; });
  pool.stopping = false;
}
