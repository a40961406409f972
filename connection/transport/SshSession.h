// _SshSession: one SSH-2 client transport session and its binary packet
// protocol: framing, padding, sequence numbers, MAC, encryption and
// compression, the receive limits and the transport's generic messages
// (IGNORE, DEBUG, DISCONNECT, UNIMPLEMENTED, EXT_INFO, a server's KEXINIT).
// Its bytes travel over its own socket or, for a session reached through
// another SSH server, as channel data of the outer session's tunnel channel.
#pragma once

#include <cstdint>

#include "connection/transport/Algorithms.h"
#include "connection/transport/Block.h"
#include "connection/transport/Socket.h"
#include "platform/sync.h"

class UserInterfaceDelegateT;
struct _Channel;
struct _KeyExchange;

enum {
  kIdentificationSize = 257,
  // The largest packet_length accepted from the server. Channel data packets
  // of a full 32768-byte maximum packet are slightly larger than 32768 bytes.
  kMaxReceivedPacketLength = 35000,
};

enum SshMessage : uint8_t {
  SSH_MSG_DISCONNECT = 1,
  SSH_MSG_IGNORE = 2,
  SSH_MSG_UNIMPLEMENTED = 3,
  SSH_MSG_DEBUG = 4,
  SSH_MSG_SERVICE_REQUEST = 5,
  SSH_MSG_SERVICE_ACCEPT = 6,
  SSH_MSG_EXT_INFO = 7,
  SSH_MSG_KEXINIT = 20,
  SSH_MSG_NEWKEYS = 21,
  SSH_MSG_KEXDH_INIT = 30,
  SSH_MSG_KEXDH_REPLY = 31,
};

enum { SSH_DISCONNECT_PROTOCOL_ERROR = 2 };

// What ended a connection attempt, when the server said so or a check
// showed it; the session keeps the first one noted since SessionConnect.
enum SessionFailure : int {
  SessionFailureNone = 0,
  SessionFailureDisconnect = 1,      // the server's DISCONNECT
  SessionFailureMac = 2,             // a packet failed its MAC or AEAD tag
  SessionFailureSignature = 3,       // the host key's signature did not verify
  SessionFailureChannelRefused = 4,  // CHANNEL_OPEN_FAILURE (failureReason: its reason code)
  SessionFailureAuthRefused = 5,     // every login method failed (text: the methods the server named)
};

enum { kFailureTextSize = 257 };

struct _SshSession {
  UserInterfaceDelegateT* delegate;
  _Socket* socket;
  _Channel* tunnel;
  _CipherSet* ciphers;
  _MacSet* macs;
  _CompressionSet* compression;
  _HostKeySet* hostKeys;
  _KeyExchange* keyExchange;
  // The receiving direction's MAC or tag as read, and the one computed.
  _Block* mac;
  _Block* computedMac;
  // Threads send packets of their own while one thread receives: the
  // outgoing cipher, MAC and compression state, the send sequence number and
  // the carrier's writes are kept under sendLock, with a MAC buffer of their
  // own; the receiving side's state is the receiving thread's alone.
  CRITICAL_SECTION sendLock;
  _Block* sendMac GUARDED_BY(sendLock);
  uint32_t sendSequence;
  uint32_t receiveSequence;
  // From our KEXINIT until the exchange is over, only the exchanging
  // thread's packets go out; others wait for sendGate (manual reset, set
  // while no exchange holds sends back).
  bool kexHoldsSends GUARDED_BY(sendLock);
  DWORD kexThread GUARDED_BY(sendLock);
  HANDLE sendGate;
  // A re-exchange failed: nothing more may be sent under the old keys.
  bool sendBroken GUARDED_BY(sendLock);
  char clientIdentification[kIdentificationSize];
  char serverIdentification[kIdentificationSize];
  // Strict key exchange was agreed in the first exchange (see KeyExchange.h).
  bool strictKex;
  // From SessionConnect until the first NEWKEYS is received.
  bool initialKex;
  // User authentication has succeeded: delayed compression is in force.
  bool authenticated;
  // The server's "server-sig-algs" from its latest EXT_INFO, or none.
  char** serverSigAlgs;
  int serverSigAlgCount;
  // The limit of every stage of connecting and logging in (milliseconds;
  // 0: none). See SessionStartStage.
  int connectTimeoutMs;
  SessionFailure failure;
  uint32_t failureReason;  // the DISCONNECT's or CHANNEL_OPEN_FAILURE's reason code
  char failureText[kFailureTextSize];  // printable: control characters replaced
};

