// The SFTP request engine: many threads share one SFTP channel. Callers
// build a request, queue it and send it from their own thread: one caller at
// a time sends, and it sends everything queued meanwhile by others too, as
// one piece of channel data. Each caller then sleeps on an event of its own.
// One receive thread per session only reads: it hands each reply to the
// caller whose identifier it carries, keeps an idle connection alive and
// notices when the connection is gone. The engine also starts the "sftp"
// subsystem and stops it.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/Containers.h"
#include "connection/sftp/SftpProtocol.h"
#include "connection/transport/Block.h"
#include "platform/sync.h"

class UserInterfaceDelegateT;
struct _ConnectionLayer;
struct _Channel;

enum {
  kSftpReplyTimeoutMs = 25000,
  kSftpKeepAliveMs = 10000,
  kSftpPollIntervalMs = 500,
  kSftpMaxOutstanding = 64,
  kSftpEndWaitMs = 25000,
  kSftpPacketRoom = 32768,
  kSftpInitialPackets = 4,
  kSftpInitialEvents = 8,
  kSftpInitialNodes = 8,
  // A long read or write is split into at most this many requests.
  kSftpMaxPipelined = 32,
  // Requests queued together are sent as one piece of channel data of up to
  // about this many bytes.
  kSftpSendBatch = 131072,
};

// A list node: a request on its way (identifier, the caller's event, the
// request packet) or a reply waiting for its caller (identifier, packet).
struct _SftpNode {
  uint32_t id;
  HANDLE event;
  _Block* packet;
  _SftpNode* next;
  // The caller sleeps on its event: the reply must set it. A caller that
  // finds its reply before it sleeps needs no wake-up.
  bool callerWaits;
};

struct _SftpList {
  _SftpNode* head;
  _SftpNode* tail;
  int count;
};

// Counts callers that are inside a request (queued or waiting for the
// reply); its event is set whenever the count is at the target.
struct _WaitingCounter {
  CRITICAL_SECTION lock;
  int count GUARDED_BY(lock);
  int target GUARDED_BY(lock);
  HANDLE event;
};

struct _SftpClient {
  _ConnectionLayer* connection;
  _Channel* channel;
  _Block* header;  // the length field of an arriving message
  UserInterfaceDelegateT* delegate;
  HANDLE thread;
  DWORD threadId;
  HANDLE runningEvent;  // manual reset; set while the receive thread runs
  HANDLE killEvent;     // automatic reset; ends the receive thread
  HANDLE probeEvent;    // automatic reset; the link went unanswered
  HANDLE endedEvent;    // manual reset; set while no receive thread runs
  std::atomic<bool> connectionLost;
  _WaitingCounter waiting;
  std::atomic<uint32_t> nextId;
  // Counts the sessions started; a caller's request belongs to one of them.
  std::atomic<uint32_t> generation;
  // The send queue, the pending and reply lists and the outstanding count
  // are kept under this one lock.
  CRITICAL_SECTION listLock;
  int outstanding GUARDED_BY(listLock);
  // Requests built and not yet sent. A caller that queues one sends the
  // queue unless another caller is sending it (flushing): that one sends
  // what was added before it stops.
  _SftpList sendQueue GUARDED_BY(listLock);
  bool flushing GUARDED_BY(listLock);
  // A send failed part-way: the channel's byte stream cannot go on.
  bool sendFailed GUARDED_BY(listLock);
  _SftpList pending GUARDED_BY(listLock);
  _SftpList replies GUARDED_BY(listLock);
  // Callers waiting for a place among the outstanding requests, each on its
  // own event, longest first.
  _SftpList roomWaiters GUARDED_BY(listLock);
  LockedPool* packetPool;
  LockedPool* eventPool;
  LockedPool* nodePool;
  std::atomic<int> packetsMade;
  std::atomic<int> eventsMade;
  std::atomic<int> nodesMade;
  std::atomic<uint32_t> keepAlivesSent;
  // The reply time-out of this client's calls (milliseconds).
  std::atomic<int> replyTimeoutMs;
  // When anything last came from the server (the engine's clock).
  std::atomic<uint64_t> lastHeardMs;
  // Nonzero while the link is unanswered: a call ran out of time with
  // nothing received since it began. From then on every call's waits end
  // a short grace after this moment (the time of the first such time-out)
  // instead of each running its own full time-out; anything received from
  // the server ends the state. The receive thread meanwhile sends probes
  // that the server must answer.
  std::atomic<uint64_t> unansweredSinceMs;
  std::atomic<uint32_t> probesSent;
  // The data of one READ and one WRITE request in this session:
  // kSftpDefaultDataLength, or less where the server's limits say so.
  std::atomic<int32_t> readLength;
  std::atomic<int32_t> writeLength;
};

_SftpClient* SftpNew(_ConnectionLayer* connection, UserInterfaceDelegateT* delegate);
// Stops a running receive thread first.
void SftpFree(_SftpClient* client);

// Opens the "session" channel with the "sftp" subsystem, exchanges versions,
// asks a server that offers them for its limits and starts the receive
// thread. On failure *error is 40000 (no channel or
// subsystem) or 40001 (version), or unchanged when sending INIT failed.
bool SftpStart(_SftpClient* client, int* error);
// The reply time-out of the client's calls from now on (milliseconds; 0 or
// less: the shipped kSftpReplyTimeoutMs). A drive sets it from its session's
// connect time-out.
void SftpSetReplyTimeout(_SftpClient* client, int milliseconds);
// Ends the receive thread and closes the channel: with alreadyLost false and
// the channel open, the close is answered by the server first.
void SftpStop(_SftpClient* client, bool alreadyLost);
bool SftpAlive(const _SftpClient* client);
// The session a handle or request belongs to (see generation above).
uint32_t SftpGeneration(const _SftpClient* client);

