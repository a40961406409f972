/*
 * Connects the service to the file-system driver and moves requests and replies between them.
 * Opening creates the events, opens the device twice, runs the handshake and leaves a fetch
 * pending for each slot. A worker that has copied a request out calls PostSlot to make the slot
 * pending again, and its answer goes back through SendReply on the synchronous handle, which the
 * handshake and the letter calls share. Closing needs the request pump stopped first, because
 * workers still use the slots and the serial counter.
 */
#include "Service/requests/DriverChannel.h"

#include <cstring>

#include "Service/DriverService.h"
#include "common/DebugLog.h"
#include "common/Fatal.h"
#include "common/Memory.h"
#include "platform/errortext.h"
#include "platform/ui/ui.h"

namespace {

const char kMissingCaption[] = "Quillmere Driver Missing";
const char kMissingText[] =
    "Quillmere was unable to contact the Quillmere driver.\n"
    "Please try rebooting or asking an Administrator to reinstall Quillmere.\n";
const char kVersionCaption[] = "Incorrect Driver Version";
const char kVersionText[] =
    "The currently installed Quillmere file system driver\n"
    "is out of date. If you just updated Quillmere, you will\n"
    "need to reboot to complete installation.";
const char kInUseCaption[] = "Quillmere is Being Used by Another User";
const char kInUseText[] =
    "Another user on this system is currently using Quillmere.\n"
    "This version of Quillmere does not support multiple users per system.\n"
    "Alert an administrator if you do not know what this error means.\n";

// Blocks the calling thread until the user dismisses the box, so a failed open returns only after
// that.
void ShowChannelError(const char* caption, const char* text) { MessageBoxA(nullptr, text, caption, MB_ICONERROR); }

// Turns INVALID_HANDLE_VALUE into null, so that the opener and FreeChannel can tell a missing
// handle by a plain null test.
HANDLE OpenDevice(DWORD flags) {
  HANDLE device = CreateFileA(kDriverDeviceName, 0, 0, nullptr, OPEN_EXISTING, flags, nullptr);
  if (device != INVALID_HANDLE_VALUE) return device;
  // The reason is fetched, as the system offers it, but the user is shown
  // the one message that fits every reason.
  char* text = nullptr;
  FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                 nullptr, GetLastError(), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<char*>(&text),
                 0, nullptr);
  // If no message could be formatted, text is still null, which LocalFree accepts.
  LocalFree(text);
  return nullptr;
}

// One handshake call: 4 zero bytes in, up to 4 bytes out. The byte count is
// 0 when the call failed.
DWORD CallHandshake(HANDLE device, DWORD code, uint8_t output[4]) {
  uint8_t input[4] = {0, 0, 0, 0};
  DWORD returned = 0;
  // ShakeHands reuses one array for its three calls; clearing it keeps an earlier answer from
  // being read as this one.
  memset(output, 0, 4);
  if (!DeviceIoControl(device, code, input, sizeof input, output, 4, &returned, nullptr)) return 0;
  return returned;
}

// Returns 0 only when the driver accepted the registration. The probe's outcome is not looked at;
// the version call decides whether to go on.
uint32_t ShakeHands(HANDLE device) {
  uint8_t output[4];
  CallHandshake(device, IOCTL_PROBE, output);
  // A failed or short answer counts as a wrong version too, so both end in the message about an
  // outdated driver.
  if (CallHandshake(device, IOCTL_GET_VERSION, output) < 4 || LoadLe32(output) != kDriverProtocolVersion)
    return STATUS_ACCESS_DENIED;
  // A registration that brings no answer is a refusal, never a success.
  if (CallHandshake(device, IOCTL_REGISTER_CLIENT, output) < 4) return 0xFFFFFFFF;
  return LoadLe32(output);
}

