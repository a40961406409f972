// Device I/O, shaped like the Win32 calls CreateFileA, DeviceIoControl and
// GetOverlappedResult, for named devices such as "\\.\Quillmere".
//
// A device "\\.\NAME" is a Unix stream socket $QUILLMERE_RUNTIME/devices/NAME
// that its owner (a daemon) listens on. Each CreateFileA of the device is one
// connection; each control call is one frame on it:
//
//   call        u32 length of what follows, u64 call id, u32 control code,
//               u32 output capacity, input bytes
//   completion  u32 length of what follows, u64 call id, u32 result (0, or a
//               Win32 error code), output bytes (at most the capacity)
//
// all little-endian. On accepting a connection the device first sends a u32:
// 0 when it takes the connection, else a Win32 error code (then it closes);
// the caller also checks that the device belongs to its own user (or to the
// administrator). The device completes calls in any order it likes; the
// call id pairs a completion with its call. A frame carries at most
// kDeviceMaxFrame bytes after its length.
//
// A handle opened without FILE_FLAG_OVERLAPPED makes every control call wait
// for its completion; any number of threads may call on one handle at once.
// On a handle opened with FILE_FLAG_OVERLAPPED a control call with an
// OVERLAPPED record returns FALSE with ERROR_IO_PENDING at once; when the
// device completes it, the output has been written into the caller's buffer,
// the byte count and result are stored in the record (InternalHigh and
// Internal) and its event is set. GetOverlappedResult collects them.
//
// CloseHandle on a device handle ends the connection: every call still
// pending completes with ERROR_OPERATION_ABORTED, and once CloseHandle has
// returned no completion writes into a caller's buffer any more, so the
// buffers may then be freed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "platform/sync.h"
#include "platform/wintypes.h"

enum : DWORD {
  GENERIC_READ = 0x80000000,
  GENERIC_WRITE = 0x40000000,
  OPEN_EXISTING = 3,
  FILE_FLAG_OVERLAPPED = 0x40000000,
};

enum : LONG {
  ERROR_GEN_FAILURE = 31,
  ERROR_NOT_SUPPORTED = 50,
  ERROR_BROKEN_PIPE = 109,
  ERROR_OPERATION_ABORTED = 995,
  ERROR_IO_INCOMPLETE = 996,
  ERROR_IO_PENDING = 997,
};

struct OVERLAPPED {
  uintptr_t Internal;      // the call's result once complete (a Win32 code)
  uintptr_t InternalHigh;  // the output bytes once complete
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;           // set when the call completes; may be null
};

enum : uint32_t { kDeviceMaxFrame = 1u << 20 };

// Opens "\\.\NAME". INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND when no
// device of that name listens, ERROR_ACCESS_DENIED when the device refuses
// the caller, ERROR_INVALID_PARAMETER for a name that is not a device name.
// Access, sharing, security and template are accepted and ignored.
HANDLE CreateFileA(const char* name, DWORD access, DWORD shareMode, void* security, DWORD disposition,
                   DWORD flags, HANDLE templateFile);

// One control call. Without an overlapped record (or on a handle opened
// without FILE_FLAG_OVERLAPPED) it waits: TRUE and *bytesReturned on
// success, FALSE with the device's error otherwise (ERROR_BROKEN_PIPE once
// the device has gone). With one on an overlapped handle it returns FALSE
// with ERROR_IO_PENDING and completes later as described above.
BOOL DeviceIoControl(HANDLE device, DWORD code, const void* input, DWORD inputSize, void* output,
                     DWORD outputSize, DWORD* bytesReturned, OVERLAPPED* overlapped);

typedef void (*LPOVERLAPPED_COMPLETION_ROUTINE)(DWORD error, DWORD bytes, OVERLAPPED* overlapped);

// From now on every overlapped call on the handle (one opened with
// FILE_FLAG_OVERLAPPED) completes by calling callback(result, bytes,
// overlapped) instead of setting the record's event; the record already
// holds the result, and GetOverlappedResult gives it as ever. The callback
// runs on the thread that reads the device's completions, so it must not
// wait: it hands the work on. It runs for the calls that CloseHandle ends
// too, before CloseHandle returns, and never after. One callback per
// handle, bound once; FALSE with ERROR_INVALID_PARAMETER otherwise.
BOOL BindIoCompletionCallback(HANDLE device, LPOVERLAPPED_COMPLETION_ROUTINE callback, ULONG flags);

// The outcome of an overlapped call: TRUE with the byte count when it
// succeeded, FALSE with its error; with wait FALSE and the call still
// pending, FALSE with ERROR_IO_INCOMPLETE.
BOOL GetOverlappedResult(HANDLE device, OVERLAPPED* overlapped, DWORD* bytesTransferred, BOOL wait);

// ---------------------------------------------------------------------------
// The device's side, for the daemon that owns a device and for test doubles.

// One opened handle as the device sees it.
struct _DevicePeer;

struct _DeviceCall {
  uint64_t callId;
  DWORD code;
  DWORD outputCapacity;
  std::vector<uint8_t> input;
};

// Listens on the socket of "\\.\NAME" (mode 0600 in a 0700 directory). A
// stale socket left by a dead owner is replaced; -1 with EADDRINUSE when a
// live owner listens there already.
int OpenDeviceListener(const char* name);
// Removes the socket file of "\\.\NAME" and closes the listener.
void CloseDeviceListener(const char* name, int listener);

// Accepts one connection. A peer of another user id is refused (its
// connection is closed) and null is returned, as on any failure.
_DevicePeer* AcceptDevicePeer(int listener);
pid_t DevicePeerProcess(const _DevicePeer* peer);
int DevicePeerDescriptor(const _DevicePeer* peer);

// Waits for the next call. False when the peer closed its handle or sent a
// malformed frame (the device should then close the peer).
bool ReceiveDeviceCall(_DevicePeer* peer, _DeviceCall* call);
// Sends a completion; output beyond the call's capacity is the device's
// fault and is refused (false). Safe from several threads at once.
bool CompleteDeviceCall(_DevicePeer* peer, uint64_t callId, DWORD result, const void* output, DWORD size);
// Wakes a thread blocked in ReceiveDeviceCall on this peer (it returns
// false) without freeing anything.
void ShutdownDevicePeer(_DevicePeer* peer);
void CloseDevicePeer(_DevicePeer* peer);
