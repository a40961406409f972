/*
 * Carries Winsock-style socket calls out on Linux sockets: a failing call stores a translated
 * errno in a per-thread last error and returns SOCKET_ERROR. Event selection is a table keyed by
 * socket, under one lock, whose entries say which poll events are bound to the caller's event.
 * WSAEventSelect makes an entry, WSAEnumNetworkEvents reports and disarms conditions, and WsaRecv
 * and WsaSend arm them again, so a caller must enumerate and then transfer to keep notifications
 * coming. Closing the socket or the event drops the entry. Name lookups ask a replaceable hook
 * first and getaddrinfo otherwise.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/syscalls.h"

namespace {

// Successful calls leave the old value in place, so it means something only right after a failure.
thread_local int t_lastError = 0;
// While a hook is null, lookups go to getaddrinfo.
std::atomic<HostLookupFunction> g_hostLookup{nullptr};
std::atomic<AddressListLookupFunction> g_addressListLookup{nullptr};

int WsaErrorFromErrno(int error) {
  switch (error) {
    case EINTR: return WSAEINTR;
    case EBADF: return WSAENOTSOCK;
    case EACCES:
    case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE:
    case ENFILE: return WSAEMFILE;
    // EWOULDBLOCK is the same number on Linux; a case of its own would not compile.
    case EAGAIN: return WSAEWOULDBLOCK;
    case EINPROGRESS: return WSAEINPROGRESS;
    case EALREADY: return WSAEALREADY;
    case ENOTSOCK: return WSAENOTSOCK;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EPFNOSUPPORT: return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    // A send after the peer reset the connection.
    case EPIPE:
    case ECONNRESET: return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EHOSTDOWN: return WSAEHOSTDOWN;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    default: return WSASYSCALLFAILURE;
  }
}

// Returns SOCKET_ERROR so that callers can set the error and leave in one statement.
int Fail(int error) {
  t_lastError = error;
  return SOCKET_ERROR;
}

// Call it before anything else can change errno; callers with work to do in between save errno
// first.
int FailWithErrno() { return Fail(WsaErrorFromErrno(errno)); }

// One socket's event selection. FD_READ (with FD_CLOSE) is watched while
// readEnabled; FD_WRITE is watched after a send would have blocked
// (writeArmed) and is owed once after selection (writeRecorded).
struct Selection {
  WSAEVENT event;
  long mask;
  // Cleared once FD_READ is reported, so that data still unread does not keep setting the event.
  bool readEnabled;
  // Off by default: an idle socket is nearly always writable, and watching POLLOUT would set the
  // event without end.
  bool writeArmed;
  bool writeRecorded;
};

// Guards the table and the flags in its entries. It is not recursive, so Bind and EndSelection
// expect it held and do not take it.
std::mutex g_selectionLock;

// Allocated once and not destroyed, so threads still running during process exit can use it.
std::unordered_map<SOCKET, Selection>& Selections() {
  static auto* selections = new std::unordered_map<SOCKET, Selection>;
  return *selections;
}

// Turns the flags into poll events; call it after changing them. With a mask of FD_READ, FD_CLOSE
// and FD_WRITE, a fresh selection watches POLLIN and POLLRDHUP; once FD_READ is reported nothing
// is watched until the next transfer.
void Bind(SOCKET socket, const Selection& selection) {
  short events = 0;
  if (selection.readEnabled && (selection.mask & FD_READ)) events |= POLLIN;
  // Tied to readEnabled as well: a peer that closed behind unread data would otherwise keep the
  // event set before the data is read.
  if (selection.readEnabled && (selection.mask & FD_CLOSE)) events |= POLLRDHUP;
  if (selection.writeArmed && (selection.mask & FD_WRITE)) events |= POLLOUT;
  BindEventDescriptor(selection.event, socket, events);
}

// Called with the selection lock held.
void EndSelection(SOCKET socket) {
  auto found = Selections().find(socket);
  if (found == Selections().end()) return;
  // Descriptor -1 with no events detaches the socket from the event.
  BindEventDescriptor(found->second.event, -1, 0);
  Selections().erase(found);
}

// After a receive or a send: FD_READ is watched again; a send that would
// have blocked waits for FD_WRITE.
void NoteTransfer(SOCKET socket, bool sendWouldBlock) {
  std::lock_guard<std::mutex> guard(g_selectionLock);
  auto found = Selections().find(socket);
  if (found == Selections().end()) return;
  Selection& selection = found->second;
  bool arm = sendWouldBlock && (selection.mask & FD_WRITE);
  // Nothing would change, so the binding is left alone. This is the usual way out for a transfer
  // while reading is already watched.
  if (selection.readEnabled && (!arm || selection.writeArmed)) return;
  selection.readEnabled = true;
  if (arm) selection.writeArmed = true;
  Bind(socket, selection);
}

// Linux also reports a TCP socket that was never connected as writable, so getpeername has to
// confirm a peer before poll is asked.
bool IsConnectedAndWritable(SOCKET socket) {
  sockaddr_storage peer;
  socklen_t length = sizeof peer;
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;
  pollfd probe{socket, POLLOUT, 0};
  return SystemCalls().poll(&probe, 1, 0) == 1 && (probe.revents & POLLOUT);
}

}  // namespace

int WSAStartup(WORD, WSADATA* data) {
  // There is nothing to start. Version 2.2 is reported whatever was requested, and WSACleanup
  // keeps no count.
  if (data) {
    data->wVersion = 0x0202;
    data->wHighVersion = 0x0202;
  }
  return 0;
}

int WSACleanup() { return 0; }

int WSAGetLastError() { return t_lastError; }

void WSASetLastError(int error) { t_lastError = error; }

SOCKET WsaOpenSocket(int family, int type, int protocol) {
  // Close-on-exec keeps the socket out of programs this process starts.
  SOCKET made = SystemCalls().socket(family, type | SOCK_CLOEXEC, protocol);
  if (made < 0) return FailWithErrno();
  return made;
}

int WsaConnect(SOCKET socket, const sockaddr* address, int addressLength) {
  if (!address || addressLength <= 0) return Fail(WSAEFAULT);
  if (SystemCalls().connect(socket, address, static_cast<socklen_t>(addressLength)) == 0) return 0;
  int error = errno;
  // Winsock reports a non-blocking connect under way as WSAEWOULDBLOCK, not as WSAEINPROGRESS.
  if (error == EINPROGRESS) return Fail(WSAEWOULDBLOCK);
  if (error != EINTR) return Fail(WsaErrorFromErrno(error));
  // A blocking connect cut short by a signal goes on in the background:
  // wait for its end and take its result.
  pollfd done{socket, POLLOUT, 0};
  while (SystemCalls().poll(&done, 1, -1) < 0 && errno == EINTR) {
  }
  int result = 0;
  socklen_t length = sizeof result;
  // SO_ERROR holds the outcome of the finished connect: 0 when connected, or for example
  // ECONNREFUSED, which becomes WSAECONNREFUSED.
  if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &result, &length) != 0) return FailWithErrno();
  return result == 0 ? 0 : Fail(WsaErrorFromErrno(result));
}

int WsaRecv(SOCKET socket, void* buffer, int length, int flags) {
  if (length < 0 || (!buffer && length > 0)) return Fail(WSAEFAULT);
  ssize_t received = SystemCalls().recv(socket, buffer, static_cast<size_t>(length), flags);
  // Saved at once, since the locking and binding in NoteTransfer may overwrite errno.
  int error = errno;
  NoteTransfer(socket, false);
  if (received < 0) return Fail(WsaErrorFromErrno(error));
  return static_cast<int>(received);
}

int WsaSend(SOCKET socket, const void* buffer, int length, int flags) {
  if (length < 0 || (!buffer && length > 0)) return Fail(WSAEFAULT);
  // Without MSG_NOSIGNAL, sending to a peer that has gone raises SIGPIPE, which ends the process
  // by default; with it the send fails with EPIPE.
  ssize_t sent = SystemCalls().send(socket, buffer, static_cast<size_t>(length), flags | MSG_NOSIGNAL);
  int error = errno;
  // Only a send that would block arms FD_WRITE; a short send returns its count and arms nothing.
  NoteTransfer(socket, sent < 0 && (error == EAGAIN || error == EWOULDBLOCK));
  if (sent < 0) return Fail(WsaErrorFromErrno(error));
  return static_cast<int>(sent);
}

int WsaCloseSocket(SOCKET socket) {
  {
    std::lock_guard<std::mutex> guard(g_selectionLock);
    // Must come before close: the kernel may give the number to another thread's new socket at
    // once, and that socket's selection would then be removed instead.
    EndSelection(socket);
  }
  // Linux releases the descriptor even when close reports EINTR.
  if (close(socket) != 0 && errno != EINTR) return FailWithErrno();
  return 0;
}

// Level, name and value reach the kernel untranslated, so callers pass Linux constants and
// layouts, such as a timeval for SO_RCVTIMEO.
int WsaSetSockOpt(SOCKET socket, int level, int name, const void* value, int valueLength) {
  if (valueLength < 0 || (!value && valueLength > 0)) return Fail(WSAEFAULT);
  if (setsockopt(socket, level, name, value, static_cast<socklen_t>(valueLength)) != 0) return FailWithErrno();
  return 0;
}

int WsaGetSockName(SOCKET socket, sockaddr* address, int* addressLength) {
  if (!address || !addressLength || *addressLength < 0) return Fail(WSAEFAULT);
  socklen_t length = static_cast<socklen_t>(*addressLength);
  if (getsockname(socket, address, &length) != 0) return FailWithErrno();
  *addressLength = static_cast<int>(length);
  return 0;
}

// The result is in network byte order. INADDR_NONE marks malformed text but is also the value of
// the broadcast address, so the two look alike.
uint32_t WsaParseAddress(const char* text) {
  if (!text) return INADDR_NONE;
  return inet_addr(text);
}

int WsaLookupHost(const char* name, uint32_t* address) {
  if (!name || !address) return Fail(WSAEFAULT);
  HostLookupFunction lookup = g_hostLookup.load();
  // A hook replaces the system resolver entirely; its failure does not fall through to
  // getaddrinfo.
  if (lookup) return lookup(name, address) ? 0 : Fail(WSAHOST_NOT_FOUND);
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int result = getaddrinfo(name, nullptr, &hints, &found);
  if (result != 0) {
    switch (result) {
      case EAI_AGAIN: return Fail(WSATRY_AGAIN);
      case EAI_FAIL: return Fail(WSANO_RECOVERY);
      case EAI_MEMORY: return Fail(WSAENOBUFS);
      // For EAI_SYSTEM the real reason is in errno.
      case EAI_SYSTEM: return FailWithErrno();
      default: return Fail(WSAHOST_NOT_FOUND);
    }
  }
  bool have = false;
  for (addrinfo* entry = found; entry && !have; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || entry->ai_addrlen < sizeof(sockaddr_in)) continue;
    *address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr;
    have = true;
  }
  freeaddrinfo(found);
  return have ? 0 : Fail(WSANO_DATA);
}

void SetHostLookupForTests(HostLookupFunction lookup) { g_hostLookup = lookup; }

void SetAddressListLookupForTests(AddressListLookupFunction lookup) { g_addressListLookup = lookup; }

namespace {

// Sets the last error and returns SOCKET_ERROR, not the translated code, so the result can be
// returned directly.
int LookupErrorToWsa(int result) {
  switch (result) {
    case EAI_AGAIN: return Fail(WSATRY_AGAIN);
    case EAI_FAIL: return Fail(WSANO_RECOVERY);
    case EAI_MEMORY: return Fail(WSAENOBUFS);
    case EAI_SYSTEM: return FailWithErrno();
    default: return Fail(WSAHOST_NOT_FOUND);
  }
}

// Appends what getaddrinfo gives for name (numeric only when asked).
int AppendAddresses(const char* name, uint16_t port, bool numericOnly, _SocketAddress* addresses, int capacity,
                    int* count) {
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  // Without a fixed type and protocol getaddrinfo lists each address once per socket type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_ADDRCONFIG | (numericOnly ? AI_NUMERICHOST : 0);
  addrinfo* found = nullptr;
  int result = getaddrinfo(name, nullptr, &hints, &found);
  if (result != 0 && numericOnly) {
    // A numeric address of a family the machine has no address of (AI_ADDRCONFIG).
    hints.ai_flags = AI_NUMERICHOST;
    result = getaddrinfo(name, nullptr, &hints, &found);
  }
  if (result != 0) return LookupErrorToWsa(result);
  // Appends from *count on, so repeated calls accumulate. A full array ends the loop and still
  // counts as success.
  for (addrinfo* entry = found; entry && *count < capacity; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    _SocketAddress* address = &addresses[*count];
    memset(address, 0, sizeof *address);
    memcpy(&address->storage, entry->ai_addr, entry->ai_addrlen);
    address->length = static_cast<int>(entry->ai_addrlen);
    address->family = entry->ai_family;
    // The port is stored as given, so the caller passes it in network byte order.
    if (entry->ai_family == AF_INET) reinterpret_cast<sockaddr_in*>(&address->storage)->sin_port = port;
    else reinterpret_cast<sockaddr_in6*>(&address->storage)->sin6_port = port;
    ++*count;
  }
  freeaddrinfo(found);
  return 0;
}

// inet_pton is strict: shortened IPv4 forms and IPv6 addresses with a scope suffix are not numeric
// here and are looked up as names.
bool IsNumericAddress(const char* name) {
  in_addr v4;
  in6_addr v6;
  return inet_pton(AF_INET, name, &v4) == 1 || inet_pton(AF_INET6, name, &v6) == 1;
}

}  // namespace

int WsaGetAddressList(const char* name, uint16_t port, _SocketAddress* addresses, int capacity, int* count) {
  if (!name || !addresses || !count || capacity <= 0) return Fail(WSAEFAULT);
  *count = 0;
  // Literal addresses are settled first and so never reach a hook.
  if (IsNumericAddress(name)) return AppendAddresses(name, port, true, addresses, capacity, count);
  if (AddressListLookupFunction lookup = g_addressListLookup.load()) {
    const char* numeric[kMaxSocketAddresses];
    int found = 0;
    if (!lookup(name, numeric, kMaxSocketAddresses, &found) || found <= 0) return Fail(WSAHOST_NOT_FOUND);
    // The hook must give numeric addresses. One that does not parse fails the whole call, even
    // though *count may already be above 0.
    for (int i = 0; i < found && i < kMaxSocketAddresses; ++i)
      if (AppendAddresses(numeric[i], port, true, addresses, capacity, count) != 0) return SOCKET_ERROR;
    return 0;
  }
  if (g_hostLookup.load()) {
    uint32_t v4 = 0;
    if (WsaLookupHost(name, &v4) != 0) return SOCKET_ERROR;
    _SocketAddress* address = &addresses[0];
    memset(address, 0, sizeof *address);
    sockaddr_in* in = reinterpret_cast<sockaddr_in*>(&address->storage);
    in->sin_family = AF_INET;
    in->sin_port = port;
    in->sin_addr.s_addr = v4;
    address->length = sizeof(sockaddr_in);
    address->family = AF_INET;
    *count = 1;
    return 0;
  }
  if (AppendAddresses(name, port, false, addresses, capacity, count) != 0) return SOCKET_ERROR;
  // A lookup that succeeds without an IPv4 or IPv6 entry is still a failure to the caller.
  return *count > 0 ? 0 : Fail(WSANO_DATA);
}

// Gives the port in host order: the bytes 0x1F 0x90 come out as 8080. A false return, for another
// family or too small a buffer, leaves the port untouched and sets no last error.
bool FormatSocketAddress(const sockaddr* address, char* text, int size, uint16_t* port) {
  if (!address || !text || size <= 0) return false;
  const void* raw = nullptr;
  uint16_t networkPort = 0;
  if (address->sa_family == AF_INET) {
    raw = &reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
    networkPort = reinterpret_cast<const sockaddr_in*>(address)->sin_port;
  } else if (address->sa_family == AF_INET6) {
    raw = &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    networkPort = reinterpret_cast<const sockaddr_in6*>(address)->sin6_port;
  } else {
    return false;
  }
  if (!inet_ntop(address->sa_family, raw, text, static_cast<socklen_t>(size))) return false;
  if (port) *port = ntohs(networkPort);
  return true;
}

WSAEVENT WSACreateEvent() { return CreateEvent(true, false); }

BOOL WSACloseEvent(WSAEVENT event) {
  if (!event) return FALSE;
  {
    // Several sockets may share one event, so the whole table is searched. An entry left behind
    // would make a later transfer bind a closed handle.
    std::lock_guard<std::mutex> guard(g_selectionLock);
    for (auto entry = Selections().begin(); entry != Selections().end();) {
      if (entry->second.event == event) {
        entry = Selections().erase(entry);
      } else {
        ++entry;
      }
    }
  }
  return CloseHandle(event);
}

int WSAEventSelect(SOCKET socket, WSAEVENT event, long mask) {
  if (mask != 0 && !event) return Fail(WSAEINVAL);
  int type = 0;
  socklen_t typeLength = sizeof type;
  // The type itself is not used; the query fails for a descriptor that is not a socket.
  if (getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0) return FailWithErrno();
  int flags = fcntl(socket, F_GETFL);
  // Selection makes the socket non-blocking, and it stays so after a mask of 0 cancels the
  // selection.
  if (flags < 0 || fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0) return FailWithErrno();
  std::lock_guard<std::mutex> guard(g_selectionLock);
  EndSelection(socket);
  if (mask == 0) return 0;
  Selection selection{event, mask, true, false, false};
  if ((mask & FD_WRITE) && IsConnectedAndWritable(socket)) {
    selection.writeRecorded = true;
    // The socket is writable already and POLLOUT is not watched yet, so the event is set by hand
    // to announce the first FD_WRITE.
    SetEvent(event);
  }
  Selections()[socket] = selection;
  Bind(socket, selection);
  return 0;
}

int WSAEnumNetworkEvents(SOCKET socket, WSAEVENT event, WSANETWORKEVENTS* events) {
  if (!events) return Fail(WSAEFAULT);
  memset(events, 0, sizeof *events);
  std::lock_guard<std::mutex> guard(g_selectionLock);
  // Cleared before looking, so that nothing that happens after the look is lost.
  if (event) ResetEvent(event);
  pollfd look{socket, POLLIN | POLLOUT | POLLRDHUP, 0};
  if (SystemCalls().poll(&look, 1, 0) < 0) return FailWithErrno();
  if (look.revents & POLLNVAL) return Fail(WSAENOTSOCK);
  auto found = Selections().find(socket);
  // Without a selection the call succeeds with an empty record, though the event has been reset.
  if (found == Selections().end()) return 0;
  Selection& selection = found->second;
  int pending = 0;
  if (ioctl(socket, FIONREAD, &pending) != 0) return FailWithErrno();
  if ((selection.mask & FD_READ) && pending > 0) {
    events->lNetworkEvents |= FD_READ;
    selection.readEnabled = false;
  }
  // A graceful close counts once the data before it has been read; a broken
  // connection counts at once.
  bool broken = (look.revents & (POLLERR | POLLHUP)) != 0;
  // If the peer sends 100 bytes and closes, pending is 100 at first and only FD_READ is reported;
  // once they are read, pending is 0 and FD_CLOSE follows.
  if ((selection.mask & FD_CLOSE) && (broken || ((look.revents & POLLRDHUP) && pending == 0))) {
    events->lNetworkEvents |= FD_CLOSE;
    int cause = 0;
    socklen_t length = sizeof cause;
    // Reading SO_ERROR also clears it, so the cause can be fetched only once.
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &cause, &length) == 0 && cause != 0) {
      events->iErrorCode[FD_CLOSE_BIT] = WsaErrorFromErrno(cause);
    } else if (look.revents & POLLERR) {
      events->iErrorCode[FD_CLOSE_BIT] = WSAECONNABORTED;
    }
  }
  if ((selection.mask & FD_WRITE) && (selection.writeRecorded || (selection.writeArmed && (look.revents & POLLOUT)))) {
    events->lNetworkEvents |= FD_WRITE;
    selection.writeRecorded = false;
    selection.writeArmed = false;
  }
  // Applies the flags changed above; until then the old poll events stay bound.
  Bind(socket, selection);
  return 0;
}

int WsaWaitWritable(SOCKET socket, int timeoutMs) {
  pollfd look{socket, POLLOUT, 0};
  // A negative time-out means no waiting, where poll itself would wait forever.
  int ready = SystemCalls().poll(&look, 1, timeoutMs < 0 ? 0 : timeoutMs);
  // A signal counts as not writable yet, so the caller may get 0 before the time-out has passed.
  if (ready < 0) return errno == EINTR ? 0 : FailWithErrno();
  if (ready == 0) return 0;
  if (look.revents & POLLNVAL) return Fail(WSAENOTSOCK);
  // Tested before success because a failed connection can report POLLOUT too. The exact cause
  // stays unread in SO_ERROR.
  if (look.revents & (POLLERR | POLLHUP)) return Fail(WSAECONNRESET);
  return 1;
}

// Ends both directions but keeps the descriptor and its selection; WsaCloseSocket is still needed.
int WsaShutdown(SOCKET socket) { return shutdown(socket, SHUT_RDWR) == 0 ? 0 : FailWithErrno(); }
