/*
 * Keeps one entry per drive letter in a single static table, where every read and write of an
 * entry happens under the table's lock. CacheStore stamps an entry with the current second, and
 * CacheLookup trusts it only while that stamp is recent. CacheForget and CacheForgetAll empty
 * entries by setting the stamp to 0, and the latter also removes the DOS-device definitions of the
 * letters it cleared.
 */
#include "np/ConnectionCache.h"

#include <cstring>
#include <ctime>

#include "np/DosDeviceTarget.h"
#include "platform/dosdevice.h"
#include "platform/sync.h"

using namespace connectioncache;

namespace {

struct _CacheEntry {
  uint64_t time;  // seconds since 1970 when written; 0: empty
  bool connected;
  WCHAR name[kNameUnits];
};

struct _Cache {
  _Cache() { InitializeCriticalSection(&lock); }
  CRITICAL_SECTION lock;
  _CacheEntry entries[26] GUARDED_BY(lock) = {};
};

// Built on first use; C++ makes the initialisation of a local static thread-safe, so the lock is
// ready before any thread enters it.
_Cache& TheCache() {
  static _Cache cache;
  return cache;
}

uint64_t Now() { return static_cast<uint64_t>(time(nullptr)); }

size_t UnitsOf(const WCHAR* text) {
  size_t length = 0;
  while (length < kNameUnits - 1 && text[length]) ++length;
  return length;
}

bool IsLetter(char letter) { return letter >= 'A' && letter <= 'Z'; }

}  // namespace

Lookup CacheLookup(char letter, WCHAR* buffer, DWORD* size) {
  if (!IsLetter(letter)) return kBadLetter;
  _Cache& cache = TheCache();
  EnterCriticalSection(&cache.lock);
  const _CacheEntry& entry = cache.entries[letter - 'A'];
  Lookup result;
  uint64_t now = Now();
  // A clock set back makes the entry stale and keeps the unsigned subtraction from wrapping.
  // Written at 100, an entry is fresh at 104 and stale at 105.
  if (entry.time == 0 || now < entry.time || now - entry.time >= kFreshSeconds) {
    result = kStale;
  } else if (!entry.connected) {
    result = kNotConnected;
  } else {
    DWORD needed = static_cast<DWORD>(UnitsOf(entry.name) + 1);
    result = *size < needed ? kBufferTooSmall : kCopied;
    if (result == kCopied) memcpy(buffer, entry.name, needed * sizeof(WCHAR));
    *size = needed;
  }
  LeaveCriticalSection(&cache.lock);
  return result;
}

void CacheStore(char letter, bool connected, const WCHAR* name) {
  if (!IsLetter(letter)) return;
  _Cache& cache = TheCache();
  EnterCriticalSection(&cache.lock);
  _CacheEntry& entry = cache.entries[letter - 'A'];
  entry.time = Now();
  entry.connected = connected;
  // Without a connection the old name stays in place; CacheLookup checks connected before it reads
  // the name.
  if (connected && name) {
    size_t length = UnitsOf(name);
    memcpy(entry.name, name, length * sizeof(WCHAR));
    entry.name[length] = 0;
  }
  LeaveCriticalSection(&cache.lock);
}

void CacheForget(char letter) {
  if (!IsLetter(letter)) return;
  _Cache& cache = TheCache();
  EnterCriticalSection(&cache.lock);
  cache.entries[letter - 'A'].time = 0;
  cache.entries[letter - 'A'].connected = false;
  LeaveCriticalSection(&cache.lock);
}

void CacheForgetAll() {
  bool wasConnected[26] = {};
  _Cache& cache = TheCache();
  EnterCriticalSection(&cache.lock);
  for (int i = 0; i < 26; ++i) {
    _CacheEntry& entry = cache.entries[i];
    if (entry.time == 0 || !entry.connected) continue;
    entry.time = 0;
    entry.connected = false;
    wasConnected[i] = true;
  }
  LeaveCriticalSection(&cache.lock);
  // Runs after the lock is released, so lookups do not wait for the system calls.
  for (int i = 0; i < 26; ++i) {
    if (!wasConnected[i]) continue;
    char letter = static_cast<char>('A' + i);
    char name[3] = {letter, ':', '\0'};
    char target[kDosDeviceTargetChars];
    BuildProviderDosDeviceTarget(letter, target);
    // The exact match leaves a letter alone if it now has another target.
    DefineDosDeviceA(DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, name, target);
  }
}
