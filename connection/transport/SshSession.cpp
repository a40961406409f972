#include "connection/transport/SshSession.h"

#include <openssl/rand.h>

#include <cstring>

#include "common/DebugLog.h"
#include "common/Fatal.h"
#include "common/Memory.h"
#include "common/Strings.h"
#include "connection/DriveConnection.h"
#include "connection/KnownHostName.h"
#include "connection/UserInterfaceDelegate.h"
#include "connection/transport/Channel.h"
#include "connection/transport/KeyExchange.h"

namespace {

const char kClientIdentification[] = "SSH-2.0-Quillmere_1.5\r\n";

void ReportProgress(_SshSession* session, int stage) {
  UserInterfaceDelegateT* delegate = session->delegate;
  if (delegate && delegate->progress) delegate->progress(delegate->userData, stage);
}

void WriteHeader(uint8_t* at, uint32_t packetLength, int padding) {
  at[0] = static_cast<uint8_t>(packetLength >> 24);
  at[1] = static_cast<uint8_t>(packetLength >> 16);
  at[2] = static_cast<uint8_t>(packetLength >> 8);
  at[3] = static_cast<uint8_t>(packetLength);
  at[4] = static_cast<uint8_t>(padding);
}

_CipherMethod* OutgoingCipher(_SshSession* s) { return s->ciphers->current[DirectionOutgoing]; }
_CipherMethod* IncomingCipher(_SshSession* s) { return s->ciphers->current[DirectionIncoming]; }
_MacMethod* OutgoingMac(_SshSession* s) { return s->macs->current[DirectionOutgoing]; }
_MacMethod* IncomingMac(_SshSession* s) { return s->macs->current[DirectionIncoming]; }

bool IsNone(const char* name) { return strcmp(name, "none") == 0; }

// Encrypt-then-MAC and AEAD packets keep their length field out of the
// encrypted blocks.
bool LengthInClear(const _CipherMethod* cipher, const _MacMethod* mac) {
  return cipher->isAead || mac->encryptThenMac;
}

// The bytes after a packet: the AEAD tag, or the MAC.
int TrailerLength(const _CipherMethod* cipher, const _MacMethod* mac) {
  return cipher->isAead ? cipher->tagLength : mac->macLength;
}

bool CompressionInForce(const _SshSession* session, const _CompressionMethod* method) {
  return !IsNone(method->name) && (!method->delayed || session->authenticated);
}

uint32_t ReadUint32At(const uint8_t* at) {
  return (uint32_t(at[0]) << 24) | (uint32_t(at[1]) << 16) | (uint32_t(at[2]) << 8) | uint32_t(at[3]);
}

void FreeServerSigAlgs(_SshSession* session) {
  if (session->serverSigAlgs) NameListFree(session->serverSigAlgs, session->serverSigAlgCount);
  session->serverSigAlgs = nullptr;
  session->serverSigAlgCount = 0;
}

// SSH_MSG_EXT_INFO: uint32 count, then (string name, string value) pairs.
// "server-sig-algs" is kept; the others are not used. A malformed message
// changes nothing and is false.
bool ReadExtInfo(_SshSession* session, _Block* message) {
  uint32_t count = 0;
  if (!BlockSkip(message, 1) || !BlockGetUint32(message, &count)) return false;
  char** sigAlgs = nullptr;
  int sigAlgCount = 0;
  bool ok = true;
  // Each extension takes at least 8 bytes, so the loop ends with the message.
  for (uint32_t i = 0; i < count && ok; ++i) {
    char name[65];
    ok = BlockGetText(message, name, sizeof name);
    if (ok && strcmp(name, "server-sig-algs") == 0) {
      if (sigAlgs) NameListFree(sigAlgs, sigAlgCount);
      ok = BlockGetNameList(message, &sigAlgs, &sigAlgCount);
    } else if (ok) {
      uint32_t length = 0;
      ok = BlockGetUint32(message, &length) && length <= static_cast<uint32_t>(BlockRemaining(message)) &&
           BlockSkip(message, static_cast<int32_t>(length));
    }
  }
  if (!ok) {
    if (sigAlgs) NameListFree(sigAlgs, sigAlgCount);
    return false;
  }
  if (sigAlgs) {
    FreeServerSigAlgs(session);
    session->serverSigAlgs = sigAlgs;
    session->serverSigAlgCount = sigAlgCount;
  }
  return true;
}

// SSH_MSG_DISCONNECT: uint32 reason, string description, string language.
void NoteDisconnect(_SshSession* session, _Block* message) {
  uint32_t reason = 0;
  char description[kFailureTextSize] = {};
  if (!BlockSkip(message, 1) || !BlockGetUint32(message, &reason) ||
      !BlockGetText(message, description, sizeof description))
    description[0] = '\0';
  DebugLog(1, "Server disconnected (%u): %s\n", reason, description);
  SessionNoteFailure(session, SessionFailureDisconnect, reason, description);
}

// During the first exchange under strict key exchange only the exchange's
// own messages may arrive: NEWKEYS and the method's messages 30 to 49.
bool AllowedInStrictInitialKex(uint8_t type) { return type == SSH_MSG_NEWKEYS || (type >= 30 && type <= 49); }

// Reads n more bytes from the carrier onto the block's end.
bool ReadCarrier(_SshSession* session, _Block* block, int32_t n, bool* wouldBlock) {
  if (n == 0) return true;
  if (session->tunnel) return ChannelRecv(session->tunnel, block, n, wouldBlock);
  return SocketRecvBlock(session->socket, block, n, wouldBlock);
}

}  // namespace

