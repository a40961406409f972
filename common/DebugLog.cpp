#include "common/DebugLog.h"

#include <cstdarg>

#include "common/Strings.h"
#include "platform/debugout.h"

namespace {
// On from the start; nothing switches it off.
const bool g_debugLogOn = true;
}  // namespace

void DebugLog(int level, const char* format, ...) {
  if (!g_debugLogOn || (level & kDebugLogMask) == 0) return;
  char buffer[kDebugLogBufferSize];
  va_list arguments;
  va_start(arguments, format);
  FormatStringV(buffer, sizeof buffer, format, arguments);
  va_end(arguments);
  OutputDebugStringA(buffer);
}
