#include "connection/transport/Channel.h"

#include <arpa/inet.h>

#include <cstring>
#include <new>

#include "common/DebugLog.h"
#include "common/Fatal.h"
#include "common/Memory.h"
#include "connection/transport/SshSession.h"

namespace {

enum { kConnectionPoolInitialCount = 2, kOpenFailedReason = 2 };

// Unread channel data a waiting send lets the server add (in bytes).
constexpr int64_t kChannelBacklogWhileSending = 2 * kChannelInitialWindow;

void MakePacketBlock(void* entry) { *static_cast<void**>(entry) = BlockNew(kPacketBufferCapacity); }
void DestroyPacketBlock(void* object) { BlockFree(static_cast<_Block*>(object)); }
void MakeNode(void* entry) { *static_cast<void**>(entry) = MemAlloc(sizeof(_QueuedMessage)); }
void DestroyNode(void* object) { MemFree(object); }

_Block* TakePacket(_ConnectionLayer* connection) {
  _Block* block = static_cast<_Block*>(PoolTake(connection->packetPool));
  BlockClear(block);
  return block;
}

void DropQueue(_Channel* channel) {
  _ConnectionLayer* connection = channel->connection;
  while (channel->queueHead) {
    _QueuedMessage* node = channel->queueHead;
    channel->queueHead = node->next;
    ConnectionGiveBlock(connection, node->block);
    PoolGive(connection->nodePool, node);
  }
  channel->queueTail = nullptr;
  channel->queuedBytes = 0;
}

void Enqueue(_Channel* channel, uint8_t type, _Block* block) {
  _QueuedMessage* node = static_cast<_QueuedMessage*>(PoolTake(channel->connection->nodePool));
  node->type = type;
  node->block = block;
  node->next = nullptr;
  if (channel->queueTail) channel->queueTail->next = node;
  else channel->queueHead = node;
  channel->queueTail = node;
}

_QueuedMessage* Dequeue(_Channel* channel) {
  _QueuedMessage* node = channel->queueHead;
  if (!node) return nullptr;
  channel->queueHead = node->next;
  if (!channel->queueHead) channel->queueTail = nullptr;
  node->next = nullptr;
  return node;
}

void PushFront(_Channel* channel, _QueuedMessage* node) {
  node->next = channel->queueHead;
  channel->queueHead = node;
  if (!channel->queueTail) channel->queueTail = node;
}

// Pumps, blocking, until a message is queued for the channel and takes it;
// null when the connection failed first.
_QueuedMessage* AwaitQueuedMessage(_Channel* channel) {
  _ConnectionLayer* connection = channel->connection;
  bool* savedFlag = connection->waitFlag;
  connection->waitFlag = nullptr;
  while (!channel->queueHead && PumpConnection(connection)) {
  }
  connection->waitFlag = savedFlag;
  return Dequeue(channel);
}

void ReleaseSlot(_Channel* channel) {
  if (channel->connection->slot == channel) channel->connection->slot = nullptr;
}

int64_t RemoteWindow(_Channel* channel) {
  _ConnectionLayer* connection = channel->connection;
  EnterCriticalSection(&connection->windowLock);
  int64_t window = channel->remoteWindow;
  LeaveCriticalSection(&connection->windowLock);
  return window;
}

void AddRemoteWindow(_Channel* channel, int64_t bytes, bool replace = false) {
  _ConnectionLayer* connection = channel->connection;
  EnterCriticalSection(&connection->windowLock);
  channel->remoteWindow = replace ? bytes : channel->remoteWindow + bytes;
  LeaveCriticalSection(&connection->windowLock);
}

void ResetNumbers(_Channel* channel) {
  channel->localNumber = -1;
  channel->localWindow = kChannelInitialWindow;
  channel->localMaximumPacket = kChannelMaximumPacket;
  channel->remoteNumber = -1;
  AddRemoteWindow(channel, -1, true);
  channel->remoteMaximumPacket = -1;
}

// Another thread receives the connection's messages: a send waits for it to
// tell of the window instead of reading them itself.
bool AnotherThreadReceives(const _ConnectionLayer* connection) {
  return connection->receiver.load() == ConnectionReceiverRunning &&
         connection->receiverThread.load() != GetCurrentThreadId();
}

bool SendSmall(_SshSession* session, const _Block* payload) { return SendMessage(session, payload); }

bool SendChannelFailure(_Channel* channel) {
  _Block* payload = BlockNew(16);
  BlockPutByte(payload, SSH_MSG_CHANNEL_FAILURE);
  BlockPutUint32(payload, static_cast<uint32_t>(channel->remoteNumber));
  bool ok = SendSmall(channel->connection->session, payload);
  BlockFree(payload);
  return ok;
}

// Queues an incoming CHANNEL_DATA. The server may send no more than the
// window it was given; small messages are appended to the last queued one,
// so the queue holds at most about one window of data in a few buffers.
// Returns false for a message that breaks these rules; *queued tells whether
// the block now belongs to the queue.
bool AcceptData(_Channel* channel, _Block* message, bool* queued) {
  *queued = false;
  uint32_t length = 0;
  if (!BlockGetUint32(message, &length)) return false;
  BlockSetMark(message);
  if (static_cast<int64_t>(length) != BlockRemaining(message)) {
    DebugLog(1, "CHANNEL_DATA length %u does not match its %d bytes\n", length, BlockRemaining(message));
    return false;
  }
  if (static_cast<int64_t>(length) > channel->localWindow) {
    DebugLog(1, "CHANNEL_DATA of %u bytes beyond the window of %lld\n", length,
             static_cast<long long>(channel->localWindow));
    return false;
  }
  if (length == 0) return true;
  channel->localWindow -= length;
  channel->queuedBytes += length;
  _QueuedMessage* tail = channel->queueTail;
  if (tail && tail->type == SSH_MSG_CHANNEL_DATA && tail->block->capacity - tail->block->length >= message->length) {
    BlockPutBytes(tail->block, BlockReadPointer(message), static_cast<int32_t>(length));
    return true;
  }
  Enqueue(channel, SSH_MSG_CHANNEL_DATA, message);
  *queued = true;
  return true;
}

// Tops the window up once half of it is used: to its initial size less what
// is still unread, or, while a send waits, to its initial size as long as
// the unread data stays within the backlog. Topping up at half keeps the
// server sending while an adjust is on its way, which matters most through a
// jump host, where a small packet may wait in the proxy's socket.
//
// While another thread is sending, the adjustment waits for a later call
// (the next read, or the receiving thread's next turn) rather than for that
// thread, which may itself be waiting for what this thread receives; once a
// quarter of the window is all that is left, it waits for its turn.
bool AdjustWindow(_Channel* channel, int64_t backlog = 0) {
  if (channel->localWindow > kChannelInitialWindow / 2) return true;
  int64_t grant = kChannelInitialWindow - channel->localWindow - channel->queuedBytes;
  if (backlog > 0 && channel->queuedBytes + kChannelInitialWindow <= backlog)
    grant = kChannelInitialWindow - channel->localWindow;
  if (grant <= 0) return true;
  // Built straight in a pooled packet: adjustments are part of every long read.
  _SshSession* session = channel->connection->session;
  _Block* adjust = nullptr;
  BeginPacket(session, 9, &adjust);
  BlockPutByte(adjust, SSH_MSG_CHANNEL_WINDOW_ADJUST);
  BlockPutUint32(adjust, static_cast<uint32_t>(channel->remoteNumber));
  BlockPutUint32(adjust, static_cast<uint32_t>(grant));
  bool ok;
  if (channel->localWindow > kChannelInitialWindow / 4) {
    bool busy = false;
    ok = SendPacketUnlessBusy(session, adjust, &busy);
    if (busy) return true;
  } else {
    ok = SendPacket(session, adjust);
  }
  if (ok) channel->localWindow += grant;
  return ok;
}

}  // namespace