// The new session is not shared with another thread yet.
_SshSession* SessionNew(UserInterfaceDelegateT* delegate) NO_THREAD_SAFETY_ANALYSIS {
  _SshSession* session = static_cast<_SshSession*>(MemAlloc(sizeof(_SshSession)));
  memset(session, 0, sizeof *session);
  session->delegate = delegate;
  session->socket = SocketNew(delegate);
  session->tunnel = nullptr;
  session->ciphers = CipherSetNew();
  session->macs = MacSetNew();
  session->compression = CompressionSetNew();
  session->hostKeys = HostKeySetNew(delegate);
  session->keyExchange = KeyExchangeNew(session);
  session->mac = BlockNew(64);
  session->computedMac = BlockNew(64);
  InitializeCriticalSection(&session->sendLock);
  session->sendMac = BlockNew(64);
  session->sendGate = CreateEvent(true, true);
  // No descriptor left: no better than an allocation that failed.
  FATAL_UNLESS(session->sendGate != nullptr);
  session->connectTimeoutMs = kDefaultConnectTimeoutSeconds * 1000;
  return session;
}

// No other thread uses the session any more.
void SessionFree(_SshSession* session) NO_THREAD_SAFETY_ANALYSIS {
  FATAL_UNLESS(session);
  FreeServerSigAlgs(session);
  BlockFree(session->mac);
  BlockFree(session->computedMac);
  BlockFree(session->sendMac);
  DeleteCriticalSection(&session->sendLock);
  CloseHandle(session->sendGate);
  SocketFree(session->socket);
  KeyExchangeFree(session->keyExchange);
  CipherSetFree(session->ciphers);
  MacSetFree(session->macs);
  CompressionSetFree(session->compression);
  HostKeySetFree(session->hostKeys);
  MemFree(session);
}

_Socket* SessionSocket(_SshSession* session) {
  FATAL_UNLESS(session);
  if (session->tunnel) return SessionSocket(ChannelSession(session->tunnel));
  return session->socket;
}

