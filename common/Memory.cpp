#include "common/Memory.h"

#include <cstdlib>
#include <cstring>

#include "common/DebugLog.h"
#include "common/Fatal.h"

void* MemAlloc(size_t size) {
  if (size > kMaxAllocation) FatalError();
  // A zero-byte request still yields a distinct block, so null always means failure.
  void* pointer = malloc(size ? size : 1);
  if (!pointer) {
    DebugLog(1, "ERROR: Out of memory. (size = %d)\n", static_cast<int>(size));
    FatalError();
  }
  return pointer;
}

void* MemRealloc(void* pointer, size_t size) {
  if (size > kMaxAllocation) FatalError();
  void* moved = realloc(pointer, size ? size : 1);
  if (!moved) {
    DebugLog(1, "ERROR: Out of memory.\n");
    FatalError();
  }
  return moved;
}

void MemFree(void* pointer) {
  if (!pointer) {
    DebugLog(1, "ERROR: Free of a null pointer.\n");
    FatalError();
  }
  free(pointer);
}

char* MemStrDup(const char* text) {
  if (!text) FatalError();
  size_t length = strlen(text);
  char* copy = static_cast<char*>(MemAlloc(length + 1));
  memcpy(copy, text, length + 1);
  return copy;
}