_ConnectionLayer* ConnectionNew(_SshSession* session) {
  _ConnectionLayer* connection = new (MemAlloc(sizeof(_ConnectionLayer))) _ConnectionLayer();
  connection->session = session;
  connection->receiver = ConnectionReceiverNone;
  connection->receiverThread = 0;
  InitializeCriticalSection(&connection->windowLock);
  connection->windowEvent = CreateEvent(true, false);
  // No descriptor left: no better than an allocation that failed.
  FATAL_UNLESS(connection->windowEvent != nullptr);
  connection->slot = nullptr;
  connection->waitFlag = nullptr;
  connection->messagesReceived = 0;
  connection->packetPool =
      CreatePool(sizeof(_Block*), kConnectionPoolInitialCount, false, MakePacketBlock, DestroyPacketBlock);
  connection->nodePool = CreatePool(sizeof(_QueuedMessage), kConnectionPoolInitialCount, false, MakeNode, DestroyNode);
  return connection;
}

void ConnectionFree(_ConnectionLayer* connection) {
  FATAL_UNLESS(connection);
  if (connection->slot) ChannelFree(connection->slot);
  DestroyPool(connection->packetPool);
  DestroyPool(connection->nodePool);
  DeleteCriticalSection(&connection->windowLock);
  CloseHandle(connection->windowEvent);
  connection->~_ConnectionLayer();
  MemFree(connection);
}

