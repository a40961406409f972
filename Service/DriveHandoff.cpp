/*
 * Serves drives for other processes over a local socket, with one thread per connected front. Once
 * the role is claimed and started, the accept thread wraps each connection in a record and hands
 * it to a conversation thread, which reads the drive, mounts it and stays until an unmount
 * request, a lost front or the shared end event. Delegate callbacks turn the connection's
 * questions into socket round trips. The lock guards the live records and the retired sessions.
 * Stopping raises the end event, joins the accept thread and waits for the idle event before it
 * frees the shared state.
 */
#include "Service/DriveHandoff.h"

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "Service/HandoffWire.h"
#include "Service/requests/Drive.h"
#include "common/DebugLog.h"
#include "common/Fatal.h"
#include "common/Strings.h"
#include "connection/Session.h"
#include "connection/transport/Algorithms.h"
#include "platform/environment.h"
#include "platform/localsocket.h"
#include "platform/named.h"
#include "platform/ui/shell.h"

namespace {

// Every process that may serve has to use this same name, since the mutex behind it decides which
// one does.
const char kHandoffMutex[] = "QUILLMERE_DRIVE_HANDOFF";
const char kServedElsewhereCaption[] = "Quillmere Driver Used by quillmere-mount";
const char kServedElsewhereText[] =
    "A quillmere-mount started before Quillmere serves the driver, and the\n"
    "driver serves one program. End the quillmere-mount drives (Ctrl+C, or\n"
    "fusermount3 -u on their folders) and start Quillmere again: a\n"
    "quillmere-mount started after Quillmere hands its drive to Quillmere.\n";
// How long a front may take to send its drive after connecting.
const DWORD kMountWaitMilliseconds = 60000;

// One front and its drive. AcceptThread creates it, and from then on its ConversationThread owns
// it and deletes it under the handoff's lock. The session is not freed with it but moves to the
// retired list.
struct _HandedDrive {
  DriveHandoff* owner;
  int socket;
  HANDLE socketEvent;
  SessionT* session;
  // Zero until Converse has read the front's message, then 'A' to 'Z' for a drive that gets as far
  // as connecting.
  char letter;
  // True while the drive connects for the first time, on the conversation's
  // thread: the questions go to the front. Afterwards a reconnection (on a
  // request's or the tick's thread) asks nobody.
  std::atomic<bool> interactive;
  // The host key the front accepted, the only one a reconnection takes.
  std::vector<uint8_t> acceptedKey;
  // True from a successful mount until just before the drive is destroyed. The tray menu reads it
  // from another thread to decide whether the letter and the session name may be shown.
  std::atomic<bool> mounted;
};

}  // namespace

// State shared by the accept thread, the conversations and the owner's calls. It exists from
// ClaimDriveHandoff to StopDriveHandoff; the table, the listener and the accept thread are filled
// in only by StartDriveHandoff.
struct DriveHandoff {
  HANDLE mutex;
  DriveTable* table;
  int listener;
  HANDLE listenerEvent;
  HANDLE acceptThread;
  // Set once: every conversation ends its drive and tells its front why.
  HANDLE endEvent;
  // Points to a string literal, so no conversation has to copy or free it. Null until the first
  // EndAll.
  std::atomic<const char*> endReason;
  // Follows whether the drives list is empty. It is set and reset under the lock together with the
  // list, so the two cannot disagree.
  HANDLE idleEvent;
  CRITICAL_SECTION lock;
  std::vector<_HandedDrive*> drives GUARDED_BY(lock);
  // Sessions of ended drives: an event raised while the drive went may
  // still reach a listener (the manager's UI thread) that reads its
  // session, so they are freed only when the handoff stops.
  std::vector<SessionT*> retired GUARDED_BY(lock);
};

