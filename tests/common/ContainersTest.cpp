// The growable array, the hash table and the locked pool.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "common/Containers.h"
#include "common/Memory.h"

namespace {

const char kFatalReport[] = "fatal internal error";

struct Item {
  int key;
  int value;
};

// Values of the records the release callback saw, in order.
std::vector<int> g_released;

void RecordRelease(void* record) { g_released.push_back(static_cast<Item*>(record)->value); }

int CompareKeys(const void* left, const void* right) {
  return static_cast<const Item*>(left)->key - static_cast<const Item*>(right)->key;
}

int HashKey(const void* record, int bucketCount) { return static_cast<const Item*>(record)->key % bucketCount; }

int HashOutOfRange(const void*, int bucketCount) { return bucketCount; }

std::vector<int> Values(const GrowableArray* array) {
  std::vector<int> values;
  for (int i = 0; i < ArrayCount(array); ++i) values.push_back(static_cast<Item*>(ArrayAt(array, i))->value);
  return values;
}

// An array of items whose values are the given numbers, keys equal to values.
GrowableArray* MakeArray(const std::vector<int>& values, int step = 4) {
  GrowableArray* array = CreateArray(sizeof(Item), step, RecordRelease);
  for (int v : values) {
    Item item = {v, v};
    ArrayAppend(array, &item);
  }
  return array;
}

class ArrayTest : public ::testing::Test {
 protected:
  void SetUp() override { g_released.clear(); }
};

TEST_F(ArrayTest, CapacityFollowsTheGrowthStep) {
  struct Case {
    int step;
    std::vector<int> capacities;  // after creation, then after each append
  } cases[] = {
      {0, {8, 8, 8, 8, 8, 8, 8, 8, 8, 16}},
      {-3, {8, 8, 8, 8, 8, 8, 8, 8, 8, 16}},
      {1, {1, 1, 3, 3, 5, 5}},  // a step of 1 grows by 2
      {2, {2, 2, 2, 4, 4, 6}},
      {3, {3, 3, 3, 3, 6}},
  };
  for (const Case& c : cases) {
    GrowableArray* array = CreateArray(sizeof(Item), c.step, nullptr);
    EXPECT_EQ(0, ArrayCount(array));
    EXPECT_EQ(c.capacities[0], array->capacity) << "step " << c.step;
    for (size_t i = 1; i < c.capacities.size(); ++i) {
      Item item = {static_cast<int>(i), static_cast<int>(i)};
      ArrayAppend(array, &item);
      EXPECT_EQ(c.capacities[i], array->capacity) << "step " << c.step << ", record " << i;
    }
    // Growing kept every record.
    for (int i = 0; i < ArrayCount(array); ++i) EXPECT_EQ(i + 1, static_cast<Item*>(ArrayAt(array, i))->value);
    DestroyArray(array);
  }
}

TEST_F(ArrayTest, InsertMovesRecordsUpAndAtIsBounded) {
  GrowableArray* array = MakeArray({1, 3}, 1);
  Item item = {0, 0};
  ArrayInsert(array, 0, &item);
  item = {2, 2};
  ArrayInsert(array, 2, &item);
  item = {4, 4};
  ArrayInsert(array, 4, &item);
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), Values(array));
  // Inserting a copy of a record of the array itself, while it grows.
  ArrayInsert(array, 0, ArrayAt(array, 4));
  EXPECT_EQ((std::vector<int>{4, 0, 1, 2, 3, 4}), Values(array));

  EXPECT_EQ(nullptr, ArrayAt(array, ArrayCount(array)));
  EXPECT_EQ(nullptr, ArrayAt(array, -1));
  ArraySwap(array, 0, 5);
  ArraySwap(array, 1, 2);
  EXPECT_EQ((std::vector<int>{4, 1, 0, 2, 3, 4}), Values(array));
  EXPECT_TRUE(g_released.empty());
  DestroyArray(array);
}

