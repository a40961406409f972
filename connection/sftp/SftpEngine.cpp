#include "connection/sftp/SftpEngine.h"

#include <cstring>
#include <new>

#include "common/DebugLog.h"
#include "common/Fatal.h"
#include "common/Memory.h"
#include "common/Strings.h"
#include "connection/DriveConnection.h"
#include "connection/UserInterfaceDelegate.h"
#include "connection/transport/Channel.h"
#include "connection/transport/SshSession.h"
#include "connection/transport/Socket.h"
#include "platform/clock.h"

namespace {

// Zero: each client's own reply time-out.
std::atomic<int> g_replyTimeoutMs{0};
std::atomic<int> g_keepAliveMs{kSftpKeepAliveMs};
std::atomic<int> g_pollIntervalMs{kSftpPollIntervalMs};
std::atomic<int> g_maxOutstanding{kSftpMaxOutstanding};

// ---- time ----

// The one source of time for the engine's reply time-outs: the platform's
// monotonic clock, which tests can move by hand.
uint64_t NowMs() { return static_cast<uint64_t>(GetTickCount64()); }

DWORD ReplyTimeout(const _SftpClient* client) {
  int forced = g_replyTimeoutMs.load();
  return static_cast<DWORD>(forced > 0 ? forced : client->replyTimeoutMs.load());
}

// How long after the link went unanswered the server has to show that it
// still answers: enough for the probe's round trip.
uint64_t UnansweredGraceMs(const _SftpClient* client) { return ReplyTimeout(client) / 4 + 1; }

// The deadline of the call the thread is in (0 while it is in none), and
// when the call began: every wait of the call, whichever queue it is in,
// ends by then.
thread_local uint64_t t_callDeadline = 0;
thread_local uint64_t t_callStart = 0;

// When the current call's waits end: its deadline or, while the link is
// unanswered, the end of the grace after that began, whichever is first.
uint64_t CallBound(const _SftpClient* client) {
  FATAL_UNLESS(t_callDeadline != 0);
  uint64_t bound = t_callDeadline;
  uint64_t since = client->unansweredSinceMs.load();
  if (since != 0 && since + UnansweredGraceMs(client) < bound) bound = since + UnansweredGraceMs(client);
  return bound;
}

// What is left of the current call's time; 0 once it has run out.
DWORD RemainingMs(const _SftpClient* client) {
  uint64_t bound = CallBound(client);
  uint64_t now = NowMs();
  return now >= bound ? 0 : static_cast<DWORD>(bound - now);
}

// A wait of the current call ran out of time: when nothing at all came from
// the server since the call began, the link is unanswered from now on.
void NoteTimeOut(_SftpClient* client) {
  if (client->connectionLost || client->lastHeardMs.load() >= t_callStart) return;
  uint64_t expected = 0;
  if (client->unansweredSinceMs.compare_exchange_strong(expected, NowMs())) {
    DebugLog(1, "SFTP server silent since the call began; probing it\n");
    SetEvent(client->probeEvent);
  }
}

// Sleeps on event until it is set (true) or the current call's time is up
// (false). The bound is looked at again every poll interval, so that a wait
// ends early once the link goes unanswered and goes on when it answers again.
bool AwaitCallEvent(_SftpClient* client, HANDLE event) {
  for (;;) {
    DWORD left = RemainingMs(client);
    DWORD slice = static_cast<DWORD>(g_pollIntervalMs.load());
    if (slice > left) slice = left;
    if (WaitForSingleObject(event, slice) == WAIT_OBJECT_0) return true;
    if (slice == left) {
      if (RemainingMs(client) > 0) continue;
      NoteTimeOut(client);
      return false;
    }
  }
}

// A caller's request: its identifier, the event it sleeps on, and the
// session it was queued in.
struct _SftpTicket {
  uint32_t id;
  HANDLE event;
  uint32_t generation;
};

void ReportProgress(_SftpClient* client, int stage) {
  UserInterfaceDelegateT* delegate = client->delegate;
  if (delegate && delegate->progress) delegate->progress(delegate->userData, stage);
}

// ---- pools ----

void MakePacket(void* entry) { *static_cast<_Block**>(entry) = BlockNew(kSftpPacketRoom); }
void DestroyPacket(void* object) { BlockFree(static_cast<_Block*>(object)); }

void MakeEvent(void* entry) {
  HANDLE event = CreateEvent(true, false);
  // No descriptor left: no better than an allocation that failed.
  FATAL_UNLESS(event != nullptr);
  *static_cast<HANDLE*>(entry) = event;
}
void DestroyEvent(void* object) { CloseHandle(static_cast<HANDLE>(object)); }

void MakeNode(void* entry) { *static_cast<void**>(entry) = MemAlloc(sizeof(_SftpNode)); }
void DestroyNode(void* object) { MemFree(object); }

// Takes an object and counts it when the pool had to make it. The pool's
// lock is recursive, so holding it around the take is safe.
void* TakeCounted(LockedPool* pool, std::atomic<int>* made) {
  EnterCriticalSection(&pool->lock);
  if (pool->freeCount == 0) ++*made;
  void* object = PoolTake(pool);
  LeaveCriticalSection(&pool->lock);
  return object;
}

_Block* TakePacket(_SftpClient* client) {
  _Block* packet = static_cast<_Block*>(TakeCounted(client->packetPool, &client->packetsMade));
  BlockClear(packet);
  return packet;
}

void GivePacket(_SftpClient* client, _Block* packet) { PoolGive(client->packetPool, packet); }

// Events in the pool are clear: whoever may have seen one set clears it
// before giving it back.
HANDLE TakeEvent(_SftpClient* client) {
  return static_cast<HANDLE>(TakeCounted(client->eventPool, &client->eventsMade));
}

void GiveEvent(_SftpClient* client, HANDLE event) { PoolGive(client->eventPool, event); }

_SftpNode* TakeNode(_SftpClient* client) {
  return static_cast<_SftpNode*>(TakeCounted(client->nodePool, &client->nodesMade));
}

void GiveNode(_SftpClient* client, _SftpNode* node) { PoolGive(client->nodePool, node); }

// ---- lists (under the list lock) ----

void ListAppend(_SftpList* list, _SftpNode* node) {
  node->next = nullptr;
  if (list->tail) list->tail->next = node;
  else list->head = node;
  list->tail = node;
  ++list->count;
}

_SftpNode* ListPopFront(_SftpList* list) {
  _SftpNode* node = list->head;
  if (!node) return nullptr;
  list->head = node->next;
  if (!list->head) list->tail = nullptr;
  --list->count;
  node->next = nullptr;
  return node;
}

_SftpNode* ListRemove(_SftpList* list, uint32_t id) {
  _SftpNode* previous = nullptr;
  for (_SftpNode* node = list->head; node; previous = node, node = node->next) {
    if (node->id != id) continue;
    if (previous) previous->next = node->next;
    else list->head = node->next;
    if (list->tail == node) list->tail = previous;
    --list->count;
    node->next = nullptr;
    return node;
  }
  return nullptr;
}

// ---- waiting-callers counter ----

// Before the counter is shared with another thread.
void CounterInit(_WaitingCounter* counter) NO_THREAD_SAFETY_ANALYSIS {
  InitializeCriticalSection(&counter->lock);
  counter->count = 0;
  counter->target = 0;
  counter->event = CreateEvent(true, true);
  FATAL_UNLESS(counter->event != nullptr);
}

// The event changes only when the count reaches or leaves the target.
void CounterSet(_WaitingCounter* counter, int count) REQUIRES(counter->lock) {
  bool wasAtTarget = counter->count == counter->target;
  counter->count = count;
  bool atTarget = count == counter->target;
  if (atTarget && !wasAtTarget) SetEvent(counter->event);
  if (!atTarget && wasAtTarget) ResetEvent(counter->event);
}

void CounterReset(_WaitingCounter* counter) {
  EnterCriticalSection(&counter->lock);
  counter->count = counter->target;
  SetEvent(counter->event);
  LeaveCriticalSection(&counter->lock);
}

void CounterAdd(_WaitingCounter* counter, int delta) {
  EnterCriticalSection(&counter->lock);
  CounterSet(counter, counter->count + delta);
  LeaveCriticalSection(&counter->lock);
}

bool CounterAwait(_WaitingCounter* counter, DWORD milliseconds) {
  return WaitForSingleObject(counter->event, milliseconds) == WAIT_OBJECT_0;
}

// ---- outstanding requests (under the list lock) ----

// Wakes the longest waiter for a place; false when none waits.
bool WakeRoomWaiter(_SftpClient* client) REQUIRES(client->listLock) {
  _SftpNode* waiter = ListPopFront(&client->roomWaiters);
  if (!waiter) return false;
  SetEvent(waiter->event);
  GiveNode(client, waiter);
  return true;
}

// A place freed wakes the longest waiter for one, if any.
void LowerOutstanding(_SftpClient* client) REQUIRES(client->listLock) {
  FATAL_UNLESS(client->outstanding > 0);
  --client->outstanding;
  WakeRoomWaiter(client);
}

// Wakes every caller waiting for a place.
void WakeRoomWaiters(_SftpClient* client) REQUIRES(client->listLock) {
  while (WakeRoomWaiter(client)) {
  }
}

// ---- the receive thread ----

// True when received bytes wait in a channel queue on the way to the SFTP
// channel, or in the socket's inbox: then the socket may be quiet although
// a reply can be read.
bool HasBufferedInput(_Channel* channel) {
  for (_Channel* c = channel; c; c = ChannelSession(c)->tunnel)
    if (c->queueHead) return true;
  return SocketHasBufferedInput(SessionSocket(ChannelSession(channel)));
}

// Reads one SFTP message. On success the packet holds the length field and
// the message, read position on the type byte. The length is read into a
// block of the client's own, so that a packet is taken from the pool only
// for a message that has begun to arrive.
bool RecvSftpPayload(_SftpClient* client, uint32_t* id, _Block** out, bool* wouldBlock) {
  _Block* header = client->header;
  BlockClear(header);
  uint32_t length = 0;
  if (!ChannelRecv(client->channel, header, 4, wouldBlock)) return false;
  BlockGetUint32(header, &length);
  if (length < 5 || length > static_cast<uint32_t>(kSftpMaxMessageLength)) {
    DebugLog(1, "SFTP message of %u bytes refused\n", length);
    return false;
  }
  _Block* packet = TakePacket(client);
  BlockPutUint32(packet, length);
  if (!ChannelRecv(client->channel, packet, static_cast<int32_t>(length), nullptr)) {
    GivePacket(client, packet);
    return false;
  }
  BlockSkip(packet, 4);
  uint8_t type = 0;
  BlockGetByte(packet, &type);
  BlockGetUint32(packet, id);
  BlockRewind(packet, 5);
  *out = packet;
  return true;
}

// ---- sending (on the callers' threads) ----

// Sends the queued requests in order; each is pending from then on. The
// requests queued at one moment travel together as one piece of channel
// data (up to kSftpSendBatch bytes), so that a pipelined read of 32 requests
// is one SSH packet rather than 32. Runs on a caller's thread; while one
// caller sends, others only queue, and the sender goes on until the queue is
// empty. A send that fails ends the session (the receive thread is told).
void FlushRequests(_SftpClient* client) {
  enum { kMostInBatch = 64 };
  _Block* batch[kMostInBatch];
  EnterCriticalSection(&client->listLock);
  if (client->flushing || client->sendFailed || client->connectionLost) {
    LeaveCriticalSection(&client->listLock);
    return;
  }
  client->flushing = true;
  uint32_t generation = client->generation;
  for (;;) {
    int count = 0;
    int32_t bytes = 0;
    while (count < kMostInBatch && bytes < kSftpSendBatch) {
      _SftpNode* node = ListPopFront(&client->sendQueue);
      if (!node) break;
      batch[count] = node->packet;
      node->packet = nullptr;
      ListAppend(&client->pending, node);
      bytes += 4 + BlockRemaining(batch[count++]);
    }
    if (count == 0) {
      client->flushing = false;
      LeaveCriticalSection(&client->listLock);
      return;
    }
    LeaveCriticalSection(&client->listLock);

    _Block* data = ConnectionTakeBlock(client->channel, bytes);
    for (int i = 0; i < count; ++i) {
      int32_t n = BlockRemaining(batch[i]);
      BlockPutUint32(data, static_cast<uint32_t>(n));
      BlockPutBytes(data, BlockReadPointer(batch[i]), n);
      GivePacket(client, batch[i]);
    }
    bool sent = ChannelSend(client->channel, data);
    EnterCriticalSection(&client->listLock);
    if (generation != client->generation) {
      // The session ended and another began meanwhile: its queue is not ours.
      LeaveCriticalSection(&client->listLock);
      return;
    }
    if (!sent || client->connectionLost) {
      if (!sent && !client->connectionLost) {
        DebugLog(1, "SFTP send failed; the session ends\n");
        client->sendFailed = true;
        SetEvent(client->killEvent);
      }
      client->flushing = false;
      LeaveCriticalSection(&client->listLock);
      return;
    }
  }
}

// ---- the receive thread, continued ----

// Hands a reply to the caller waiting for it, or drops it when nobody
// waits any more.
void DeliverReply(_SftpClient* client, uint32_t id, _Block* packet) {
  EnterCriticalSection(&client->listLock);
  _SftpNode* node = ListRemove(&client->pending, id);
  if (node && !node->event) {
    // Sent without a caller (SftpCloseUnanswered): nobody takes the reply.
    LowerOutstanding(client);
    LeaveCriticalSection(&client->listLock);
    GiveNode(client, node);
    GivePacket(client, packet);
    return;
  }
  if (node) {
    node->packet = packet;
    ListAppend(&client->replies, node);
    LowerOutstanding(client);
    // Set under the lock: a caller that has withdrawn can never have its
    // (returned and reused) event set by us.
    if (node->callerWaits) SetEvent(node->event);
  }
  LeaveCriticalSection(&client->listLock);
  if (!node) {
    DebugLog(2, "SFTP reply %u came for no waiting request; dropped\n", id);
    GivePacket(client, packet);
  }
}

// Notes anything received from the server since the last look (seen): the
// server answers, and a link that was unanswered is so no more.
void NoteHeard(_SftpClient* client, uint64_t* seen) {
  uint64_t received = client->connection->messagesReceived;
  if (received == *seen) return;
  *seen = received;
  client->lastHeardMs = NowMs();
  if (client->unansweredSinceMs.exchange(0) != 0) DebugLog(1, "SFTP server answers again\n");
}

// Reads and hands over every reply that can be read without waiting, at
// most a bounded number at a time: then it leaves the network event set when
// received bytes wait in a channel queue, where the socket does not show
// them, so that the thread looks at its other events in between.
bool ReceiveRun(_SftpClient* client, HANDLE network, bool* networkSet, uint64_t* seen) {
  enum { kMostPerTurn = 256 };
  for (int i = 0; i < kMostPerTurn; ++i) {
    bool wouldBlock = false;
    uint32_t id = 0;
    _Block* packet = nullptr;
    if (!RecvSftpPayload(client, &id, &packet, &wouldBlock)) {
      if (!wouldBlock) return false;
      if (*networkSet) ResetEvent(network);
      *networkSet = false;
      return true;
    }
    // Heard before the reply is handed over: a caller whose time runs out
    // meanwhile does not take the link for unanswered.
    NoteHeard(client, seen);
    DeliverReply(client, id, packet);
  }
  // Set whatever this thread believes of the event: the socket itself
  // clears what was set by hand once its inbox runs empty.
  if (HasBufferedInput(client->channel)) {
    SetEvent(network);
    *networkSet = true;
  }
  return true;
}

// Reads a run of replies with the socket's inbox signalled only at its end.
bool ReceiveReplies(_SftpClient* client, HANDLE network, bool* networkSet, uint64_t* seen) {
  _Socket* socket = SessionSocket(ChannelSession(client->channel));
  SocketHoldInboxSignal(socket, true);
  bool received = ReceiveRun(client, network, networkSet, seen);
  SocketHoldInboxSignal(socket, false);
  return received;
}

// While the link is unanswered, a probe goes out at once and again after
// each grace without an answer. *probedAt: when the last one went out.
bool ProbeUnansweredLink(_SftpClient* client, uint64_t* probedAt) {
  uint64_t since = client->unansweredSinceMs.load();
  if (since == 0) return true;
  uint64_t now = NowMs();
  if (*probedAt >= since && now < *probedAt + UnansweredGraceMs(client)) return true;
  *probedAt = now;
  ++client->probesSent;
  return ConnectionSendProbe(client->connection);
}

void EndReceiveThread(_SftpClient* client) {
  EnterCriticalSection(&client->listLock);
  client->connectionLost = true;
  while (_SftpNode* node = ListPopFront(&client->sendQueue)) {
    if (node->event) SetEvent(node->event);
    GivePacket(client, node->packet);
    GiveNode(client, node);
  }
  while (_SftpNode* node = ListPopFront(&client->pending)) {
    if (node->event) SetEvent(node->event);
    GiveNode(client, node);
  }
  while (_SftpNode* node = ListPopFront(&client->replies)) {
    GivePacket(client, node->packet);
    GiveNode(client, node);
  }
  client->outstanding = 0;
  // Callers waiting for room wake and see the loss.
  WakeRoomWaiters(client);
  LeaveCriticalSection(&client->listLock);
  // A caller waiting for the server's window stops waiting.
  ConnectionSetReceiver(client->connection, ConnectionReceiverEnded);

  if (!CounterAwait(&client->waiting, kSftpEndWaitMs)) DebugLog(1, "SFTP callers still waiting at the end\n");
  ResetEvent(client->runningEvent);
  SetEvent(client->endedEvent);
}

DWORD ReceiveThread(void* parameter) {
  _SftpClient* client = static_cast<_SftpClient*>(parameter);
  _Channel* channel = client->channel;
  _SshSession* session = ChannelSession(channel);
  HANDLE network = SocketEvent(SessionSocket(session));
  // An earlier receive thread may have left the event set by hand.
  ResetEvent(network);

  uint64_t seen = client->connection->messagesReceived;
  uint64_t probedAt = 0;
  client->lastHeardMs = NowMs();
  client->unansweredSinceMs = 0;
  ResetEvent(client->probeEvent);

  // From now on this thread alone reads the connection; callers send.
  ConnectionSetReceiver(client->connection, ConnectionReceiverRunning);
  EnterCriticalSection(&client->listLock);
  client->outstanding = 0;
  client->flushing = false;
  client->sendFailed = false;
  WakeRoomWaiters(client);
  client->connectionLost = false;
  LeaveCriticalSection(&client->listLock);

  HANDLE objects[3] = {client->killEvent, network, client->probeEvent};
  ResetEvent(client->endedEvent);
  SetEvent(client->runningEvent);

  // Set while this thread has set the network event by hand.
  bool networkSet = false;
  for (;;) {
    EnterCriticalSection(&client->listLock);
    bool awaiting = client->pending.count > 0 || client->sendQueue.count > 0;
    LeaveCriticalSection(&client->listLock);
    bool unanswered = client->unansweredSinceMs.load() != 0;
    DWORD timeout = static_cast<DWORD>(awaiting || unanswered ? g_pollIntervalMs.load() : g_keepAliveMs.load());

    DWORD result = WaitForMultipleObjects(3, objects, FALSE, timeout);
    if (result == WAIT_OBJECT_0) break;
    if (!ProbeUnansweredLink(client, &probedAt)) {
      DebugLog(1, "SFTP probe failed; the session ends\n");
      break;
    }
    if (result == WAIT_OBJECT_0 + 2) continue;
    if (result == WAIT_OBJECT_0 + 1) {
      bool received = ReceiveReplies(client, network, &networkSet, &seen);
      NoteHeard(client, &seen);
      // A window adjustment held back while a caller was sending goes now.
      for (_Channel* c = channel; received && c; c = ChannelSession(c)->tunnel) received = ChannelSettleWindow(c);
      if (!received) {
        DebugLog(1, "SFTP receive failed; the session ends\n");
        break;
      }
      continue;
    }
    if (result == WAIT_TIMEOUT) {
      if (awaiting || unanswered) {
        // Replies are awaited (or a probe's answer): look for input instead
        // of sending a keep-alive.
        SetEvent(network);
        networkSet = true;
        continue;
      }
      if (!SendIgnore(session)) {
        DebugLog(1, "SFTP keep-alive failed; the session ends\n");
        break;
      }
      ++client->keepAlivesSent;
      continue;
    }
    DebugLog(1, "SFTP wait failed; the session ends\n");
    break;
  }
  EndReceiveThread(client);
  return 0;
}

// ---- the request pattern ----

// Takes an identifier, an event and a request packet; fails with status 7
// while no session runs.
bool BeginRequest(_SftpClient* client, _SftpTicket* ticket, _Block** packet, uint32_t* status) {
  // The session is read first: a request begun in one session is never
  // queued in a later one.
  ticket->generation = client->generation;
  if (client->connectionLost) {
    *status = SSH_FX_CONNECTION_LOST;
    return false;
  }
  // A call whose time is up sends nothing more.
  if (RemainingMs(client) == 0) {
    *status = SSH_FX_TIMED_OUT;
    return false;
  }
  ticket->id = client->nextId.fetch_add(1);
  ticket->event = TakeEvent(client);
  *packet = TakePacket(client);
  return true;
}

// Queues a built request, waiting while the most requests are outstanding,
// at most until the call's deadline (then status 9). On failure everything
// taken by BeginRequest goes back.
//
// A caller that finds no place waits on its own event in the list of room
// waiters, and each place freed wakes one of them: a shared event would
// wake every waiting thread for each reply, and with many transfers at once
// dozens of threads would race for every place.
bool QueueRequest(_SftpClient* client, _SftpTicket* ticket, _Block* packet, uint32_t* status) {
  _SftpNode* node = TakeNode(client);
  node->id = ticket->id;
  node->event = ticket->event;
  node->packet = packet;
  node->callerWaits = false;
  bool expired = false;
  for (bool waited = false;; waited = true) {
    EnterCriticalSection(&client->listLock);
    if (waited) {
      // Still listed: not woken by a freed place (the session ended). Taken
      // off the list: its wake-up set the event, which must be clear again
      // before it waits for the reply.
      if (_SftpNode* entry = ListRemove(&client->roomWaiters, ticket->id))
        GiveNode(client, entry);
      ResetEvent(ticket->event);
    }
    // A session that ended (or ended and started again) since the request
    // was begun takes it no more.
    bool lost = client->connectionLost || ticket->generation != client->generation;
    bool room = client->outstanding < g_maxOutstanding.load();
    if (lost || (expired && !room)) {
      LeaveCriticalSection(&client->listLock);
      GiveNode(client, node);
      GivePacket(client, packet);
      GiveEvent(client, ticket->event);
      *status = lost ? SSH_FX_CONNECTION_LOST : SSH_FX_TIMED_OUT;
      if (!lost) DebugLog(1, "SFTP request %u found no room in time\n", ticket->id);
      return false;
    }
    if (room) {
      ListAppend(&client->sendQueue, node);
      ++client->outstanding;
      // Counted as waiting from now on, so that the end of the session
      // waits for this caller too.
      CounterAdd(&client->waiting, 1);
      LeaveCriticalSection(&client->listLock);
      return true;
    }
    _SftpNode* waiter = TakeNode(client);
    waiter->id = ticket->id;
    waiter->event = ticket->event;
    waiter->packet = nullptr;
    waiter->callerWaits = true;
    ListAppend(&client->roomWaiters, waiter);
    LeaveCriticalSection(&client->listLock);
    // What this caller (or another) queued before goes out first: the
    // places it waits for are freed by their replies. Counted as waiting
    // meanwhile, so that the end of the session waits for the send.
    CounterAdd(&client->waiting, 1);
    FlushRequests(client);
    CounterAdd(&client->waiting, -1);
    expired = !AwaitCallEvent(client, ticket->event);
  }
}

// Finds the node of a queued or sent request (under the list lock).
_SftpNode* FindRequest(_SftpClient* client, uint32_t id) {
  for (_SftpList* list : {&client->pending, &client->sendQueue})
    for (_SftpNode* node = list->head; node; node = node->next)
      if (node->id == id) return node;
  return nullptr;
}

// Waits for the reply of a queued request (until the call's time is up, or
// not at all without wait). On success *reply is the packet (to be given
// back by the caller).
bool RecvSftpResponse(_SftpClient* client, _SftpTicket* ticket, _Block** reply, uint32_t* status, bool wait) {
  bool ok = false;
  bool eventMaySet = false;
  EnterCriticalSection(&client->listLock);
  bool current = ticket->generation == client->generation;
  _SftpNode* node = current ? ListRemove(&client->replies, ticket->id) : nullptr;
  if (!node && current && !client->connectionLost) {
    // Not there yet: sleep until the receive thread hands it over.
    _SftpNode* request = FindRequest(client, ticket->id);
    if (request) request->callerWaits = true;
    LeaveCriticalSection(&client->listLock);
    bool woken = wait ? AwaitCallEvent(client, ticket->event) : WaitForSingleObject(ticket->event, 0) == WAIT_OBJECT_0;
    eventMaySet = true;
    EnterCriticalSection(&client->listLock);
    current = ticket->generation == client->generation;
    node = current ? ListRemove(&client->replies, ticket->id) : nullptr;
    if (!node && !woken && current && !client->connectionLost)
      DebugLog(1, "SFTP request %u timed out\n", ticket->id);
  }
  if (node) {
    *reply = node->packet;
    GiveNode(client, node);
    *status = SSH_FX_OK;
    ok = true;
  } else {
    bool lost = client->connectionLost || !current;
    // The end of a session sets the event of every request it drops.
    eventMaySet = eventMaySet || lost;
    if (!lost) {
      // Withdraw the request wherever it is, so that the receive thread never
      // sets this event again; its place among the outstanding requests is
      // given back now, and a late reply will be dropped.
      _SftpNode* withdrawn = ListRemove(&client->sendQueue, ticket->id);
      if (withdrawn) {
        GivePacket(client, withdrawn->packet);
      } else {
        withdrawn = ListRemove(&client->pending, ticket->id);
      }
      if (withdrawn) {
        GiveNode(client, withdrawn);
        LowerOutstanding(client);
      }
    }
    *status = lost ? SSH_FX_CONNECTION_LOST : SSH_FX_TIMED_OUT;
  }
  LeaveCriticalSection(&client->listLock);
  if (eventMaySet) ResetEvent(ticket->event);
  GiveEvent(client, ticket->event);
  ticket->event = nullptr;
  CounterAdd(&client->waiting, -1);
  return ok;
}

// Sleeps until the reply of a queued request has come, without taking it:
// a pipelined transfer sleeps once, on its last request, and then finds the
// earlier replies waiting. False when the call's time ran out first.
bool AwaitReply(_SftpClient* client, _SftpTicket* ticket) {
  EnterCriticalSection(&client->listLock);
  _SftpNode* request = ticket->generation == client->generation && !client->connectionLost
                           ? FindRequest(client, ticket->id)
                           : nullptr;
  if (request) request->callerWaits = true;
  LeaveCriticalSection(&client->listLock);
  if (!request) return true;  // answered already, or the session is gone
  bool woken = AwaitCallEvent(client, ticket->event);
  EnterCriticalSection(&client->listLock);
  if (ticket->generation == client->generation) {
    request = FindRequest(client, ticket->id);
    if (request) request->callerWaits = false;
  }
  LeaveCriticalSection(&client->listLock);
  // Set by a reply or by the end of the session; nobody sets it from here on.
  ResetEvent(ticket->event);
  return woken;
}

// Drops the reply of a queued request: taken when it is there, else the
// request is withdrawn without waiting.
void DropResponse(_SftpClient* client, _SftpTicket* ticket) {
  _Block* reply = nullptr;
  uint32_t ignored = 0;
  if (RecvSftpResponse(client, ticket, &reply, &ignored, false)) GivePacket(client, reply);
}

// Builds, queues and awaits one request; build(packet, id) writes it.
template <typename Build>
bool Transact(_SftpClient* client, Build build, _Block** reply, uint32_t* id, uint32_t* status) {
  FATAL_UNLESS(client != nullptr && status != nullptr);
  SftpCallDeadlineT deadline(client);
  _SftpTicket ticket;
  _Block* packet = nullptr;
  if (!BeginRequest(client, &ticket, &packet, status)) return false;
  build(packet, ticket.id);
  if (!QueueRequest(client, &ticket, packet, status)) return false;
  FlushRequests(client);
  *id = ticket.id;
  return RecvSftpResponse(client, &ticket, reply, status, true);
}

// Transacts one request and judges its reply with read(reply, id); the reply
// goes back to the pool either way.
template <typename Build, typename Read>
bool TransactReply(_SftpClient* client, Build build, uint32_t* status, Read read) {
  _Block* reply = nullptr;
  uint32_t id = 0;
  if (!Transact(client, build, &reply, &id, status)) return false;
  bool ok = read(reply, id);
  GivePacket(client, reply);
  return ok;
}

// A request answered by STATUS.
template <typename Build>
bool TransactStatus(_SftpClient* client, Build build, uint32_t* status) {
  return TransactReply(client, build, status,
                       [&](_Block* reply, uint32_t id) { return ReadSftpStatus(reply, id, status); });
}

template <typename Build>
bool TransactHandle(_SftpClient* client, Build build, _Block* handle, uint32_t* status) {
  FATAL_UNLESS(handle != nullptr);
  return TransactReply(client, build, status,
                       [&](_Block* reply, uint32_t id) { return ReadSftpHandle(reply, id, handle, status); });
}

template <typename Build>
bool TransactAttrs(_SftpClient* client, Build build, SftpAttributes* attributes, uint32_t* status) {
  FATAL_UNLESS(attributes != nullptr);
  return TransactReply(client, build, status,
                       [&](_Block* reply, uint32_t id) { return ReadSftpAttrs(reply, id, attributes, status); });
}

// A request answered by a NAME with one name.
template <typename Build>
bool TransactOneName(_SftpClient* client, Build build, char* name, uint32_t* status) {
  FATAL_UNLESS(name != nullptr);
  SftpNameEntry entry;
  int count = 1;
  bool ok = TransactReply(client, build, status,
                          [&](_Block* reply, uint32_t id) { return ReadSftpName(reply, id, &entry, &count, status); });
  if (ok && count != 1) {
    *status = SSH_FX_BAD_MESSAGE;
    ok = false;
  }
  if (ok) CopyString(name, entry.fileName, kSftpNameSize);
  return ok;
}

// The piece length of a transfer of length bytes with requests of at most
// limit bytes: as few requests as the limit allows, of about equal length
// (whole 4 KiB pages where they can be), rather than full ones and a short
// tail.
int32_t EvenPieceLength(int32_t length, int32_t limit) {
  FATAL_UNLESS(limit >= kSftpMinDataLength && limit <= kSftpMaxDataLength && length >= 0);
  if (length == 0) return limit;
  int32_t n = (length + limit - 1) / limit;
  int32_t piece = (length + n - 1) / n;
  piece = (piece + 4095) / 4096 * 4096;
  return piece < limit ? piece : limit;
}

// Splits a transfer of length bytes into pieces of at most piece bytes.
int PieceCount(int32_t length, int32_t piece) {
  // 524288 bytes is the most one transfer moves.
  FATAL_UNLESS(piece > 0 && length >= 0 && length <= static_cast<int32_t>(kSftpMaxPipelined) * kSftpMinDataLength);
  int n = static_cast<int>((length + piece - 1) / piece);
  FATAL_UNLESS(n <= kSftpMaxPipelined);
  return n;
}

int32_t PieceLength(int32_t length, int32_t piece, int i) {
  int32_t rest = length - i * piece;
  return rest < piece ? rest : piece;
}

// The data of one request under a server's limit: kSftpDefaultDataLength
// unless the limit is lower, never below the least that always works.
int32_t DataLengthWithin(uint64_t limit, uint64_t packetLimit) {
  uint64_t length = limit == 0 || limit > kSftpDefaultDataLength ? static_cast<uint64_t>(kSftpDefaultDataLength) : limit;
  // A WRITE's own fields (and a READ's reply's) fit in 1024 bytes.
  if (packetLimit != 0 && packetLimit < length + 1024) length = packetLimit > 1024 ? packetLimit - 1024 : 0;
  if (length < kSftpMinDataLength) length = kSftpMinDataLength;
  return static_cast<int32_t>(length);
}

// Asks for the server's limits before the receive thread runs, and sets
// the session's read and write lengths from them. False only when the
// channel failed; a server that does not answer with limits leaves the
// defaults.
bool AskSftpLimits(_SftpClient* client) {
  _Block* request = TakePacket(client);
  uint32_t id = client->nextId.fetch_add(1);
  BuildSftpLimits(request, id);
  int32_t n = BlockRemaining(request);
  _Block* data = ConnectionTakeBlock(client->channel, 4 + n);
  BlockPutUint32(data, static_cast<uint32_t>(n));
  BlockPutBytes(data, BlockReadPointer(request), n);
  GivePacket(client, request);
  if (!ChannelSend(client->channel, data)) return false;
  uint32_t replyId = 0;
  _Block* reply = nullptr;
  if (!RecvSftpPayload(client, &replyId, &reply, nullptr)) return false;
  SftpLimits limits{};
  uint32_t status = 0;
  if (replyId == id && ReadSftpLimits(reply, id, &limits, &status)) {
    client->readLength = DataLengthWithin(limits.maxReadLength, limits.maxPacketLength);
    client->writeLength = DataLengthWithin(limits.maxWriteLength, limits.maxPacketLength);
    DebugLog(2, "SFTP server limits: packet %llu, read %llu, write %llu; using %d and %d\n",
             static_cast<unsigned long long>(limits.maxPacketLength),
             static_cast<unsigned long long>(limits.maxReadLength),
             static_cast<unsigned long long>(limits.maxWriteLength), static_cast<int>(client->readLength),
             static_cast<int>(client->writeLength));
  }
  GivePacket(client, reply);
  return true;
}

}  // namespace