int ComputePadding(int32_t n, int blockSize, uint32_t* packetLength, bool lengthInClear) {
  if (lengthInClear) {
    // padding_length, payload and padding fill whole blocks; at least 4
    // bytes of padding.
    int covered = n + 1;
    int pad = blockSize - (covered % blockSize);
    if (pad < 4) pad += blockSize;
    *packetLength = static_cast<uint32_t>(pad + n + 1);
    return pad;
  }
  int t = n + 5;
  int extra = t < 16 ? 16 - t : 0;
  int pad = extra + blockSize - ((t + extra) % blockSize);
  if (pad < blockSize) pad += blockSize;
  *packetLength = static_cast<uint32_t>(pad + n + 1);
  return pad;
}

_Block* SessionTakeBlock(_SshSession* session) { return SocketTakeBlock(session->socket); }

void SessionGiveBlock(_SshSession* session, _Block* block) { SocketGiveBlock(session->socket, block); }

// Room after a payload for the padding and the MAC or tag of any method:
// padding is at most two of the largest blocks (16 bytes), a MAC at most 64.
enum { kPacketTrailerRoom = 2 * 16 + 64 };

// The packet's header says how long the payload is with a nominal padding;
// the padding for the methods in force is chosen when the packet is sealed
// (under the send lock, where a key exchange may have changed them).
bool BeginPacket(_SshSession* session, int32_t payloadLength, _Block** packet) {
  FATAL_UNLESS(session && packet && payloadLength >= 0);
  uint32_t packetLength = 0;
  int pad = ComputePadding(payloadLength, 8, &packetLength);
  int32_t room = kPacketTrailerRoom + payloadLength + 5;
  _Block* block = session->tunnel ? ConnectionTakeBlock(session->tunnel, room) : SocketTakeBlock(session->socket);
  BlockClear(block);
  BlockReserve(block, room);
  BlockPutUint32(block, packetLength);
  BlockPutByte(block, static_cast<uint8_t>(pad));
  block->readPosition = 5;
  *packet = block;
  return true;
}

// Returns a packet buffer to the pool it came from.
static void GivePacketBack(_SshSession* session, _Block* packet) {
  if (session->tunnel) ConnectionGiveBlock(session->tunnel->connection, packet);
  else SocketGiveBlock(session->socket, packet);
}

static void CheckHeader(_Block* packet) {
  FATAL_UNLESS(packet->readPosition >= 5);
  const uint8_t* header = packet->data + packet->readPosition - 5;
  uint32_t packetLength = (uint32_t(header[0]) << 24) | (uint32_t(header[1]) << 16) | (uint32_t(header[2]) << 8) |
                          uint32_t(header[3]);
  int pad = header[4];
  FATAL_UNLESS(static_cast<int64_t>(BlockRemaining(packet)) == static_cast<int64_t>(packetLength) - pad - 1);
}