_Block* ConnectionTakeBlock(_Channel* channel, int32_t n) {
  FATAL_UNLESS(channel && n >= 0);
  _Block* block = TakePacket(channel->connection);
  BlockReserve(block, n);
  return block;
}

void ConnectionGiveBlock(_ConnectionLayer* connection, _Block* block) {
  FATAL_UNLESS(connection && block);
  PoolGive(connection->packetPool, block);
}

bool PumpConnection(_ConnectionLayer* connection) {
  _SshSession* session = connection->session;
  _Block* message = TakePacket(connection);
  if (!RecvMessage(session, message, connection->waitFlag)) {
    ConnectionGiveBlock(connection, message);
    return false;
  }
  ++connection->messagesReceived;
  uint8_t type = 0;
  BlockGetByte(message, &type);
  bool result = true;
  bool queued = false;

  switch (type) {
    case SSH_MSG_GLOBAL_REQUEST: {
      _Block* reply = BlockNew(8);
      BlockPutByte(reply, SSH_MSG_REQUEST_FAILURE);
      result = SendSmall(session, reply);
      BlockFree(reply);
      break;
    }
    case SSH_MSG_REQUEST_SUCCESS:
    case SSH_MSG_REQUEST_FAILURE:
      break;
    case SSH_MSG_CHANNEL_OPEN: {
      char type_name[65];
      uint32_t sender = 0;
      if (!BlockGetText(message, type_name, sizeof type_name) || !BlockGetUint32(message, &sender)) {
        result = false;
        break;
      }
      _Block* reply = BlockNew(32);
      BlockPutByte(reply, SSH_MSG_CHANNEL_OPEN_FAILURE);
      BlockPutUint32(reply, sender);
      BlockPutUint32(reply, kOpenFailedReason);
      BlockPutCString(reply, "");
      BlockPutCString(reply, "");
      result = SendSmall(session, reply);
      BlockFree(reply);
      break;
    }
    default: {
      uint32_t recipient = 0;
      _Channel* channel = connection->slot;
      if (!BlockGetUint32(message, &recipient) || recipient != 0 || !channel) {
        result = false;
        break;
      }
      BlockSetMark(message);
      switch (type) {
        case SSH_MSG_CHANNEL_OPEN_CONFIRMATION:
        case SSH_MSG_CHANNEL_OPEN_FAILURE:
        case SSH_MSG_CHANNEL_SUCCESS:
        case SSH_MSG_CHANNEL_FAILURE:
          Enqueue(channel, type, message);
          queued = true;
          break;
        case SSH_MSG_CHANNEL_WINDOW_ADJUST: {
          uint32_t bytes = 0;
          if (BlockGetUint32(message, &bytes)) {
            AddRemoteWindow(channel, bytes);
            SetEvent(connection->windowEvent);
          }
          break;
        }
        case SSH_MSG_CHANNEL_DATA:
          result = AcceptData(channel, message, &queued);
          break;
        case SSH_MSG_CHANNEL_EXTENDED_DATA:
          break;
        case SSH_MSG_CHANNEL_EOF:
          if (channel->state == ChannelIsOpen) channel->state = ChannelEofReceived;
          break;
        case SSH_MSG_CHANNEL_CLOSE:
          channel->state = ChannelCloseReceived;
          break;
        case SSH_MSG_CHANNEL_REQUEST: {
          char name[257];
          bool wantReply = false;
          if (!BlockGetText(message, name, sizeof name) || !BlockGetBool(message, &wantReply) || !wantReply) {
            result = false;
            break;
          }
          result = SendChannelFailure(channel);
          break;
        }
        default:
          break;
      }
    }
  }
  if (!queued) ConnectionGiveBlock(connection, message);
  return result;
}

