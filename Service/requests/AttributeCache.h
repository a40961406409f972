// A drive's short-lived copy of the attributes the server gave for paths,
// so that the queries that follow one another for one name (the library
// asks again after every attribute change, a tool stats what it just
// stat'ed) are answered without a round trip. Every change made through the
// drive empties it, and an answer asked for before a change is never kept
// after it; changes made on the server by others show within kLifetimeMs.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "connection/DriveConnection.h"
#include "platform/sync.h"

struct _CachedAttributes {
  FileInfo info;
  uint64_t expiresMs;
};

struct AttributeCache {
  enum : uint64_t { kLifetimeMs = 1000 };
  enum : size_t { kMostEntries = 4096 };
  CRITICAL_SECTION lock;
  // Counts the changes: an answer is kept only when no change came between
  // the question and the answer.
  uint64_t changes GUARDED_BY(lock);
  std::unordered_map<std::string, _CachedAttributes> entries GUARDED_BY(lock);
};

AttributeCache* CreateAttributeCache();
void DestroyAttributeCache(AttributeCache* cache);

// True with the attributes of the path when they are fresh.
bool FindAttributes(AttributeCache* cache, const char* path, FileInfo* info);
// Taken before the server is asked; given back to KeepAttributes with the
// answer.
uint64_t BeginAttributeQuery(AttributeCache* cache);
void KeepAttributes(AttributeCache* cache, uint64_t query, const char* path, const FileInfo& info);
// A change was made (or may have been made) on the server: nothing kept
// before it is used again, nor an answer to a question asked before it.
void ForgetAttributes(AttributeCache* cache);
