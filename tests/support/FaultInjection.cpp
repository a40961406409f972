#include "tests/support/FaultInjection.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>

#include "platform/sync.h"

namespace testsupport {

namespace faultdetail {

bool TakeFault(_FaultPlan* plan) {
  int call = ++plan->calls;
  if (call < plan->first || call - plan->first >= plan->count) return false;
  ++plan->failed;
  return true;
}

}  // namespace faultdetail

namespace {

// The manual clock's state. Every move leaves the descriptor that waits
// watch readable for good and hands out a fresh one, so that no wait misses
// a move between reading the descriptor and polling it. Old descriptors are
// never closed, as a wait may still poll one; a test moves its clock a
// bounded number of times.
struct _ManualClock {
  std::mutex lock;
  std::atomic<int64_t> now{0};
  std::atomic<int> current{-1};
  // Threads that looked for the descriptor (and so are about to wait on
  // it) since the last move.
  std::mutex waitingLock;
  std::condition_variable waitingChanged;
  std::set<unsigned long> waiting;
};

_ManualClock g_clock;

int64_t ManualMonotonicMs() { return g_clock.now.load(); }

int ManualClockChanged() {
  // Registering and taking the descriptor happen under the lock of moves:
  // a move between the two would clear the registration and leave this
  // wait on the fresh descriptor unregistered, so that a test waiting for
  // it to wait again would wait in vain.
  std::lock_guard<std::mutex> moveGuard(g_clock.lock);
  {
    std::lock_guard<std::mutex> guard(g_clock.waitingLock);
    g_clock.waiting.insert(GetCurrentThreadId());
  }
  g_clock.waitingChanged.notify_all();
  return g_clock.current.load();
}

int MakeClockDescriptor() {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) abort();
  return fd;
}

}  // namespace

ManualClockT::ManualClockT() {
  std::lock_guard<std::mutex> guard(g_clock.lock);
  g_clock.now = DefaultSystemCalls().monotonicMs();
  g_clock.current = MakeClockDescriptor();
  SetSystemCall(&_SystemCalls::monotonicMs, ManualMonotonicMs);
  SetSystemCall(&_SystemCalls::clockChanged, ManualClockChanged);
}

ManualClockT::~ManualClockT() {
  SetSystemCall(&_SystemCalls::monotonicMs, DefaultSystemCalls().monotonicMs);
  SetSystemCall(&_SystemCalls::clockChanged, DefaultSystemCalls().clockChanged);
  // Waits that started under this clock are woken to see the real one.
  Advance(0);
}

int64_t ManualClockT::Now() const { return g_clock.now.load(); }

void ManualClockT::Advance(int64_t milliseconds) {
  std::lock_guard<std::mutex> guard(g_clock.lock);
  g_clock.now += milliseconds;
  {
    std::lock_guard<std::mutex> waitingGuard(g_clock.waitingLock);
    g_clock.waiting.clear();
  }
  int old = g_clock.current.exchange(MakeClockDescriptor());
  uint64_t one = 1;
  if (write(old, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) abort();
}

bool ManualClockT::WaitUntilWaiting(unsigned long threadId, int limitMs) {
  std::unique_lock<std::mutex> guard(g_clock.waitingLock);
  return g_clock.waitingChanged.wait_for(guard, std::chrono::milliseconds(limitMs),
                                         [&] { return g_clock.waiting.count(threadId) > 0; });
}

}  // namespace testsupport
