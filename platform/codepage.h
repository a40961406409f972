// Code-page conversion between byte strings and UTF-16, shaped like the
// Win32 calls of the same names and built on iconv.
//
// Code pages: CP_UTF8 (65001) and CP_ACP (0), the ANSI code page, which here
// is the character set of the process's current LC_CTYPE locale
// (nl_langinfo(CODESET)). Any other code page fails with
// ERROR_INVALID_PARAMETER.
//
// Both calls return the number of units written to the output, or, when the
// output room is 0, the number the output needs. A length of -1 means the
// input ends at its terminator, which is converted and counted too; a length
// of 0 fails. On failure they return 0 and leave the error for GetLastError:
//   ERROR_INVALID_PARAMETER    a bad length, pointer or code page;
//   ERROR_INVALID_FLAGS        flags the code page does not take (CP_UTF8
//                              takes only the *_ERR_INVALID_CHARS flag);
//   ERROR_INSUFFICIENT_BUFFER  the output room is too small;
//   ERROR_NO_UNICODE_TRANSLATION  invalid input while *_ERR_INVALID_CHARS is
//                              given.
// Without *_ERR_INVALID_CHARS, each byte that does not begin a valid sequence
// becomes U+FFFD (a sequence cut off at the end of the input becomes one
// U+FFFD), and an unpaired surrogate becomes U+FFFD in UTF-8. Characters that
// the ANSI code page cannot hold become the default character ('?' unless one
// is given) and set *usedDefaultChar.
//
// MB_PRECOMPOSED and WC_COMPOSITECHECK are accepted for CP_ACP; text is
// converted as it comes (no composition of combining sequences is done).
//
// The calls are thread-safe: each thread keeps its own conversion states.
#pragma once

#include "platform/wintypes.h"


enum : UINT {
  CP_ACP = 0,
  CP_UTF8 = 65001,
};

enum : DWORD {
  MB_PRECOMPOSED = 0x01,
  MB_ERR_INVALID_CHARS = 0x08,
  WC_ERR_INVALID_CHARS = 0x80,
  WC_COMPOSITECHECK = 0x200,
};

int MultiByteToWideChar(UINT codePage, DWORD flags, const char* source, int sourceBytes, char16_t* wide,
                        int wideRoom);

int WideCharToMultiByte(UINT codePage, DWORD flags, const char16_t* wide, int wideChars, char* out, int outRoom,
                        const char* defaultChar = nullptr, BOOL* usedDefaultChar = nullptr);