// The new client is not shared with another thread yet.
_SftpClient* SftpNew(_ConnectionLayer* connection, UserInterfaceDelegateT* delegate) NO_THREAD_SAFETY_ANALYSIS {
  FATAL_UNLESS(connection != nullptr);
  _SftpClient* client = new (MemAlloc(sizeof(_SftpClient))) _SftpClient();
  client->connection = connection;
  client->channel = ChannelNew(connection);
  client->header = BlockNew(8);
  client->delegate = delegate;
  client->thread = nullptr;
  client->threadId = 0;
  client->runningEvent = CreateEvent(true, false);
  client->killEvent = CreateEvent(false, false);
  client->probeEvent = CreateEvent(false, false);
  client->endedEvent = CreateEvent(true, true);
  FATAL_UNLESS(client->runningEvent && client->killEvent && client->probeEvent && client->endedEvent);
  client->connectionLost = true;
  CounterInit(&client->waiting);
  client->nextId = 0;
  client->generation = 0;
  InitializeCriticalSection(&client->listLock);
  client->outstanding = 0;
  client->flushing = false;
  client->sendFailed = false;
  client->sendQueue = client->pending = client->replies = client->roomWaiters = _SftpList{nullptr, nullptr, 0};
  client->packetPool = CreatePool(sizeof(_Block*), kSftpInitialPackets, false, MakePacket, DestroyPacket);
  client->eventPool = CreatePool(sizeof(HANDLE), kSftpInitialEvents, false, MakeEvent, DestroyEvent);
  client->nodePool = CreatePool(sizeof(_SftpNode), kSftpInitialNodes, false, MakeNode, DestroyNode);
  client->packetsMade = kSftpInitialPackets;
  client->eventsMade = kSftpInitialEvents;
  client->nodesMade = kSftpInitialNodes;
  client->keepAlivesSent = 0;
  client->replyTimeoutMs = kSftpReplyTimeoutMs;
  client->lastHeardMs = 0;
  client->unansweredSinceMs = 0;
  client->probesSent = 0;
  client->readLength = kSftpDefaultDataLength;
  client->writeLength = kSftpDefaultDataLength;
  return client;
}