// Also takes a half-built channel: the opener zeroes the structure, so handles, slots and the
// counter not yet made are null and skipped. The worker lock and the channel itself are released
// unconditionally, so the lock must be initialised before the first failure path.
void FreeChannel(DriverChannel* channel) {
  if (channel->stopEvent) CloseHandle(channel->stopEvent);
  if (channel->stoppedEvent) CloseHandle(channel->stoppedEvent);
  if (channel->syncDevice) CloseHandle(channel->syncDevice);
  if (channel->overlappedDevice) CloseHandle(channel->overlappedDevice);
  // Only now that both handles are closed has the driver given back every
  // fetch, so the buffers may go.
  for (RequestSlot* slot : channel->slots) {
    if (!slot) continue;
    CloseHandle(slot->overlapped.hEvent);
    MemFree(slot->buffer);
    MemFree(slot);
  }
  if (channel->serial) {
    DeleteCriticalSection(&channel->serial->lock);
    MemFree(channel->serial);
  }
  if (channel->workersDone) CloseHandle(channel->workersDone);
  DeleteCriticalSection(&channel->workerLock);
  MemFree(channel);
}

HANDLE MakeEvent() {
  HANDLE event = CreateEvent(false, false);
  FATAL_UNLESS(event);
  return event;
}

// Not shared with another thread until the slots are posted.
SlotSerialCounter* MakeSerialCounter() NO_THREAD_SAFETY_ANALYSIS {
  SlotSerialCounter* serial = static_cast<SlotSerialCounter*>(MemAlloc(sizeof(SlotSerialCounter)));
  InitializeCriticalSection(&serial->lock);
  serial->next = 1;
  return serial;
}

}  // namespace

DriverChannel* OpenDriverChannel(DriveTable* table) {
  DriverChannel* channel = static_cast<DriverChannel*>(MemAlloc(sizeof(DriverChannel)));
  memset(channel, 0, sizeof *channel);
  InitializeCriticalSection(&channel->workerLock);
  channel->workersDone = MakeEvent();
  channel->driveTable = table;
  channel->stopEvent = MakeEvent();
  channel->stoppedEvent = MakeEvent();

  channel->syncDevice = OpenDevice(0);
  if (channel->syncDevice) channel->overlappedDevice = OpenDevice(FILE_FLAG_OVERLAPPED);
  if (!channel->syncDevice || !channel->overlappedDevice) {
    ShowChannelError(kMissingCaption, kMissingText);
    FreeChannel(channel);
    return nullptr;
  }

  // Must exist before the slot loop, as PostSlot takes a serial from it.
  channel->serial = MakeSerialCounter();

  uint32_t result = ShakeHands(channel->syncDevice);
  if (result != 0) {
    DebugLog(1, "driver handshake result 0x%08X", result);
    // ShakeHands gives this status for a version mismatch; other failures, including the
    // 0xFFFFFFFF of an unanswered registration, get the in-use message.
    if (result == STATUS_ACCESS_DENIED)
      ShowChannelError(kVersionCaption, kVersionText);
    else
      ShowChannelError(kInUseCaption, kInUseText);
    FreeChannel(channel);
    return nullptr;
  }

  for (uint32_t i = 0; i < kRequestSlotCount; ++i) {
    RequestSlot* slot = static_cast<RequestSlot*>(MemAlloc(sizeof(RequestSlot)));
    memset(slot, 0, sizeof *slot);
    slot->channel = channel;
    // Slots 0 to 7 fetch writes and get the larger buffer; 8 to 23 fetch the rest.
    slot->writeSlot = i < kWriteSlotCount;
    slot->capacity = slot->writeSlot ? kWriteRequestSize : kGeneralRequestSize;
    slot->buffer = static_cast<uint8_t*>(MemAlloc(slot->capacity));
    memset(slot->buffer, 0, slot->capacity);
    slot->overlapped.hEvent = MakeEvent();
    channel->slots[i] = slot;
    // The slot must be complete by now: the driver may fill the buffer and signal the event as
    // soon as the fetch is issued.
    PostSlot(slot);
    // The pump uses the index of the signalled event to find the slot, so both arrays must keep
    // the same order.
    channel->waitArray[i] = slot->overlapped.hEvent;
  }
  channel->waitArray[kRequestSlotCount] = channel->stopEvent;
  return channel;
}

void CloseDriverChannel(DriverChannel* channel) {
  // StopRequestPump clears pumpThread and then waits for the workers to finish, so it must have
  // returned before this call.
  FATAL_UNLESS(channel && !channel->pumpThread);
  FreeChannel(channel);
}

