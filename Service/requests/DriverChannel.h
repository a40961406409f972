// The driver channel: the two handles on the file-system driver's device,
// the start-up handshake, the 24 request slots whose fetches stay pending in
// the driver, and the calls that answer requests and mount letters. Also the
// driver protocol's codes and the byte layout of its request and reply
// records, which are read and written byte by byte at their offsets.
#pragma once

#include "platform/byteorder.h"

#include <cstdint>

#include "connection/DriveConnection.h"
#include "platform/device.h"
#include "platform/sync.h"

struct DriveTable;

enum : DWORD {
  IOCTL_GET_REQUEST = 0x222000,
  IOCTL_GET_WRITE_REQUEST = 0x222004,
  IOCTL_COMPLETE_CREATE = 0x222008,
  IOCTL_COMPLETE_ACKNOWLEDGE = 0x22200C,
  IOCTL_COMPLETE_QUERY_INFORMATION = 0x222010,
  IOCTL_COMPLETE_QUERY_DIRECTORY = 0x222014,
  IOCTL_COMPLETE_READ = 0x222018,
  IOCTL_COMPLETE_WRITE = 0x22201C,
  IOCTL_COMPLETE_CLOSE = 0x222020,
  IOCTL_MOUNT = 0x222024,
  IOCTL_COMPLETE_DELETE = 0x22202C,
  IOCTL_COMPLETE_RENAME = 0x222030,
  IOCTL_UNMOUNT = 0x222034,
  IOCTL_COMPLETE_SET_INFORMATION = 0x222038,
  IOCTL_REGISTER_CLIENT = 0x22203C,
  IOCTL_GET_VERSION = 0x222040,
  IOCTL_PROBE = 0x222400,
};

enum DriverOpcode : uint32_t {
  OpCreate = 1,
  OpAcknowledge = 2,
  OpQueryInformation = 3,
  OpSetInformation = 4,
  OpQueryDirectory = 5,
  OpRead = 6,
  OpWrite = 7,
  OpClose = 8,
  OpDelete = 9,
  OpRename = 10,
};

typedef uint32_t NTSTATUS;

enum : NTSTATUS {
  STATUS_SUCCESS = 0x00000000,
  STATUS_NO_MORE_FILES = 0x80000006,
  STATUS_NO_SUCH_FILE = 0xC000000F,
  STATUS_END_OF_FILE = 0xC0000011,
  STATUS_ACCESS_DENIED = 0xC0000022,
  STATUS_OBJECT_NAME_NOT_FOUND = 0xC0000034,
  STATUS_OBJECT_NAME_COLLISION = 0xC0000035,
  STATUS_FILE_INVALID = 0xC0000098,
  STATUS_FILE_IS_A_DIRECTORY = 0xC00000BA,
  STATUS_BAD_NETWORK_PATH = 0xC00000BE,
  STATUS_DIRECTORY_NOT_EMPTY = 0xC0000101,
  STATUS_NOT_A_DIRECTORY = 0xC0000103,
  STATUS_NETWORK_UNREACHABLE = 0xC000023C,
};

enum : uint32_t {
  // 8: directory entries of 616 bytes carry whole names (up to 255 units).
  kDriverProtocolVersion = 8,
  kRequestSlotCount = 24,
  kWriteSlotCount = 8,
  kWaitArraySize = kRequestSlotCount + 1,
  kGeneralRequestSize = 1088,
  kWriteRequestSize = 132160,
  kReplyHeaderSize = 136,
  kMaxReadLength = 131072,
  kLargeReplySize = kReplyHeaderSize + kMaxReadLength,
  kMaxRequestNameLength = 260,
  kReplyEntrySize = 616,
  kMaxReplyEntries = 50,
  // The name field of an entry: 255 UTF-16 units, then 2 zero bytes that
  // keep entries 8-byte aligned.
  kReplyEntryNameBytes = 510,
  // The longest name a listing carries, in the bytes the server sent: what
  // a local file system allows in one component.
  kMaxEntryNameBytes = 255,
};

// Field offsets of a request record.
struct DriverRequest {
  static constexpr int kId = 0;
  static constexpr int kLetter = 8;
  static constexpr int kFileKey = 16;
  static constexpr int kOpcode = 24;
  // Name-carrying requests (create, query information, delete). A query
  // information request with a file key and no name asks about that open
  // file.
  static constexpr int kNameLength = 32;
  static constexpr int kName = 36;
  static constexpr int kCreateDisposition = 556;
  static constexpr int kCreateAccess = 560;
  static constexpr int kCreateOptions = 564;
  static constexpr int kDeleteDirectory = 556;
  // Set information.
  static constexpr int kNewSize = 32;
  static constexpr int kNewAccessTime = 40;
  static constexpr int kNewModificationTime = 44;
  static constexpr int kSelector = 48;
  // Query directory.
  static constexpr int kMaxEntries = 32;
  // Read and write.
  static constexpr int kOffsetLow = 32;
  static constexpr int kOffsetHigh = 36;
  static constexpr int kByteCount = 40;
  static constexpr int kWriteData = 44;
  // Rename.
  static constexpr int kReplace = 32;
  static constexpr int kTargetDirectory = 33;
  static constexpr int kSourceLength = 36;
  static constexpr int kSource = 40;
  static constexpr int kTargetLength = 560;
  static constexpr int kTarget = 564;
};

// Field offsets of a reply record and of a directory entry inside it.
struct DriverReply {
  static constexpr int kId = 0;
  static constexpr int kStatus = 8;
  static constexpr int kCreationTime = 16;
  static constexpr int kLastAccessTime = 24;
  static constexpr int kLastWriteTime = 32;
  static constexpr int kChangeTime = 40;
  static constexpr int kAttributes = 48;
  static constexpr int kAllocationSize = 56;
  static constexpr int kEndOfFile = 64;
  static constexpr int kNumberOfLinks = 72;
  static constexpr int kDeletePending = 76;
  static constexpr int kDirectory = 77;
  static constexpr int kByteCount = 16;
  static constexpr int kReadData = 20;
  static constexpr int kEndOfListing = 16;
  static constexpr int kEntryCount = 20;
  static constexpr int kEntries = 24;

  static constexpr int kEntryCreationTime = 8;
  static constexpr int kEntryLastAccessTime = 16;
  static constexpr int kEntryLastWriteTime = 24;
  static constexpr int kEntryChangeTime = 32;
  static constexpr int kEntryEndOfFile = 40;
  static constexpr int kEntryAllocationSize = 48;
  static constexpr int kEntryAttributes = 56;
  static constexpr int kEntryNameBytes = 60;
  static constexpr int kEntryName = 104;
};

enum : uint32_t { FILE_ATTRIBUTE_DIRECTORY = 0x10, FILE_ATTRIBUTE_NORMAL = 0x80 };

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
  HANDLE workersDone;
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
// The completion code of an opcode, 0 for an unknown one.
DWORD CompletionCode(uint32_t opcode);
void SendReply(DriverChannel* channel, uint32_t opcode, const uint8_t* reply, DWORD length);
// True when the driver mounted the letter.
bool MountLetter(DriverChannel* channel, char letter);
void UnmountLetter(DriverChannel* channel, char letter);

// The NTSTATUS a drive result is answered with; MaxStatus and above are fatal.
NTSTATUS MapDriveStatus(int32_t status);
// A FILETIME from seconds since 1970, taken as an unsigned 32-bit number.
uint64_t UnixTimeToFileTime(uint32_t seconds);