void SftpFree(_SftpClient* client) {
  FATAL_UNLESS(client != nullptr);
  if (client->thread) SftpStop(client, true);
  ChannelFree(client->channel);
  BlockFree(client->header);
  DestroyPool(client->packetPool);
  DestroyPool(client->eventPool);
  DestroyPool(client->nodePool);
  DeleteCriticalSection(&client->listLock);
  DeleteCriticalSection(&client->waiting.lock);
  CloseHandle(client->waiting.event);
  CloseHandle(client->runningEvent);
  CloseHandle(client->killEvent);
  CloseHandle(client->probeEvent);
  CloseHandle(client->endedEvent);
  client->~_SftpClient();
  MemFree(client);
}

bool SftpStart(_SftpClient* client, int* error) {
  FATAL_UNLESS(client != nullptr && error != nullptr);
  // A receive thread that ended by itself is stopped first.
  if (client->thread) SftpStop(client, true);
  CounterReset(&client->waiting);
  EnterCriticalSection(&client->listLock);
  client->connectionLost = true;
  client->nextId = 0;
  client->outstanding = 0;
  LeaveCriticalSection(&client->listLock);
  // Until the receive thread runs, this thread reads the connection itself.
  ConnectionSetReceiver(client->connection, ConnectionReceiverNone);

  ReportProgress(client, ProgressInitializingSftp);
  if (!ChannelOpen(client->channel, "session", nullptr)) {
    *error = ConnectErrorSftpChannel;
    return false;
  }
  if (!ChannelRequestSubsystem(client->channel, "sftp")) {
    ChannelClose(client->channel, true);
    *error = ConnectErrorSftpChannel;
    return false;
  }
  if (!SendSftpInit(client->channel)) {
    ChannelClose(client->channel, true);
    return false;
  }
  uint32_t version = 0;
  bool offersLimits = false;
  if (!ReadSftpVersion(client->channel, &version, &offersLimits)) {
    // A channel the server ended (its SFTP program exited) is no version.
    bool ended = client->channel->state == ChannelEofReceived || client->channel->state == ChannelCloseReceived;
    ChannelClose(client->channel, true);
    *error = ended ? ConnectErrorSftpServerEnded : ConnectErrorSftpVersion;
    return false;
  }
  client->readLength = kSftpDefaultDataLength;
  client->writeLength = kSftpDefaultDataLength;
  if (offersLimits && !AskSftpLimits(client)) {
    ChannelClose(client->channel, true);
    *error = ConnectErrorSftpVersion;
    return false;
  }
  ReportProgress(client, ProgressInitializedSftp);

  ++client->generation;
  ResetEvent(client->killEvent);
  client->thread = CreateThread(ReceiveThread, client, &client->threadId);
  // No thread could be made: the system is out of resources.
  FATAL_UNLESS(client->thread != nullptr);
  WaitForSingleObject(client->runningEvent, INFINITE);
  return true;
}

