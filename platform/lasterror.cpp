#include "platform/wintypes.h"

#include <cstdlib>

#include "platform/securememory.h"

namespace {
thread_local DWORD t_lastError = 0;
}

DWORD GetLastError() { return t_lastError; }

void SetLastError(DWORD error) { t_lastError = error; }

void* LocalFree(void* memory) {
  // Unprotected data comes in secure blocks, which are wiped on release.
  if (memory && IsSecureMemory(memory)) FreeSecureMemory(memory);
  else free(memory);
  return nullptr;
}
