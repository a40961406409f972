#include "platform/syscalls.h"

#include <sqlite3.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>

namespace {

int64_t RealMonotonicMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int RealClockChanged() { return -1; }

const _SystemCalls kDefaultCalls = {
    ::socket,
    ::connect,
    ::accept4,
    ::recv,
    ::send,
    ::sendmsg,
    ::poll,
    ::eventfd,
    ::read,
    ::write,
    ::sqlite3_open_v2,
    ::sqlite3_prepare_v2,
    ::sqlite3_step,
    ::sqlite3_exec,
    RealMonotonicMs,
    RealClockChanged,
};

std::atomic<const _SystemCalls*> g_calls{&kDefaultCalls};

// Every table once put in force stays in memory: a call that read the old
// table pointer may still be reading an entry from it. Tests replace
// entries a handful of times, so this stays small.
std::mutex g_tablesLock;

std::deque<_SystemCalls>& Tables() {
  static auto* tables = new std::deque<_SystemCalls>;
  return *tables;
}

}  // namespace

const _SystemCalls& SystemCalls() { return *g_calls.load(std::memory_order_acquire); }

const _SystemCalls& DefaultSystemCalls() { return kDefaultCalls; }

void SetSystemCalls(const _SystemCalls& calls) {
  std::lock_guard<std::mutex> guard(g_tablesLock);
  Tables().push_back(calls);
  g_calls.store(&Tables().back(), std::memory_order_release);
}

void RestoreSystemCalls() { g_calls.store(&kDefaultCalls, std::memory_order_release); }