void SftpStop(_SftpClient* client, bool alreadyLost) {
  FATAL_UNLESS(client != nullptr);
  if (client->thread) {
    if (!client->connectionLost) SetEvent(client->killEvent);
    WaitForSingleObject(client->endedEvent, INFINITE);
    CloseHandle(client->thread);
    client->thread = nullptr;
  }
  ChannelClose(client->channel, alreadyLost);
}

bool SftpAlive(const _SftpClient* client) {
  FATAL_UNLESS(client != nullptr);
  return !client->connectionLost;
}

uint32_t SftpGeneration(const _SftpClient* client) {
  FATAL_UNLESS(client != nullptr);
  return client->generation;
}

bool SftpOpen(_SftpClient* client, const char* path, uint32_t pflags, const SftpAttributes* attributes,
              _Block* handle, uint32_t* status) {
  return TransactHandle(
      client, [&](_Block* packet, uint32_t id) { BuildSftpOpen(packet, id, path, pflags, attributes); }, handle,
      status);
}

bool SftpClose(_SftpClient* client, const _Block* handle, uint32_t* status) {
  return TransactStatus(client, [&](_Block* packet, uint32_t id) { BuildSftpClose(packet, id, handle); }, status);
}

bool SftpStat(_SftpClient* client, const char* path, SftpAttributes* attributes, uint32_t* status) {
  return TransactAttrs(client, [&](_Block* packet, uint32_t id) { BuildSftpStat(packet, id, path); }, attributes,
                       status);
}

