// The provider server: the manager's side of the network provider's
// message. See ProviderServer.h.
#include "Service/ProviderServer.h"

#include <cctype>
#include <cstring>

#include "Service/requests/Drive.h"
#include "Service/Manager.h"
#include "Service/Workflow.h"
#include "common/DebugLog.h"
#include "common/Fatal.h"
#include "common/Memory.h"
#include "connection/Session.h"
#include "np/ProviderMessage.h"
#include "platform/named.h"

using namespace providermessage;

namespace {

// Win32 codes of the answers.
enum : uint32_t {
  kErrorInvalidHandle = 6,
  kErrorNoMoreItems = 259,
  kErrorNotContainer = 1207,
  kErrorNotConnected = 2250,
};

// One open enumeration. The client knows it only by a handle, the slot's index plus one; the
// position stays here between its messages.
struct _EnumSlot {
  bool inUse;
  int32_t cursor;  // index into the saved drives
};

}  // namespace

// Owns the event, mutex and mapping handles and the view, which DestroyProviderServer releases;
// the table and the manager are borrowed and must outlive it.
struct ProviderServer {
  DriveTable* table;
  ManagerT* manager;
  // Null while no server thread runs; start and stop both check it.
  HANDLE thread;
  DWORD threadId;
  HANDLE stopEvent;
  HANDLE stoppedEvent;
  HANDLE mutex;
  HANDLE readyEvent;
  HANDLE processedEvent;
  HANDLE mapping;
  // The shared message: a request is read from these bytes and its answer written over them.
  uint8_t* view;
  // Touched only by the server thread (or a caller of
  // ProcessProviderMessage while no thread runs).
  _EnumSlot slots[kEnumSlots];
};

