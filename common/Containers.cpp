#include "common/Containers.h"

#include <cstdint>
#include <cstring>

#include "common/Fatal.h"
#include "common/Memory.h"

namespace {

enum { kDefaultGrowthStep = 8 };

// Byte size of n records; anything past the allocation limit is refused by
// MemAlloc/MemRealloc, so only the arithmetic itself must not wrap.
size_t RecordBytes(int records, int recordSize) {
  return static_cast<size_t>(records) * static_cast<size_t>(recordSize);
}

unsigned char* RecordAddress(const GrowableArray* array, int index) {
  return array->data + RecordBytes(index, array->recordSize);
}

void ReleaseRecord(const GrowableArray* array, int index) {
  if (array->release) array->release(RecordAddress(array, index));
}

void CheckIndex(const GrowableArray* array, int index) {
  FATAL_UNLESS(array);
  FATAL_UNLESS(index >= 0 && index < array->count);
}

void SetCapacity(GrowableArray* array, long long capacity) {
  FATAL_UNLESS(capacity <= INT32_MAX);
  array->data = static_cast<unsigned char*>(
      MemRealloc(array->data, RecordBytes(static_cast<int>(capacity), array->recordSize)));
  array->capacity = static_cast<int>(capacity);
}

// True when the record lies inside the array's storage, where growing or
// moving the records would pull it from under the caller.
bool PointsIntoData(const GrowableArray* array, const void* record) {
  uintptr_t address = reinterpret_cast<uintptr_t>(record);
  uintptr_t begin = reinterpret_cast<uintptr_t>(array->data);
  return address >= begin && address < begin + RecordBytes(array->capacity, array->recordSize);
}

}  // namespace

GrowableArray* CreateArray(int recordSize, int growthStep, ReleaseCallback release) {
  FATAL_UNLESS(recordSize > 0);
  if (growthStep <= 0) growthStep = kDefaultGrowthStep;
  GrowableArray* array = static_cast<GrowableArray*>(MemAlloc(sizeof(GrowableArray)));
  array->data = static_cast<unsigned char*>(MemAlloc(RecordBytes(growthStep, recordSize)));
  array->scratch = static_cast<unsigned char*>(MemAlloc(static_cast<size_t>(recordSize)));
  array->count = 0;
  array->capacity = growthStep;
  array->growthStep = growthStep;
  array->recordSize = recordSize;
  array->release = release;
  return array;
}

void DestroyArray(GrowableArray* array) {
  FATAL_UNLESS(array);
  ClearArray(array);
  MemFree(array->data);
  MemFree(array->scratch);
  MemFree(array);
}

int ArrayCount(const GrowableArray* array) {
  FATAL_UNLESS(array);
  return array->count;
}

void* ArrayAt(const GrowableArray* array, int index) {
  FATAL_UNLESS(array);
  if (index < 0 || index >= array->count) return nullptr;
  return RecordAddress(array, index);
}

void ArraySet(GrowableArray* array, int index, const void* record) {
  CheckIndex(array, index);
  FATAL_UNLESS(record);
  memmove(RecordAddress(array, index), record, static_cast<size_t>(array->recordSize));
}

void ArrayReplace(GrowableArray* array, int index, const void* record) {
  CheckIndex(array, index);
  FATAL_UNLESS(record);
  ReleaseRecord(array, index);
  memmove(RecordAddress(array, index), record, static_cast<size_t>(array->recordSize));
}

void ArrayInsert(GrowableArray* array, int index, const void* record) {
  FATAL_UNLESS(array);
  FATAL_UNLESS(record);
  FATAL_UNLESS(index >= 0 && index <= array->count);
  size_t recordSize = static_cast<size_t>(array->recordSize);
  if (PointsIntoData(array, record)) {
    memcpy(array->scratch, record, recordSize);
    record = array->scratch;
  }
  if (array->count + 1 > array->capacity) {
    // A step of 1 would grow on every insertion; give it one record more.
    long long growth = array->growthStep + (array->growthStep < 2 ? 1 : 0);
    SetCapacity(array, static_cast<long long>(array->capacity) + growth);
  }
  unsigned char* slot = RecordAddress(array, index);
  memmove(slot + recordSize, slot, RecordBytes(array->count - index, array->recordSize));
  memcpy(slot, record, recordSize);
  ++array->count;
}

void ArrayAppend(GrowableArray* array, const void* record) {
  FATAL_UNLESS(array);
  ArrayInsert(array, array->count, record);
}

void ArrayDelete(GrowableArray* array, int index) {
  CheckIndex(array, index);
  ReleaseRecord(array, index);
  ArrayRemove(array, index);
}

