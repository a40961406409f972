// Named kernel objects of the user's session: mutexes, events and file
// mappings that several processes of one user find by name.
//
// Every object is a file in $QUILLMERE_RUNTIME/named/ ("<name>.mutex",
// "<name>.event", "<name>.mapping"). An object exists while some handle to it
// is open: every handle keeps a shared flock on the object's file, so a
// dead process's handles vanish with it. A mutex's ownership is an exclusive
// flock on "<name>.owner", which the kernel drops when its holder dies; an
// event is a process-shared robust mutex, condition variable and state in its
// mapped file, with a FIFO "<name>.signal" that holds a byte while it is set;
// a mapping is the file itself, mapped shared.
//
// Handles are sync.h handles (CloseHandle closes them) but are not waitable
// by WaitForSingleObject/WaitForMultipleObjects there: wait on them with
// WaitForNamedObject (or, for an event together with other objects, through
// GetNamedEventDescriptor).
#pragma once

#include "platform/sync.h"

enum : LONG { ERROR_NOT_OWNER = 288 };

enum : DWORD {
  WAIT_ABANDONED = 0x80,
  // Access rights; the stand-in grants every handle full access.
  SYNCHRONIZE = 0x00100000,
  MUTEX_ALL_ACCESS = 0x001F0001,
  EVENT_MODIFY_STATE = 0x0002,
  EVENT_ALL_ACCESS = 0x001F0003,
  PAGE_READWRITE = 0x04,
  FILE_MAP_WRITE = 0x0002,
  FILE_MAP_READ = 0x0004,
  FILE_MAP_ALL_ACCESS = 0x000F001F,
};

// Creates the mutex or opens the existing one. On success the last error is
// ERROR_ALREADY_EXISTS when it existed (and initialOwner is then ignored),
// else 0. Null with the last error set on failure (ERROR_INVALID_PARAMETER
// for an empty name or one with a slash, ERROR_ACCESS_DENIED without a
// runtime directory).
HANDLE CreateMutexA(void* securityAttributes, BOOL initialOwner, const char* name);
// Null with ERROR_FILE_NOT_FOUND when no handle to the mutex is open.
HANDLE OpenMutexA(DWORD access, BOOL inheritHandle, const char* name);
// FALSE with ERROR_NOT_OWNER (288) when the calling thread does not own it.
BOOL ReleaseMutex(HANDLE mutex);

// Named events, like CreateEvent of sync.h but found by name.
HANDLE CreateEventA(void* securityAttributes, BOOL manualReset, BOOL initialState, const char* name);
HANDLE OpenEventA(DWORD access, BOOL inheritHandle, const char* name);
// SetEvent/ResetEvent of sync.h for a named event. The ordinary SetEvent,
// ResetEvent, WaitForSingleObject and WaitForMultipleObjects of sync.h take
// named events too (and WaitForSingleObject a named mutex); a named mutex
// cannot be waited for among other objects (WAIT_FAILED).
BOOL SetNamedEvent(HANDLE event);
BOOL ResetNamedEvent(HANDLE event);

// A descriptor that poll() reports readable (POLLIN) while the event is set,
// valid while the handle is open; -1 for a handle that is not a named event.
// Bound to an event of sync.h (BindEventDescriptor), it lets
// WaitForMultipleObjects wait for a named event together with other objects;
// such a wait does not consume an auto-reset named event, so the waiter then
// takes it with WaitForNamedObject(event, 0), which may find it taken by
// another waiter meanwhile (WAIT_TIMEOUT).
int GetNamedEventDescriptor(HANDLE event);

// Waits for a named mutex (taking it: WAIT_OBJECT_0, or WAIT_ABANDONED when
// its last owner died holding it; ownership is recursive per thread) or a
// named event (an auto-reset event is consumed). WAIT_TIMEOUT, or WAIT_FAILED
// for a handle that is neither.
DWORD WaitForNamedObject(HANDLE handle, DWORD milliseconds);

// A named mapping of sizeLow bytes (sizeHigh must be 0; file must be
// INVALID_HANDLE_VALUE-like: only memory-backed mappings exist here). A new
// mapping is zero-filled; an existing one keeps its size and contents and
// the last error is ERROR_ALREADY_EXISTS.
HANDLE CreateFileMappingA(HANDLE file, void* securityAttributes, DWORD protect, DWORD sizeHigh, DWORD sizeLow,
                          const char* name);
HANDLE OpenFileMappingA(DWORD access, BOOL inheritHandle, const char* name);
// Maps bytes of the mapping from offset 0 (0: the whole mapping), shared with
// every other view. Null on failure.
void* MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, size_t bytes);
BOOL UnmapViewOfFile(const void* view);