namespace {

// The handoff of this process, for the tray menu.
std::atomic<DriveHandoff*> g_handoff{nullptr};

// The exchange succeeds only while the reason is still null, so the first cause wins: if the
// driver stops and the process quits afterwards, fronts are told about the driver. The reason is
// stored before the event is set because a woken conversation reads it at once.
void EndAll(DriveHandoff* handoff, const char* reason) {
  const char* none = nullptr;
  handoff->endReason.compare_exchange_strong(none, reason);
  SetEvent(handoff->endEvent);
}

// Runs as a listener of the drive table; userData is the handoff that StartDriveHandoff
// registered. It only signals, and each conversation takes down its own drive on its own thread.
void OnDriverLost(DriveTable*, Drive*, uint32_t, void* userData) {
  EndAll(static_cast<DriveHandoff*>(userData), "the driver (quillmere-fsd) stopped");
}

// Waits for the front's next message; false when the front went, the wait
// was ended or the message is not one.
bool AwaitFront(_HandedDrive* handed, HandoffMessageT* message, DWORD milliseconds) {
  HANDLE handles[2] = {handed->owner->endEvent, handed->socketEvent};
  DWORD waited = WaitForMultipleObjects(2, handles, FALSE, milliseconds);
  // Only index 1, the socket, means there is something to read. The end event, a timeout and a
  // failed wait all come out as false, and a caller that needs the cause checks the end event
  // itself.
  if (waited != WAIT_OBJECT_0 + 1) return false;
  return message->Receive(handed->socket);
}

// Sends a question and takes the front's answer into the same message.
bool Ask(_HandedDrive* handed, HandoffMessageT* message) {
  if (!message->Send(handed->socket)) return false;
  // The wait has no limit because a person is typing, but the end event still breaks it. An answer
  // counts only with the right type and a leading 1; whatever follows that number stays in the
  // message for the caller to take.
  return AwaitFront(handed, message, INFINITE) && message->Type() == HandoffAnswer && message->TakeNumber() == 1;
}

// Banner and progress are one-way: nothing is awaited, and a failed send is ignored because the
// next question or wait will notice that the front went.
void OnBanner(void* userData, const char* text, SessionT*) {
  _HandedDrive* handed = static_cast<_HandedDrive*>(userData);
  if (!handed->interactive.load()) return;
  HandoffMessageT message;
  message.Begin(HandoffBanner);
  message.PutText(text);
  message.Send(handed->socket);
}

void OnProgress(void* userData, int stage) {
  _HandedDrive* handed = static_cast<_HandedDrive*>(userData);
  if (!handed->interactive.load()) return;
  HandoffMessageT message;
  message.Begin(HandoffProgress);
  message.PutNumber(static_cast<uint32_t>(stage));
  message.Send(handed->socket);
}

// The user name goes both ways: the current one is sent as a suggestion and the front's answer
// replaces it. The texts must be taken in the order in which the front writes them, user name
// first, and a message that runs short makes the whole call fail.
bool OnPassword(void* userData, const char* host, char* username, int usernameSize, char* password,
                int passwordSize, bool* save) {
  _HandedDrive* handed = static_cast<_HandedDrive*>(userData);
  *save = false;
  if (!handed->interactive.load()) return false;
  HandoffMessageT message;
  message.Begin(HandoffPassword);
  message.PutText(host);
  message.PutText(username);
  if (!Ask(handed, &message)) return false;
  message.TakeText(username, static_cast<uint32_t>(usernameSize));
  message.TakeText(password, static_cast<uint32_t>(passwordSize));
  return !message.Failed();
}

bool OnKeyboardInteractive(void* userData, const char* username, const char* host, const char* name,
                           const char* instruction, const char* prompt, bool echo, char* answer, int answerSize) {
  _HandedDrive* handed = static_cast<_HandedDrive*>(userData);
  if (!handed->interactive.load()) return false;
  HandoffMessageT message;
  message.Begin(HandoffKeyboardInteractive);
  message.PutText(username);
  message.PutText(host);
  message.PutText(name);
  message.PutText(instruction);
  // Zero marks a round without a prompt, for which the front still answers but no answer text is
  // read below.
  message.PutNumber(prompt ? 1 : 0);
  message.PutText(prompt);
  message.PutNumber(echo ? 1 : 0);
  if (!Ask(handed, &message)) return false;
  if (prompt) message.TakeText(answer, static_cast<uint32_t>(answerSize));
  return !message.Failed();
}

// While interactive, the front decides and an accepted key is remembered. Later calls compare the
// offered key with that copy, first by length and then byte by byte; with nothing remembered the
// key is refused.
bool OnHostKey(void* userData, const char* host, _HostKeyMethod* method, const uint8_t* blob, int blobLength,
               const uint8_t* digest, int digestLength) {
  _HandedDrive* handed = static_cast<_HandedDrive*>(userData);
  // A negative length would turn into a huge unsigned one in the casts below.
  if (blobLength < 0 || digestLength < 0) return false;
  if (!handed->interactive.load()) {
    return !handed->acceptedKey.empty() && handed->acceptedKey.size() == static_cast<size_t>(blobLength) &&
           memcmp(handed->acceptedKey.data(), blob, handed->acceptedKey.size()) == 0;
  }
  HandoffMessageT message;
  message.Begin(HandoffHostKey);
  message.PutText(host);
  message.PutText(method->name);
  message.PutBytes(blob, static_cast<uint32_t>(blobLength));
  message.PutBytes(digest, static_cast<uint32_t>(digestLength));
  if (!Ask(handed, &message)) return false;
  // Stored only after a yes, so a key that was refused or never answered cannot pass on a
  // reconnection.
  handed->acceptedKey.assign(blob, blob + blobLength);
  return true;
}

// Both passwords come back in one answer, the old one first, and each is read with the same buffer
// size. Outside the first connection nobody can choose a new password, so the change is declined.
bool OnPasswordChange(void* userData, const char* prompt, const char* host, const char* username, char* oldPassword,
                      char* newPassword, int size, bool repeat) {
  _HandedDrive* handed = static_cast<_HandedDrive*>(userData);
  if (!handed->interactive.load()) return false;
  HandoffMessageT message;
  message.Begin(HandoffPasswordChange);
  message.PutText(prompt);
  message.PutText(host);
  message.PutText(username);
  message.PutNumber(repeat ? 1 : 0);
  if (!Ask(handed, &message)) return false;
  message.TakeText(oldPassword, static_cast<uint32_t>(size));
  message.TakeText(newPassword, static_cast<uint32_t>(size));
  return !message.Failed();
}

void SendFailed(_HandedDrive* handed, int error, const char* detail) {
  HandoffMessageT message;
  message.Begin(HandoffFailed);
  message.PutNumber(static_cast<uint32_t>(error));
  message.PutText(detail);
  message.Send(handed->socket);
}

// Connects and mounts the drive the front sent; the drive while it is
// served, null when it was not (the front has been told why).
Drive* ConnectHandedDrive(_HandedDrive* handed, const UserInterfaceDelegateT* delegate) {
  // The table has one place per letter; a null drive is reported to the front as a letter already
  // taken, and there is nothing to destroy.
  Drive* drive = CreateDrive(handed->owner->table, handed->letter, delegate);
  if (!drive) {
    SendFailed(handed, ConnectErrorDriveLetterTaken, "");
    return nullptr;
  }
  int error = ConnectErrorGeneric;
  bool connected = ConnectDrive(drive, handed->session, &error);
  // Cleared as soon as the first attempt is over, whether it succeeded or not, since a mounted
  // drive may reconnect on another thread from here on.
  handed->interactive = false;
  if (connected) {
    HandoffMessageT message;
    message.Begin(HandoffMounted);
    message.PutText((GetMountRootDirectory() + "/" + handed->letter).c_str());
    // If this send fails the front has gone, so the mounted drive falls through to the teardown
    // below instead of being served for nobody.
    if (message.Send(handed->socket)) return drive;
  } else {
    std::string detail;
    if (error == ConnectErrorMountFailed) {
      detail = std::string("the driver could not mount ") + handed->letter + ": at " + GetMountRootDirectory() + "/" +
               handed->letter;
    } else {
      char reason[kDrivePathSize];
      // Read while the drive still exists, as its connection is what holds the reason.
      GetTarnwickConnectDetail(drive->connection, reason, sizeof reason);
      detail = reason;
    }
    SendFailed(handed, error, detail.c_str());
  }
  // Reached by a drive that failed to connect or mount and by one whose front vanished. The drive
  // is taken down first and its object freed second, the same order as at the end of Converse.
  DestroyDrive(drive);
  DeleteDrive(drive);
  return nullptr;
}

// Runs one front from greeting to farewell. The greeting goes out first, then the front must send
// its drive within the time limit; a front that stays silent or sends another message type is
// dropped without an answer.
void Converse(_HandedDrive* handed) {
  DriveHandoff* handoff = handed->owner;
  HandoffMessageT message;
  message.Begin(HandoffGreeting);
  message.PutText(kHandoffGreeting);
  if (!message.Send(handed->socket) || !AwaitFront(handed, &message, kMountWaitMilliseconds) ||
      message.Type() != HandoffMount)
    return;
  char letterText[2];
  // The buffer holds one letter and its terminator.
  message.TakeText(letterText, sizeof letterText);
  handed->letter = letterText[0];
  // The session's fields follow the letter in the same message, so they are taken second. The
  // letter range matters later: it becomes a directory name and an offset into the tray menu's
  // commands.
  if (!TakeHandoffSession(&message, handed->session) || handed->letter < 'A' || handed->letter > 'Z') {
    SendFailed(handed, ConnectErrorGeneric, "the drive's settings did not arrive whole");
    return;
  }
  char name[kSessionTextSize];
  FormatString(name, sizeof name, "%s@%s", handed->session->GetUsername(), handed->session->GetServer());
  handed->session->SetName(name);
  handed->session->SetDriveLetter(handed->letter);
  DebugLog(1, "handed drive %c: connecting %s", handed->letter, name);

  // Lives on this stack frame, which is enough because the drive made with it is destroyed before
  // the function returns. The first member is the userData that each callback casts back to the
  // record.
  UserInterfaceDelegateT delegate{handed,     OnBanner,  OnProgress,      OnPassword, OnKeyboardInteractive,
                                  OnHostKey, OnPasswordChange};
  Drive* drive = ConnectHandedDrive(handed, &delegate);
  if (!drive) return;
  // Set after the name and letter are final, so a reader that sees true also sees those values.
  handed->mounted = true;

  // Served until the front asks for the end or goes, or everything ends.
  const char* reason = "unmounted";
  for (;;) {
    if (!AwaitFront(handed, &message, INFINITE)) {
      // A zero wait only asks whether the end event caused the failure. If not, the front went by
      // itself and the reason stays "unmounted".
      if (WaitForSingleObject(handoff->endEvent, 0) == WAIT_OBJECT_0) reason = handoff->endReason.load();
      break;
    }
    // Messages of other types are ignored and the wait goes on.
    if (message.Type() == HandoffUnmount) break;
  }
  // Cleared before the teardown so that the tray menu stops offering a drive that is on its way
  // out.
  handed->mounted = false;
  DebugLog(1, "handed drive %c: ending (%s)", handed->letter, reason);
  DestroyDrive(drive);
  DeleteDrive(drive);
  // Sent after the drive is gone, so a front that receives it knows its mount has ended.
  message.Begin(HandoffEnded);
  message.PutText(reason);
  message.Send(handed->socket);
}

DWORD ConversationThread(void* parameter) {
  _HandedDrive* handed = static_cast<_HandedDrive*>(parameter);
  DriveHandoff* handoff = handed->owner;
  Converse(handed);
  CloseHandle(handed->socketEvent);
  CloseLocalSocket(handed->socket);
  // Removal, retirement and deletion happen under one lock, because the tray menu walks the list
  // and follows its pointers while holding it.
  EnterCriticalSection(&handoff->lock);
  for (size_t i = 0; i < handoff->drives.size(); ++i) {
    if (handoff->drives[i] != handed) continue;
    handoff->drives.erase(handoff->drives.begin() + static_cast<long>(i));
    break;
  }
  handoff->retired.push_back(handed->session);
  delete handed;
  // The last thing the thread does with the handoff: StopDriveHandoff
  // waits for this event and then frees it.
  if (handoff->drives.empty()) SetEvent(handoff->idleEvent);
  LeaveCriticalSection(&handoff->lock);
  return 0;
}

DWORD AcceptThread(void* parameter) {
  DriveHandoff* handoff = static_cast<DriveHandoff*>(parameter);
  for (;;) {
    HANDLE handles[2] = {handoff->endEvent, handoff->listenerEvent};
    // Any result but the listener's index ends the loop, including a failed wait.
    if (WaitForMultipleObjects(2, handles, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) break;
    bool refused = false;
    int socket = AcceptLocalConnection(handoff->listener, &refused);
    if (refused) DebugLog(1, "drive handoff: refused a connection from another user");
    if (socket == kNoLocalSocket) {
      // A failed accept (no descriptor left) must not spin on the listener.
      if (!refused) Sleep(100);
      // A refused peer goes straight back to waiting; only a failed accept sleeps first.
      continue;
    }
    _HandedDrive* handed = new _HandedDrive();
    handed->owner = handoff;
    handed->socket = socket;
    handed->socketEvent = CreateLocalSocketEvent(socket);
    handed->session = new SessionT();
    handed->interactive = true;
    handed->mounted = false;
    // The record is not in the list yet, so it can be freed here without the lock.
    if (!handed->socketEvent) {
      CloseLocalSocket(socket);
      delete handed->session;
      delete handed;
      continue;
    }
    EnterCriticalSection(&handoff->lock);
    // Listed, and the idle event reset, before the thread starts. In the other order a short
    // conversation could look for itself too early, or set the idle event only to have it reset
    // for good.
    handoff->drives.push_back(handed);
    ResetEvent(handoff->idleEvent);
    LeaveCriticalSection(&handoff->lock);
    HANDLE thread = CreateThread(ConversationThread, handed);
    FATAL_UNLESS(thread != nullptr);
    // Nobody joins a conversation by handle; StopDriveHandoff waits for the idle event instead.
    CloseHandle(thread);
  }
  return 0;
}

}  // namespace

DriveHandoff* ClaimDriveHandoff(bool* servedElsewhere) {
  if (servedElsewhere) *servedElsewhere = false;
  HANDLE mutex = CreateMutexA(nullptr, FALSE, kHandoffMutex);
  if (!mutex) return nullptr;
  DWORD waited = WaitForSingleObject(mutex, 0);
  // An abandoned mutex means the last holder died without releasing it, and the wait has still
  // handed it over, so it counts as claimed.
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    // Only a timeout proves that somebody else holds the role; another failure leaves the flag
    // false.
    if (servedElsewhere) *servedElsewhere = waited == WAIT_TIMEOUT;
    CloseHandle(mutex);
    return nullptr;
  }
  // The parentheses zero the plain members, which the later null tests on table and acceptThread
  // depend on.
  DriveHandoff* handoff = new DriveHandoff();
  handoff->mutex = mutex;
  handoff->listener = kNoLocalSocket;
  handoff->endEvent = CreateEvent(true, false);
  // Starts out set, since nobody is served yet: a stop without any front must not block.
  handoff->idleEvent = CreateEvent(true, true);
  FATAL_UNLESS(handoff->endEvent && handoff->idleEvent);
  InitializeCriticalSection(&handoff->lock);
  return handoff;
}

