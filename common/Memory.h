// The allocator: never returns null; over-large requests and exhaustion are
// fatal internal errors.
#pragma once

#include <cstddef>

enum : size_t { kMaxAllocation = 16777216 };

void* MemAlloc(size_t size);
void* MemRealloc(void* pointer, size_t size);
void MemFree(void* pointer);
char* MemStrDup(const char* text);

// Blocks for secrets (passwords, passphrases, private keys): locked where the
// limit allows, left out of core dumps, zero-filled, and wiped when freed
// (platform/securememory). Same limit and failure rule as MemAlloc.
void* MemAllocSecret(size_t size);
void MemFreeSecret(void* pointer);
