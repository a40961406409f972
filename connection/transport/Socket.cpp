#include "connection/transport/Socket.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <new>

#include "common/DebugLog.h"
#include "common/Fatal.h"
#include "common/Memory.h"
#include "connection/DriveConnection.h"
#include "connection/UserInterfaceDelegate.h"

namespace {

std::atomic<int> g_readyWaitMs{kSocketReadyWaitMs};

void ReportProgress(const _Socket* socket, int stage) {
  UserInterfaceDelegateT* delegate = socket->delegate;
  if (delegate && delegate->progress) delegate->progress(delegate->userData, stage);
}

void MakePacketBlock(void* target) { *static_cast<_Block**>(target) = BlockNew(kPacketBufferCapacity); }

void DestroyPacketBlock(void* object) { BlockFree(static_cast<_Block*>(object)); }

// One readiness check inside the loops. False when the check failed, an
// error was recorded for reading or writing, or the connection was closed.
bool GetSocketReadyRecord(_Socket* socket, bool* readReady) {
  WSANETWORKEVENTS events;
  if (WSAEnumNetworkEvents(socket->socket, socket->readyEvent, &events) == SOCKET_ERROR) return false;
  if ((events.lNetworkEvents & FD_READ) && events.iErrorCode[FD_READ_BIT] != 0) return false;
  if (events.lNetworkEvents & FD_CLOSE) return false;
  *readReady = (events.lNetworkEvents & FD_READ) != 0;
  return true;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A blocking socket under a deadline: the next blocking call (connect,
// receive or send, by option) may wait only for what is left of it. False,
// with the socket marked as timed out, when nothing is left.
bool ArmDeadline(_Socket* socket, int option) {
  if (socket->readyEvent || socket->deadline == 0) return true;
  int64_t left = socket->deadline - NowMs();
  if (left <= 0) {
    socket->timedOut = true;
    return false;
  }
  // A zero timeval would mean no limit at all.
  timeval limit = {static_cast<time_t>(left / 1000), static_cast<suseconds_t>((left % 1000) * 1000)};
  WsaSetSockOpt(socket->socket, SOL_SOCKET, option, &limit, sizeof limit);
  return true;
}

// A would-block from a blocking socket whose deadline was lifted comes from
// the time-out option an earlier deadline left: the call is simply made again.
bool LeftoverLimit(const _Socket* socket) { return !socket->readyEvent && socket->deadline == 0; }

// A would-block from a blocking socket is its deadline's limit running out.
bool DeadlinePassed(_Socket* socket) {
  if (socket->readyEvent || socket->deadline == 0) return false;
  socket->timedOut = true;
  return true;
}

// The longest single readiness wait of event-driven use.
int ReadyWaitLimit(const _Socket* socket) {
  int limit = g_readyWaitMs.load();
  if (socket->readyWaitMs > 0 && socket->readyWaitMs < limit) limit = socket->readyWaitMs;
  return limit;
}

// Waits on the ready event until data has come (only the receiving thread
// waits on it; a sender waits for room on the descriptor). Every single wait
// is limited; running out of it is a failure.
bool WaitUntilReadable(_Socket* socket) {
  // Only a socket in event-driven use is non-blocking, and only it has the
  // event; a would-block without it cannot be waited out.
  if (!socket->readyEvent) return false;
  int limit = ReadyWaitLimit(socket);
  for (;;) {
    if (WaitForSingleObject(socket->readyEvent, static_cast<DWORD>(limit)) != WAIT_OBJECT_0) {
      DebugLog(1, "===========> RECV readyEvent TIMED OUT <============\n");
      return false;
    }
    bool readReady = false;
    if (!GetSocketReadyRecord(socket, &readReady)) {
      DebugLog(1, "===========> GetSocketReadyRecord(readReady) FAILED <============\n");
      return false;
    }
    if (readReady) return true;
  }
}

// A send failed: in event-driven use another thread may be waiting on the
// descriptor for data, so the connection is shut down (that thread's reads
// fail and it closes the socket); a blocking socket is closed at once.
void BreakSocketOnSend(_Socket* socket) {
  if (!socket->readyEvent) {
    SocketClose(socket);
    return;
  }
  EnterCriticalSection(&socket->closeLock);
  if (socket->connected.exchange(0) == 1) WsaShutdown(socket->socket);
  LeaveCriticalSection(&socket->closeLock);
}

}  // namespace

void SetSocketReadyWaitForTests(int milliseconds) {
  g_readyWaitMs = milliseconds > 0 ? milliseconds : static_cast<int>(kSocketReadyWaitMs);
}

void SocketSetReadyWait(_Socket* socket, int milliseconds) {
  FATAL_UNLESS(socket);
  socket->readyWaitMs = milliseconds > 0 ? milliseconds : 0;
}

_Socket* SocketNew(UserInterfaceDelegateT* delegate) {
  _Socket* socket = new (MemAlloc(sizeof(_Socket))) _Socket();
  InitializeCriticalSection(&socket->closeLock);
  socket->inbox = static_cast<uint8_t*>(MemAlloc(kSocketInboxCapacity));
  socket->inboxStart = socket->inboxEnd = 0;
  socket->inboxSignalled = false;
  socket->inboxSignalHeld = false;
  socket->delegate = delegate;
  socket->socket = INVALID_SOCKET;
  socket->readyEvent = nullptr;
  socket->connected = 0;
  socket->deadline = 0;
  socket->timedOut = false;
  socket->readyWaitMs = 0;
  socket->packetPool = CreatePool(sizeof(_Block), kSocketPoolInitialCount, false, MakePacketBlock, DestroyPacketBlock);
  return socket;
}

void SocketFree(_Socket* socket) {
  FATAL_UNLESS(socket);
  SocketClose(socket);
  DestroyPool(socket->packetPool);
  DeleteCriticalSection(&socket->closeLock);
  MemFree(socket->inbox);
  socket->~_Socket();
  MemFree(socket);
}

bool SocketConnect(_Socket* socket, const char* host, uint16_t port, int* error) {
  FATAL_UNLESS(socket && host && error);
  SocketClose(socket);
  ReportProgress(socket, ProgressResolvingHost);
  _SocketAddress addresses[kMaxSocketAddresses];
  int count = 0;
  if (WsaGetAddressList(host, port, addresses, kMaxSocketAddresses, &count) == SOCKET_ERROR || count == 0) {
    DebugLog(1, "Could not resolve hostname %s\n", host);
    *error = ConnectErrorHostUnknown;
    return false;
  }
  ReportProgress(socket, ProgressResolvedHost);
  ReportProgress(socket, ProgressConnectingToHost);
  // Each address in the resolver's order, as ssh tries them, until one
  // answers; the failure of the last one is the one reported. All of them
  // share the stage's deadline.
  int failure = ConnectErrorSocket;
  for (int i = 0; i < count; ++i) {
    char text[INET6_ADDRSTRLEN] = "?";
    uint16_t shownPort = 0;
    FormatSocketAddress(reinterpret_cast<const sockaddr*>(&addresses[i].storage), text, sizeof text, &shownPort);
    DebugLog(1, "Connecting to %s [%s] port %u.\n", host, text, shownPort);
    socket->socket = WsaOpenSocket(addresses[i].family, SOCK_STREAM, IPPROTO_TCP);
    if (socket->socket == INVALID_SOCKET) {
      failure = addresses[i].family == AF_INET6 ? ConnectErrorNetworkUnreachable : ConnectErrorSocket;
      continue;
    }
    // The connect waits at most until the deadline (a blocking connect obeys
    // the send time-out).
    if (ArmDeadline(socket, SO_SNDTIMEO) &&
        WsaConnect(socket->socket, reinterpret_cast<const sockaddr*>(&addresses[i].storage), addresses[i].length) !=
            SOCKET_ERROR)
      break;
    int wsaError = socket->timedOut ? WSAEWOULDBLOCK : WSAGetLastError();
    failure = wsaError == WSAEWOULDBLOCK && DeadlinePassed(socket) ? ConnectErrorTimedOut : MapSocketError(wsaError);
    DebugLog(1, "connect to address %s port %u: failed (%d)\n", text, shownPort, wsaError);
    WsaCloseSocket(socket->socket);
    socket->socket = INVALID_SOCKET;
    if (failure == ConnectErrorTimedOut) break;
  }
  if (socket->socket == INVALID_SOCKET) {
    *error = failure;
    return false;
  }
  // Lets a connection whose peer vanished without a word end by itself.
  int on = 1;
  WsaSetSockOpt(socket->socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  // Small packets (requests, window adjustments) go out at once. Held back
  // until earlier data is acknowledged, a window adjustment can wait for a
  // delayed acknowledgement that the peer, out of window, has no data to
  // carry: a pause of tens of milliseconds in every window of a long read.
  if (WsaSetSockOpt(socket->socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == SOCKET_ERROR)
    DebugLog(1, "TCP_NODELAY refused (%d)\n", WSAGetLastError());
  ReportProgress(socket, ProgressConnectedToHost);
  socket->connected = 1;
  return true;
}

void SocketClose(_Socket* socket) {
  FATAL_UNLESS(socket);
  EnterCriticalSection(&socket->closeLock);
  if (socket->readyEvent) {
    WSAEventSelect(socket->socket, socket->readyEvent, 0);
    WSACloseEvent(socket->readyEvent);
    socket->readyEvent = nullptr;
  }
  if (socket->socket != INVALID_SOCKET) {
    WsaCloseSocket(socket->socket);
    socket->socket = INVALID_SOCKET;
  }
  socket->connected = 0;
  socket->inboxStart = socket->inboxEnd = 0;
  socket->inboxSignalled = false;
  LeaveCriticalSection(&socket->closeLock);
}

bool SocketIsConnected(const _Socket* socket) {
  FATAL_UNLESS(socket);
  return socket->connected == 1;
}

HANDLE SocketEvent(_Socket* socket) {
  FATAL_UNLESS(socket);
  if (!socket->readyEvent) {
    socket->readyEvent = WSACreateEvent();
    // Out of descriptors: no better than an allocation that failed.
    FATAL_UNLESS(socket->readyEvent != WSA_INVALID_EVENT);
    WSAEventSelect(socket->socket, socket->readyEvent, FD_READ | FD_CLOSE);
  }
  return socket->readyEvent;
}

bool SocketLocalAddress(_Socket* socket, char* address, int size, uint16_t* port) {
  FATAL_UNLESS(socket && address && port);
  sockaddr_storage local;
  int length = sizeof local;
  if (WsaGetSockName(socket->socket, reinterpret_cast<sockaddr*>(&local), &length) == SOCKET_ERROR ||
      !FormatSocketAddress(reinterpret_cast<const sockaddr*>(&local), address, size, port)) {
    SocketClose(socket);
    return false;
  }
  return true;
}

bool ResolveHost(const char* name, uint32_t* address) {
  FATAL_UNLESS(name && address);
  uint32_t parsed = WsaParseAddress(name);
  if (parsed != INADDR_NONE) {
    *address = parsed;
    return true;
  }
  return WsaLookupHost(name, address) == 0;
}

int MapSocketError(int wsaError) {
  switch (wsaError) {
    case WSAEFAULT:
    case WSAEAFNOSUPPORT:
    case WSAEADDRINUSE: return ConnectErrorInvalidAddress;
    case WSAENETDOWN:
    case WSAENETUNREACH: return ConnectErrorNetworkUnreachable;
    case WSAETIMEDOUT: return ConnectErrorTimedOut;
    case WSAECONNREFUSED: return ConnectErrorRefused;
    default: return ConnectErrorSocket;
  }
}

bool SocketReadLine(_Socket* socket, char* buffer, int size) {
  FATAL_UNLESS(socket && buffer && size > 0);
  if (!SocketIsConnected(socket)) return false;
  int count = 0;
  while (count < size - 1) {
    if (!ArmDeadline(socket, SO_RCVTIMEO)) {
      SocketClose(socket);
      return false;
    }
    int got = WsaRecv(socket->socket, buffer + count, 1, 0);
    if (got == SOCKET_ERROR && WSAGetLastError() == WSAEINTR) continue;
    if (got == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) {
      if (LeftoverLimit(socket)) continue;
      DeadlinePassed(socket);
    }
    if (got != 1) {
      SocketClose(socket);
      return false;
    }
    if (buffer[count++] == '\n') break;
  }
  buffer[count] = '\0';
  return true;
}

bool SocketWriteText(_Socket* socket, const char* text) {
  FATAL_UNLESS(socket && text);
  if (!SocketIsConnected(socket)) return false;
  size_t length = strlen(text);
  FATAL_UNLESS(length <= kMaxAllocation);
  int n = static_cast<int>(length);
  if (SendSocketPayload(socket, reinterpret_cast<const uint8_t*>(text), n, true, nullptr) != n) {
    SocketClose(socket);
    return false;
  }
  return true;
}

bool SocketRecvBlock(_Socket* socket, _Block* block, int32_t n, bool* wouldBlock) {
  FATAL_UNLESS(socket && block && n >= 0);
  if (!SocketIsConnected(socket)) return false;
  BlockReserve(block, n);
  bool blocked = false;
  if (RecvSocketPayload(socket, BlockWritePointer(block), n, wouldBlock == nullptr, &blocked) == n) {
    BlockExtend(block, n);
    return true;
  }
  if (blocked) {
    *wouldBlock = true;
  } else {
    SocketClose(socket);
  }
  return false;
}

bool SocketHasBufferedInput(const _Socket* socket) {
  FATAL_UNLESS(socket);
  return socket->inboxStart < socket->inboxEnd;
}

bool SocketSendBlock(_Socket* socket, _Block* block) {
  FATAL_UNLESS(socket && block);
  if (!SocketIsConnected(socket)) return false;
  int32_t n = BlockRemaining(block);
  if (SendSocketPayload(socket, BlockReadPointer(block), n, true, nullptr) != n) {
    BreakSocketOnSend(socket);
    return false;
  }
  SocketGiveBlock(socket, block);
  return true;
}

namespace {

// Keeps the ready event set by hand exactly while bytes wait in the inbox
// (changing it only when that changes).
void SignalInbox(_Socket* socket) {
  bool waiting = socket->inboxStart < socket->inboxEnd;
  if (socket->inboxSignalHeld || waiting == socket->inboxSignalled || !socket->readyEvent) return;
  socket->inboxSignalled = waiting;
  if (waiting) SetEvent(socket->readyEvent);
  else ResetEvent(socket->readyEvent);
}

}  // namespace

int RecvSocketPayload(_Socket* socket, uint8_t* destination, int n, bool mayBlock, bool* wouldBlock) {
  FATAL_UNLESS(socket && n >= 0 && (destination || n == 0));
  int done = 0;
  while (done < n) {
    if (socket->inboxStart < socket->inboxEnd) {
      int take = socket->inboxEnd - socket->inboxStart;
      if (take > n - done) take = n - done;
      memcpy(destination + done, socket->inbox + socket->inboxStart, static_cast<size_t>(take));
      socket->inboxStart += take;
      done += take;
      continue;
    }
    if (!ArmDeadline(socket, SO_RCVTIMEO)) return -1;
    // In event-driven use a short read takes whatever has come into the
    // inbox; a long one goes straight to its destination.
    bool ahead = socket->readyEvent && n - done < kSocketInboxCapacity / 2;
    int got = ahead ? WsaRecv(socket->socket, socket->inbox, kSocketInboxCapacity, 0)
                    : WsaRecv(socket->socket, destination + done, n - done, 0);
    if (got > 0) {
      if (ahead) {
        socket->inboxStart = 0;
        socket->inboxEnd = got;
      } else {
        done += got;
      }
      continue;
    }
    if (got == 0) {
      DebugLog(1, "===========> Socket gracefully closed on read. <============\n");
      DebugLog(1, "===========> RecvSocketPayload() numBytes: %d, bytesRead: %d <============\n", n, done);
      return -1;
    }
    int error = WSAGetLastError();
    if (error == WSAEINTR) continue;
    if (error != WSAEWOULDBLOCK) {
      DebugLog(1, "===========> READ SOCKET ERROR: %d <============\n", error);
      DebugLog(1, "===========> RecvSocketPayload() numBytes: %d, bytesRead: %d <============\n", n, done);
      return -1;
    }
    if (LeftoverLimit(socket)) continue;
    if (DeadlinePassed(socket)) {
      DebugLog(1, "Connect stage timed out waiting for %d bytes (%d read)\n", n, done);
      return -1;
    }
    // Nothing of this message has come yet: the caller may try later. Once a
    // part has come, the rest is waited for.
    if (!mayBlock && done == 0) {
      if (wouldBlock) *wouldBlock = true;
      return -1;
    }
    if (!WaitUntilReadable(socket)) {
      DebugLog(1, "===========> RecvSocketPayload() numBytes: %d, bytesRead: %d <============\n", n, done);
      return -1;
    }
  }
  SignalInbox(socket);
  return n;
}

void SocketHoldInboxSignal(_Socket* socket, bool hold) {
  FATAL_UNLESS(socket);
  socket->inboxSignalHeld = hold;
  if (!hold) SignalInbox(socket);
}

int SendSocketPayload(_Socket* socket, const uint8_t* source, int n, bool mayBlock, bool* wouldBlock) {
  FATAL_UNLESS(socket && n >= 0 && (source || n == 0));
  int done = 0;
  while (done < n) {
    // What the call needs of the socket is read under the close lock, which
    // the receiving thread takes to close it.
    EnterCriticalSection(&socket->closeLock);
    SOCKET descriptor = socket->socket;
    bool eventDriven = socket->readyEvent != nullptr;
    int sent = SOCKET_ERROR;
    int error = WSAENOTSOCK;
    if (descriptor != INVALID_SOCKET && ArmDeadline(socket, SO_SNDTIMEO)) {
      sent = WsaSend(descriptor, source + done, n - done, 0);
      error = sent < 0 ? WSAGetLastError() : 0;
    } else if (descriptor != INVALID_SOCKET) {
      error = 0;  // the deadline has passed
    }
    LeaveCriticalSection(&socket->closeLock);
    if (sent > 0) {
      done += sent;
      continue;
    }
    if (sent == 0) {
      DebugLog(1, "===========> WROTE ZERO BYTES <============\n");
      DebugLog(1, "===========> SendSocketPayload() bytesWritten: %d, payloadLength: %d <============\n", done, n);
      return -1;
    }
    if (error == 0) return -1;
    if (error == WSAEINTR) continue;
    if (error != WSAEWOULDBLOCK) {
      DebugLog(1, "===========> WRITE SOCKET ERROR: %d <============\n", error);
      DebugLog(1, "===========> SendSocketPayload() bytesWritten: %d, payloadLength: %d <============\n", done, n);
      return -1;
    }
    if (!eventDriven) {
      // A would-block of a blocking socket: its deadline's limit ran out, or
      // one that an earlier deadline left (then the call is made again).
      if (socket->deadline == 0) continue;
      socket->timedOut = true;
      return -1;
    }
    if (!mayBlock && done == 0) {
      if (wouldBlock) *wouldBlock = true;
      return -1;
    }
    // Room is waited for on the descriptor itself; one closed meanwhile
    // (even one reused for another file) only ends the wait early, and the
    // next call finds the socket closed.
    int ready = WsaWaitWritable(descriptor, ReadyWaitLimit(socket));
    if (ready != 1) {
      DebugLog(1, ready == 0 ? "===========> SEND readiness TIMED OUT <============\n"
                             : "===========> SEND readiness wait FAILED <============\n");
      DebugLog(1, "===========> SendSocketPayload() bytesWritten: %d, payloadLength: %d <============\n", done, n);
      return -1;
    }
  }
  return n;
}

void SocketSetDeadline(_Socket* socket, int milliseconds) {
  FATAL_UNLESS(socket);
  socket->timedOut = false;
  // Only fields: the socket may be in event-driven use by another thread
  // already, which never looks at them. A time-out option left on a
  // blocking socket only makes its calls come back to be made again.
  socket->deadline = milliseconds > 0 ? NowMs() + milliseconds : 0;
}

bool SocketTimedOut(const _Socket* socket) {
  FATAL_UNLESS(socket);
  return socket->timedOut;
}

_Block* SocketTakeBlock(_Socket* socket) {
  FATAL_UNLESS(socket);
  _Block* block = static_cast<_Block*>(PoolTake(socket->packetPool));
  BlockClear(block);
  return block;
}

void SocketGiveBlock(_Socket* socket, _Block* block) {
  FATAL_UNLESS(socket && block);
  PoolGive(socket->packetPool, block);
}
