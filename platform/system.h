// User and machine facts, shaped like the Win32 calls: the administrator
// check, the user and computer names, and the 32-on-64-bit probe.
#pragma once

#include "platform/sync.h"
#include "platform/wintypes.h"

enum : LONG { ERROR_BUFFER_OVERFLOW = 111 };

// TRUE for a process with effective user id 0.
BOOL IsUserAnAdmin();

// The name of the effective user. *size is the room in bytes on entry; on
// success the name with its terminator is stored and *size is its length
// including the terminator. FALSE with ERROR_INSUFFICIENT_BUFFER and the
// needed size when the room is too small.
BOOL GetUserNameA(char* buffer, DWORD* size);

// The machine's host name. *size is the room in bytes on entry; on success
// *size is the length without the terminator. FALSE with
// ERROR_BUFFER_OVERFLOW and the needed size (with the terminator) when the
// room is too small.
BOOL GetComputerNameA(char* buffer, DWORD* size);

// The pseudo-handle of the calling process; closing it does nothing.
HANDLE GetCurrentProcess();

// Whether the process runs as a 32-bit process under a 64-bit system. The
// processes here are native, so the answer is always FALSE. Only the
// calling process can be asked (ERROR_INVALID_HANDLE for another handle).
BOOL IsWow64Process(HANDLE process, BOOL* wow64);