bool ConnectionSendProbe(_ConnectionLayer* connection) {
  FATAL_UNLESS(connection);
  _Block* request = BlockNew(64);
  BlockPutByte(request, SSH_MSG_GLOBAL_REQUEST);
  BlockPutCString(request, "keepalive@openssh.com");
  BlockPutBool(request, true);
  bool sent = SendSmall(connection->session, request);
  BlockFree(request);
  return sent;
}

_Channel* ChannelNew(_ConnectionLayer* connection) {
  FATAL_UNLESS(connection);
  _Channel* channel = static_cast<_Channel*>(MemAlloc(sizeof(_Channel)));
  channel->connection = connection;
  channel->state = ChannelNewOrOpening;
  channel->queueHead = channel->queueTail = nullptr;
  channel->queuedBytes = 0;
  ResetNumbers(channel);
  return channel;
}

_SshSession* ChannelSession(_Channel* channel) {
  FATAL_UNLESS(channel);
  return channel->connection->session;
}

void ChannelFree(_Channel* channel) {
  FATAL_UNLESS(channel);
  ReleaseSlot(channel);
  DropQueue(channel);
  channel->state = ChannelFreed;
  MemFree(channel);
}

bool ChannelOpen(_Channel* channel, const char* type, _Block* extra) {
  FATAL_UNLESS(channel && type);
  _ConnectionLayer* connection = channel->connection;
  DropQueue(channel);
  ReleaseSlot(channel);
  ResetNumbers(channel);
  channel->state = ChannelNewOrOpening;
  if (connection->slot) return false;
  connection->slot = channel;
  channel->localNumber = 0;

  _Block* open = BlockNew(64);
  BlockPutByte(open, SSH_MSG_CHANNEL_OPEN);
  BlockPutCString(open, type);
  BlockPutUint32(open, 0);
  BlockPutUint32(open, kChannelInitialWindow);
  BlockPutUint32(open, kChannelMaximumPacket);
  if (extra) BlockPutBytes(open, BlockReadPointer(extra), BlockRemaining(extra));
  bool sent = SendSmall(connection->session, open);
  BlockFree(open);
  if (!sent) return false;

  _QueuedMessage* node = AwaitQueuedMessage(channel);
  if (!node) return false;
  bool confirmed = false;
  if (node->type == SSH_MSG_CHANNEL_OPEN_CONFIRMATION) {
    uint32_t remote = 0, window = 0, maximum = 0;
    if (BlockGetUint32(node->block, &remote) && BlockGetUint32(node->block, &window) &&
        BlockGetUint32(node->block, &maximum) && maximum > 0) {
      channel->remoteNumber = remote;
      AddRemoteWindow(channel, window, true);
      channel->remoteMaximumPacket = maximum;
      channel->state = ChannelIsOpen;
      confirmed = true;
    }
  } else if (node->type == SSH_MSG_CHANNEL_OPEN_FAILURE) {
    uint32_t reason = 0;
    char description[257];
    char language[65];
    if (BlockGetUint32(node->block, &reason) && BlockGetText(node->block, description, sizeof description) &&
        BlockGetText(node->block, language, sizeof language))
    {
      DebugLog(1, "Channel open refused (%u): %s\n", reason, description);
      SessionNoteFailure(connection->session, SessionFailureChannelRefused, reason, description);
    }
  }
  ConnectionGiveBlock(connection, node->block);
  PoolGive(connection->nodePool, node);
  return confirmed;
}

bool ChannelOpenDirectTcpip(_Channel* channel, const char* host, int port) {
  char dotted[INET6_ADDRSTRLEN] = {};
  uint16_t localPort = 0;
  if (!SocketLocalAddress(SessionSocket(ChannelSession(channel)), dotted, sizeof dotted, &localPort)) return false;

  _Block* data = BlockNew(128);
  BlockPutCString(data, host);
  BlockPutUint32(data, static_cast<uint32_t>(port));
  BlockPutCString(data, dotted);
  BlockPutUint32(data, localPort);
  bool opened = ChannelOpen(channel, "direct-tcpip", data);
  BlockFree(data);
  return opened;
}