bool StartDriveHandoff(DriveHandoff* handoff, DriveTable* table) {
  FATAL_UNLESS(handoff && table && !handoff->table);
  handoff->table = table;
  // Registered before the channel is tried, so it stays registered when listening fails;
  // StopDriveHandoff removes it because the table is set.
  AddListener(table, OnDriverLost, DriveEventDriverLost, handoff);
  handoff->listener = ListenLocalChannel(kHandoffChannel);
  if (handoff->listener == kNoLocalSocket) {
    DebugLog(1, "drive handoff: cannot listen on %s", kHandoffChannel);
    return false;
  }
  handoff->listenerEvent = CreateLocalSocketEvent(handoff->listener);
  FATAL_UNLESS(handoff->listenerEvent != nullptr);
  handoff->acceptThread = CreateThread(AcceptThread, handoff);
  FATAL_UNLESS(handoff->acceptThread != nullptr);
  // Published last, when the accept thread runs. Until then the tray menu finds no handoff and
  // adds nothing.
  g_handoff = handoff;
  return true;
}

void StopDriveHandoff(DriveHandoff* handoff) {
  if (!handoff) return;
  EndAll(handoff, "the process that served the drive quit");
  if (handoff->acceptThread) {
    // Joined before the listener and its event are closed, because the thread waits on that event,
    // and before the idle wait, so that no record can be added afterwards.
    WaitForSingleObject(handoff->acceptThread, INFINITE);
    CloseHandle(handoff->acceptThread);
  }
  // No new front from here on: the ones that try find no channel and serve
  // their drives themselves once the role is given up.
  if (handoff->listener != kNoLocalSocket) {
    CloseHandle(handoff->listenerEvent);
    CloseLocalSocket(handoff->listener);
    // Skipped when listening failed, as this process then made no channel to remove.
    RemoveLocalChannel(kHandoffChannel);
  }
  g_handoff = nullptr;
  WaitForSingleObject(handoff->idleEvent, INFINITE);
  if (handoff->table) RemoveListener(handoff->table, OnDriverLost);
  // The last conversation sets the idle event while it still holds the lock. Taking the lock here
  // waits until that thread has left it, and only then may it be deleted.
  EnterCriticalSection(&handoff->lock);
  for (SessionT* session : handoff->retired) delete session;
  handoff->retired.clear();
  LeaveCriticalSection(&handoff->lock);
  DeleteCriticalSection(&handoff->lock);
  CloseHandle(handoff->endEvent);
  CloseHandle(handoff->idleEvent);
  // Given up after every handed drive is gone, so the next process to claim the role does not
  // overlap with them.
  ReleaseMutex(handoff->mutex);
  CloseHandle(handoff->mutex);
  delete handoff;
}

