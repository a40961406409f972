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

struct _SshSession {
  UserInterfaceDelegateT* delegate;
  _Socket* socket;
  _Channel* tunnel;
  _CipherSet* ciphers;
  _MacSet* macs;
  _CompressionSet* compression;
  _HostKeySet* hostKeys;
  _KeyExchange* keyExchange;
  _Block* mac;
  _Block* computedMac;
  uint32_t sendSequence;
  uint32_t receiveSequence;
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

// Connects (or adopts the tunnel), exchanges identification lines and runs
// the first key exchange. port in host byte order; with a tunnel it is the
// destination's port (or 0 for port 22), which only names the server in the
// host key question: "[host]:port" unless the port is 22.
bool SessionConnect(_SshSession* session, const char* host, int port, _Channel* tunnel, int* error);
bool ExchangeVersions(_SshSession* session);
