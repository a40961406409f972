// Fixed-width Windows-style scalar types used by the platform layers and by
// records whose byte layout the system fixes.
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef unsigned int UINT;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint64_t ULONGLONG;
typedef int BOOL;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

// Win32 error codes returned by the platform layers.
enum : LONG {
  ERROR_SUCCESS = 0,
  ERROR_FILE_NOT_FOUND = 2,
  ERROR_PATH_NOT_FOUND = 3,
  ERROR_ACCESS_DENIED = 5,
  ERROR_INVALID_HANDLE = 6,
  ERROR_OUTOFMEMORY = 14,
  ERROR_INVALID_PARAMETER = 87,
  ERROR_INSUFFICIENT_BUFFER = 122,
  ERROR_ALREADY_EXISTS = 183,
  ERROR_MORE_DATA = 234,
  ERROR_NO_MORE_ITEMS = 259,
  ERROR_KEY_DELETED = 1018,
  ERROR_CANTOPEN = 1011,
  ERROR_CANTWRITE = 1013,
  ERROR_BADDB = 1009,
  ERROR_INVALID_FLAGS = 1004,
  ERROR_NO_UNICODE_TRANSLATION = 1113,
};

// The calling thread's last error, as set by the platform calls that report
// failure through it rather than through their result.
DWORD GetLastError();
void SetLastError(DWORD error);

// Frees a buffer that a platform call allocated for its caller (protected
// data, an allocated message text); null is allowed. Returns null.
void* LocalFree(void* memory);

// Show commands of windows and of programs the shell starts. Nothing here is
// drawn, so they only say whether a window counts as visible.
enum : int {
  SW_HIDE = 0,
  SW_SHOWNORMAL = 1,
  SW_SHOW = 5,
};
