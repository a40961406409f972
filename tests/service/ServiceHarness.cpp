/*
 * Runs the request service over a fake driver and records what its drives report. Start builds
 * from the bottom up (driver, table, channel, pump) and then waits for the pending fetches;
 * Shutdown begins with the pump. In between, Serve delivers one record and waits for the reply to
 * it. The recorder's callback appends under the mutex that Events and Count also take.
 */
#include "tests/service/ServiceHarness.h"

#include <algorithm>

namespace servicetest {

void EventRecorderT::Attach(DriveTable* table, uint32_t mask) { AddListener(table, OnEvent, mask, this); }

void EventRecorderT::OnEvent(DriveTable*, Drive* drive, uint32_t event, void* self) {
  auto* me = static_cast<EventRecorderT*>(self);
  std::lock_guard<std::mutex> guard(me->mutex_);
  me->events_.push_back(_RecordedEvent{drive ? DriveLetter(drive) : '\0', event});
}

std::vector<_RecordedEvent> EventRecorderT::Events() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return events_;
}

size_t EventRecorderT::Count(uint32_t event) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return static_cast<size_t>(
      std::count_if(events_.begin(), events_.end(), [event](const _RecordedEvent& e) { return e.event == event; }));
}

bool IsBeingDestroyed(Drive* drive) {
  EnterCriticalSection(&drive->table->useLock);
  // Copied under the lock and returned after it is released, so a false can be out of date by the
  // time the caller looks at it.
  bool destroying = drive->destroying;
  LeaveCriticalSection(&drive->table->useLock);
  return destroying;
}

UserInterfaceDelegateT AcceptingDelegate() {
  UserInterfaceDelegateT delegate;
  delegate.userData = nullptr;
  delegate.banner = [](void*, const char*, SessionT*) {};
  delegate.progress = [](void*, int) {};
  delegate.passwordPrompt = [](void*, const char*, char*, int, char*, int, bool*) { return false; };
  delegate.keyboardInteractivePrompt = [](void*, const char*, const char*, const char*, const char*, const char*,
                                          bool, char*, int) { return false; };
  delegate.hostKeyCheck = [](void*, const char*, _HostKeyMethod*, const uint8_t*, int, const uint8_t*, int) {
    return true;
  };
  delegate.passwordChange = [](void*, const char*, const char*, const char*, char*, char*, int, bool) {
    return false;
  };
  return delegate;
}

ServiceHarnessT::ServiceHarnessT(testsupport::_FakeDriverOptions options) : driver_(options) {}

ServiceHarnessT::~ServiceHarnessT() { Shutdown(); }

bool ServiceHarnessT::Start(std::string* why) {
  if (!driver_.Start()) {
    *why = "the fake driver cannot listen";
    return false;
  }
  table_ = CreateDriveTable();
  channel_ = OpenDriverChannel(table_);
  if (!channel_) {
    *why = "the channel did not open";
    return false;
  }
  SetChannel(table_, channel_);
  StartRequestPump(channel_);
  // Set before the wait below, so that a Start which fails there still gets its pump stopped by
  // Shutdown.
  pumping_ = true;
  if (!driver_.WaitForPendingFetches(kRequestSlotCount)) {
    *why = "the 24 fetches did not arrive";
    return false;
  }
  return true;
}

void ServiceHarnessT::Shutdown() {
  // Each handle is cleared once it is released, so a second call skips these steps: ServedDriveT's
  // destructor calls Shutdown, and then the harness's own destructor does again.
  if (pumping_) StopRequestPump(channel_);
  pumping_ = false;
  if (table_) DestroyDriveTable(table_);
  table_ = nullptr;
  if (channel_) CloseDriverChannel(channel_);
  channel_ = nullptr;
  driver_.Stop();
}

bool ServiceHarnessT::Serve(const testsupport::RequestRecordT& request, testsupport::_FakeReply* reply) {
  if (driver_.Deliver(request.Bytes()) == 0) return false;
  // The reply is matched by the request id, the 64-bit field at offset 0 of the record.
  return driver_.WaitForReply(testsupport::ReplyField64(request.Bytes(), 0), reply);
}

}  // namespace servicetest