bool SftpFstat(_SftpClient* client, const _Block* handle, SftpAttributes* attributes, uint32_t* status) {
  return TransactAttrs(client, [&](_Block* packet, uint32_t id) { BuildSftpFstat(packet, id, handle); }, attributes,
                       status);
}

bool SftpSetstat(_SftpClient* client, const char* path, const SftpAttributes* attributes, uint32_t* status) {
  return TransactStatus(
      client, [&](_Block* packet, uint32_t id) { BuildSftpSetstat(packet, id, path, attributes); }, status);
}

bool SftpFsetstat(_SftpClient* client, const _Block* handle, const SftpAttributes* attributes, uint32_t* status) {
  return TransactStatus(
      client, [&](_Block* packet, uint32_t id) { BuildSftpFsetstat(packet, id, handle, attributes); }, status);
}

bool SftpOpendir(_SftpClient* client, const char* path, _Block* handle, uint32_t* status) {
  return TransactHandle(client, [&](_Block* packet, uint32_t id) { BuildSftpOpendir(packet, id, path); }, handle,
                        status);
}

bool SftpReaddir(_SftpClient* client, const _Block* handle, SftpNameEntry* names, int* count, uint32_t* status) {
  FATAL_UNLESS(count != nullptr);
  _Block* reply = nullptr;
  uint32_t id = 0;
  int room = *count;
  *count = 0;
  if (!Transact(client, [&](_Block* packet, uint32_t rid) { BuildSftpReaddir(packet, rid, handle); }, &reply, &id,
                status))
    return false;
  *count = room;
  bool ok = ReadSftpName(reply, id, names, count, status);
  if (!ok && *status != SSH_FX_EOF) *count = 0;
  GivePacket(client, reply);
  return ok;
}