// The time limit of a call: while one lives on a thread, every engine call
// the thread makes waits (for room among the outstanding requests, in the
// send queue, for replies) only until one reply time-out (the client's)
// after the first such object was made, so that an operation of several
// requests ends within that time all together; while the link is
// unanswered (see unansweredSinceMs) the waits end earlier. Nested ones keep
// the outermost limit. Every engine call makes one of its own.
class SftpCallDeadlineT {
 public:
  explicit SftpCallDeadlineT(const _SftpClient* client);
  ~SftpCallDeadlineT();
  SftpCallDeadlineT(const SftpCallDeadlineT&) = delete;
  SftpCallDeadlineT& operator=(const SftpCallDeadlineT&) = delete;

 private:
  bool outermost_;
};

// One synchronous call per request. Each returns true on success and sets
// *status to an SFTP status code (0 on success; 7 when no session runs, 9
// when no reply came within the call's time, 5 for a reply that cannot be
// accepted).
bool SftpOpen(_SftpClient* client, const char* path, uint32_t pflags, const SftpAttributes* attributes,
              _Block* handle, uint32_t* status);
bool SftpClose(_SftpClient* client, const _Block* handle, uint32_t* status);
bool SftpStat(_SftpClient* client, const char* path, SftpAttributes* attributes, uint32_t* status);
bool SftpFstat(_SftpClient* client, const _Block* handle, SftpAttributes* attributes, uint32_t* status);
bool SftpSetstat(_SftpClient* client, const char* path, const SftpAttributes* attributes, uint32_t* status);
bool SftpFsetstat(_SftpClient* client, const _Block* handle, const SftpAttributes* attributes, uint32_t* status);
bool SftpOpendir(_SftpClient* client, const char* path, _Block* handle, uint32_t* status);
// A STAT and an OPENDIR of one path sent together, answered in one round
// trip: true when both succeeded. *statStatus and *status tell each one's
// outcome; a handle the server gave is in handle even when the STAT failed.
bool SftpStatAndOpendir(_SftpClient* client, const char* path, SftpAttributes* attributes, uint32_t* statStatus,
                        _Block* handle, uint32_t* status);
// An OPEN and a STAT of one path sent together, answered in one round
// trip: true when both succeeded. *status and *statStatus tell each one's
// outcome; a handle the server gave is in handle even when the STAT failed.
// The STAT goes after the OPEN, so that it sees a file the OPEN made.
bool SftpOpenAndStat(_SftpClient* client, const char* path, uint32_t pflags, const SftpAttributes* creation,
                     _Block* handle, uint32_t* status, SftpAttributes* attributes, uint32_t* statStatus);
// Queues a CLOSE and returns without waiting for its reply, which is dropped
// when it comes. Requests queued after it go to the server after it. False
// (with the status) only when it could not be queued.
bool SftpCloseUnanswered(_SftpClient* client, const _Block* handle, uint32_t* status);
// *count: room of names on entry (at most the room given), names on return.
bool SftpReaddir(_SftpClient* client, const _Block* handle, SftpNameEntry* names, int* count, uint32_t* status);
bool SftpRemove(_SftpClient* client, const char* path, uint32_t* status);
bool SftpMkdir(_SftpClient* client, const char* path, const SftpAttributes* attributes, uint32_t* status);
bool SftpRmdir(_SftpClient* client, const char* path, uint32_t* status);
// The first name of the reply, cut to kSftpNameSize - 1 bytes.
bool SftpRealpath(_SftpClient* client, const char* path, char* resolved, uint32_t* status);
bool SftpRename(_SftpClient* client, const char* oldPath, const char* newPath, uint32_t* status);
bool SftpReadlink(_SftpClient* client, const char* path, char* target, uint32_t* status);
bool SftpSymlink(_SftpClient* client, const char* linkPath, const char* targetPath, uint32_t* status);

// Pipelined transfers: the requests of a transfer (of the session's read or
// write length each) are all sent before the first reply is awaited. *length is the bytes wanted on entry (at most
// 524288) and the bytes moved on return. A read ends short only at the end
// of the file: the rest of a short DATA reply is asked for again. A read
// that gets nothing ends with status 1 (end of file) and false; a DATA
// reply without bytes fails it with status 5.
bool SftpRead(_SftpClient* client, const _Block* handle, uint64_t offset, int32_t* length, uint8_t* buffer,
              uint32_t* status);
bool SftpWrite(_SftpClient* client, const _Block* handle, uint64_t offset, int32_t* length, const uint8_t* buffer,
               uint32_t* status);

// What the engine holds right now, for tests and diagnostics.
struct SftpEngineStats {
  int packetsMade;  // objects each pool ever made
  int eventsMade;
  int nodesMade;
  int outstanding;
  int queued;
  int pending;
  int replies;
  int waitingCallers;
  uint32_t keepAlivesSent;
  uint32_t probesSent;
  int32_t readLength;
  int32_t writeLength;
};
void SftpGetStats(_SftpClient* client, SftpEngineStats* stats);

// Tests shorten the engine's times (0 or less keeps a value as shipped):
// the reply time-out (of every client, over its own), the idle wait before a keep-alive, the poll interval
// while replies are awaited and the most requests outstanding. Affects every
// engine; call with all zero to restore the shipped values.
void SetSftpTimingForTests(int replyTimeoutMs, int keepAliveMs, int pollIntervalMs, int maxOutstanding);
