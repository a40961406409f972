/*
 * Speaks the client side of the hand-off protocol over one socket, for one drive.
 * ConnectDriveServer yields a socket only once the greeting has matched; RunDriveFront then takes
 * that socket over and closes it. In between, Front sends the letter and session, passes the
 * server's questions to the delegate through Answer until the drive is mounted or has failed, and
 * then waits for its end. Socket waits go through an event, so that a time limit or the stop event
 * can be combined with them. EndDrive serves both a requested stop and a folder that is no longer
 * mounted.
 */
#include "Service/DriveFront.h"

#include <cstring>
#include <string>

#include "Service/HandoffWire.h"
#include "common/Strings.h"
#include "connection/DriveConnection.h"
#include "connection/Session.h"
#include "connection/transport/Algorithms.h"
#include "platform/localsocket.h"
#include "platform/mounttable.h"
#include "platform/securememory.h"

namespace {

// How long a server may take to greet, and to finish a drive's end.
const DWORD kGreetingMilliseconds = 10000;
const DWORD kEndMilliseconds = 120000;
// How often the folder is checked for being still mounted.
const DWORD kMountCheckMilliseconds = 500;

// False covers both a timeout and a failed receive, so callers cannot tell them apart. The message
// may be read only after true.
bool AwaitServer(int socket, HANDLE socketEvent, HandoffMessageT* message, DWORD milliseconds) {
  if (WaitForSingleObject(socketEvent, milliseconds) != WAIT_OBJECT_0) return false;
  return message->Receive(socket);
}

// Answers one of the server's questions with the front's own delegate.
void Answer(int socket, HandoffMessageT* message, const UserInterfaceDelegateT& delegate) {
  HandoffType type = message->Type();
  HandoffMessageT answer;
  answer.Begin(HandoffAnswer);
  // Secrets in secure memory: kPromptBufferSize for each answer.
  char* first = static_cast<char*>(AllocateSecureMemory(kPromptBufferSize));
  char* second = static_cast<char*>(AllocateSecureMemory(kPromptBufferSize));
  bool ok = false;
  if (first && second) {
    if (type == HandoffPassword) {
      std::string host = message->TakeString();
      message->TakeText(first, kPromptBufferSize);
      bool save = false;
      // The fields are all taken first and Failed() is asked once, so a malformed question never
      // reaches the user. A delegate without this callback counts as a refusal.
      ok = !message->Failed() && delegate.passwordPrompt &&
           delegate.passwordPrompt(delegate.userData, host.c_str(), first, kPromptBufferSize, second,
                                   kPromptBufferSize, &save);
      answer.PutNumber(ok ? 1 : 0);
      answer.PutText(first);
      answer.PutText(second);
    } else if (type == HandoffKeyboardInteractive) {
      // Declarators in one declaration are initialized left to right, so the fields leave the
      // message in this order. As arguments of a single call their order would not be fixed.
      std::string username = message->TakeString(), host = message->TakeString();
      std::string name = message->TakeString(), instruction = message->TakeString();
      bool hasPrompt = message->TakeNumber() != 0;
      std::string prompt = message->TakeString();
      bool echo = message->TakeNumber() != 0;
      // hasPrompt travels separately because an empty prompt and no prompt differ: only the latter
      // reaches the delegate as nullptr.
      ok = !message->Failed() && delegate.keyboardInteractivePrompt &&
           delegate.keyboardInteractivePrompt(delegate.userData, username.c_str(), host.c_str(), name.c_str(),
                                              instruction.c_str(), hasPrompt ? prompt.c_str() : nullptr, echo,
                                              first, kPromptBufferSize);
      answer.PutNumber(ok ? 1 : 0);
      answer.PutText(first);
    } else if (type == HandoffHostKey) {
      std::string host = message->TakeString();
      _HostKeyMethod method{};
      message->TakeText(method.name, sizeof method.name);
      uint32_t blobSize = 0, digestSize = 0;
      const uint8_t* blob = message->TakeBytes(&blobSize);
      const uint8_t* digest = message->TakeBytes(&digestSize);
      ok = !message->Failed() && delegate.hostKeyCheck &&
           delegate.hostKeyCheck(delegate.userData, host.c_str(), &method, blob, static_cast<int>(blobSize), digest,
                                 static_cast<int>(digestSize));
      answer.PutNumber(ok ? 1 : 0);
    } else if (type == HandoffPasswordChange) {
      std::string prompt = message->TakeString(), host = message->TakeString(), username = message->TakeString();
      bool repeat = message->TakeNumber() != 0;
      ok = !message->Failed() && delegate.passwordChange &&
           delegate.passwordChange(delegate.userData, prompt.c_str(), host.c_str(), username.c_str(), first, second,
                                   kPromptBufferSize, repeat);
      answer.PutNumber(ok ? 1 : 0);
      answer.PutText(first);
      answer.PutText(second);
    }
  }
  if (first) FreeSecureMemory(first);
  if (second) FreeSecureMemory(second);
  // Sent on every path, even without fields when a buffer could not be allocated or the type
  // matched no branch.
  answer.Send(socket);
}

// Asks the server to end the drive and waits until it has; true when it
// said so.
bool EndDrive(int socket, HANDLE socketEvent, std::string* reason) {
  HandoffMessageT message;
  message.Begin(HandoffUnmount);
  if (!message.Send(socket)) return false;
  // The first message after the request decides: a timeout, a failed receive or another type gives
  // false and leaves *reason untouched.
  if (!AwaitServer(socket, socketEvent, &message, kEndMilliseconds) || message.Type() != HandoffEnded) return false;
  *reason = message.TakeString();
  return true;
}

// Returns kFrontServerGone only before the drive is mounted; from then on the result is 0 or 1.
// The stop event is not watched until the second loop.
int Front(int socket, HANDLE socketEvent, const SessionT& settings, char letter,
          const UserInterfaceDelegateT& delegate, HANDLE stop, std::atomic<bool>* serving, FILE* out,
          int* connectError, std::string* detail) {
  HandoffMessageT message;
  message.Begin(HandoffMount);
  char letterText[2] = {letter, '\0'};
  message.PutText(letterText);
  PutHandoffSession(&message, settings);
  if (!message.Send(socket)) return kFrontServerGone;

  // The connection's questions until the drive is mounted or has failed.
  std::string folder;
  for (;;) {
    if (!AwaitServer(socket, socketEvent, &message, INFINITE)) return kFrontServerGone;
    HandoffType type = message.Type();
    if (type == HandoffBanner) {
      std::string text = message.TakeString();
      if (delegate.banner) delegate.banner(delegate.userData, text.c_str(), nullptr);
    } else if (type == HandoffProgress) {
      int stage = static_cast<int>(message.TakeNumber());
      if (delegate.progress) delegate.progress(delegate.userData, stage);
    } else if (type == HandoffMounted) {
      folder = message.TakeString();
      break;
    } else if (type == HandoffFailed) {
      *connectError = static_cast<int>(message.TakeNumber());
      *detail = message.TakeString();
      // 1 rather than kFrontServerGone: the server did answer for this drive, so the caller gets
      // the connect error instead of a cue to look for another server.
      return 1;
    } else if (type == HandoffEnded) {
      // An end before the mount is treated like a lost server, so the caller may still try
      // elsewhere.
      return kFrontServerGone;
    } else {
      Answer(socket, &message, delegate);
    }
  }

  // Set before the folder is printed, so whoever reads the folder and then asks for a stop finds
  // the flag already true.
  serving->store(true);
  fprintf(stderr, "quillmere-mount: %c: is served by the process that serves the driver\n", letter);
  fprintf(out, "%s\n", folder.c_str());
  // A pipe or file is usually fully buffered; without the flush a reader might not see the folder
  // while the drive is in use.
  fflush(out);

  // The stop event comes first because the wait reports the lowest signalled index: if both are
  // signalled, the stop wins.
  HANDLE handles[2] = {stop, socketEvent};
  for (;;) {
    DWORD waited = WaitForMultipleObjects(2, handles, FALSE, kMountCheckMilliseconds);
    std::string reason;
    if (waited == WAIT_OBJECT_0) {
      fprintf(stderr, "quillmere-mount: stopping, unmounting %c:\n", letter);
      bool ended = EndDrive(socket, socketEvent, &reason);
      return ended ? 0 : 1;
    }
    if (waited == WAIT_OBJECT_0 + 1) {
      // Whatever arrives now ends the front. Type() is read only after a successful receive, and
      // anything but HandoffEnded gets the fixed reason.
      if (message.Receive(socket) && message.Type() == HandoffEnded) reason = message.TakeString();
      else reason = "the process that served the drive went away";
      fprintf(stderr, "quillmere-mount: %c: is no longer served: %s\n", letter, reason.c_str());
      return 1;
    }
    // Checked only when a wait times out, so an unmount from outside is noticed after about 500
    // ms. The server is still asked to end the drive, and 0 needs its confirmation.
    if (waited == WAIT_TIMEOUT && !IsFolderMounted(folder)) {
      fprintf(stderr, "quillmere-mount: %s was unmounted, disconnecting %c:\n", folder.c_str(), letter);
      bool ended = EndDrive(socket, socketEvent, &reason);
      return ended ? 0 : 1;
    }
  }
}

}  // namespace