namespace {

enum { kSendGateSliceMs = 100 };

// Waits, the send lock held on entry and on return, until packets of this
// thread may go out: not while another thread's key exchange holds sends
// back. False when the session can send no more (the exchange failed, the
// connection broke, or the exchange took longer than a readiness wait).
bool AwaitSendTurn(_SshSession* session) REQUIRES(session->sendLock) {
  int waited = 0;
  while (session->kexHoldsSends && session->kexThread != GetCurrentThreadId()) {
    LeaveCriticalSection(&session->sendLock);
    bool connected = SocketIsConnected(SessionSocket(session));
    if (connected) WaitForSingleObject(session->sendGate, kSendGateSliceMs);
    EnterCriticalSection(&session->sendLock);
    waited += kSendGateSliceMs;
    if (!connected || waited >= kSocketReadyWaitMs) return false;
  }
  return !session->sendBroken;
}

// Seals the packet (compression, padding, MAC or tag, encryption) and writes
// it to the carrier, in the order of the send sequence.
bool SealAndSend(_SshSession* session, _Block* packet) REQUIRES(session->sendLock) {
  _CipherMethod* cipher = OutgoingCipher(session);
  _MacMethod* mac = OutgoingMac(session);
  _CompressionMethod* compressor = session->compression->current[DirectionOutgoing];
  if (CompressionInForce(session, compressor)) compressor->Compress(compressor, packet);
  uint32_t packetLength = 0;
  int padding = ComputePadding(BlockRemaining(packet), cipher->blockSize, &packetLength, LengthInClear(cipher, mac));
  WriteHeader(packet->data + packet->readPosition - 5, packetLength, padding);
  CheckHeader(packet);

  int pad = packet->data[packet->readPosition - 1];
  BlockReserve(packet, pad);
  RAND_bytes(BlockWritePointer(packet), pad);
  BlockExtend(packet, pad);

  _Block* sealed = session->sendMac;
  packet->readPosition = 0;
  BlockClear(sealed);
  if (cipher->isAead) {
    cipher->SealPacket(cipher, packet, sealed, session->sendSequence);
  } else if (mac->encryptThenMac) {
    // Everything after the length field is encrypted; the MAC covers the
    // packet as sent.
    packet->readPosition = 4;
    cipher->Encrypt(cipher, packet);
    packet->readPosition = 0;
    mac->Compute(mac, packet, sealed, session->sendSequence);
  } else {
    mac->Compute(mac, packet, sealed, session->sendSequence);
    cipher->Encrypt(cipher, packet);
  }
  session->sendSequence++;
  BlockPutBytes(packet, sealed->data, sealed->length);

  if (session->tunnel) return ChannelSend(session->tunnel, packet);
  if (SocketSendBlock(session->socket, packet)) return true;
  SocketGiveBlock(session->socket, packet);
  return false;
}

// The packet is whole and the session can take it; else it goes back.
bool ReadyToSend(_SshSession* session, _Block* packet) {
  if (!SocketIsConnected(SessionSocket(session))) {
    GivePacketBack(session, packet);
    return false;
  }
  CheckHeader(packet);
  // A packet for a tunnel takes room in the carrying channel's window. It
  // waits for that room before the send lock is taken, so that the thread
  // that receives (which adds to the window) never waits for this one.
  if (session->tunnel && !ChannelAwaitWindow(session->tunnel)) {
    GivePacketBack(session, packet);
    return false;
  }
  return true;
}

}  // namespace

bool SendPacket(_SshSession* session, _Block* packet) {
  FATAL_UNLESS(session && packet);
  if (!ReadyToSend(session, packet)) return false;
  EnterCriticalSection(&session->sendLock);
  bool sent = false;
  if (AwaitSendTurn(session)) sent = SealAndSend(session, packet);
  else GivePacketBack(session, packet);
  LeaveCriticalSection(&session->sendLock);
  return sent;
}

bool SendPacketUnlessBusy(_SshSession* session, _Block* packet, bool* busy) {
  FATAL_UNLESS(session && packet && busy);
  *busy = false;
  if (!ReadyToSend(session, packet)) return false;
  if (!TryEnterCriticalSection(&session->sendLock)) {
    *busy = true;
    GivePacketBack(session, packet);
    return false;
  }
  bool sent = false;
  if (session->kexHoldsSends && session->kexThread != GetCurrentThreadId()) {
    *busy = true;
    GivePacketBack(session, packet);
  } else if (!session->sendBroken) {
    sent = SealAndSend(session, packet);
  } else {
    GivePacketBack(session, packet);
  }
  LeaveCriticalSection(&session->sendLock);
  return sent;
}

void SessionHoldSends(_SshSession* session) {
  FATAL_UNLESS(session);
  EnterCriticalSection(&session->sendLock);
  session->kexHoldsSends = true;
  session->kexThread = GetCurrentThreadId();
  ResetEvent(session->sendGate);
  LeaveCriticalSection(&session->sendLock);
}

void SessionReleaseSends(_SshSession* session, bool exchanged) {
  FATAL_UNLESS(session);
  EnterCriticalSection(&session->sendLock);
  if (!exchanged) session->sendBroken = true;
  session->kexHoldsSends = false;
  session->kexThread = 0;
  SetEvent(session->sendGate);
  LeaveCriticalSection(&session->sendLock);
}

