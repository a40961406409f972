#include "common/Memory.h"

#include <cstdlib>
#include <cstring>

#include "common/DebugLog.h"
#include "common/Fatal.h"
#include "platform/securememory.h"

namespace {

// The allocation rule shared by plain and secret blocks: the size limit, and
// no null result.
void* Allocate(size_t size, void* (*allocate)(size_t)) {
  if (size > kMaxAllocation) FatalError();
  void* pointer = allocate(size);
  if (!pointer) {
    DebugLog(1, "ERROR: Out of memory. (size = %d)\n", static_cast<int>(size));
    FatalError();
  }
  return pointer;
}

void Release(void* pointer, void (*release)(void*)) {
  if (!pointer) {
    DebugLog(1, "ERROR: Free of a null pointer.\n");
    FatalError();
  }
  release(pointer);
}

// A zero-byte request still yields a distinct block, so null always means failure.
void* AllocateFromHeap(size_t size) { return malloc(size ? size : 1); }

}  // namespace

void* MemAlloc(size_t size) { return Allocate(size, AllocateFromHeap); }

void* MemRealloc(void* pointer, size_t size) {
  if (size > kMaxAllocation) FatalError();
  void* moved = realloc(pointer, size ? size : 1);
  if (!moved) {
    DebugLog(1, "ERROR: Out of memory.\n");
    FatalError();
  }
  return moved;
}

void MemFree(void* pointer) { Release(pointer, free); }

char* MemStrDup(const char* text) {
  if (!text) FatalError();
  size_t length = strlen(text);
  char* copy = static_cast<char*>(MemAlloc(length + 1));
  memcpy(copy, text, length + 1);
  return copy;
}

void* MemAllocSecret(size_t size) { return Allocate(size, AllocateSecureMemory); }

void MemFreeSecret(void* pointer) { Release(pointer, FreeSecureMemory); }