bool SftpRemove(_SftpClient* client, const char* path, uint32_t* status) {
  return TransactStatus(client, [&](_Block* packet, uint32_t id) { BuildSftpRemove(packet, id, path); }, status);
}

bool SftpMkdir(_SftpClient* client, const char* path, const SftpAttributes* attributes, uint32_t* status) {
  return TransactStatus(
      client, [&](_Block* packet, uint32_t id) { BuildSftpMkdir(packet, id, path, attributes); }, status);
}

bool SftpRmdir(_SftpClient* client, const char* path, uint32_t* status) {
  return TransactStatus(client, [&](_Block* packet, uint32_t id) { BuildSftpRmdir(packet, id, path); }, status);
}

bool SftpRealpath(_SftpClient* client, const char* path, char* resolved, uint32_t* status) {
  return TransactOneName(client, [&](_Block* packet, uint32_t id) { BuildSftpRealpath(packet, id, path); },
                         resolved, status);
}

bool SftpRename(_SftpClient* client, const char* oldPath, const char* newPath, uint32_t* status) {
  return TransactStatus(
      client, [&](_Block* packet, uint32_t id) { BuildSftpRename(packet, id, oldPath, newPath); }, status);
}

bool SftpReadlink(_SftpClient* client, const char* path, char* target, uint32_t* status) {
  return TransactOneName(client, [&](_Block* packet, uint32_t id) { BuildSftpReadlink(packet, id, path); }, target,
                         status);
}

