// Faults and time on demand for tests, through the platform's system call
// table (platform/syscalls.h):
//  - SystemCallFaultT makes chosen calls of one entry fail with a chosen
//    error (errno for the POSIX calls, the SQLite result code for the SQLite
//    calls) while every other call goes through;
//  - ManualClockT stands a clock in for the monotonic one that moves only
//    when the test moves it; timed waits (WaitForMultipleObjects) then end
//    when the test has moved the clock past their time, and at no other
//    time.
// Each puts the real entries back when it goes; one of each kind at a time.
#pragma once

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <type_traits>

#include "platform/syscalls.h"

namespace testsupport {

// What one armed entry does. Calls are counted from the arming on.
struct _FaultPlan {
  std::atomic<int> calls{0};    // calls seen
  std::atomic<int> failed{0};   // calls failed
  int first = 0;                // the 1-based call that fails first
  int count = 0;                // how many calls fail from there on
  int error = 0;                // errno, or an SQLite result code
};

namespace faultdetail {

template <typename Function>
struct EntryTraits;

// Whether a call of an entry fails now, by its plan. Counted calls that do
// not fail go through to the real call.
bool TakeFault(_FaultPlan* plan);

template <typename Result, typename First, typename... Rest>
struct EntryTraits<Result (*)(First, Rest...)> {
  template <_FaultPlan* Plan, Result (*_SystemCalls::*Entry)(First, Rest...)>
  static Result Call(First first, Rest... rest) {
    if (TakeFault(Plan)) {
      // The SQLite entries return their code; the POSIX ones -1 and errno.
      if constexpr (std::is_same_v<First, sqlite3*> || std::is_same_v<First, sqlite3_stmt*> ||
                    std::is_same_v<First, const char*>) {
        return static_cast<Result>(Plan->error);
      } else {
        errno = Plan->error;
        return static_cast<Result>(-1);
      }
    }
    return (DefaultSystemCalls().*Entry)(first, rest...);
  }
};

// One plan per entry.
template <auto Entry>
inline _FaultPlan g_plan;

}  // namespace faultdetail

// Fails calls of one entry of the system call table:
//   SystemCallFaultT<&_SystemCalls::send> fault;
//   fault.FailNth(3, ECONNRESET);   // the third send from now fails
template <auto Entry>
class SystemCallFaultT {
 public:
  SystemCallFaultT() = default;
  // Puts the real call back in this entry alone.
  ~SystemCallFaultT() { SetSystemCall(Entry, DefaultSystemCalls().*Entry); }
  SystemCallFaultT(const SystemCallFaultT&) = delete;
  SystemCallFaultT& operator=(const SystemCallFaultT&) = delete;

  // The nth call from now fails with error, and the count calls after it
  // too (INT_MAX: every call from then on).
  void FailNth(int nth, int error, int count = 1) {
    _FaultPlan& plan = faultdetail::g_plan<Entry>;
    SetSystemCall(Entry, DefaultSystemCalls().*Entry);
    plan.calls = 0;
    plan.failed = 0;
    plan.first = nth;
    plan.count = count;
    plan.error = error;
    using Traits = faultdetail::EntryTraits<std::remove_cv_t<std::remove_reference_t<decltype(DefaultSystemCalls().*Entry)>>>;
    SetSystemCall(Entry, &Traits::template Call<&faultdetail::g_plan<Entry>, Entry>);
  }
  // Every call from now on fails.
  void FailAll(int error) { FailNth(1, error, INT_MAX); }
  int Calls() const { return faultdetail::g_plan<Entry>.calls.load(); }
  int Failed() const { return faultdetail::g_plan<Entry>.failed.load(); }
};

// A monotonic clock moved by hand. It starts where the real clock stands.
class ManualClockT {
 public:
  ManualClockT();
  ~ManualClockT();
  ManualClockT(const ManualClockT&) = delete;
  ManualClockT& operator=(const ManualClockT&) = delete;

  int64_t Now() const;
  // Moves the clock on and wakes every timed wait to look at it.
  void Advance(int64_t milliseconds);
  // Waits until the thread (GetCurrentThreadId's value) sits in a timed
  // wait on this clock that began or looked at the time after the last
  // move: it is waiting for the clock, and a move now is seen by it. False
  // when that has not happened within limitMs of real time.
  bool WaitUntilWaiting(unsigned long threadId, int limitMs = 20000);
};

}  // namespace testsupport