_SshSession* SessionNew(UserInterfaceDelegateT* delegate);
void SessionFree(_SshSession* session);
// The socket that finally carries the session (the outer one for a tunnel).
_Socket* SessionSocket(_SshSession* session);

// Padding for a payload of n bytes with the given block size; returns the
// padding length and writes packet_length. Normally the whole packet,
// length field included, is made a multiple of the block size; with
// lengthInClear (encrypt-then-MAC and AEAD, whose length field is not part
// of the encrypted blocks) the packet without its length field is.
int ComputePadding(int32_t n, int blockSize, uint32_t* packetLength, bool lengthInClear = false);

bool BeginPacket(_SshSession* session, int32_t payloadLength, _Block** packet);
bool SendPacket(_SshSession* session, _Block* packet);
// SendPacket unless another thread is sending at this moment: then the
// packet goes back unsent and *busy is set (the caller tries again later).
bool SendPacketUnlessBusy(_SshSession* session, _Block* packet, bool* busy);
// A key exchange begins on this thread: from now on other threads' packets
// wait until SessionReleaseSends (an exchange that failed leaves the session
// unable to send).
void SessionHoldSends(_SshSession* session);
void SessionReleaseSends(_SshSession* session, bool exchanged);
bool RecvPacket(_SshSession* session, _Block* block, bool* wouldBlock);
bool RecvMessage(_SshSession* session, _Block* block, bool* wouldBlock);
// A packet buffer from the carrier's pool and back.
_Block* SessionTakeBlock(_SshSession* session);
void SessionGiveBlock(_SshSession* session, _Block* block);
// Sends a whole message built in a scratch block (type byte first).
bool SendMessage(_SshSession* session, const _Block* payload);

// User authentication has succeeded: from the next packet on, a delayed
// compression method ("zlib@openssh.com") is in force in both directions.
void SessionAuthenticated(_SshSession* session);
// The signature algorithms the server accepts for user keys, from its
// EXT_INFO "server-sig-algs"; null with *count 0 when it sent none.
char* const* SessionServerSigAlgs(const _SshSession* session, int* count);
// Whether strict key exchange is in force on the connection.
bool SessionIsStrictKex(const _SshSession* session);

bool SendIgnore(_SshSession* session);
void SendDisconnect(_SshSession* session, uint32_t reason, const char* description);
bool RequestService(_SshSession* session, const char* service);

// Connect time-out for the stages of SessionConnect and Login (and the
// stages a caller starts with SessionStartStage); 0 or less: no limit.
void SessionSetConnectTimeout(_SshSession* session, int milliseconds);
// A new stage: the server has the connect time-out from now to give what
// the stage waits for. Over a tunnel the carrying socket is limited.
void SessionStartStage(_SshSession* session);
// Connecting is over: the limit is lifted.
void SessionEndStages(_SshSession* session);
// The running stage failed because its time ran out.
bool SessionTimedOut(_SshSession* session);
// Notes why the connection failed (the first note since SessionConnect
// stays); text may be null. The text is kept with control characters
// replaced, since it may come from the server.
void SessionNoteFailure(_SshSession* session, SessionFailure failure, uint32_t reason, const char* text);
// Forgets the noted failure (SessionConnect does so by itself).
void SessionClearFailure(_SshSession* session);
// The connect error code of the noted failure that ends any stage (the
// server's DISCONNECT, a MAC or signature failure); 0 when none is noted.
int SessionFailureError(const _SshSession* session);
// The connect error code of a tunnel the session (the proxy's) could not
// open: what the server gave as the reason (forwarding refused, 10006; the
// destination unreachable from there, 10007), a noted failure's, or the
// time-out's (10004); else 1000.
int SessionTunnelError(_SshSession* session);
// The noted failure as one line for the user ("" when none): the server's
// description with its reason, or the check that failed.
void SessionDescribeFailure(const _SshSession* session, char* buffer, int size);

// Connects (or adopts the tunnel), exchanges identification lines and runs
// the first key exchange. port in host byte order; with a tunnel it is the
// destination's port (or 0 for port 22), which only names the server in the
// host key question: "[host]:port" unless the port is 22.
// Each stage has the connect time-out (TCP connect: 10004, versions:
// 20003, key exchange: 20004); a DISCONNECT or a failed MAC or signature
// gives its own code (SessionFailureError).
bool SessionConnect(_SshSession* session, const char* host, int port, _Channel* tunnel, int* error);
bool ExchangeVersions(_SshSession* session);