int ConnectDriveServer() {
  int socket = ConnectLocalChannel(kHandoffChannel);
  if (socket == kNoLocalSocket) return -1;
  HANDLE socketEvent = CreateLocalSocketEvent(socket);
  HandoffMessageT greeting;
  // The order matters: the greeting must have been received before its type and text are read. A
  // differing text counts as no server, like silence for 10 seconds.
  bool greeted = socketEvent && AwaitServer(socket, socketEvent, &greeting, kGreetingMilliseconds) &&
                 greeting.Type() == HandoffGreeting && greeting.TakeString() == kHandoffGreeting;
  if (socketEvent) CloseHandle(socketEvent);
  if (greeted) return socket;
  CloseLocalSocket(socket);
  return -1;
}

int RunDriveFront(int socket, const SessionT& settings, char letter, const UserInterfaceDelegateT& delegate,
                  HANDLE stop, std::atomic<bool>* serving, FILE* out, int* connectError, std::string* detail) {
  *connectError = 0;
  // Both outputs are reset first, so that values from an earlier attempt cannot pass for this
  // one's.
  detail->clear();
  HANDLE socketEvent = CreateLocalSocketEvent(socket);
  int result =
      socketEvent ? Front(socket, socketEvent, settings, letter, delegate, stop, serving, out, connectError,
                                 detail) : 1;
  if (socketEvent) CloseHandle(socketEvent);
  // Closed whatever the result, so after kFrontServerGone a new attempt needs a new socket from
  // ConnectDriveServer.
  CloseLocalSocket(socket);
  return result;
}
