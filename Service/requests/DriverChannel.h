// The driver channel: the two handles on the file-system driver's device,
// the start-up handshake, the 24 request slots whose fetches stay pending in
// the driver, and the calls that answer requests and mount letters. The
// protocol's codes and record layouts are in driver/protocol/DriverProtocol.h.
#pragma once

#include "platform/byteorder.h"

#include <cstdint>

#include "connection/DriveConnection.h"
#include "driver/protocol/DriverProtocol.h"
#include "platform/device.h"
#include "platform/sync.h"

struct DriveTable;

// The manager's side of the fetches: 24 pending at once, the first 8 of
// them write fetches.
enum : uint32_t {
  kRequestSlotCount = 24,
  kWriteSlotCount = 8,
  kWaitArraySize = kRequestSlotCount + 1,
};

struct DriverChannel;

// One pending fetch: the driver owns the slot while its fetch is pending,
// then the pump and one worker until the worker has copied the request out.
struct RequestSlot {
  DriverChannel* channel;
  OVERLAPPED overlapped;  // its event is the slot's own auto-reset event
  DWORD byteCount;
  bool writeSlot;
  DWORD capacity;
  uint8_t* buffer;
};

struct SlotSerialCounter {
  CRITICAL_SECTION lock;
  uint64_t next GUARDED_BY(lock);
};

struct DriverChannel {
  DriveTable* driveTable;  // not owned
  HANDLE pumpThread;
  DWORD pumpThreadId;
  HANDLE stopEvent;
  HANDLE stoppedEvent;
  HANDLE syncDevice;
  HANDLE overlappedDevice;
  SlotSerialCounter* serial;
  RequestSlot* slots[kRequestSlotCount];  // 0-7 write slots, 8-23 general slots
  HANDLE waitArray[kWaitArraySize];       // the slot events, then the stop event
  // Workers between their queuing and their reply: the pump's stop waits
  // for them, so that none outlives the drive table or the channel.
  CRITICAL_SECTION workerLock;
  int activeWorkers GUARDED_BY(workerLock);
  // Set by the pump's stop: completed fetches start no worker any more.
  bool pumpStopping GUARDED_BY(workerLock);
  HANDLE workersDone;
  // When a request last went to a worker (GetTickCount64).
  uint64_t lastRequestMs GUARDED_BY(workerLock);
  // Set by the pump when a fetch found the driver gone (pump thread only).
  bool driverLost;
};

// Opens both device handles, shakes hands with the driver and posts the 24
// slots. On failure shows the reason in a message box and returns null.
DriverChannel* OpenDriverChannel(DriveTable* table);
// After the pump has stopped: closes the events and the device handles
// (which gives back every posted fetch), then frees the slots.
void CloseDriverChannel(DriverChannel* channel);

// Takes the next serial and issues the slot's fetch on the overlapped handle.
void PostSlot(RequestSlot* slot);
uint64_t TakeSlotSerial(DriverChannel* channel);
void SendReply(DriverChannel* channel, uint32_t opcode, const uint8_t* reply, DWORD length);
// True when the driver mounted the letter.
bool MountLetter(DriverChannel* channel, char letter);
void UnmountLetter(DriverChannel* channel, char letter);

// The NTSTATUS a drive result is answered with; MaxStatus and above are fatal.
NTSTATUS MapDriveStatus(int32_t status);
// A FILETIME from seconds since 1970, taken as an unsigned 32-bit number.
uint64_t UnixTimeToFileTime(uint32_t seconds);
