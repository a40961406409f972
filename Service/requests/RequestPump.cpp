#include "Service/requests/RequestPump.h"

#include <cstddef>
#include <cstring>

#include "Service/requests/DriveRequests.h"
#include "common/DebugLog.h"
#include "common/Fatal.h"
#include "platform/clock.h"

namespace {

void FinishWorker(DriverChannel* channel) {
  EnterCriticalSection(&channel->workerLock);
  // Only the pump's stop waits for the count to reach 0.
  if (--channel->activeWorkers == 0 && channel->pumpStopping) SetEvent(channel->workersDone);
  LeaveCriticalSection(&channel->workerLock);
}

DWORD RunWorker(void* parameter) {
  RequestSlot* slot = static_cast<RequestSlot*>(parameter);
  DriverChannel* channel = slot->channel;
  DWORD length = slot->byteCount;
  // The worker's own buffers: about 133 KB of the pool thread's stack.
  uint8_t requestCopy[kGeneralRequestSize];
  uint8_t reply[kReplyHeaderSize];
  uint8_t largeArea[kWriteRequestSize];

  if (length <= kGeneralRequestSize) {
    memcpy(requestCopy, slot->buffer, length);
    memset(requestCopy + length, 0, kGeneralRequestSize - length);
    PostSlot(slot);
    DWORD capacity = ReplyCapacityFor(LoadLe32(requestCopy + DriverRequest::kOpcode));
    ServeRequest(channel, requestCopy, length, capacity == kLargeReplySize ? largeArea : reply, capacity);
  } else {
    FATAL_UNLESS(length <= kWriteRequestSize);
    memcpy(largeArea, slot->buffer, length);
    PostSlot(slot);
    // Only writes carry more than a general slot holds; anything else is dropped.
    if (LoadLe32(largeArea + DriverRequest::kOpcode) == OpWrite)
      ServeRequest(channel, largeArea, length, reply, kReplyHeaderSize);
  }
  FinishWorker(channel);
  return 0;
}

// Counts a worker for the slot and queues it, unless the pump is stopping:
// then the slot is left idle, as nothing is served any more.
void StartWorker(DriverChannel* channel, RequestSlot* slot) {
  EnterCriticalSection(&channel->workerLock);
  bool stopping = channel->pumpStopping;
  if (!stopping) ++channel->activeWorkers;
  channel->lastRequestMs = GetTickCount64();
  LeaveCriticalSection(&channel->workerLock);
  if (stopping) return;
  if (!QueueUserWorkItem(RunWorker, slot)) RunWorker(slot);
}

// A fetch completed on the device's completion thread: a request goes to a
// worker from here at once, with no hop through the pump; a failed fetch
// wakes the pump through the slot's event, which deals with it.
void CompleteSlotFetch(DWORD error, DWORD bytes, OVERLAPPED* overlapped) {
  RequestSlot* slot = reinterpret_cast<RequestSlot*>(reinterpret_cast<uint8_t*>(overlapped) -
                                                     offsetof(RequestSlot, overlapped));
  if (error != ERROR_SUCCESS) {
    SetEvent(slot->overlapped.hEvent);
    return;
  }
  slot->byteCount = bytes;
  StartWorker(slot->channel, slot);
}

// Collects a completed fetch and hands it to a worker. A fetch that failed
// (the driver cancelled it or went away) carries no request: the slot is
// left idle rather than served or re-posted into the same failure.
void HandleCompletedSlot(DriverChannel* channel, RequestSlot* slot) {
  if (!GetOverlappedResult(channel->overlappedDevice, &slot->overlapped, &slot->byteCount, TRUE)) {
    DWORD error = GetLastError();
    DebugLog(1, "request fetch failed with error %u", static_cast<unsigned>(error));
    // The driver's end of the channel closed: nothing will be served again,
    // which the drive table's listeners are told once.
    if (error == ERROR_BROKEN_PIPE && !channel->driverLost) {
      channel->driverLost = true;
      DebugLog(1, "the driver closed its channel: no drive is served any more");
      RaiseDriveEvent(channel->driveTable, nullptr, DriveEventDriverLost);
    }
    return;
  }
  StartWorker(channel, slot);
}

DWORD RunPump(void* parameter) {
  DriverChannel* channel = static_cast<DriverChannel*>(parameter);
  const DWORD stopIndex = DWORD{WAIT_OBJECT_0} + kRequestSlotCount;
  for (;;) {
    DWORD result = WaitForMultipleObjects(kWaitArraySize, channel->waitArray, FALSE, 1000);
    if (result < stopIndex) {
      HandleCompletedSlot(channel, channel->slots[result - WAIT_OBJECT_0]);
    } else if (result == stopIndex) {
      break;
    } else if (result == WAIT_TIMEOUT) {
      // Requests reach the workers without waking the pump: the drives are
      // checked only when none came for the last second either.
      EnterCriticalSection(&channel->workerLock);
      bool quiet = GetTickCount64() - channel->lastRequestMs >= 1000;
      LeaveCriticalSection(&channel->workerLock);
      if (quiet) DriveTableTick(channel->driveTable);
    } else {
      FatalError();
    }
  }
  SetEvent(channel->stoppedEvent);
  return 0;
}

}  // namespace

