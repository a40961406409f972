// The provider's per-process cache of the remote names it has seen, one
// entry per letter 'A'..'Z', fresh for five seconds after it was written.
// It spares the manager a message for every look at a drive letter. Every
// entry is read and written whole under one lock, so that a thread never
// sees another thread's half-written name.
#pragma once

#include <cstdint>

#include "platform/npapi.h"

namespace connectioncache {

// Remote names are at most 259 units and a terminator.
inline constexpr int kNameUnits = 260;
inline constexpr uint64_t kFreshSeconds = 5;

enum Lookup : int {
  kCopied = 0,          // the name was copied; *size := its length + 1
  kStale = 1,           // empty, or older than five seconds
  kNotConnected = 2,    // fresh, and the letter was not connected
  kBufferTooSmall = 3,  // fresh and connected; *size := length + 1
  kBadLetter = 4,       // outside 'A'..'Z'
};

}  // namespace connectioncache

connectioncache::Lookup CacheLookup(char letter, WCHAR* buffer, DWORD* size);
// Writes the entry now; the name only when connected.
void CacheStore(char letter, bool connected, const WCHAR* name);
void CacheForget(char letter);
// Clears every entry held as connected and removes its letter's DOS-device
// definition: the manager is gone, and so are its drives.
void CacheForgetAll();