namespace {

// A null session writes three empty texts, so the answer doesn't keep what the request held in
// those fields.
void CopyDriveFields(uint8_t* message, const SessionT* session) {
  PutText(message, kUserOffset, kUserSize, session ? session->GetUsername() : "");
  PutText(message, kNameOffset, kNameSize, session ? session->GetServer() : "");
  PutText(message, kDirectoryOffset, kDirectorySize, session ? session->GetDirectory() : "");
}

void AddConnection(ProviderServer* server, uint8_t* message) {
  char letter = static_cast<char>(toupper(message[kLetterOffset]));
  // Letter 0 is let through to the connect call as it is. Otherwise only D to Z pass after
  // upper-casing: 'd' goes on as 'D', while 'c' becomes 'C' and is refused.
  if (letter != 0 && (letter < 'D' || letter > 'Z')) {
    PutU32(message, kResultOffset, ERROR_ALREADY_ASSIGNED);
    return;
  }
  char name[kNameSize];
  GetText(message, kNameOffset, kNameSize, name);
  PutU32(message, kResultOffset, ConnectDriveByName(server->manager, name, letter, false));
}

void GetConnection(ProviderServer* server, uint8_t* message) {
  char letter = static_cast<char>(message[kLetterOffset]);
  // The letter is compared as sent, without upper-casing; anything outside A to Z skips the lookup
  // and is answered as not connected.
  Drive* drive = letter >= 'A' && letter <= 'Z' ? FindDriveByLetter(server->table, letter) : nullptr;
  if (!drive) {
    PutU32(message, kResultOffset, kErrorNotConnected);
    return;
  }
  SessionT* driveSession = DriveSession(drive);
  // The texts come from the saved session of the same name, not from the drive's own session. If
  // none is found the answer still succeeds, with empty texts.
  SessionT* saved = driveSession ? server->manager->sessions.FindSessionByName(driveSession->GetName()) : nullptr;
  CopyDriveFields(message, saved);
  PutU32(message, kResultOffset, 0);
}

void CancelConnection(ProviderServer* server, uint8_t* message) {
  char name[kNameSize];
  GetText(message, kNameOffset, kNameSize, name);
  DebugLog(1, "Process cancel on hostname %s\n", name);
  char letter = 0;
  // The name is either a drive or a saved session. "q:" gives 'Q' from its first two characters;
  // other names are looked up, and an unknown one leaves letter 0, which ends as not connected.
  if (name[0] != '\0' && name[1] == ':') {
    letter = static_cast<char>(toupper(static_cast<unsigned char>(name[0])));
  } else if (SessionT* session = server->manager->sessions.FindSessionByName(name)) {
    letter = session->GetDriveLetter();
    DebugLog(1, "NP Cancel drive letter %c\n", letter);
  }
  Drive* drive = letter >= 'A' && letter <= 'Z' ? FindDriveByLetter(server->table, letter) : nullptr;
  if (!drive) {
    PutU32(message, kResultOffset, kErrorNotConnected);
    return;
  }
  // Posted, not sent, so this thread doesn't wait for the connect window's thread before it takes
  // the drive down.
  if (HWND connectWindow = server->manager->connectWindow.load()) PostMessageA(connectWindow, WM_CLOSE, 0, 0);
  DestroyDrive(drive);
  DeleteDrive(drive);
  // Tells a client that cancelled by session name which letter was released.
  message[kLetterOffset] = static_cast<uint8_t>(letter);
  PutU32(message, kResultOffset, 0);
}

// Handles run from 1 to kEnumSlots, so handle 1 is slots[0] and a zeroed handle field is refused.
// A closed slot's handle yields null as well.
_EnumSlot* SlotOfHandle(ProviderServer* server, const uint8_t* message) {
  uint32_t handle = GetU32(message, kHandleOffset);
  if (handle < 1 || handle > kEnumSlots) return nullptr;
  _EnumSlot* slot = &server->slots[handle - 1];
  return slot->inUse && slot->cursor >= 0 ? slot : nullptr;
}

void OpenEnum(ProviderServer* server, uint8_t* message) {
  for (int i = 0; i < kEnumSlots; ++i) {
    if (server->slots[i].inUse) continue;
    // The cursor needs no reset here: it is zero from creation or from CloseEnum.
    server->slots[i].inUse = true;
    PutU32(message, kHandleOffset, static_cast<uint32_t>(i + 1));
    PutU32(message, kResultOffset, 0);
    return;
  }
  PutU32(message, kResultOffset, kErrorNotContainer);
}

// Answers with the next mounted drive. With session 0 unmounted and session 1 mounted, the first
// call skips 0, reports 1 and leaves the cursor at 2.
void EnumNext(ProviderServer* server, uint8_t* message) {
  _EnumSlot* slot = SlotOfHandle(server, message);
  if (!slot) {
    PutU32(message, kResultOffset, kErrorInvalidHandle);
    return;
  }
  SessionListT& sessions = server->manager->sessions;
  for (;;) {
    // The count is read anew on each pass, so a list that has become shorter simply ends the
    // enumeration. The slot stays in use until the client closes it.
    if (slot->cursor >= sessions.SessionCount()) {
      PutU32(message, kResultOffset, kErrorNoMoreItems);
      return;
    }
    // The cursor moves on before the checks below, so a skipped session isn't looked at again.
    SessionT* session = sessions.SessionAt(slot->cursor++);
    if (!session) continue;
    Drive* drive = FindDriveBySession(server->table, session);
    if (!drive || !IsMounted(drive)) continue;
    CopyDriveFields(message, session);
    message[kLetterOffset] = static_cast<uint8_t>(session->GetDriveLetter());
    PutU32(message, kResultOffset, 0);
    return;
  }
}

void CloseEnum(ProviderServer* server, uint8_t* message) {
  _EnumSlot* slot = SlotOfHandle(server, message);
  if (!slot) {
    PutU32(message, kResultOffset, kErrorInvalidHandle);
    return;
  }
  slot->inUse = false;
  // OpenEnum relies on this: without it the slot's next user would start in the middle of the
  // list.
  slot->cursor = 0;
  PutU32(message, kResultOffset, 0);
}

DWORD ServerThread(void* parameter) {
  ProviderServer* server = static_cast<ProviderServer*>(parameter);
  HANDLE waits[2] = {server->readyEvent, server->stopEvent};
  // When both events are set the lower index wins, so a waiting request is answered before a stop
  // is noticed. The stop event or a failed wait ends the loop.
  while (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0) {
    ProcessProviderMessage(server, server->view);
    // Set only after the answer is in the view, since the client may read it from then on.
    SetNamedEvent(server->processedEvent);
  }
  SetEvent(server->stoppedEvent);
  return 0;
}

}  // namespace

