// The allocator: never returns null; over-large requests and exhaustion are
// fatal internal errors.
#pragma once

#include <cstddef>

enum : size_t { kMaxAllocation = 16777216 };

void* MemAlloc(size_t size);
void* MemRealloc(void* pointer, size_t size);
void MemFree(void* pointer);
char* MemStrDup(const char* text);
