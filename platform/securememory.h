// Memory for secrets (passwords, passphrases, private keys).
//
// Every block is a mapping of its own: page-aligned, locked in memory where
// the locked-memory limit allows (so it is never written to swap), marked
// MADV_DONTDUMP (so core dumps leave it out), and wiped before it is unmapped.
//
// OpenSSL's secure heap is switched on when this library is loaded: the
// private numbers of keys (the library's secure big numbers), the secure
// memory BIOs and OPENSSL_secure_malloc blocks then live in an arena that is
// locked and left out of dumps as well.
//
// Data protection's unprotect hands out its plaintext in such a block;
// LocalFree knows these blocks and releases them here.
#pragma once

#include <cstddef>

// A new zero-filled block of size bytes (at least one), or null when no
// mapping can be made.
void* AllocateSecureMemory(size_t size);
// Wipes and unmaps a block from AllocateSecureMemory; any other pointer is a
// fatal internal error.
void FreeSecureMemory(void* block);
// Whether the pointer is a block from AllocateSecureMemory that is still held.
bool IsSecureMemory(const void* pointer);

// For tests: called with every block and its size when it is released, after
// the wipe and before the unmapping; null removes the hook.
typedef void (*SecureMemoryReleaseHook)(const unsigned char* block, size_t size);
void SetSecureMemoryReleaseHook(SecureMemoryReleaseHook hook);