void ArrayRemove(GrowableArray* array, int index) {
  CheckIndex(array, index);
  unsigned char* slot = RecordAddress(array, index);
  memmove(slot, slot + array->recordSize, RecordBytes(array->count - index - 1, array->recordSize));
  --array->count;
}

void ArrayRemoveRange(GrowableArray* array, int start, int count) {
  FATAL_UNLESS(array);
  FATAL_UNLESS(start >= 0 && count >= 0 && count <= array->count - start);
  for (int i = start; i < start + count; ++i) ReleaseRecord(array, i);
  unsigned char* first = RecordAddress(array, start);
  memmove(first, RecordAddress(array, start + count),
          RecordBytes(array->count - start - count, array->recordSize));
  array->count -= count;
}

void ArrayAppendRange(GrowableArray* array, const GrowableArray* other, int start, int count) {
  FATAL_UNLESS(array && other);
  FATAL_UNLESS(array->recordSize == other->recordSize);
  FATAL_UNLESS(start >= 0 && count >= 0 && count <= other->count - start);
  if (static_cast<long long>(array->count) + count > array->capacity) {
    long long growth = array->growthStep + (count >= array->growthStep ? count : 0);
    SetCapacity(array, static_cast<long long>(array->capacity) + growth);
  }
  // Addresses are taken after growing: other may be this very array.
  memmove(RecordAddress(array, array->count), RecordAddress(other, start),
          RecordBytes(count, array->recordSize));
  array->count += count;
}

void ArraySwap(GrowableArray* array, int i, int j) {
  CheckIndex(array, i);
  CheckIndex(array, j);
  if (i == j) return;
  size_t recordSize = static_cast<size_t>(array->recordSize);
  memcpy(array->scratch, RecordAddress(array, i), recordSize);
  memcpy(RecordAddress(array, i), RecordAddress(array, j), recordSize);
  memcpy(RecordAddress(array, j), array->scratch, recordSize);
}

void ClearArray(GrowableArray* array) {
  FATAL_UNLESS(array);
  for (int i = 0; i < array->count; ++i) ReleaseRecord(array, i);
  array->count = 0;
}

int ArrayFind(const GrowableArray* array, const void* key, CompareCallback compare, int start) {
  FATAL_UNLESS(array && key && compare);
  FATAL_UNLESS(start >= 0 && start <= array->count);
  for (int i = start; i < array->count; ++i)
    if (compare(key, RecordAddress(array, i)) == 0) return i;
  return -1;
}

namespace {

GrowableArray* BucketFor(const HashTable* table, const void* record) {
  FATAL_UNLESS(table && record);
  int bucket = table->hash(record, table->bucketCount);
  FATAL_UNLESS(bucket >= 0 && bucket < table->bucketCount);
  return table->buckets[bucket];
}

}  // namespace

HashTable* CreateHashTable(int recordSize, int bucketCount, int bucketGrowthStep, HashCallback hash,
                           CompareCallback compare, ReleaseCallback release) {
  FATAL_UNLESS(recordSize > 0 && bucketCount > 0 && hash && compare);
  HashTable* table = static_cast<HashTable*>(MemAlloc(sizeof(HashTable)));
  table->buckets = static_cast<GrowableArray**>(MemAlloc(sizeof(GrowableArray*) * static_cast<size_t>(bucketCount)));
  for (int i = 0; i < bucketCount; ++i) table->buckets[i] = CreateArray(recordSize, bucketGrowthStep, release);
  table->elementCount = 0;
  table->bucketCount = bucketCount;
  table->hash = hash;
  table->compare = compare;
  return table;
}

void DestroyHashTable(HashTable* table) {
  FATAL_UNLESS(table);
  for (int i = 0; i < table->bucketCount; ++i) DestroyArray(table->buckets[i]);
  MemFree(table->buckets);
  MemFree(table);
}

void HashInsert(HashTable* table, const void* record) {
  GrowableArray* bucket = BucketFor(table, record);
  int found = ArrayFind(bucket, record, table->compare, 0);
  if (found >= 0) {
    ArrayReplace(bucket, found, record);
    return;
  }
  ArrayAppend(bucket, record);
  // Counts insertions of new keys; removals do not lower it.
  ++table->elementCount;
}

void* HashLookup(HashTable* table, const void* key) {
  GrowableArray* bucket = BucketFor(table, key);
  int found = ArrayFind(bucket, key, table->compare, 0);
  return found >= 0 ? ArrayAt(bucket, found) : nullptr;
}