// The lock is needed because several workers may repost their slots at once. Counting starts at 1,
// so the opening loop hands out 1 to 24.
uint64_t TakeSlotSerial(DriverChannel* channel) {
  EnterCriticalSection(&channel->serial->lock);
  uint64_t serial = channel->serial->next++;
  LeaveCriticalSection(&channel->serial->lock);
  return serial;
}

// Once this is called, the buffer and byteCount belong to the next fetch, so the caller must have
// copied both before.
void PostSlot(RequestSlot* slot) {
  DriverChannel* channel = slot->channel;
  uint8_t input[8];
  StoreLe64(input, TakeSlotSerial(channel));
  // Drops a signal left from the previous fetch, which would otherwise wake the pump for a request
  // already taken.
  ResetEvent(slot->overlapped.hEvent);
  slot->overlapped.Internal = 0;
  slot->overlapped.InternalHigh = 0;
  slot->byteCount = 0;
  DWORD code = slot->writeSlot ? IOCTL_GET_WRITE_REQUEST : IOCTL_GET_REQUEST;
  // Normally pending; a failure shows when the fetch is collected.
  DeviceIoControl(channel->overlappedDevice, code, input, sizeof input, slot->buffer, slot->capacity,
                  &slot->byteCount, &slot->overlapped);
}

void SendReply(DriverChannel* channel, uint32_t opcode, const uint8_t* reply, DWORD length) {
  DWORD returned = 0;
  // No OVERLAPPED is passed and the handle was opened without the overlapped flag, so the call
  // returns only when the driver has finished with the reply.
  DeviceIoControl(channel->syncDevice, CompletionCode(opcode), reply, length, nullptr, 0, &returned, nullptr);
}

namespace {

// True when the call succeeded and its output, when it brought one, is 0.
bool CallWithLetter(DriverChannel* channel, DWORD code, char letter) {
  uint8_t input[4];
  uint8_t output[4] = {0, 0, 0, 0};
  // The cast to unsigned keeps a char above 0x7F from being sign-extended; 'D' is sent as 44 00 00
  // 00.
  StoreLe32(input, static_cast<uint8_t>(letter));
  DWORD returned = 0;
  if (!DeviceIoControl(channel->syncDevice, code, input, sizeof input, output, sizeof output, &returned, nullptr))
    return false;
  return returned < 4 || LoadLe32(output) == 0;
}

}  // namespace

bool MountLetter(DriverChannel* channel, char letter) { return CallWithLetter(channel, IOCTL_MOUNT, letter); }

void UnmountLetter(DriverChannel* channel, char letter) { CallWithLetter(channel, IOCTL_UNMOUNT, letter); }

// The status is the index into the table, so the entries must follow the order of the status enum:
// 9 gives STATUS_ACCESS_DENIED. A new status without its entry would read as zero, which is
// STATUS_SUCCESS.
NTSTATUS MapDriveStatus(int32_t status) {
  static const NTSTATUS kStatuses[MaxStatus] = {
      STATUS_SUCCESS,           STATUS_END_OF_FILE,           STATUS_NO_SUCH_FILE,          STATUS_NO_MORE_FILES,
      STATUS_OBJECT_NAME_NOT_FOUND, STATUS_FILE_INVALID,      STATUS_OBJECT_NAME_COLLISION, STATUS_FILE_IS_A_DIRECTORY,
      STATUS_NOT_A_DIRECTORY,   STATUS_ACCESS_DENIED,         STATUS_NETWORK_UNREACHABLE,   STATUS_NETWORK_UNREACHABLE,
      STATUS_FILE_INVALID,      STATUS_DIRECTORY_NOT_EMPTY};
  FATAL_UNLESS(status >= 0 && status < MaxStatus);
  return kStatuses[status];
}

// SFTP version 3 carries times as unsigned 32-bit seconds (up to 2106).
uint64_t UnixTimeToFileTime(uint32_t seconds) {
  // Adds the seconds between 1601 and 1970, then scales to 100 ns units: 0 becomes
  // 116444736000000000. Widening first keeps the sum from wrapping at 32 bits.
  return (static_cast<uint64_t>(seconds) + 11644473600ULL) * 10000000ULL;
}