bool ChannelRequestSubsystem(_Channel* channel, const char* name) {
  FATAL_UNLESS(channel && name);
  _ConnectionLayer* connection = channel->connection;
  _Block* request = BlockNew(64);
  BlockPutByte(request, SSH_MSG_CHANNEL_REQUEST);
  BlockPutUint32(request, static_cast<uint32_t>(channel->remoteNumber));
  BlockPutCString(request, "subsystem");
  BlockPutBool(request, true);
  BlockPutCString(request, name);
  bool sent = SendSmall(connection->session, request);
  BlockFree(request);
  if (!sent) return false;

  _QueuedMessage* node = AwaitQueuedMessage(channel);
  if (!node) return false;
  bool success = node->type == SSH_MSG_CHANNEL_SUCCESS;
  ConnectionGiveBlock(connection, node->block);
  PoolGive(connection->nodePool, node);
  return success;
}

namespace {

enum { kWindowWaitSliceMs = 100 };

// Pumps, blocking, until the server opens its window again; false when the
// connection failed first.
bool PumpForRemoteWindow(_Channel* channel) {
  _ConnectionLayer* connection = channel->connection;
  bool* savedFlag = connection->waitFlag;
  connection->waitFlag = nullptr;
  bool pumped = true;
  while (RemoteWindow(channel) <= 0 && (pumped = PumpConnection(connection))) {
    // The server may be waiting for window of its own before it reads what
    // we sent: keep its window open, up to a bounded backlog.
    if (!(pumped = AdjustWindow(channel, kChannelBacklogWhileSending))) break;
  }
  connection->waitFlag = savedFlag;
  return pumped;
}

// Waits for the receiving thread to tell of a window adjustment, at most
// one readiness wait without one; false when the window stayed shut or the
// receiving thread ended.
bool AwaitWindowSignal(_Channel* channel) {
  _ConnectionLayer* connection = channel->connection;
  for (int waited = 0; waited < kSocketReadyWaitMs; waited += kWindowWaitSliceMs) {
    ResetEvent(connection->windowEvent);
    if (RemoteWindow(channel) > 0) return true;
    if (connection->receiver.load() != ConnectionReceiverRunning) return false;
    if (!SocketIsConnected(SessionSocket(connection->session))) return false;
    WaitForSingleObject(connection->windowEvent, kWindowWaitSliceMs);
  }
  DebugLog(1, "The server's window stayed shut\n");
  return false;
}

// Waits until the server's window is open: told by the receiving thread
// while one runs, else by reading the connection here.
bool AwaitRemoteWindow(_Channel* channel) {
  _ConnectionLayer* connection = channel->connection;
  if (RemoteWindow(channel) > 0) return true;
  if (AnotherThreadReceives(connection)) return AwaitWindowSignal(channel);
  if (connection->receiver.load() == ConnectionReceiverEnded &&
      connection->receiverThread.load() != GetCurrentThreadId())
    return false;
  return PumpForRemoteWindow(channel);
}

}  // namespace

bool ChannelAwaitWindow(_Channel* channel) {
  FATAL_UNLESS(channel);
  if (!AnotherThreadReceives(channel->connection)) return true;
  return AwaitRemoteWindow(channel);
}

void ConnectionSetReceiver(_ConnectionLayer* connection, ConnectionReceiver receiver) {
  FATAL_UNLESS(connection);
  // The thread that receives for a session also reads the sessions that
  // carry it.
  for (_ConnectionLayer* c = connection; c;) {
    c->receiverThread = receiver == ConnectionReceiverNone ? 0 : GetCurrentThreadId();
    c->receiver = receiver;
    SetEvent(c->windowEvent);
    _Channel* tunnel = c->session->tunnel;
    c = tunnel ? tunnel->connection : nullptr;
  }
}

bool ChannelSettleWindow(_Channel* channel) {
  FATAL_UNLESS(channel);
  if (channel->state != ChannelIsOpen && channel->state != ChannelEofReceived) return true;
  return AdjustWindow(channel);
}

