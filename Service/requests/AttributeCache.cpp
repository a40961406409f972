/*
 * Keeps file attributes by path for kLifetimeMs, under one lock. A caller tries FindAttributes; on
 * a miss it takes a token from BeginAttributeQuery, asks the server, and hands the answer and the
 * token to KeepAttributes. ForgetAttributes raises the counter behind the token, so an answer that
 * was on its way during a change is dropped.
 */
#include "Service/requests/AttributeCache.h"

#include "common/Fatal.h"
#include "platform/clock.h"

AttributeCache* CreateAttributeCache() {
  AttributeCache* cache = new AttributeCache;
  InitializeCriticalSection(&cache->lock);
  EnterCriticalSection(&cache->lock);
  cache->changes = 0;
  LeaveCriticalSection(&cache->lock);
  return cache;
}

void DestroyAttributeCache(AttributeCache* cache) {
  FATAL_UNLESS(cache);
  DeleteCriticalSection(&cache->lock);
  delete cache;
}

bool FindAttributes(AttributeCache* cache, const char* path, FileInfo* info) {
  FATAL_UNLESS(cache && path && info);
  uint64_t now = GetTickCount64();
  EnterCriticalSection(&cache->lock);
  auto found = cache->entries.find(path);
  // An entry kept at tick 5000 expires at 6000: at 5999 it still answers, at 6000 it is erased
  // below.
  bool fresh = found != cache->entries.end() && now < found->second.expiresMs;
  if (fresh)
    *info = found->second.info;
  else if (found != cache->entries.end())
    cache->entries.erase(found);
  LeaveCriticalSection(&cache->lock);
  return fresh;
}

uint64_t BeginAttributeQuery(AttributeCache* cache) {
  FATAL_UNLESS(cache);
  EnterCriticalSection(&cache->lock);
  uint64_t query = cache->changes;
  LeaveCriticalSection(&cache->lock);
  return query;
}

void KeepAttributes(AttributeCache* cache, uint64_t query, const char* path, const FileInfo& info) {
  FATAL_UNLESS(cache && path);
  uint64_t expires = GetTickCount64() + AttributeCache::kLifetimeMs;
  EnterCriticalSection(&cache->lock);
  // Token 7 with the counter at 8 means a change came in between, and the answer is dropped.
  if (query == cache->changes) {
    // Bounded: a full table starts again rather than grow.
    if (cache->entries.size() >= AttributeCache::kMostEntries) cache->entries.clear();
    cache->entries[path] = _CachedAttributes{info, expires};
  }
  LeaveCriticalSection(&cache->lock);
}

void ForgetAttributes(AttributeCache* cache) {
  FATAL_UNLESS(cache);
  EnterCriticalSection(&cache->lock);
  ++cache->changes;
  // Every write forgets; clearing an empty table would still wipe all its
  // buckets each time.
  if (!cache->entries.empty()) cache->entries.clear();
  LeaveCriticalSection(&cache->lock);
}
