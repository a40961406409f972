#include "platform/wintypes.h"

#include <cstdlib>

namespace {
thread_local DWORD t_lastError = 0;
}

DWORD GetLastError() { return t_lastError; }

void SetLastError(DWORD error) { t_lastError = error; }

void* LocalFree(void* memory) {
  free(memory);
  return nullptr;
}