void HashRemove(HashTable* table, const void* key) {
  GrowableArray* bucket = BucketFor(table, key);
  int found = ArrayFind(bucket, key, table->compare, 0);
  if (found >= 0) ArrayDelete(bucket, found);
}

namespace {

// Makes one object for an empty pool; called with the pool's lock held.
void* MakePoolObject(LockedPool* pool) REQUIRES(pool->lock) {
  void* object = nullptr;
  if (pool->block) {
    object = MemAlloc(static_cast<size_t>(pool->objectSize));
    if (pool->make) pool->make(object);
  } else {
    pool->make(&object);
    FATAL_UNLESS(object);
  }
  return object;
}

bool InsideBlock(const LockedPool* pool, const void* object) {
  uintptr_t address = reinterpret_cast<uintptr_t>(object);
  uintptr_t begin = reinterpret_cast<uintptr_t>(pool->block);
  return address >= begin && address < begin + RecordBytes(pool->initialCount, pool->objectSize);
}

}  // namespace

// The new pool is not shared with another thread yet.
LockedPool* CreatePool(int objectSize, int initialCount, bool contiguous, PoolMakeCallback make,
                       PoolDestroyCallback destroy) NO_THREAD_SAFETY_ANALYSIS {
  FATAL_UNLESS(objectSize > 0 && initialCount >= 0);
  FATAL_UNLESS(contiguous || make);
  LockedPool* pool = static_cast<LockedPool*>(MemAlloc(sizeof(LockedPool)));
  InitializeCriticalSection(&pool->lock);
  pool->objectSize = objectSize;
  pool->initialCount = initialCount;
  pool->freeStack = static_cast<void**>(MemAlloc(sizeof(void*) * static_cast<size_t>(initialCount)));
  pool->freeCount = 0;
  pool->freeCapacity = initialCount;
  pool->make = make;
  pool->destroy = destroy;
  pool->block = nullptr;
  if (contiguous) {
    // Always an allocation, even for no initial objects: a non-null block is
    // what marks the pool as contiguous when it is destroyed.
    pool->block = static_cast<unsigned char*>(MemAlloc(RecordBytes(initialCount, objectSize)));
    for (int i = 0; i < initialCount; ++i) {
      void* object = pool->block + RecordBytes(i, objectSize);
      if (make) make(object);
      pool->freeStack[pool->freeCount++] = object;
    }
  } else {
    for (int i = 0; i < initialCount; ++i) {
      pool->freeStack[i] = nullptr;
      make(&pool->freeStack[i]);
      FATAL_UNLESS(pool->freeStack[i]);
      ++pool->freeCount;
    }
  }
  return pool;
}

void* PoolTake(LockedPool* pool) {
  FATAL_UNLESS(pool);
  EnterCriticalSection(&pool->lock);
  void* object = pool->freeCount > 0 ? pool->freeStack[--pool->freeCount] : MakePoolObject(pool);
  LeaveCriticalSection(&pool->lock);
  return object;
}

void PoolGive(LockedPool* pool, void* object) {
  FATAL_UNLESS(pool && object);
  EnterCriticalSection(&pool->lock);
  if (pool->freeCount == pool->freeCapacity) {
    // A pool made with no initial objects starts its stack here.
    long long capacity = pool->freeCapacity > 0 ? 2LL * pool->freeCapacity : 4;
    FATAL_UNLESS(capacity <= INT32_MAX);
    pool->freeStack = static_cast<void**>(MemRealloc(pool->freeStack, sizeof(void*) * static_cast<size_t>(capacity)));
    pool->freeCapacity = static_cast<int>(capacity);
  }
  pool->freeStack[pool->freeCount++] = object;
  LeaveCriticalSection(&pool->lock);
}

int PoolFreeCount(LockedPool* pool) {
  FATAL_UNLESS(pool);
  EnterCriticalSection(&pool->lock);
  int count = pool->freeCount;
  LeaveCriticalSection(&pool->lock);
  return count;
}

void DestroyPool(LockedPool* pool) {
  FATAL_UNLESS(pool);
  EnterCriticalSection(&pool->lock);
  for (int i = 0; i < pool->freeCount; ++i) {
    void* object = pool->freeStack[i];
    if (pool->destroy) pool->destroy(object);
    if (pool->block && !InsideBlock(pool, object)) MemFree(object);
  }
  MemFree(pool->freeStack);
  if (pool->block) MemFree(pool->block);
  LeaveCriticalSection(&pool->lock);
  DeleteCriticalSection(&pool->lock);
  MemFree(pool);
}