bool SendMessage(_SshSession* session, const _Block* payload) {
  _Block* packet = nullptr;
  int32_t n = BlockRemaining(payload);
  BeginPacket(session, n, &packet);
  BlockPutBytes(packet, BlockReadPointer(payload), n);
  return SendPacket(session, packet);
}

// The packet_length of a received packet is refused when it is above the
// limit or does not fill whole blocks (counted with or without its own 4
// bytes, as the packet form has it).
bool AcceptablePacketLength(uint32_t packetLength, int blockSize, bool lengthInClear) {
  bool ok = packetLength <= kMaxReceivedPacketLength &&
            (lengthInClear ? packetLength > 0 && packetLength % blockSize == 0
                           : (packetLength + 4) % blockSize == 0 && packetLength + 4 >= uint32_t(blockSize));
  if (!ok) DebugLog(1, "Received packet_length %u refused\n", packetLength);
  return ok;
}

// Reads the MAC or tag that follows a packet into the session's MAC buffer.
bool ReadTrailer(_SshSession* session, int length) {
  BlockClear(session->mac);
  if (length == 0) return true;
  return session->tunnel ? ChannelRecv(session->tunnel, session->mac, length, nullptr)
                         : SocketRecvBlock(session->socket, session->mac, length, nullptr);
}

bool RecvPacket(_SshSession* session, _Block* block, bool* wouldBlock) {
  FATAL_UNLESS(session && block);
  if (!SocketIsConnected(SessionSocket(session))) return false;
  _CipherMethod* cipher = IncomingCipher(session);
  _MacMethod* mac = IncomingMac(session);
  int blockSize = cipher->blockSize;
  bool lengthInClear = LengthInClear(cipher, mac);
  BlockClear(block);

  uint32_t packetLength = 0;
  if (lengthInClear) {
    // The length first, on its own; then the rest of the packet and its
    // MAC or tag, which are checked before anything is decrypted.
    if (!ReadCarrier(session, block, 4, wouldBlock)) return false;
    if (cipher->isAead)
      cipher->DecryptLength(cipher, block->data, session->receiveSequence, &packetLength);
    else
      packetLength = ReadUint32At(block->data);
    if (!AcceptablePacketLength(packetLength, blockSize, true)) return false;
    if (!ReadCarrier(session, block, static_cast<int32_t>(packetLength), nullptr)) return false;
    if (!ReadTrailer(session, TrailerLength(cipher, mac))) return false;
    block->readPosition = 0;
    bool authentic;
    if (cipher->isAead) {
      authentic = cipher->OpenPacket(cipher, block, session->mac, session->receiveSequence);
    } else {
      authentic = mac->Verify(mac, block, session->computedMac, session->mac, session->receiveSequence);
      block->readPosition = 4;
      authentic = authentic && cipher->Decrypt(cipher, block);
    }
    session->receiveSequence++;
    if (!authentic) {
      DebugLog(1, "Received packet with a wrong MAC\n");
      SessionNoteFailure(session, SessionFailureMac, 0, nullptr);
      return false;
    }
  } else {
    if (!ReadCarrier(session, block, blockSize, wouldBlock)) return false;
    if (!cipher->Decrypt(cipher, block)) return false;
    packetLength = ReadUint32At(block->data);
    block->readPosition = blockSize;
    if (!AcceptablePacketLength(packetLength, blockSize, false)) return false;
    int32_t rest = static_cast<int32_t>(packetLength) + 4 - blockSize;
    if (!ReadCarrier(session, block, rest, nullptr)) return false;
    if (!cipher->Decrypt(cipher, block)) return false;

    BlockToMark(block);
    if (!ReadTrailer(session, mac->macLength)) return false;
    bool macOk = mac->Verify(mac, block, session->computedMac, session->mac, session->receiveSequence);
    session->receiveSequence++;
    if (!macOk) {
      DebugLog(1, "Received packet with a wrong MAC\n");
      SessionNoteFailure(session, SessionFailureMac, 0, nullptr);
      return false;
    }
  }

  // The padding must leave room for the padding-length byte itself.
  uint8_t padding = block->data[4];
  if (static_cast<uint32_t>(padding) + 1 > packetLength) return false;
  block->readPosition = 5;
  BlockTruncate(block, padding);
  BlockSetMark(block);

  _CompressionMethod* decompressor = session->compression->current[DirectionIncoming];
  if (CompressionInForce(session, decompressor) && !decompressor->Decompress(decompressor, block)) return false;
  return true;
}