bool SftpSymlink(_SftpClient* client, const char* linkPath, const char* targetPath, uint32_t* status) {
  return TransactStatus(
      client, [&](_Block* packet, uint32_t id) { BuildSftpSymlink(packet, id, linkPath, targetPath); }, status);
}

// Queues the n requests of one pipelined transfer, build(packet, id, i)
// writing request i. When one cannot be queued, those already queued are
// withdrawn and the result is false.
template <typename Build>
bool QueuePipeline(_SftpClient* client, _SftpTicket* tickets, int n, uint32_t* failure, Build build) {
  for (int queued = 0; queued < n; ++queued) {
    _Block* packet = nullptr;
    bool ok = BeginRequest(client, &tickets[queued], &packet, failure);
    if (ok) {
      build(packet, tickets[queued].id, queued);
      ok = QueueRequest(client, &tickets[queued], packet, failure);
    }
    if (!ok) {
      for (int i = 0; i < queued; ++i) DropResponse(client, &tickets[i]);
      return false;
    }
  }
  FlushRequests(client);
  return true;
}

// Sends two requests of one path together, one round trip, and judges
// each reply: build(packet, id, i) writes request i, read(i, reply, id,
// status) reads its reply. True when both succeeded; both statuses are set
// either way.
template <typename Build, typename Read>
bool TransactPair(_SftpClient* client, uint32_t* statuses[2], Build build, Read read) {
  SftpCallDeadlineT deadline(client);
  _SftpTicket tickets[2];
  uint32_t failure = SSH_FX_OK;
  if (!QueuePipeline(client, tickets, 2, &failure, build)) {
    *statuses[0] = *statuses[1] = failure;
    return false;
  }
  bool wait = AwaitReply(client, &tickets[1]);
  bool both = true;
  for (int i = 0; i < 2; ++i) {
    _Block* reply = nullptr;
    bool done = false;
    if (RecvSftpResponse(client, &tickets[i], &reply, statuses[i], wait)) {
      done = read(i, reply, tickets[i].id, statuses[i]);
      GivePacket(client, reply);
    }
    both = both && done;
  }
  return both;
}

bool SftpStatAndOpendir(_SftpClient* client, const char* path, SftpAttributes* attributes, uint32_t* statStatus,
                        _Block* handle, uint32_t* status) {
  FATAL_UNLESS(client != nullptr && path != nullptr && attributes != nullptr && statStatus != nullptr &&
               handle != nullptr && status != nullptr);
  uint32_t* statuses[2] = {statStatus, status};
  return TransactPair(
      client, statuses,
      [&](_Block* packet, uint32_t id, int i) {
        if (i == 0) BuildSftpStat(packet, id, path);
        else BuildSftpOpendir(packet, id, path);
      },
      [&](int i, _Block* reply, uint32_t id, uint32_t* replyStatus) {
        if (i == 0) return ReadSftpAttrs(reply, id, attributes, replyStatus);
        return ReadSftpHandle(reply, id, handle, replyStatus);
      });
}

bool SftpOpenAndStat(_SftpClient* client, const char* path, uint32_t pflags, const SftpAttributes* creation,
                     _Block* handle, uint32_t* status, SftpAttributes* attributes, uint32_t* statStatus) {
  FATAL_UNLESS(client != nullptr && path != nullptr && handle != nullptr && status != nullptr &&
               attributes != nullptr && statStatus != nullptr);
  uint32_t* statuses[2] = {status, statStatus};
  return TransactPair(
      client, statuses,
      [&](_Block* packet, uint32_t id, int i) {
        if (i == 0) BuildSftpOpen(packet, id, path, pflags, creation);
        else BuildSftpStat(packet, id, path);
      },
      [&](int i, _Block* reply, uint32_t id, uint32_t* replyStatus) {
        if (i == 0) return ReadSftpHandle(reply, id, handle, replyStatus);
        return ReadSftpAttrs(reply, id, attributes, replyStatus);
      });
}

bool SftpCloseUnanswered(_SftpClient* client, const _Block* handle, uint32_t* status) {
  FATAL_UNLESS(client != nullptr && handle != nullptr && status != nullptr);
  SftpCallDeadlineT deadline(client);
  _SftpTicket ticket;
  _Block* packet = nullptr;
  if (!BeginRequest(client, &ticket, &packet, status)) return false;
  BuildSftpClose(packet, ticket.id, handle);
  if (!QueueRequest(client, &ticket, packet, status)) return false;
  // From here the request is nobody's: its node loses the caller's event,
  // and its reply (or the end of the session) frees it.
  EnterCriticalSection(&client->listLock);
  bool current = ticket.generation == client->generation && !client->connectionLost;
  _SftpNode* node = current ? FindRequest(client, ticket.id) : nullptr;
  _SftpNode* answered = node ? nullptr : (current ? ListRemove(&client->replies, ticket.id) : nullptr);
  if (node) node->event = nullptr;
  LeaveCriticalSection(&client->listLock);
  if (answered) {
    GivePacket(client, answered->packet);
    GiveNode(client, answered);
  }
  // The end of a session sets the events of the requests it drops.
  ResetEvent(ticket.event);
  GiveEvent(client, ticket.event);
  // Callers send what they queue: the close goes out now, not with the next
  // caller's request.
  FlushRequests(client);
  CounterAdd(&client->waiting, -1);
  *status = SSH_FX_OK;
  return true;
}

// A stretch of a read still to be filled: its place in the caller's buffer
// and its length.
struct _ReadHole {
  int32_t at;
  int32_t length;
};

