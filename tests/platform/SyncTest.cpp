#include <gtest/gtest.h>
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "platform/sync.h"

namespace {

// Bounded waits for things that must happen; a hang becomes a failure.
constexpr DWORD kPatienceMs = 10000;

struct EventCase {
  const char* name;
  bool manualReset;
  DWORD secondWait;  // after one wait has returned the set event
};

TEST(SyncEventTest, ManualEventsStaySetAndAutoResetEventsAreConsumedOnce) {
  const EventCase cases[] = {{"manual", true, WAIT_OBJECT_0}, {"auto", false, WAIT_TIMEOUT}};
  for (const EventCase& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE event = CreateEvent(c.manualReset, false);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    // Setting a set event changes nothing: one consuming wait clears it.
    EXPECT_TRUE(SetEvent(event));
    EXPECT_TRUE(SetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), c.secondWait);
    EXPECT_TRUE(ResetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 20), WAIT_TIMEOUT);
    EXPECT_TRUE(CloseHandle(event));
  }
}

TEST(SyncEventTest, FirstSignalledIndexWinsAndOnlyTheReturnedEventIsConsumed) {
  HANDLE clear = CreateEvent(true, false);
  HANDLE manual = CreateEvent(true, true);
  HANDLE automatic = CreateEvent(false, true);
  HANDLE all[] = {clear, manual, automatic};

  EXPECT_EQ(WaitForMultipleObjects(3, all, FALSE, 0), WAIT_OBJECT_0 + 1);
  // The auto-reset event was signalled too but not returned: still set.
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
  SetEvent(automatic);

  ResetEvent(manual);
  EXPECT_EQ(WaitForMultipleObjects(3, all, FALSE, 0), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(WaitForMultipleObjects(3, all, FALSE, 20), WAIT_TIMEOUT);

  HANDLE withNull[] = {clear, nullptr};
  EXPECT_EQ(WaitForMultipleObjects(2, withNull, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(WaitForMultipleObjects(0, all, FALSE, 0), WAIT_FAILED);
  std::vector<HANDLE> tooMany(MAXIMUM_WAIT_OBJECTS + 1, clear);
  EXPECT_EQ(WaitForMultipleObjects(static_cast<DWORD>(tooMany.size()), tooMany.data(), FALSE, 0), WAIT_FAILED);
  for (HANDLE handle : all) CloseHandle(handle);
}

struct Waiter {
  HANDLE automatic;
  HANDLE quit;
  HANDLE woke;
};

// Waits for [automatic, quit]; the index returned is the thread's result.
DWORD WaitForEither(void* argument) {
  Waiter* waiter = static_cast<Waiter*>(argument);
  HANDLE objects[] = {waiter->automatic, waiter->quit};
  DWORD result = WaitForMultipleObjects(2, objects, FALSE, kPatienceMs);
  if (result == WAIT_OBJECT_0) SetEvent(waiter->woke);
  return result;
}

TEST(SyncEventTest, OneSetOfAnAutoResetEventWakesExactlyOneOfTwoWaiters) {
  Waiter waiter{CreateEvent(false, false), CreateEvent(true, false), CreateEvent(true, false)};
  HANDLE threads[2];
  for (HANDLE& thread : threads) {
    thread = CreateThread(WaitForEither, &waiter);
    ASSERT_NE(thread, nullptr);
  }
  Sleep(50);  // both are most likely waiting; the outcome must not depend on it
  SetEvent(waiter.automatic);
  ASSERT_EQ(WaitForSingleObject(waiter.woke, kPatienceMs), WAIT_OBJECT_0);
  Sleep(50);  // room for a second, wrongful wake-up
  SetEvent(waiter.quit);
  ASSERT_EQ(WaitForSingleObject(threads[0], kPatienceMs), WAIT_OBJECT_0);
  ASSERT_EQ(WaitForSingleObject(threads[1], kPatienceMs), WAIT_OBJECT_0);
  DWORD results[2];
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(GetExitCodeThread(threads[i], &results[i]));
  std::vector<DWORD> sorted{std::min(results[0], results[1]), std::max(results[0], results[1])};
  EXPECT_EQ(sorted, (std::vector<DWORD>{WAIT_OBJECT_0, WAIT_OBJECT_0 + 1}));
  // The one set was consumed by the waiter it woke.
  EXPECT_EQ(WaitForSingleObject(waiter.automatic, 0), WAIT_TIMEOUT);
  for (HANDLE handle : {waiter.automatic, waiter.quit, waiter.woke, threads[0], threads[1]}) CloseHandle(handle);
}

struct ThreadProbe {
  HANDLE go;
  HANDLE done = nullptr;
  std::atomic<DWORD> seenId{0};
};

DWORD RunProbe(void* argument) {
  ThreadProbe* probe = static_cast<ThreadProbe*>(argument);
  probe->seenId = GetCurrentThreadId();
  WaitForSingleObject(probe->go, kPatienceMs);
  if (probe->done) SetEvent(probe->done);
  return 42;
}

TEST(SyncThreadTest, HandleIsSignalledWhenTheThreadEnds) {
  ThreadProbe probe;
  probe.go = CreateEvent(true, false);
  DWORD id = 0;
  HANDLE thread = CreateThread(RunProbe, &probe, &id);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_FALSE(SetEvent(thread));

  SetEvent(probe.go);
  ASSERT_EQ(WaitForSingleObject(thread, kPatienceMs), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);  // stays signalled
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(id, probe.seenId.load());
  EXPECT_NE(id, GetCurrentThreadId());
  CloseHandle(thread);

  // A handle closed while its thread runs: the thread keeps its own
  // reference and ends cleanly (ASan reports any use after free or leak).
  ResetEvent(probe.go);
  HANDLE done = CreateEvent(true, false);
  probe.done = done;
  thread = CreateThread(RunProbe, &probe);
  ASSERT_NE(thread, nullptr);
  CloseHandle(thread);
  SetEvent(probe.go);
  ASSERT_EQ(WaitForSingleObject(done, kPatienceMs), WAIT_OBJECT_0);
  Sleep(20);  // lets the thread finish its last steps before the test's end
  CloseHandle(done);
  CloseHandle(probe.go);
}

struct PoolLoad {
  HANDLE release;
  std::atomic<int> started{0};
  std::atomic<int> running{0};
  std::atomic<int> mostRunning{0};
  std::atomic<int> finished{0};
};

DWORD RunLoadItem(void* argument) {
  PoolLoad* load = static_cast<PoolLoad*>(argument);
  ++load->started;
  int now = ++load->running;
  int most = load->mostRunning.load();
  while (now > most && !load->mostRunning.compare_exchange_weak(most, now)) {
  }
  WaitForSingleObject(load->release, kPatienceMs);
  --load->running;
  ++load->finished;
  return 0;
}

TEST(SyncThreadPoolTest, RunsEveryItemWithAtMostTheBoundOfWorkers) {
  PoolLoad load;
  load.release = CreateEvent(true, false);
  const int total = kThreadPoolMaxWorkers + 8;
  for (int i = 0; i < total; ++i) ASSERT_TRUE(QueueUserWorkItem(RunLoadItem, &load));
  for (int i = 0; i < 2000 && load.started.load() < kThreadPoolMaxWorkers; ++i) Sleep(5);
  Sleep(50);  // room for workers beyond the bound, which must not exist
  EXPECT_EQ(load.started.load(), kThreadPoolMaxWorkers);
  SetEvent(load.release);
  ShutdownThreadPool();
  EXPECT_EQ(load.finished.load(), total);
  EXPECT_EQ(load.mostRunning.load(), kThreadPoolMaxWorkers);

  // Usable again after a shut-down.
  ASSERT_TRUE(QueueUserWorkItem(RunLoadItem, &load));
  ShutdownThreadPool();
  EXPECT_EQ(load.finished.load(), total + 1);
  CloseHandle(load.release);
}

int CountThreads() {
  int count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(tasks))
      if (entry->d_name[0] != '.') ++count;
    closedir(tasks);
  }
  return count;
}

// A burst of items that each wait leaves at most kThreadPoolMaxIdle idle
// workers behind once it is over, long before the idle time-out.
TEST(SyncThreadPoolTest, ABurstLeavesFewIdleWorkers) {
  // A sanitizer's runtime starts a thread of its own with the process's
  // first new thread: let that happen before counting.
  std::thread([] {}).join();
  int before = CountThreads();
  PoolLoad load;
  load.release = CreateEvent(true, false);
  for (int i = 0; i < kThreadPoolMaxWorkers; ++i) ASSERT_TRUE(QueueUserWorkItem(RunLoadItem, &load));
  for (int i = 0; i < 2000 && load.started.load() < kThreadPoolMaxWorkers; ++i) Sleep(5);
  ASSERT_EQ(load.started.load(), kThreadPoolMaxWorkers);
  EXPECT_GE(CountThreads(), before + kThreadPoolMaxWorkers);
  SetEvent(load.release);
  int after = 0;
  for (int i = 0; i < 400; ++i) {
    after = CountThreads();
    if (load.finished.load() == kThreadPoolMaxWorkers && after <= before + kThreadPoolMaxIdle) break;
    Sleep(5);
  }
  EXPECT_EQ(load.finished.load(), kThreadPoolMaxWorkers);
  EXPECT_LE(after, before + kThreadPoolMaxIdle);
  ShutdownThreadPool();
  CloseHandle(load.release);
}

}  // namespace