bool RecvMessage(_SshSession* session, _Block* block, bool* wouldBlock) {
  for (;;) {
    if (!RecvPacket(session, block, wouldBlock)) return false;
    uint8_t type = 0;
    if (!BlockGetByte(block, &type)) return false;
    BlockRewind(block, 1);
    if (session->strictKex && session->initialKex && !AllowedInStrictInitialKex(type)) {
      DebugLog(1, "Strict key exchange: message %d during the first exchange\n", type);
      SendDisconnect(session, SSH_DISCONNECT_PROTOCOL_ERROR, "strict key exchange violated");
      return false;
    }
    switch (type) {
      case SSH_MSG_EXT_INFO:
        if (!ReadExtInfo(session, block)) return false;
        continue;
      case SSH_MSG_DISCONNECT:
        NoteDisconnect(session, block);
        return false;
      case SSH_MSG_UNIMPLEMENTED:
      case SSH_MSG_SERVICE_REQUEST:
        return false;
      case SSH_MSG_IGNORE:
      case SSH_MSG_DEBUG:
        continue;
      case SSH_MSG_KEXINIT: {
        // A server that starts another exchange inside one breaks the
        // protocol; following it would nest exchanges without end.
        if (session->keyExchange->running && session->keyExchange->sessionId) {
          DebugLog(1, "KEXINIT received during a key exchange\n");
          return false;
        }
        if (!session->keyExchange->sessionId) return true;
        int error = 0;
        if (!RunKeyExchange(session->keyExchange, block, &error)) return false;
        continue;
      }
      default:
        return true;
    }
  }
}

void SessionAuthenticated(_SshSession* session) {
  FATAL_UNLESS(session);
  session->authenticated = true;
}

char* const* SessionServerSigAlgs(const _SshSession* session, int* count) {
  FATAL_UNLESS(session && count);
  *count = session->serverSigAlgCount;
  return session->serverSigAlgs;
}

bool SessionIsStrictKex(const _SshSession* session) {
  FATAL_UNLESS(session);
  return session->strictKex;
}

bool SendIgnore(_SshSession* session) {
  uint8_t random[32];
  RAND_bytes(random, sizeof random);
  _Block* packet = nullptr;
  BeginPacket(session, 1 + 4 + sizeof random, &packet);
  BlockPutByte(packet, SSH_MSG_IGNORE);
  BlockPutString(packet, random, sizeof random);
  return SendPacket(session, packet);
}

void SendDisconnect(_SshSession* session, uint32_t reason, const char* description) {
  if (session->tunnel || !SocketIsConnected(session->socket)) return;
  int32_t n = static_cast<int32_t>(1 + 4 + 4 + strlen(description) + 4);
  _Block* packet = nullptr;
  BeginPacket(session, n, &packet);
  BlockPutByte(packet, SSH_MSG_DISCONNECT);
  BlockPutUint32(packet, reason);
  BlockPutCString(packet, description);
  BlockPutCString(packet, "");
  SendPacket(session, packet);
  SocketClose(session->socket);
}

bool RequestService(_SshSession* session, const char* service) {
  _Block* packet = nullptr;
  BeginPacket(session, static_cast<int32_t>(1 + 4 + strlen(service)), &packet);
  BlockPutByte(packet, SSH_MSG_SERVICE_REQUEST);
  BlockPutCString(packet, service);
  if (!SendPacket(session, packet)) return false;

  _Block* reply = SessionTakeBlock(session);
  bool accepted = false;
  uint8_t type = 0;
  char name[129];
  if (RecvMessage(session, reply, nullptr) && BlockGetByte(reply, &type) && type == SSH_MSG_SERVICE_ACCEPT &&
      BlockGetText(reply, name, sizeof name))
    accepted = strcmp(name, service) == 0;
  SessionGiveBlock(session, reply);
  return accepted;
}