TEST_F(ArrayTest, ReleaseRunsWhenARecordIsDroppedOrOverwritten) {
  GrowableArray* array = MakeArray({10, 11, 12, 13, 14, 15});
  Item item = {20, 20};

  ArraySet(array, 0, &item);  // overwrites without release
  ArrayRemove(array, 1);      // drops without release
  EXPECT_TRUE(g_released.empty());
  EXPECT_EQ((std::vector<int>{20, 12, 13, 14, 15}), Values(array));

  item = {21, 21};
  ArrayReplace(array, 1, &item);
  EXPECT_EQ((std::vector<int>{12}), g_released);
  ArrayDelete(array, 2);
  EXPECT_EQ((std::vector<int>{12, 13}), g_released);
  EXPECT_EQ((std::vector<int>{20, 21, 14, 15}), Values(array));

  g_released.clear();
  ClearArray(array);
  EXPECT_EQ((std::vector<int>{20, 21, 14, 15}), g_released);
  EXPECT_EQ(0, ArrayCount(array));
  EXPECT_EQ(8, array->capacity);  // clearing keeps the room

  item = {30, 30};
  ArrayAppend(array, &item);
  g_released.clear();
  DestroyArray(array);
  EXPECT_EQ((std::vector<int>{30}), g_released);
}

TEST_F(ArrayTest, RemoveRangeReleasesTheRangeAndClosesTheGap) {
  GrowableArray* array = MakeArray({0, 1, 2, 3, 4, 5});
  ArrayRemoveRange(array, 1, 3);
  EXPECT_EQ((std::vector<int>{1, 2, 3}), g_released);
  EXPECT_EQ((std::vector<int>{0, 4, 5}), Values(array));
  ArrayRemoveRange(array, 3, 0);  // an empty range at the end
  ArrayRemoveRange(array, 1, 2);
  EXPECT_EQ((std::vector<int>{0}), Values(array));
  g_released.clear();
  DestroyArray(array);
  EXPECT_EQ((std::vector<int>{0}), g_released);
}

TEST_F(ArrayTest, AppendRangeCopiesAndGrowsByStepPlusLargeCounts) {
  GrowableArray* source = MakeArray({0, 1, 2, 3, 4, 5, 6, 7});

  // 3 + 2 > 4 with 2 below the step of 4: grows by the step alone.
  GrowableArray* small = MakeArray({100, 101, 102});
  ArrayAppendRange(small, source, 1, 2);
  EXPECT_EQ(8, small->capacity);
  EXPECT_EQ((std::vector<int>{100, 101, 102, 1, 2}), Values(small));

  // 2 + 5 > 2 with 5 not below the step of 2: grows by step + 5.
  GrowableArray* large = MakeArray({100, 101}, 2);
  ArrayAppendRange(large, source, 3, 5);
  EXPECT_EQ(9, large->capacity);
  EXPECT_EQ((std::vector<int>{100, 101, 3, 4, 5, 6, 7}), Values(large));

  // From itself, across a reallocation.
  ArrayAppendRange(large, large, 0, 7);
  EXPECT_EQ((std::vector<int>{100, 101, 3, 4, 5, 6, 7, 100, 101, 3, 4, 5, 6, 7}), Values(large));

  EXPECT_TRUE(g_released.empty());
  DestroyArray(small);
  DestroyArray(large);
  DestroyArray(source);
}

TEST_F(ArrayTest, FindStartsAtTheGivenIndex) {
  GrowableArray* array = MakeArray({5, 7, 5, 9});
  Item key = {5, 0};
  EXPECT_EQ(0, ArrayFind(array, &key, CompareKeys, 0));
  EXPECT_EQ(2, ArrayFind(array, &key, CompareKeys, 1));
  EXPECT_EQ(-1, ArrayFind(array, &key, CompareKeys, 3));
  EXPECT_EQ(-1, ArrayFind(array, &key, CompareKeys, 4));
  key.key = 8;
  EXPECT_EQ(-1, ArrayFind(array, &key, CompareKeys, 0));
  DestroyArray(array);
}

TEST_F(ArrayTest, MisuseIsFatal) {
  GrowableArray* array = MakeArray({1, 2, 3});
  GrowableArray* wide = CreateArray(2 * sizeof(Item), 4, nullptr);
  Item item = {0, 0};
  std::function<void()> misuses[] = {
      [] { CreateArray(0, 4, nullptr); },
      [] { ArrayCount(nullptr); },
      [&] { ArrayDelete(array, 3); },           // index equal to the count
      [&] { ArrayRemove(array, -1); },
      [&] { ArraySet(array, 3, &item); },
      [&] { ArrayReplace(array, 3, &item); },
      [&] { ArrayInsert(array, 4, &item); },    // past the count
      [&] { ArraySwap(array, 0, 3); },
      [&] { ArrayRemoveRange(array, 2, 2); },   // range outside the array
      [&] { ArrayAppendRange(array, array, 1, 3); },
      [&] { ArrayAppendRange(array, wide, 0, 0); },  // record sizes differ
      [&] { ArrayFind(array, &item, nullptr, 0); },
  };
  for (size_t i = 0; i < std::size(misuses); ++i) {
    SCOPED_TRACE(i);
    EXPECT_DEATH(misuses[i](), kFatalReport);
  }
  DestroyArray(wide);
  DestroyArray(array);
}

class HashTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_released.clear();
    table_ = CreateHashTable(sizeof(Item), 4, 2, HashKey, CompareKeys, RecordRelease);
  }
  void TearDown() override {
    if (table_) DestroyHashTable(table_);
  }

  void Insert(int key, int value) {
    Item item = {key, value};
    HashInsert(table_, &item);
  }
  // The stored value for key, or -1.
  int Lookup(int key) {
    Item probe = {key, -1};
    Item* found = static_cast<Item*>(HashLookup(table_, &probe));
    return found ? found->value : -1;
  }

  HashTable* table_ = nullptr;
};

TEST_F(HashTableTest, EqualKeyReplacesWithReleaseAndKeepsTheCount) {
  // 1, 5 and 9 share bucket 1.
  Insert(1, 10);
  Insert(5, 50);
  Insert(9, 90);
  Insert(2, 20);
  EXPECT_EQ(4, table_->elementCount);
  EXPECT_EQ(3, ArrayCount(table_->buckets[1]));

  Insert(5, 51);
  EXPECT_EQ((std::vector<int>{50}), g_released);
  EXPECT_EQ(4, table_->elementCount);
  EXPECT_EQ(3, ArrayCount(table_->buckets[1]));
  EXPECT_EQ(51, Lookup(5));
  EXPECT_EQ(10, Lookup(1));
  EXPECT_EQ(90, Lookup(9));
  EXPECT_EQ(20, Lookup(2));
  EXPECT_EQ(-1, Lookup(13));
}

TEST_F(HashTableTest, RemoveDeletesWithReleaseOnlyTheEqualKey) {
  Insert(1, 10);
  Insert(5, 50);
  Insert(9, 90);
  Item key = {5, 0};
  HashRemove(table_, &key);
  EXPECT_EQ((std::vector<int>{50}), g_released);
  EXPECT_EQ(-1, Lookup(5));
  EXPECT_EQ(10, Lookup(1));
  EXPECT_EQ(90, Lookup(9));
  HashRemove(table_, &key);  // absent: nothing happens
  EXPECT_EQ(1u, g_released.size());

  g_released.clear();
  DestroyHashTable(table_);
  table_ = nullptr;
  EXPECT_EQ((std::vector<int>{10, 90}), g_released);
}

TEST_F(HashTableTest, MisuseIsFatal) {
  std::function<void()> misuses[] = {
      [] { CreateHashTable(0, 4, 2, HashKey, CompareKeys, nullptr); },
      [] { CreateHashTable(sizeof(Item), 0, 2, HashKey, CompareKeys, nullptr); },
      [] { CreateHashTable(sizeof(Item), 4, 2, nullptr, CompareKeys, nullptr); },
      [] { CreateHashTable(sizeof(Item), 4, 2, HashKey, nullptr, nullptr); },
      [] {
        HashTable* table = CreateHashTable(sizeof(Item), 4, 2, HashOutOfRange, CompareKeys, nullptr);
        Item item = {1, 1};
        HashInsert(table, &item);
      },
      [] { HashLookup(nullptr, nullptr); },
  };
  for (size_t i = 0; i < std::size(misuses); ++i) {
    SCOPED_TRACE(i);
    EXPECT_DEATH(misuses[i](), kFatalReport);
  }
}

// Pool objects: a 64-byte object whose first word the make callback marks.
enum { kObjectSize = 64, kMadeMark = 0x5eed };
std::atomic<int> g_made{0};
std::atomic<int> g_destroyed{0};

void PrepareObject(void* object) {
  *static_cast<int*>(object) = kMadeMark;
  ++g_made;
}

void MakeSeparateObject(void* target) {
  void* object = MemAlloc(kObjectSize);
  PrepareObject(object);
  *static_cast<void**>(target) = object;
}

void CountDestroy(void* object) {
  EXPECT_EQ(kMadeMark, *static_cast<int*>(object));
  ++g_destroyed;
}

void FreeSeparateObject(void* object) {
  CountDestroy(object);
  MemFree(object);
}

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_made = 0;
    g_destroyed = 0;
  }
};

