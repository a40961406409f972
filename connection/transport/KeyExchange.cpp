#include "connection/transport/KeyExchange.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>

#include "common/DebugLog.h"
#include "common/Fatal.h"
#include "common/Memory.h"
#include "connection/DriveConnection.h"
#include "connection/UserInterfaceDelegate.h"
#include "connection/transport/SshSession.h"

namespace {

void ReportProgress(_KeyExchange* kex, int stage) {
  UserInterfaceDelegateT* delegate = kex->delegate;
  if (delegate && delegate->progress) delegate->progress(delegate->userData, stage);
}

void FreeBlock(_Block*& block) {
  if (block) BlockFree(block);
  block = nullptr;
}

_Block* CopyUnread(const _Block* source) {
  int32_t n = BlockRemaining(source);
  _Block* copy = BlockNew(n > 0 ? n : 1);
  BlockPutBytes(copy, BlockReadPointer(source), n);
  return copy;
}

// Makes the pending kex instance from a prototype, reusing the current one
// when it has the same name.
void ChooseKexMethod(_KeyExchange* kex, _KexMethod* prototype) {
  if (kex->pending && strcmp(kex->pending->name, prototype->name) == 0) return;
  if (kex->pending && kex->pending != kex->current) kex->pending->Destroy(kex->pending);
  kex->pending = nullptr;
  if (kex->current && strcmp(kex->current->name, prototype->name) == 0) {
    kex->pending = kex->current;
    return;
  }
  kex->pending = prototype->Factory(prototype);
  kex->pending->Init(kex->pending, kex->session, kex->hostKeys, kex);
}

void CommitKexMethod(_KeyExchange* kex) {
  if (!kex->pending) return;
  if (kex->pending == kex->current) kex->current->Keep(kex->current);
  else if (kex->current) kex->current->Destroy(kex->current);
  kex->current = kex->pending;
  kex->pending = nullptr;
}

void PutNameList(_Block* payload, const char** names, int count) { BlockPutNameList(payload, names, count); }

// Preference order: the modern methods first, then the old one.
const char* const kKexNames[] = {
    "curve25519-sha256",
    "curve25519-sha256@libssh.org",
    "ecdh-sha2-nistp256",
    "ecdh-sha2-nistp384",
    "ecdh-sha2-nistp521",
    "diffie-hellman-group16-sha512",
    "diffie-hellman-group14-sha256",
    "diffie-hellman-group1-sha1",
};

// Markers in the kex list of the first KEXINIT, never chosen as methods.
const char kExtInfoClient[] = "ext-info-c";
const char kStrictKexClient[] = "kex-strict-c-v00@openssh.com";
const char kStrictKexServer[] = "kex-strict-s-v00@openssh.com";

}  // namespace

_KeyExchange* KeyExchangeNew(_SshSession* session) {
  _KeyExchange* kex = static_cast<_KeyExchange*>(MemAlloc(sizeof(_KeyExchange)));
  memset(kex, 0, sizeof *kex);
  kex->session = session;
  kex->ciphers = session->ciphers;
  kex->macs = session->macs;
  kex->compression = session->compression;
  kex->hostKeys = session->hostKeys;
  kex->delegate = session->delegate;
  for (const char* name : kKexNames) {
    _KexMethod* method = CreateKexPrototype(name);
    if (!method) continue;
    FATAL_UNLESS(kex->count < kMaxKexMethods);
    kex->methods[kex->count++] = method;
  }
  FATAL_UNLESS(kex->count > 0);
  return kex;
}

void KeyExchangeReset(_KeyExchange* kex) {
  BN_clear_free(kex->sharedSecret);
  kex->sharedSecret = nullptr;
  if (kex->exchangeHash == kex->sessionId) kex->exchangeHash = nullptr;
  FreeBlock(kex->exchangeHash);
  FreeBlock(kex->sessionId);
  FreeBlock(kex->clientKexInit);
  FreeBlock(kex->serverKexInit);
}