bool ExchangeVersions(_SshSession* session) {
  CopyString(session->clientIdentification, kClientIdentification, sizeof session->clientIdentification);
  session->serverIdentification[0] = '\0';

  if (!session->tunnel) {
    if (!SocketReadLine(session->socket, session->serverIdentification, kIdentificationSize)) return false;
    if (!SocketWriteText(session->socket, kClientIdentification)) return false;
  } else {
    _Block* line = SessionTakeBlock(session);
    bool ended = false;
    int count = 0;
    while (count < kIdentificationSize - 1) {
      BlockClear(line);
      if (!ChannelRecv(session->tunnel, line, 1, nullptr)) break;
      char c = static_cast<char>(line->data[0]);
      if (c == '\n') {
        ended = true;
        break;
      }
      session->serverIdentification[count++] = c;
    }
    session->serverIdentification[count] = '\0';
    SessionGiveBlock(session, line);
    if (!ended) return false;
    int32_t n = static_cast<int32_t>(strlen(kClientIdentification));
    _Block* text = ConnectionTakeBlock(session->tunnel, n);
    BlockPutBytes(text, kClientIdentification, n);
    if (!ChannelSend(session->tunnel, text)) return false;
  }

  session->clientIdentification[strcspn(session->clientIdentification, "\r\n")] = '\0';
  session->serverIdentification[strcspn(session->serverIdentification, "\r\n")] = '\0';
  return true;
}

void SessionSetConnectTimeout(_SshSession* session, int milliseconds) {
  FATAL_UNLESS(session);
  session->connectTimeoutMs = milliseconds > 0 ? milliseconds : 0;
}

void SessionStartStage(_SshSession* session) {
  FATAL_UNLESS(session);
  SocketSetDeadline(SessionSocket(session), session->connectTimeoutMs);
}

void SessionEndStages(_SshSession* session) {
  FATAL_UNLESS(session);
  SocketSetDeadline(SessionSocket(session), 0);
}

bool SessionTimedOut(_SshSession* session) {
  FATAL_UNLESS(session);
  return SocketTimedOut(SessionSocket(session));
}

void SessionNoteFailure(_SshSession* session, SessionFailure failure, uint32_t reason, const char* text) {
  FATAL_UNLESS(session);
  if (session->failure != SessionFailureNone) return;
  session->failure = failure;
  session->failureReason = reason;
  CopyString(session->failureText, text ? text : "", sizeof session->failureText);
  for (char* at = session->failureText; *at; ++at) {
    unsigned char c = static_cast<unsigned char>(*at);
    if (c < 0x20 || c == 0x7F) *at = '?';
  }
}

void SessionClearFailure(_SshSession* session) {
  FATAL_UNLESS(session);
  session->failure = SessionFailureNone;
  session->failureReason = 0;
  session->failureText[0] = '\0';
}

int SessionFailureError(const _SshSession* session) {
  FATAL_UNLESS(session);
  switch (session->failure) {
    case SessionFailureDisconnect: return ConnectErrorServerDisconnected;
    case SessionFailureMac: return ConnectErrorCorruptedPacket;
    case SessionFailureSignature: return ConnectErrorHostKeySignature;
    default: return 0;
  }
}

int SessionTunnelError(_SshSession* session) {
  FATAL_UNLESS(session);
  if (int noted = SessionFailureError(session)) return noted;
  if (SessionTimedOut(session)) return ConnectErrorTimedOut;
  if (session->failure != SessionFailureChannelRefused) return ConnectErrorGeneric;
  // RFC 4254 5.1: 2 is SSH_OPEN_CONNECT_FAILED; the others (administratively
  // prohibited, unknown type, no resources) are the proxy's own refusal.
  return session->failureReason == 2 ? ConnectErrorProxyUnreachable : ConnectErrorProxyRefused;
}

