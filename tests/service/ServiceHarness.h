// The drive request service as the manager runs it, over the fake driver:
// drive table, driver channel and request pump, stopped in the manager's
// order; a listener that records drive events; a delegate that accepts
// host keys and answers no prompts.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "Service/requests/Drive.h"
#include "Service/requests/DriverChannel.h"
#include "Service/requests/RequestPump.h"
#include "tests/fixtures/FakeDriver.h"

namespace servicetest {

struct _RecordedEvent {
  char letter;  // 0 for an event of no drive
  uint32_t event;
};

class EventRecorderT {
 public:
  void Attach(DriveTable* table, uint32_t mask = 7);
  std::vector<_RecordedEvent> Events() const;
  size_t Count(uint32_t event) const;

 private:
  static void OnEvent(DriveTable* table, Drive* drive, uint32_t event, void* self);
  mutable std::mutex mutex_;
  std::vector<_RecordedEvent> events_;
};

// Accepts every host key; cancels every prompt.
UserInterfaceDelegateT AcceptingDelegate();
// Whether DestroyDrive has begun on the drive (read under the use lock).
bool IsBeingDestroyed(Drive* drive);

class ServiceHarnessT {
 public:
  explicit ServiceHarnessT(testsupport::_FakeDriverOptions options = {});
  ~ServiceHarnessT();

  // Starts the fake driver, then the table, channel and pump; waits until
  // the 24 fetches are pending.
  bool Start(std::string* why);
  // Stops the pump, destroys the table, closes the channel, stops the fake.
  void Shutdown();

  testsupport::FakeDriverT& Driver() { return driver_; }
  DriveTable* Table() { return table_; }
  DriverChannel* Channel() { return channel_; }

  // Hands the record to the manager and waits for its reply.
  bool Serve(const testsupport::RequestRecordT& request, testsupport::_FakeReply* reply);

 private:
  testsupport::FakeDriverT driver_;
  DriveTable* table_ = nullptr;
  DriverChannel* channel_ = nullptr;
  bool pumping_ = false;
};

// The reply's NTSTATUS.
inline uint32_t ReplyStatus(const testsupport::_FakeReply& reply) { return testsupport::ReplyField32(reply.record, 8); }

}  // namespace servicetest