TEST_F(PoolTest, EmptyNonContiguousPoolMakesOneAndKeepsItForGood) {
  LockedPool* pool = CreatePool(kObjectSize, 2, false, MakeSeparateObject, FreeSeparateObject);
  EXPECT_EQ(2, g_made);
  EXPECT_EQ(2, PoolFreeCount(pool));
  void* taken[3];
  for (void*& object : taken) object = PoolTake(pool);
  EXPECT_EQ(3, g_made);  // the third came from the make callback
  EXPECT_EQ(0, PoolFreeCount(pool));
  for (void* object : taken) PoolGive(pool, object);
  EXPECT_EQ(3, PoolFreeCount(pool));
  EnterCriticalSection(&pool->lock);
  int capacity = pool->freeCapacity;
  LeaveCriticalSection(&pool->lock);
  EXPECT_EQ(4, capacity);  // the full stack doubled

  std::set<void*> again;
  for (int i = 0; i < 3; ++i) again.insert(PoolTake(pool));
  EXPECT_EQ(std::set<void*>(std::begin(taken), std::end(taken)), again);
  EXPECT_EQ(3, g_made);
  for (void* object : again) PoolGive(pool, object);
  DestroyPool(pool);
  EXPECT_EQ(3, g_destroyed);
}

TEST_F(PoolTest, ContiguousPoolFreesOnlyObjectsOutsideItsBlock) {
  // Run under the address sanitizer: freeing a block object would be an
  // invalid free, leaving an extra one a leak.
  for (int initial : {4, 0}) {
    SCOPED_TRACE(initial);
    g_made = 0;
    g_destroyed = 0;
    LockedPool* pool = CreatePool(kObjectSize, initial, true, PrepareObject, CountDestroy);
    EXPECT_EQ(initial, g_made);
    std::vector<void*> taken;
    for (int i = 0; i < initial + 2; ++i) taken.push_back(PoolTake(pool));
    EXPECT_EQ(initial + 2, g_made);
    for (int i = 0; i < initial; ++i) {
      // The initial objects sit side by side in the one block.
      unsigned char* object = static_cast<unsigned char*>(taken[i]);
      EXPECT_TRUE(object >= pool->block && object < pool->block + initial * kObjectSize);
      EXPECT_EQ(0, (object - pool->block) % kObjectSize);
    }
    EXPECT_EQ(initial + 2, static_cast<int>(std::set<void*>(taken.begin(), taken.end()).size()));
    for (void* object : taken) PoolGive(pool, object);
    DestroyPool(pool);
    EXPECT_EQ(initial + 2, g_destroyed);
  }

  // Without a make callback the objects are plain storage.
  LockedPool* plain = CreatePool(kObjectSize, 1, true, nullptr, nullptr);
  void* first = PoolTake(plain);
  void* second = PoolTake(plain);
  PoolGive(plain, second);
  PoolGive(plain, first);
  DestroyPool(plain);
}

TEST_F(PoolTest, ObjectsAreNeverSharedBetweenThreads) {
  LockedPool* pool = CreatePool(kObjectSize, 2, false, MakeSeparateObject, FreeSeparateObject);
  enum { kThreads = 8, kRounds = 2000 };
  std::atomic<int> collisions{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        int* held[2] = {static_cast<int*>(PoolTake(pool)), static_cast<int*>(PoolTake(pool))};
        for (int* object : held) object[1] = t;
        std::this_thread::yield();
        for (int* object : held)
          if (object[1] != t) ++collisions;
        PoolGive(pool, held[1]);
        PoolGive(pool, held[0]);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(0, collisions);
  EXPECT_LE(g_made, 2 * kThreads);
  EXPECT_EQ(g_made.load(), PoolFreeCount(pool));  // every object made is back
  DestroyPool(pool);
  EXPECT_EQ(g_made.load(), g_destroyed.load());
}

TEST_F(PoolTest, MisuseIsFatal) {
  std::function<void()> misuses[] = {
      [] { CreatePool(kObjectSize, 2, false, nullptr, nullptr); },  // a separate pool needs a make callback
      [] { CreatePool(0, 2, true, nullptr, nullptr); },
      [] { CreatePool(kObjectSize, -1, true, nullptr, nullptr); },
      [] { PoolTake(nullptr); },
      [] {
        LockedPool* pool = CreatePool(kObjectSize, 1, true, nullptr, nullptr);
        PoolGive(pool, nullptr);
      },
  };
  for (size_t i = 0; i < std::size(misuses); ++i) {
    SCOPED_TRACE(i);
    EXPECT_DEATH(misuses[i](), kFatalReport);
  }
}

}  // namespace