void SessionDescribeFailure(const _SshSession* session, char* buffer, int size) {
  FATAL_UNLESS(session && buffer && size > 0);
  const char* text = session->failureText;
  switch (session->failure) {
    case SessionFailureDisconnect:
      FormatString(buffer, static_cast<size_t>(size), "the server said: %s (disconnect reason %u)",
                   text[0] ? text : "(no description)", session->failureReason);
      return;
    case SessionFailureChannelRefused: {
      // RFC 4254 5.1's reason codes; servers' descriptions often say less.
      static const char* const kReasons[] = {"", "administratively prohibited", "connect failed",
                                             "unknown channel type", "resource shortage"};
      uint32_t reason = session->failureReason;
      FormatString(buffer, static_cast<size_t>(size), "the server refused the channel: %s (%s%sreason %u)",
                   text[0] ? text : "(no description)", reason >= 1 && reason <= 4 ? kReasons[reason] : "",
                   reason >= 1 && reason <= 4 ? ", " : "", reason);
      return;
    }
    case SessionFailureAuthRefused:
      // ssh's words, naming the methods the server would have taken.
      FormatString(buffer, static_cast<size_t>(size), "Permission denied (%s)", text);
      return;
    case SessionFailureMac:
      CopyString(buffer, "a packet from the server failed its integrity check (MAC)", static_cast<size_t>(size));
      return;
    case SessionFailureSignature:
      CopyString(buffer, "the server's host-key signature over the key exchange did not verify",
                 static_cast<size_t>(size));
      return;
    default:
      buffer[0] = '\0';
  }
}

namespace {

// The code a failed stage of SessionConnect leaves: a noted failure's, the
// stage's time-out's when its time ran out, else what the stage set.
bool EndStage(_SshSession* session, bool ok, int timedOutCode, int* error) {
  if (ok) return true;
  if (int noted = SessionFailureError(session)) *error = noted;
  else if (SessionTimedOut(session)) *error = timedOutCode;
  return false;
}

}  // namespace

// Connecting is done by one thread, before the session is shared.
bool SessionConnect(_SshSession* session, const char* host, int port, _Channel* tunnel, int* error)
    NO_THREAD_SAFETY_ANALYSIS {
  FATAL_UNLESS(session && host && error);
  SessionClearFailure(session);
  CipherSetReset(session->ciphers);
  MacSetReset(session->macs);
  CompressionSetReset(session->compression);
  // The host key question names the server with its port (port 22 leaves
  // it bare), so that each port of a host keeps host keys of its own.
  FormatKnownHostName(host, port, session->hostKeys->hostName, sizeof session->hostKeys->hostName);
  KeyExchangeReset(session->keyExchange);
  session->sendSequence = 0;
  session->receiveSequence = 0;
  session->kexHoldsSends = false;
  session->kexThread = 0;
  session->sendBroken = false;
  SetEvent(session->sendGate);
  session->tunnel = tunnel;
  session->strictKex = false;
  session->initialKex = true;
  session->authenticated = false;
  FreeServerSigAlgs(session);

  if (!tunnel) {
    uint16_t networkPort = static_cast<uint16_t>(((port & 0xFF) << 8) | ((port >> 8) & 0xFF));
    SessionStartStage(session);
    if (!SocketConnect(session->socket, host, networkPort, error)) return false;
  }
  ReportProgress(session, ProgressExchangingVersions);
  SessionStartStage(session);
  if (!EndStage(session, ExchangeVersions(session), ConnectErrorVersionTimedOut, error)) return false;
  ReportProgress(session, ProgressExchangedVersions);
  SessionStartStage(session);
  return EndStage(session, RunKeyExchange(session->keyExchange, nullptr, error), ConnectErrorKeyExchangeTimedOut,
                  error);
}
