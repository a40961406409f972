// The connection protocol reduced to what a drive needs: one channel per
// session at a time, a "session" channel with the "sftp" subsystem or a
// "direct-tcpip" channel carrying a second SSH session, with flow control in
// both directions and a queue of received messages.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/Containers.h"
#include "connection/transport/Block.h"
#include "platform/sync.h"

struct _SshSession;
struct _Channel;

// The window we give a server: large enough that an adjust (sent once half
// of it is used) reaches the server before it runs dry, also through a jump
// host that delays small packets.
enum {
  kChannelInitialWindow = 2097152,
  kChannelMaximumPacket = 32768,
};

enum ChannelState : int {
  ChannelNewOrOpening = 0,
  ChannelIsOpen = 1,
  ChannelEofReceived = 2,
  ChannelCloseReceived = 3,
  ChannelClosedLocally = 5,
  ChannelFreed = 6,
};

enum ConnectionMessage : uint8_t {
  SSH_MSG_GLOBAL_REQUEST = 80,
  SSH_MSG_REQUEST_SUCCESS = 81,
  SSH_MSG_REQUEST_FAILURE = 82,
  SSH_MSG_CHANNEL_OPEN = 90,
  SSH_MSG_CHANNEL_OPEN_CONFIRMATION = 91,
  SSH_MSG_CHANNEL_OPEN_FAILURE = 92,
  SSH_MSG_CHANNEL_WINDOW_ADJUST = 93,
  SSH_MSG_CHANNEL_DATA = 94,
  SSH_MSG_CHANNEL_EXTENDED_DATA = 95,
  SSH_MSG_CHANNEL_EOF = 96,
  SSH_MSG_CHANNEL_CLOSE = 97,
  SSH_MSG_CHANNEL_REQUEST = 98,
  SSH_MSG_CHANNEL_SUCCESS = 99,
  SSH_MSG_CHANNEL_FAILURE = 100,
};

struct _QueuedMessage {
  uint8_t type;
  _Block* block;
  _QueuedMessage* next;
};

// Who reads the connection's messages. Without a receiving thread, a send
// that finds the window closed reads them itself until it opens; while one
// runs, every other thread waits for it to tell of a window adjust; once it
// has ended, nobody will, and such a send fails.
enum ConnectionReceiver : int {
  ConnectionReceiverNone = 0,
  ConnectionReceiverRunning = 1,
  ConnectionReceiverEnded = 2,
};

struct _ConnectionLayer {
  _SshSession* session;
  _Channel* slot;
  bool* waitFlag;
  // Counts the messages received from the server: any of them shows that
  // the server (and the network to it) still answers.
  uint64_t messagesReceived;
  LockedPool* packetPool;
  LockedPool* nodePool;
  std::atomic<int> receiver;
  std::atomic<DWORD> receiverThread;
  // The channel's remote window is kept under windowLock: the receiving
  // thread adds the server's adjustments, a sending thread takes what it
  // sends. windowEvent (manual reset) is set with every adjustment.
  CRITICAL_SECTION windowLock;
  HANDLE windowEvent;
};

struct _Channel {
  _ConnectionLayer* connection;
  int state;
  int32_t localNumber;
  int64_t localWindow;
  int32_t localMaximumPacket;
  int64_t remoteNumber;
  int64_t remoteWindow;  // under the connection's windowLock once shared
  int64_t remoteMaximumPacket;
  _QueuedMessage* queueHead;
  _QueuedMessage* queueTail;
  int64_t queuedBytes;  // channel data received and not yet read
};

_ConnectionLayer* ConnectionNew(_SshSession* session);
void ConnectionFree(_ConnectionLayer* connection);
_Block* ConnectionTakeBlock(_Channel* channel, int32_t n);
void ConnectionGiveBlock(_ConnectionLayer* connection, _Block* block);
bool PumpConnection(_ConnectionLayer* connection);
// Sends a global request that the server must answer (with REQUEST_SUCCESS
// or REQUEST_FAILURE, whichever it knows it): a probe of whether it still
// answers at all, counted in messagesReceived when the answer comes.
bool ConnectionSendProbe(_ConnectionLayer* connection);

_Channel* ChannelNew(_ConnectionLayer* connection);
_SshSession* ChannelSession(_Channel* channel);
void ChannelFree(_Channel* channel);
bool ChannelOpen(_Channel* channel, const char* type, _Block* extra);
bool ChannelOpenDirectTcpip(_Channel* channel, const char* host, int port);
bool ChannelRequestSubsystem(_Channel* channel, const char* name);
// Sends the bytes of data in order. One thread at a time sends on a
// channel; while a receiving thread runs (ConnectionSetReceiver), the
// sender waits for the window without holding the session's send lock.
bool ChannelSend(_Channel* channel, _Block* data);
// Waits until the server's window for the channel is open (only while
// another thread receives; else at once). False when it did not open within
// a readiness wait or the receiving thread ended.
bool ChannelAwaitWindow(_Channel* channel);
// Tells the connection (and every connection carrying it) which thread now
// receives: ConnectionReceiverRunning on that thread, ConnectionReceiverEnded
// when it stops (which wakes every sender waiting for window) or
// ConnectionReceiverNone before the next one is set up.
void ConnectionSetReceiver(_ConnectionLayer* connection, ConnectionReceiver receiver);
// Sends a window adjustment that the channel is owed and could not send
// while another thread was sending (receiving thread only).
bool ChannelSettleWindow(_Channel* channel);
bool ChannelRecv(_Channel* channel, _Block* out, int32_t n, bool* wouldBlock);
void ChannelClose(_Channel* channel, bool alreadyLost);
