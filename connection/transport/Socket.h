// _Socket: the TCP endpoint of one SSH session. Resolves and connects over
// IPv4 and IPv6 (each address of the name in turn) reporting progress, reads and writes exact byte counts (blocking until
// SocketEvent switches it to event-driven, non-blocking use), reads the
// server's identification line, and maps failures to connect error codes.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/Containers.h"
#include "connection/transport/Block.h"
#include "platform/net.h"
#include "platform/sync.h"

class UserInterfaceDelegateT;

enum { kSocketReadyWaitMs = 25000, kSocketPoolInitialCount = 2 };

struct _Socket {
  UserInterfaceDelegateT* delegate;
  SOCKET socket;
  // Signalled for data and for the peer's close only: a sending thread
  // waits for room on the descriptor itself, so that it never takes a read
  // readiness meant for the thread that receives.
  HANDLE readyEvent;
  // Read by every thread that sends or receives. In event-driven use one
  // thread receives while others send: each send call is made under
  // closeLock, and so is closing, so that no send meets a descriptor closed
  // (and perhaps reused) under it. A send that fails shuts the connection
  // down instead, and the receiving thread, whose reads then fail, closes it.
  std::atomic<int> connected;
  CRITICAL_SECTION closeLock;
  // In event-driven use, bytes received ahead of what was asked for (the
  // receiving thread's alone): one receive call takes what has come, often
  // several packets, instead of one call per length field, body and MAC.
  // While bytes wait there, the ready event is set by hand, so that it
  // still reads signalled while the system holds nothing more.
  uint8_t* inbox;
  int32_t inboxStart;
  int32_t inboxEnd;
  bool inboxSignalled;
  // While the receiving thread reads a run of messages, the inbox is not
  // signalled packet by packet (SocketHoldInboxSignal).
  bool inboxSignalHeld;
  LockedPool* packetPool;  // _Block buffers of kPacketBufferCapacity bytes
  // While a connection is made, the moment (steady clock, milliseconds) by
  // which the running stage must have what it waits for; 0: no limit. Only
  // blocking use is limited (event-driven use has its own readiness wait).
  int64_t deadline;
  // The last failure was that moment passing.
  bool timedOut;
  // The longest single readiness wait of event-driven use (milliseconds; 0:
  // kSocketReadyWaitMs): a wait that long without progress fails the socket.
  int readyWaitMs;
};

// Room of every pooled packet buffer: the largest packet accepted (35000
// bytes) plus the MAC, with room to spare.
enum { kPacketBufferCapacity = 36864 };

// Room for bytes received ahead in event-driven use.
enum { kSocketInboxCapacity = 65536 };

_Socket* SocketNew(UserInterfaceDelegateT* delegate);
void SocketFree(_Socket* socket);
// port in network byte order.
bool SocketConnect(_Socket* socket, const char* host, uint16_t port, int* error);
void SocketClose(_Socket* socket);
bool SocketIsConnected(const _Socket* socket);
HANDLE SocketEvent(_Socket* socket);
// The local end's numeric address (IPv4 or IPv6) and port (host byte order).
bool SocketLocalAddress(_Socket* socket, char* address, int size, uint16_t* port);
bool ResolveHost(const char* name, uint32_t* address);
int MapSocketError(int wsaError);
bool SocketReadLine(_Socket* socket, char* buffer, int size);
bool SocketWriteText(_Socket* socket, const char* text);
bool SocketRecvBlock(_Socket* socket, _Block* block, int32_t n, bool* wouldBlock);
// Bytes received ahead wait to be read: the ready event, which shows what
// the system holds, may be clear although a read would not block.
bool SocketHasBufferedInput(const _Socket* socket);
// The receiving thread reads a run of messages until a read would block:
// meanwhile the ready event is not set and cleared for the inbox with every
// packet, only once the run is over (hold false) and bytes are still there.
void SocketHoldInboxSignal(_Socket* socket, bool hold);
bool SocketSendBlock(_Socket* socket, _Block* block);
int RecvSocketPayload(_Socket* socket, uint8_t* destination, int n, bool mayBlock, bool* wouldBlock);
int SendSocketPayload(_Socket* socket, const uint8_t* source, int n, bool mayBlock, bool* wouldBlock);
// Limits every blocking wait of the socket (connect, receive, send) from now
// on to end within that many milliseconds, and clears the timed-out mark; 0
// or less lifts the limit.
void SocketSetDeadline(_Socket* socket, int milliseconds);
// The last failure of the socket was its deadline passing.
bool SocketTimedOut(const _Socket* socket);
// Limits each readiness wait of event-driven use (a send that waits for
// room, the rest of a message that has begun to arrive) to that many
// milliseconds; 0 or less: kSocketReadyWaitMs.
void SocketSetReadyWait(_Socket* socket, int milliseconds);
// A packet buffer from the socket's pool, cleared.
_Block* SocketTakeBlock(_Socket* socket);
void SocketGiveBlock(_Socket* socket, _Block* block);

// Tests shorten the readiness wait of the receive and send loops (normally
// kSocketReadyWaitMs); 0 or less restores it. Affects every socket.
void SetSocketReadyWaitForTests(int milliseconds);
