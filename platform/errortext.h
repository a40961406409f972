// System message texts, shaped like the Win32 call FormatMessageA with
// FORMAT_MESSAGE_FROM_SYSTEM: the text of a Win32 error code the platform
// layers report (wintypes.h, device.h), ending in "\r\n" as the system's
// message table has them.
#pragma once

#include <cstdarg>

#include "platform/wintypes.h"

enum : DWORD {
  FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100,
  FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200,
  FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000,
};

enum : DWORD { LANG_NEUTRAL = 0, SUBLANG_DEFAULT = 1 };
enum : LONG { ERROR_MR_MID_NOT_FOUND = 317 };

#define MAKELANGID(primary, sub) ((static_cast<DWORD>(sub) << 10) | static_cast<DWORD>(primary))

// Writes the system text of messageId into buffer (size characters with the
// terminator) and returns its length without the terminator. With
// FORMAT_MESSAGE_ALLOCATE_BUFFER, buffer is really a char** that receives a
// new buffer (free it with LocalFree) and size is its least size. The texts
// hold no inserts, so the arguments are never read; the language is not
// examined (there is one). Returns 0 and leaves the error for GetLastError:
// ERROR_MR_MID_NOT_FOUND for a code without a text, ERROR_INVALID_PARAMETER
// without FORMAT_MESSAGE_FROM_SYSTEM or without a buffer,
// ERROR_INSUFFICIENT_BUFFER when the text does not fit.
DWORD FormatMessageA(DWORD flags, const void* source, DWORD messageId, DWORD languageId, char* buffer, DWORD size,
                     va_list* arguments);