void KeyExchangeFree(_KeyExchange* kex) {
  FATAL_UNLESS(kex);
  KeyExchangeReset(kex);
  if (kex->pending && kex->pending != kex->current) kex->pending->Destroy(kex->pending);
  if (kex->current) kex->current->Destroy(kex->current);
  for (int i = 0; i < kex->count; ++i) kex->methods[i]->Destroy(kex->methods[i]);
  MemFree(kex);
}

void BuildKexInit(_KeyExchange* kex, _Block* payload) {
  const char* names[kClientKexInitListRoom];
  uint8_t cookie[16];
  RAND_bytes(cookie, sizeof cookie);
  BlockPutByte(payload, SSH_MSG_KEXINIT);
  BlockPutBytes(payload, cookie, sizeof cookie);

  int count = 0;
  for (int i = 0; i < kex->count && count < kClientKexInitListRoom; ++i) names[count++] = kex->methods[i]->name;
  // The markers mean something only in the first exchange of a connection.
  if (!kex->sessionId) {
    FATAL_UNLESS(count + 2 <= kClientKexInitListRoom);
    names[count++] = kExtInfoClient;
    names[count++] = kStrictKexClient;
  }
  PutNameList(payload, names, count);
  PutNameList(payload, names, HostKeySetOffer(kex->hostKeys, names, kClientKexInitListRoom));
  for (int direction = 0; direction < 2; ++direction)
    PutNameList(payload, names, CipherSetOffer(kex->ciphers, names, kClientKexInitListRoom));
  for (int direction = 0; direction < 2; ++direction)
    PutNameList(payload, names, MacSetOffer(kex->macs, names, kClientKexInitListRoom));
  for (int direction = 0; direction < 2; ++direction)
    PutNameList(payload, names, CompressionSetOffer(kex->compression, names, kClientKexInitListRoom));
  PutNameList(payload, names, 0);
  PutNameList(payload, names, 0);
  BlockPutBool(payload, false);
  BlockPutUint32(payload, 0);
}

bool NegotiateAlgorithms(_KeyExchange* kex, _Block* serverKexInit) {
  uint8_t type = 0;
  if (!BlockGetByte(serverKexInit, &type) || type != SSH_MSG_KEXINIT) return false;
  if (!BlockSkip(serverKexInit, 16)) return false;

  char** lists[8] = {};
  int counts[8] = {};
  bool ok = true;
  for (int i = 0; i < 8 && ok; ++i) ok = BlockGetNameList(serverKexInit, &lists[i], &counts[i]);

  if (ok) {
    _KexMethod* chosen = nullptr;
    for (int i = 0; i < kex->count && !chosen; ++i)
      if (NameListContains(kex->methods[i]->name, lists[0], counts[0])) chosen = kex->methods[i];
    ok = chosen != nullptr;
    if (ok) ChooseKexMethod(kex, chosen);
    ok = ok && HostKeySetSelect(kex->hostKeys, lists[1], counts[1], chosen->needsEncryptingHostKey != 0,
                                chosen->needsSigningHostKey != 0);
    ok = ok && CipherSetSelect(kex->ciphers, DirectionOutgoing, lists[2], counts[2]);
    ok = ok && CipherSetSelect(kex->ciphers, DirectionIncoming, lists[3], counts[3]);
    // An AEAD cipher authenticates its packets itself: no MAC is negotiated
    // for its direction, which keeps "none" as a placeholder.
    for (int direction = 0; direction < 2 && ok; ++direction) {
      if (kex->ciphers->pending[direction]->isAead)
        MacSetChoose(kex->macs, direction, kex->macs->none);
      else
        ok = MacSetSelect(kex->macs, direction, lists[4 + direction], counts[4 + direction]);
    }
    ok = ok && CompressionSetSelect(kex->compression, DirectionOutgoing, lists[6], counts[6]);
    ok = ok && CompressionSetSelect(kex->compression, DirectionIncoming, lists[7], counts[7]);
  }
  // Strict key exchange is decided once, by the server's first KEXINIT.
  if (ok && !kex->sessionId) kex->session->strictKex = NameListContains(kStrictKexServer, lists[0], counts[0]);
  for (int i = 0; i < 8; ++i)
    if (lists[i]) NameListFree(lists[i], counts[i]);
  return ok;
}