void ShowDrivesServedElsewhere() { MessageBoxA(nullptr, kServedElsewhereText, kServedElsewhereCaption, MB_ICONERROR); }

// Includes fronts that are still connecting and may yet fail.
int HandedDriveCount(DriveHandoff* handoff) {
  FATAL_UNLESS(handoff);
  EnterCriticalSection(&handoff->lock);
  int count = static_cast<int>(handoff->drives.size());
  LeaveCriticalSection(&handoff->lock);
  return count;
}

HANDLE HandoffIdleEvent(DriveHandoff* handoff) {
  FATAL_UNLESS(handoff);
  return handoff->idleEvent;
}

bool AppendHandedDriveItems(HMENU menu, UINT firstLetterCommand) {
  DriveHandoff* handoff = g_handoff.load();
  if (!handoff) return false;
  bool any = false;
  EnterCriticalSection(&handoff->lock);
  for (const _HandedDrive* handed : handoff->drives) {
    // Tested before the letter and the name are read, because the conversation thread writes both
    // without the lock while it is still connecting.
    if (!handed->mounted.load()) continue;
    // The fixed parts, "(X:) " and " (quillmere-mount)", take 5 and 18 characters, so 32 extra
    // bytes leave room beside the longest session name.
    char text[kSessionTextSize + 32];
    FormatString(text, sizeof text, "(%c:) %s (quillmere-mount)", handed->letter, handed->session->GetName());
    // The command is the first one plus the letter's distance from 'A': drive D gets
    // firstLetterCommand + 3.
    AppendMenuA(menu, MF_STRING, firstLetterCommand + static_cast<UINT>(handed->letter - 'A'), text);
    any = true;
  }
  LeaveCriticalSection(&handoff->lock);
  return any;
}
