// Synchronisation stand-ins: critical sections (recursive, like Win32's),
// events, waits over several objects, threads and a small thread pool that
// stands for the system pool.
//
// Every waitable object (HANDLE) is an eventfd, so that one poll() waits on
// events, threads and sockets together (the socket layer's ready events are
// events with the socket bound to them). Waits follow the Windows rules: the
// index of the first signalled handle in array order is returned, and an
// auto-reset event is consumed only by the wait that returns it.
#pragma once

#include <pthread.h>

#include "common/ThreadSafety.h"
#include "platform/wintypes.h"

// The lock that the thread-safety annotations name (common/ThreadSafety.h).
struct CAPABILITY("mutex") CRITICAL_SECTION {
  pthread_mutex_t mutex;
};

void InitializeCriticalSection(CRITICAL_SECTION* section);
void DeleteCriticalSection(CRITICAL_SECTION* section);
void EnterCriticalSection(CRITICAL_SECTION* section) ACQUIRE(section);
// True when the section was taken without waiting.
bool TryEnterCriticalSection(CRITICAL_SECTION* section) TRY_ACQUIRE(true, section);
void LeaveCriticalSection(CRITICAL_SECTION* section) RELEASE(section);

// A waitable object: an event or a thread. Null is never a valid handle.
struct _WaitObject;
typedef _WaitObject* HANDLE;

// What a failed CreateFileA returns (device.h); never a valid handle either.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))

enum : DWORD {
  INFINITE = 0xFFFFFFFF,
  WAIT_OBJECT_0 = 0,
  WAIT_TIMEOUT = 258,
  WAIT_FAILED = 0xFFFFFFFF,
  MAXIMUM_WAIT_OBJECTS = 64,
  STILL_ACTIVE = 259,
};

// Null when the system has no descriptor left.
HANDLE CreateEvent(bool manualReset, bool initialState);
// FALSE for a handle that is not an event.
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
// Releases the caller's reference. A thread handle may be closed while its
// thread still runs; the thread keeps its own reference until it ends.
BOOL CloseHandle(HANDLE handle);

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
// WAIT_OBJECT_0 + the index of the first signalled handle, WAIT_TIMEOUT, or
// WAIT_FAILED (no handles, more than MAXIMUM_WAIT_OBJECTS, a null handle).
// Waiting for all objects at once is not supported: waitAll must be FALSE.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);

typedef DWORD (*LPTHREAD_START_ROUTINE)(void* parameter);

// Starts a thread running function(parameter). The handle becomes signalled
// when the thread ends (and stays so). threadId, when given, receives the
// value GetCurrentThreadId returns on the new thread. Null when no thread
// could be made.
HANDLE CreateThread(LPTHREAD_START_ROUTINE function, void* parameter, DWORD* threadId = nullptr);
// STILL_ACTIVE while the thread runs, then the function's result.
BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode);
DWORD GetCurrentThreadId();
void Sleep(DWORD milliseconds);

// The thread pool: workers are made on demand up to kThreadPoolMaxWorkers
// (items queue behind busy workers beyond that). At most kThreadPoolMaxIdle
// workers wait for work, each for kThreadPoolIdleMs at most; a worker that
// finds that many already waiting ends at once, so a burst of work leaves no
// crowd of idle threads behind.
enum { kThreadPoolMaxWorkers = 64, kThreadPoolMaxIdle = 4, kThreadPoolIdleMs = 20000 };
enum : ULONG { WT_EXECUTEDEFAULT = 0 };

// Runs function(context) on a pool worker; the result is ignored. FALSE when
// no worker could be made.
BOOL QueueUserWorkItem(LPTHREAD_START_ROUTINE function, void* context, ULONG flags = WT_EXECUTEDEFAULT);
// Runs every queued item, waits for the running ones and for every worker to
// end. The pool can be used again afterwards.
void ShutdownThreadPool();

// For the other platform layers: binds a descriptor to an event so that the
// event also counts as signalled while poll() reports any of pollEvents (or
// an error or hang-up) on it, without being consumed. The socket layer uses
// it for its ready events. A descriptor of -1 unbinds. A change is seen by
// waits that start after it.
void BindEventDescriptor(HANDLE event, int descriptor, short pollEvents);

// For the other platform layers: a handle that stands for an object of
// theirs (a device connection, say), so that CloseHandle closes it as it
// closes everything else. closeObject(object) runs once, when the last
// reference goes. Such a handle is not waitable.
HANDLE MakeExternalHandle(void* object, void (*closeObject)(void* object));
// The object of a handle made with that close function; null for any other
// handle.
void* GetExternalHandleObject(HANDLE handle, void (*closeObject)(void* object));

// How the waits and SetEvent/ResetEvent reach an external object that can be
// waited for (a named event or mutex). Every entry may be null.
struct _ExternalWaitOps {
  // The whole wait for this handle alone (WaitForSingleObject).
  DWORD (*waitAlone)(HANDLE handle, DWORD milliseconds);
  // A descriptor that poll() reports readable while the object may be
  // signalled, so that it can be waited for among other handles; -1 when it
  // cannot.
  int (*descriptor)(HANDLE handle);
  // Takes the object once its descriptor was readable: WAIT_OBJECT_0, or
  // WAIT_TIMEOUT when another waiter took it first.
  DWORD (*take)(HANDLE handle);
  BOOL (*set)(HANDLE handle);
  BOOL (*reset)(HANDLE handle);
};
// Gives an external handle its wait operations (kept by pointer).
void SetExternalWaitOps(HANDLE handle, const _ExternalWaitOps* ops);