// Handlers answer in the buffer they read from, so each must take its request fields before
// overwriting them.
void ProcessProviderMessage(ProviderServer* server, uint8_t* message) {
  switch (GetU32(message, kKindOffset)) {
    case MsgAddConnection:
      AddConnection(server, message);
      break;
    case MsgGetConnection:
      GetConnection(server, message);
      break;
    case MsgCancelConnection:
      CancelConnection(server, message);
      break;
    case MsgOpenEnum:
      OpenEnum(server, message);
      break;
    case MsgEnumNext:
      EnumNext(server, message);
      break;
    case MsgCloseEnum:
      CloseEnum(server, message);
      break;
    default:  // a ping, kind 4 and unknown kinds: answered unchanged
      break;
  }
}

ProviderServer* CreateProviderServer(DriveTable* table, ManagerT* manager) {
  ProviderServer* server = static_cast<ProviderServer*>(MemAlloc(sizeof(ProviderServer)));
  // Zeroing marks every enumeration slot free with its cursor at 0, and leaves the thread null as
  // StartProviderServer demands.
  memset(server, 0, sizeof *server);
  server->table = table;
  server->manager = manager;
  server->stopEvent = CreateEvent(false, false);
  server->stoppedEvent = CreateEvent(false, false);
  server->mutex = CreateMutexA(nullptr, FALSE, kMutexName);
  // Both named events reset themselves when a wait is satisfied, so one signal releases one wait.
  server->readyEvent = CreateEventA(nullptr, FALSE, FALSE, kReadyEventName);
  server->processedEvent = CreateEventA(nullptr, FALSE, FALSE, kProcessedEventName);
  server->mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kMessageSize, kMappingName);
  FATAL_UNLESS(server->stopEvent && server->stoppedEvent);
  FATAL_UNLESS(server->mutex && server->readyEvent && server->processedEvent && server->mapping);
  // A length of 0 maps the whole section.
  server->view = static_cast<uint8_t*>(MapViewOfFile(server->mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  FATAL_UNLESS(server->view);
  return server;
}

void StartProviderServer(ProviderServer* server) {
  FATAL_UNLESS(server->thread == nullptr);
  server->thread = CreateThread(ServerThread, server, &server->threadId);
  FATAL_UNLESS(server->thread);
}

void StopProviderServer(ProviderServer* server) {
  FATAL_UNLESS(server->thread != nullptr);
  SetEvent(server->stopEvent);
  // Returns only once the message in hand has been finished, however long that takes.
  WaitForSingleObject(server->stoppedEvent, INFINITE);
  CloseHandle(server->thread);
  // Allows the server to be started again.
  server->thread = nullptr;
}

// The thread must have been stopped first: it uses the view and the handles released here, and
// nothing below waits for it.
void DestroyProviderServer(ProviderServer* server) {
  UnmapViewOfFile(server->view);
  CloseHandle(server->mapping);
  CloseHandle(server->readyEvent);
  CloseHandle(server->processedEvent);
  CloseHandle(server->mutex);
  CloseHandle(server->stopEvent);
  CloseHandle(server->stoppedEvent);
  MemFree(server);
}