void StartRequestPump(DriverChannel* channel) {
  FATAL_UNLESS(channel && !channel->pumpThread);
  EnterCriticalSection(&channel->workerLock);
  channel->pumpStopping = false;
  LeaveCriticalSection(&channel->workerLock);
  channel->pumpThread = CreateThread(RunPump, channel, &channel->pumpThreadId);
  FATAL_UNLESS(channel->pumpThread);
  // A fetch that completed before this is found by the pump through its
  // event; from here on they go to the workers straight from the device.
  BindIoCompletionCallback(channel->overlappedDevice, CompleteSlotFetch, 0);
}

void StopRequestPump(DriverChannel* channel) {
  FATAL_UNLESS(channel && channel->pumpThread);
  EnterCriticalSection(&channel->workerLock);
  channel->pumpStopping = true;
  LeaveCriticalSection(&channel->workerLock);
  SetEvent(channel->stopEvent);
  WaitForSingleObject(channel->stoppedEvent, INFINITE);
  CloseHandle(channel->pumpThread);
  channel->pumpThread = nullptr;
  channel->pumpThreadId = 0;
  // No worker is queued any more; the running ones still use the drive
  // table and the channel, which are destroyed next.
  for (;;) {
    EnterCriticalSection(&channel->workerLock);
    int active = channel->activeWorkers;
    LeaveCriticalSection(&channel->workerLock);
    if (active == 0) break;
    WaitForSingleObject(channel->workersDone, INFINITE);
  }
}

DWORD ReplyCapacityFor(uint32_t opcode) {
  bool large = opcode == OpQueryInformation || opcode == OpQueryDirectory || opcode == OpRead;
  return large ? kLargeReplySize : kReplyHeaderSize;
}

void ServeRequest(DriverChannel* channel, const uint8_t* request, DWORD requestLength, uint8_t* reply,
                  DWORD capacity) {
  memset(reply, 0, capacity);
  memcpy(reply + DriverReply::kId, request + DriverRequest::kId, 8);
  DWORD replyLength = capacity;
  Drive* drive = AcquireDriveByLetter(channel->driveTable, static_cast<char>(request[DriverRequest::kLetter]));
  if (!drive || !IsMounted(drive)) {
    StoreLe32(reply + DriverReply::kStatus, STATUS_BAD_NETWORK_PATH);
    replyLength = kReplyHeaderSize;
  } else {
    DispatchDriveRequest(drive, request, requestLength, reply, &replyLength);
  }
  SendReply(channel, LoadLe32(request + DriverRequest::kOpcode), reply, replyLength);
  if (drive) ReleaseDrive(drive);
}