// What was chosen, in the words of ssh -v, for the debug log.
static void LogNegotiatedAlgorithms(const _KeyExchange* kex) {
  DebugLog(1, "kex: algorithm: %s\n", kex->current->name);
  DebugLog(1, "kex: host key algorithm: %s\n", kex->hostKeys->current->name);
  for (int direction = 0; direction < 2; ++direction) {
    const _CipherMethod* cipher = kex->ciphers->pending[direction];
    DebugLog(1, "kex: %s cipher: %s MAC: %s compression: %s\n",
             direction == DirectionIncoming ? "server->client" : "client->server", cipher->name,
             cipher->isAead ? "<implicit>" : kex->macs->pending[direction]->name,
             kex->compression->pending[direction]->name);
  }
}

_Block* GetSessionId(_SshSession* session) {
  FATAL_UNLESS(session && session->keyExchange->sessionId);
  return session->keyExchange->sessionId;
}

_Block* DeriveKey(_KeyExchange* kex, char letter, int length) {
  FATAL_UNLESS(kex->current && kex->sharedSecret && kex->exchangeHash && kex->sessionId && length >= 0);
  _Block* prefix = BlockNew(256);
  BlockPutMpint(prefix, kex->sharedSecret);
  BlockPutBytes(prefix, kex->exchangeHash->data, kex->exchangeHash->length);

  _Block* input = BlockNew(512);
  BlockPutBytes(input, prefix->data, prefix->length);
  BlockPutByte(input, static_cast<uint8_t>(letter));
  BlockPutBytes(input, kex->sessionId->data, kex->sessionId->length);
  _Block* key = BlockNew(length + 64);
  kex->current->Hash(kex->current, input, key);
  while (key->length < length) {
    BlockClear(input);
    BlockPutBytes(input, prefix->data, prefix->length);
    BlockPutBytes(input, key->data, key->length);
    kex->current->Hash(kex->current, input, key);
  }
  key->length = length;
  OPENSSL_cleanse(prefix->data, prefix->capacity);
  OPENSSL_cleanse(input->data, input->capacity);
  BlockFree(prefix);
  BlockFree(input);
  return key;
}

namespace {

// Marks the key exchange as running for the life of one RunKeyExchange,
// and holds back the packets of every other thread meanwhile: after our
// KEXINIT only the exchange's own messages may go out until it is over.
class RunningExchangeT {
 public:
  explicit RunningExchangeT(_KeyExchange* kex) : kex_(kex) {
    kex_->running = true;
    SessionHoldSends(kex_->session);
  }
  ~RunningExchangeT() {
    SessionReleaseSends(kex_->session, exchanged_);
    kex_->running = false;
  }
  void NoteExchanged() { exchanged_ = true; }
  RunningExchangeT(const RunningExchangeT&) = delete;
  RunningExchangeT& operator=(const RunningExchangeT&) = delete;

 private:
  _KeyExchange* kex_;
  bool exchanged_ = false;
};

}  // namespace