bool SftpRead(_SftpClient* client, const _Block* handle, uint64_t offset, int32_t* length, uint8_t* buffer,
              uint32_t* status) {
  FATAL_UNLESS(client != nullptr && handle != nullptr && length != nullptr && status != nullptr);
  SftpCallDeadlineT deadline(client);
  int32_t wanted = *length;
  int32_t piece = EvenPieceLength(*length, client->readLength);
  int n = PieceCount(wanted, piece);
  FATAL_UNLESS(buffer != nullptr || wanted == 0);
  *length = 0;
  if (n == 0) {
    *status = SSH_FX_OK;
    return true;
  }

  // Every piece's data goes to its own place in the buffer. A server may
  // answer a read with fewer bytes than asked for anywhere in a file (only
  // STATUS with SSH_FX_EOF says the file ends), so the rest of a short piece
  // is asked for again, all short pieces of a round together, until every
  // byte before the end of the file has come.
  _ReadHole holes[kSftpMaxPipelined];
  for (int i = 0; i < n; ++i) holes[i] = _ReadHole{i * piece, PieceLength(wanted, piece, i)};
  int holeCount = n;
  // The file ends here (or further on): nothing at or after it is kept.
  int32_t end = wanted;
  uint32_t failure = SSH_FX_OK;
  while (holeCount > 0) {
    _SftpTicket tickets[kSftpMaxPipelined];
    if (!QueuePipeline(client, tickets, holeCount, &failure, [&](_Block* packet, uint32_t id, int i) {
          BuildSftpRead(packet, id, handle, offset + static_cast<uint64_t>(holes[i].at),
                        static_cast<uint32_t>(holes[i].length));
        })) {
      *status = failure;
      return false;
    }
    // When even the last request's reply did not come in time, the earlier
    // ones (queued at the same moment) have had their time as well.
    bool wait = AwaitReply(client, &tickets[holeCount - 1]);
    int left = 0;
    for (int i = 0; i < holeCount; ++i) {
      _Block* reply = nullptr;
      uint32_t replyStatus = 0;
      if (!RecvSftpResponse(client, &tickets[i], &reply, &replyStatus, wait)) {
        if (failure == SSH_FX_OK) failure = replyStatus;
        continue;
      }
      if (failure == SSH_FX_OK) {
        _ReadHole hole = holes[i];
        int32_t got = hole.length;
        if (ReadSftpData(reply, tickets[i].id, buffer + hole.at, &got, &replyStatus)) {
          // DATA with no bytes says nothing: taken for the end, it would cut
          // the file there, and asked again it would never end.
          if (got == 0) failure = SSH_FX_BAD_MESSAGE;
          else if (got < hole.length) holes[left++] = _ReadHole{hole.at + got, hole.length - got};
        } else if (replyStatus == SSH_FX_EOF) {
          if (hole.at < end) end = hole.at;
        } else {
          failure = replyStatus;
        }
      }
      GivePacket(client, reply);
    }
    if (failure != SSH_FX_OK) {
      *status = failure;
      return false;
    }
    // Stretches past the end of the file are not asked for again.
    holeCount = 0;
    for (int i = 0; i < left; ++i)
      if (holes[i].at < end) holes[holeCount++] = holes[i];
  }
  *length = end;
  *status = end > 0 ? SSH_FX_OK : SSH_FX_EOF;
  return end > 0;
}

bool SftpWrite(_SftpClient* client, const _Block* handle, uint64_t offset, int32_t* length, const uint8_t* buffer,
               uint32_t* status) {
  FATAL_UNLESS(client != nullptr && handle != nullptr && length != nullptr && status != nullptr);
  SftpCallDeadlineT deadline(client);
  int32_t wanted = *length;
  int32_t piece = EvenPieceLength(*length, client->writeLength);
  int n = PieceCount(wanted, piece);
  FATAL_UNLESS(buffer != nullptr || wanted == 0);
  *length = 0;
  if (n == 0) {
    *status = SSH_FX_OK;
    return true;
  }

  _SftpTicket tickets[kSftpMaxPipelined];
  uint32_t failure = SSH_FX_OK;
  if (!QueuePipeline(client, tickets, n, &failure, [&](_Block* packet, uint32_t id, int i) {
        BuildSftpWrite(packet, id, handle, offset + static_cast<uint64_t>(i) * piece,
                       buffer + static_cast<size_t>(i) * piece, PieceLength(wanted, piece, i));
      })) {
    *status = failure;
    return false;
  }

  bool wait = AwaitReply(client, &tickets[n - 1]);
  for (int i = 0; i < n; ++i) {
    _Block* reply = nullptr;
    uint32_t replyStatus = 0;
    if (!RecvSftpResponse(client, &tickets[i], &reply, &replyStatus, wait)) {
      if (failure == SSH_FX_OK) failure = replyStatus;
      continue;
    }
    if (failure == SSH_FX_OK && !ReadSftpStatus(reply, tickets[i].id, &replyStatus)) failure = replyStatus;
    GivePacket(client, reply);
  }
  if (failure != SSH_FX_OK) {
    *status = failure;
    return false;
  }
  *length = wanted;
  *status = SSH_FX_OK;
  return true;
}

SftpCallDeadlineT::SftpCallDeadlineT(const _SftpClient* client) : outermost_(t_callDeadline == 0) {
  FATAL_UNLESS(client != nullptr);
  if (!outermost_) return;
  t_callStart = NowMs();
  t_callDeadline = t_callStart + ReplyTimeout(client);
}

SftpCallDeadlineT::~SftpCallDeadlineT() {
  if (outermost_) t_callDeadline = t_callStart = 0;
}

void SftpSetReplyTimeout(_SftpClient* client, int milliseconds) {
  FATAL_UNLESS(client != nullptr);
  client->replyTimeoutMs = milliseconds > 0 ? milliseconds : static_cast<int>(kSftpReplyTimeoutMs);
}

void SftpGetStats(_SftpClient* client, SftpEngineStats* stats) {
  FATAL_UNLESS(client != nullptr && stats != nullptr);
  EnterCriticalSection(&client->listLock);
  stats->outstanding = client->outstanding;
  stats->queued = client->sendQueue.count;
  stats->pending = client->pending.count;
  stats->replies = client->replies.count;
  LeaveCriticalSection(&client->listLock);
  EnterCriticalSection(&client->waiting.lock);
  stats->waitingCallers = client->waiting.count;
  LeaveCriticalSection(&client->waiting.lock);
  stats->packetsMade = client->packetsMade;
  stats->eventsMade = client->eventsMade;
  stats->nodesMade = client->nodesMade;
  stats->keepAlivesSent = client->keepAlivesSent;
  stats->probesSent = client->probesSent;
  stats->readLength = client->readLength;
  stats->writeLength = client->writeLength;
}

void SetSftpTimingForTests(int replyTimeoutMs, int keepAliveMs, int pollIntervalMs, int maxOutstanding) {
  g_replyTimeoutMs = replyTimeoutMs > 0 ? replyTimeoutMs : 0;
  g_keepAliveMs = keepAliveMs > 0 ? keepAliveMs : static_cast<int>(kSftpKeepAliveMs);
  g_pollIntervalMs = pollIntervalMs > 0 ? pollIntervalMs : static_cast<int>(kSftpPollIntervalMs);
  g_maxOutstanding = maxOutstanding > 0 ? maxOutstanding : static_cast<int>(kSftpMaxOutstanding);
}