// The data goes out in pieces of what the window allows at the moment: never
// more than the remote window, the remote maximum packet or our own largest
// packet. Only a window of zero is waited for; a server whose window is
// smaller than its maximum packet (Dropbear's defaults) gets pieces of the
// window's size.
bool ChannelSend(_Channel* channel, _Block* data) {
  FATAL_UNLESS(channel && data);
  _ConnectionLayer* connection = channel->connection;
  _SshSession* session = connection->session;
  int32_t remaining = BlockRemaining(data);
  const uint8_t* cursor = BlockReadPointer(data);
  bool result = true;

  while (remaining > 0) {
    if (!AwaitRemoteWindow(channel)) {
      result = false;
      break;
    }
    int64_t piece = remaining;
    int64_t window = RemoteWindow(channel);
    if (piece > window) piece = window;
    if (piece > channel->remoteMaximumPacket) piece = channel->remoteMaximumPacket;
    if (piece > kChannelMaximumPacket) piece = kChannelMaximumPacket;
    if (piece <= 0) {
      result = false;
      break;
    }

    int32_t d = static_cast<int32_t>(piece);
    _Block* packet = nullptr;
    BeginPacket(session, d + 9, &packet);
    BlockPutByte(packet, SSH_MSG_CHANNEL_DATA);
    BlockPutUint32(packet, static_cast<uint32_t>(channel->remoteNumber));
    BlockPutString(packet, cursor, d);
    // Taken before the packet goes: only this thread takes window, and the
    // receiving thread only adds to it.
    AddRemoteWindow(channel, -d);
    if (!SendPacket(session, packet)) {
      result = false;
      break;
    }
    cursor += d;
    remaining -= d;
  }
  ConnectionGiveBlock(connection, data);
  return result;
}

bool ChannelRecv(_Channel* channel, _Block* out, int32_t n, bool* wouldBlock) {
  FATAL_UNLESS(channel && out && n >= 0);
  FATAL_UNLESS(channel->localNumber == 0 || channel->state == ChannelClosedLocally);
  FATAL_UNLESS(channel->state != ChannelFreed);
  _ConnectionLayer* connection = channel->connection;
  connection->waitFlag = wouldBlock;
  bool ok = true;
  while (n > 0) {
    while (!channel->queueHead) {
      // Nothing more can arrive once the server has ended its side.
      if (channel->state == ChannelEofReceived || channel->state == ChannelCloseReceived ||
          !PumpConnection(connection)) {
        ok = false;
        break;
      }
    }
    if (!ok) break;
    _QueuedMessage* node = Dequeue(channel);
    if (node->type != SSH_MSG_CHANNEL_DATA) {
      ConnectionGiveBlock(connection, node->block);
      PoolGive(connection->nodePool, node);
      ok = false;
      break;
    }
    int32_t available = BlockRemaining(node->block);
    int32_t moved = available < n ? available : n;
    BlockPutBytes(out, BlockReadPointer(node->block), moved);
    BlockSkip(node->block, moved);
    n -= moved;
    channel->queuedBytes -= moved;
    if (BlockRemaining(node->block) == 0) {
      ConnectionGiveBlock(connection, node->block);
      PoolGive(connection->nodePool, node);
    } else {
      PushFront(channel, node);
    }
    // What has been read may be sent again.
    if (!AdjustWindow(channel)) {
      ok = false;
      break;
    }
    // Only the first byte of a call may report would-block.
    if (wouldBlock) connection->waitFlag = nullptr;
  }
  connection->waitFlag = nullptr;
  return ok && n == 0;
}

void ChannelClose(_Channel* channel, bool alreadyLost) {
  FATAL_UNLESS(channel);
  _ConnectionLayer* connection = channel->connection;
  if (!alreadyLost && channel->state == ChannelIsOpen) {
    _Block* close = BlockNew(16);
    BlockPutByte(close, SSH_MSG_CHANNEL_CLOSE);
    BlockPutUint32(close, static_cast<uint32_t>(channel->remoteNumber));
    bool sent = SendSmall(connection->session, close);
    BlockFree(close);
    connection->waitFlag = nullptr;
    // Bounded by the server: it answers with CLOSE or the connection ends.
    while (sent && channel->state != ChannelCloseReceived && PumpConnection(connection)) {
    }
  }
  channel->state = ChannelClosedLocally;
  DropQueue(channel);
  ReleaseSlot(channel);
  channel->localNumber = -1;
}
