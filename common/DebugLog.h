// The debug log: always on, cut at 511 characters, written to the debugger
// output only.
#pragma once

enum { kDebugLogMask = 0x15, kDebugLogBufferSize = 512 };

void DebugLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