bool RunKeyExchange(_KeyExchange* kex, _Block* serverKexInit, int* error) {
  FATAL_UNLESS(kex && error);
  RunningExchangeT running(kex);
  _SshSession* session = kex->session;
  ReportProgress(kex, ProgressNegotiatingAlgorithms);

  _Block* clientPayload = BlockNew(512);
  BuildKexInit(kex, clientPayload);
  if (!SendMessage(session, clientPayload)) {
    BlockFree(clientPayload);
    return false;
  }
  _Block* serverPayload = nullptr;
  if (serverKexInit) {
    serverPayload = CopyUnread(serverKexInit);
  } else {
    _Block* received = SessionTakeBlock(session);
    if (RecvMessage(session, received, nullptr)) serverPayload = CopyUnread(received);
    SessionGiveBlock(session, received);
    if (!serverPayload) {
      BlockFree(clientPayload);
      return false;
    }
  }
  if (!NegotiateAlgorithms(kex, serverPayload)) {
    *error = ConnectErrorNoCommonAlgorithms;
    BlockFree(clientPayload);
    BlockFree(serverPayload);
    return false;
  }
  // Under strict key exchange the server's KEXINIT must have been the first
  // packet it sent (packet 0), nothing discarded before it.
  if (session->strictKex && !kex->sessionId && session->receiveSequence != 1) {
    DebugLog(1, "Strict key exchange: the server sent packets before its KEXINIT\n");
    *error = ConnectErrorKeyExchange;
    BlockFree(clientPayload);
    BlockFree(serverPayload);
    SendDisconnect(session, SSH_DISCONNECT_PROTOCOL_ERROR, "strict key exchange violated");
    return false;
  }
  CommitKexMethod(kex);
  HostKeySetCommit(kex->hostKeys);
  LogNegotiatedAlgorithms(kex);
  serverPayload->readPosition = 0;
  FreeBlock(kex->clientKexInit);
  FreeBlock(kex->serverKexInit);
  kex->clientKexInit = clientPayload;
  kex->serverKexInit = serverPayload;

  ReportProgress(kex, ProgressNegotiatedAlgorithms);
  ReportProgress(kex, ProgressExchangingKeys);

  BN_clear_free(kex->sharedSecret);
  kex->sharedSecret = nullptr;
  if (kex->exchangeHash != kex->sessionId) FreeBlock(kex->exchangeHash);
  kex->exchangeHash = nullptr;

  if (!kex->current->Run(kex->current, &kex->sharedSecret, &kex->exchangeHash)) {
    *error = ConnectErrorKeyExchange;
    return false;
  }
  if (!kex->sessionId) kex->sessionId = kex->exchangeHash;

  _Block* newKeys = BlockNew(8);
  BlockPutByte(newKeys, SSH_MSG_NEWKEYS);
  bool sent = SendMessage(session, newKeys);
  BlockFree(newKeys);
  // Strict key exchange: sequence numbers start again with each new keys,
  // sending after our NEWKEYS, receiving after the server's.
  if (sent && session->strictKex) session->sendSequence = 0;
  bool received = false;
  if (sent) {
    _Block* reply = SessionTakeBlock(session);
    uint8_t type = 0;
    received = RecvMessage(session, reply, nullptr) && BlockGetByte(reply, &type) && type == SSH_MSG_NEWKEYS;
    SessionGiveBlock(session, reply);
  }
  if (received) {
    if (session->strictKex) session->receiveSequence = 0;
    session->initialKex = false;
  }
  if (!received) {
    *error = ConnectErrorKeyExchange;
    BN_clear_free(kex->sharedSecret);
    kex->sharedSecret = nullptr;
    if (kex->exchangeHash == kex->sessionId) kex->sessionId = nullptr;
    FreeBlock(kex->exchangeHash);
    return false;
  }

  _CipherMethod* outCipher = kex->ciphers->pending[DirectionOutgoing];
  _CipherMethod* inCipher = kex->ciphers->pending[DirectionIncoming];
  _MacMethod* outMac = kex->macs->pending[DirectionOutgoing];
  _MacMethod* inMac = kex->macs->pending[DirectionIncoming];
  FATAL_UNLESS(outCipher && inCipher && outMac && inMac);
  outCipher->SetIv(outCipher, DeriveKey(kex, 'A', outCipher->ivLength));
  inCipher->SetIv(inCipher, DeriveKey(kex, 'B', inCipher->ivLength));
  outCipher->SetKey(outCipher, DeriveKey(kex, 'C', outCipher->keyLength));
  inCipher->SetKey(inCipher, DeriveKey(kex, 'D', inCipher->keyLength));
  outMac->SetKey(outMac, DeriveKey(kex, 'E', outMac->keyLength));
  inMac->SetKey(inMac, DeriveKey(kex, 'F', inMac->keyLength));
  CipherSetCommit(kex->ciphers);
  MacSetCommit(kex->macs);
  CompressionSetCommit(kex->compression);
  running.NoteExchanged();

  ReportProgress(kex, ProgressKeysExchanged);
  return true;
}
