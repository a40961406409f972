// Containers of fixed-size records stored by value: a growable array, a hash
// table of such arrays and a locked pool that recycles objects. Every misuse
// (bad index, null container, missing callback) is a fatal internal error.
#pragma once

#include "platform/sync.h"

typedef void (*ReleaseCallback)(void* record);
// 0 when the keys of the two records are equal.
typedef int (*CompareCallback)(const void* left, const void* right);
// Bucket index in 0..bucketCount - 1.
typedef int (*HashCallback)(const void* record, int bucketCount);

struct GrowableArray {
  unsigned char* data;
  unsigned char* scratch;
  int count;
  int capacity;
  int growthStep;
  int recordSize;
  ReleaseCallback release;
};

GrowableArray* CreateArray(int recordSize, int growthStep, ReleaseCallback release);
void DestroyArray(GrowableArray* array);
int ArrayCount(const GrowableArray* array);
void* ArrayAt(const GrowableArray* array, int index);
void ArraySet(GrowableArray* array, int index, const void* record);
void ArrayReplace(GrowableArray* array, int index, const void* record);
void ArrayInsert(GrowableArray* array, int index, const void* record);
void ArrayAppend(GrowableArray* array, const void* record);
void ArrayDelete(GrowableArray* array, int index);
void ArrayRemove(GrowableArray* array, int index);
void ArrayRemoveRange(GrowableArray* array, int start, int count);
void ArrayAppendRange(GrowableArray* array, const GrowableArray* other, int start, int count);
// Exchanges records i and j through the scratch record.
void ArraySwap(GrowableArray* array, int i, int j);
void ClearArray(GrowableArray* array);
int ArrayFind(const GrowableArray* array, const void* key, CompareCallback compare, int start);

struct HashTable {
  GrowableArray** buckets;
  int elementCount;
  int bucketCount;
  HashCallback hash;
  CompareCallback compare;
};

HashTable* CreateHashTable(int recordSize, int bucketCount, int bucketGrowthStep, HashCallback hash,
                           CompareCallback compare, ReleaseCallback release);
void DestroyHashTable(HashTable* table);
void HashInsert(HashTable* table, const void* record);
void* HashLookup(HashTable* table, const void* key);
void HashRemove(HashTable* table, const void* key);

// Contiguous pool: called with each object's address to prepare it (optional).
// Other pools: called with the address of a free-stack entry (void**), into
// which it stores a new object (required).
typedef void (*PoolMakeCallback)(void* target);
typedef void (*PoolDestroyCallback)(void* object);

// The sizes, callbacks and block are fixed when the pool is made; the free
// stack changes under the lock.
struct LockedPool {
  CRITICAL_SECTION lock;
  int objectSize;
  int initialCount;
  void** freeStack GUARDED_BY(lock);
  int freeCount GUARDED_BY(lock);
  int freeCapacity GUARDED_BY(lock);
  PoolMakeCallback make;
  PoolDestroyCallback destroy;
  unsigned char* block;
};

LockedPool* CreatePool(int objectSize, int initialCount, bool contiguous, PoolMakeCallback make,
                       PoolDestroyCallback destroy);
void* PoolTake(LockedPool* pool);
void PoolGive(LockedPool* pool, void* object);
// The objects the pool holds now, ready to be taken.
int PoolFreeCount(LockedPool* pool);
void DestroyPool(LockedPool* pool);
