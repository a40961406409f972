#include "connection/transport/KeyExchange.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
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

// ---- the "diffie-hellman-group1-sha1" method ----

// The 1024-bit prime of the Second Oakley Group.
const uint8_t kOakleyGroup2Prime[128] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC9, 0x0F, 0xDA, 0xA2, 0x21, 0x68, 0xC2, 0x34, 0xC4, 0xC6, 0x62,
    0x8B, 0x80, 0xDC, 0x1C, 0xD1, 0x29, 0x02, 0x4E, 0x08, 0x8A, 0x67, 0xCC, 0x74, 0x02, 0x0B, 0xBE, 0xA6, 0x3B, 0x13,
    0x9B, 0x22, 0x51, 0x4A, 0x08, 0x79, 0x8E, 0x34, 0x04, 0xDD, 0xEF, 0x95, 0x19, 0xB3, 0xCD, 0x3A, 0x43, 0x1B, 0x30,
    0x2B, 0x0A, 0x6D, 0xF2, 0x5F, 0x14, 0x37, 0x4F, 0xE1, 0x35, 0x6D, 0x6D, 0x51, 0xC2, 0x45, 0xE4, 0x85, 0xB5, 0x76,
    0x62, 0x5E, 0x7E, 0xC6, 0xF4, 0x4C, 0x42, 0xE9, 0xA6, 0x37, 0xED, 0x6B, 0x0B, 0xFF, 0x5C, 0xB6, 0xF4, 0x06, 0xB7,
    0xED, 0xEE, 0x38, 0x6B, 0xFB, 0x5A, 0x89, 0x9F, 0xA5, 0xAE, 0x9F, 0x24, 0x11, 0x7C, 0x4B, 0x1F, 0xE6, 0x49, 0x28,
    0x66, 0x51, 0xEC, 0xE6, 0x53, 0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
};

struct _DhState {
  BIGNUM* p;
  BIGNUM* g;
  EVP_PKEY* keyPair;
  EVP_MD_CTX* digestContext;
  const EVP_MD* digest;
  uint8_t digestOutput[64];
};

_DhState* DhState(_KexMethod* self) {
  FATAL_UNLESS(self && self->state);
  return static_cast<_DhState*>(self->state);
}

// A DH key from p, g and optionally a public value, or a fresh pair.
EVP_PKEY* MakeDhKey(const BIGNUM* p, const BIGNUM* g, const BIGNUM* publicValue) {
  OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_FFC_P, p);
  OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_FFC_G, g);
  if (publicValue) OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_PUB_KEY, publicValue);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(builder);
  OSSL_PARAM_BLD_free(builder);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
  if (context && EVP_PKEY_fromdata_init(context) > 0)
    EVP_PKEY_fromdata(context, &key, publicValue ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEY_PARAMETERS, params);
  EVP_PKEY_CTX_free(context);
  OSSL_PARAM_free(params);
  if (!key || publicValue) return key;

  EVP_PKEY* pair = nullptr;
  EVP_PKEY_CTX* generator = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  if (generator && EVP_PKEY_keygen_init(generator) > 0) EVP_PKEY_keygen(generator, &pair);
  EVP_PKEY_CTX_free(generator);
  EVP_PKEY_free(key);
  return pair;
}

void DhHash(_KexMethod* self, _Block* input, _Block* output) {
  _DhState* state = DhState(self);
  unsigned int size = 0;
  EVP_DigestInit_ex(state->digestContext, state->digest, nullptr);
  EVP_DigestUpdate(state->digestContext, BlockReadPointer(input), BlockRemaining(input));
  EVP_DigestFinal_ex(state->digestContext, state->digestOutput, &size);
  BlockPutBytes(output, state->digestOutput, static_cast<int32_t>(size));
}

bool AskAboutHostKey(_KexMethod* self, _HostKeyMethod* hostKey, _Block* blob) {
  UserInterfaceDelegateT* delegate = self->hostKeys->delegate;
  if (!delegate || !delegate->hostKeyCheck) return false;
  _Block* fingerprint = hostKey->Fingerprint(hostKey, blob);
  if (!fingerprint) return false;
  bool accepted = delegate->hostKeyCheck(delegate->userData, self->hostKeys->hostName, hostKey,
                                         BlockReadPointer(blob), BlockRemaining(blob),
                                         BlockReadPointer(fingerprint), BlockRemaining(fingerprint));
  BlockFree(fingerprint);
  return accepted;
}

bool DhRun(_KexMethod* self, BIGNUM** sharedSecret, _Block** exchangeHash) {
  _DhState* state = DhState(self);
  _SshSession* session = self->session;
  _KeyExchange* kex = self->keyExchange;

  // A fresh key pair whose public value is usable.
  BIGNUM* e = nullptr;
  for (int attempt = 0; attempt < 16; ++attempt) {
    EVP_PKEY_free(state->keyPair);
    state->keyPair = MakeDhKey(state->p, state->g, nullptr);
    BN_free(e);
    e = nullptr;
    if (!state->keyPair || !EVP_PKEY_get_bn_param(state->keyPair, OSSL_PKEY_PARAM_PUB_KEY, &e)) continue;
    int ones = 0;
    for (int bit = 0; bit < BN_num_bits(e) && ones < 2; ++bit) ones += BN_is_bit_set(e, bit);
    if (!BN_is_negative(e) && ones >= 2 && BN_cmp(e, state->p) != 0) break;
  }
  if (!e) return false;

  _Block* packet = nullptr;
  BeginPacket(session, 1 + BN_bn2mpi(e, nullptr), &packet);
  BlockPutByte(packet, SSH_MSG_KEXDH_INIT);
  BlockPutMpint(packet, e);
  if (!SendPacket(session, packet)) {
    BN_free(e);
    return false;
  }

  _Block* reply = SessionTakeBlock(session);
  _Block* hostKeyBlob = nullptr;
  _Block* signature = nullptr;
  BIGNUM* f = nullptr;
  BIGNUM* k = nullptr;
  _Block* h = nullptr;
  bool ok = false;
  uint8_t type = 0;
  do {
    if (!RecvMessage(session, reply, nullptr) || !BlockGetByte(reply, &type) || type != SSH_MSG_KEXDH_REPLY) break;
    if (!BlockGetStringBlock(reply, &hostKeyBlob) || !BlockGetMpint(reply, &f) ||
        !BlockGetStringBlock(reply, &signature))
      break;
    _HostKeyMethod* hostKey = self->hostKeys->current;
    if (!hostKey || !hostKey->Load(hostKey, hostKeyBlob)) break;
    hostKeyBlob->readPosition = 0;
    if (!AskAboutHostKey(self, hostKey, hostKeyBlob)) break;

    // 1 < f < p - 1
    BIGNUM* pMinusOne = BN_dup(state->p);
    BN_sub_word(pMinusOne, 1);
    bool inRange = BN_cmp(f, BN_value_one()) > 0 && BN_cmp(f, pMinusOne) < 0;
    BN_free(pMinusOne);
    if (!inRange) break;

    EVP_PKEY* peer = MakeDhKey(state->p, state->g, f);
    EVP_PKEY_CTX* derive = peer ? EVP_PKEY_CTX_new_from_pkey(nullptr, state->keyPair, nullptr) : nullptr;
    size_t secretLength = 0;
    uint8_t secret[512];
    bool derived = derive && EVP_PKEY_derive_init(derive) > 0 && EVP_PKEY_derive_set_peer(derive, peer) > 0 &&
                   EVP_PKEY_derive(derive, nullptr, &secretLength) > 0 && secretLength <= sizeof secret &&
                   EVP_PKEY_derive(derive, secret, &secretLength) > 0;
    EVP_PKEY_CTX_free(derive);
    EVP_PKEY_free(peer);
    if (!derived) break;
    k = BN_bin2bn(secret, static_cast<int>(secretLength), nullptr);
    OPENSSL_cleanse(secret, sizeof secret);

    _Block* input = BlockNew(2048);
    BlockPutCString(input, session->clientIdentification);
    BlockPutCString(input, session->serverIdentification);
    BlockPutString(input, kex->clientKexInit->data, kex->clientKexInit->length);
    BlockPutString(input, kex->serverKexInit->data, kex->serverKexInit->length);
    BlockPutString(input, hostKeyBlob->data, hostKeyBlob->length);
    BlockPutMpint(input, e);
    BlockPutMpint(input, f);
    BlockPutMpint(input, k);
    h = BlockNew(64);
    self->Hash(self, input, h);
    OPENSSL_cleanse(input->data, input->capacity);
    BlockFree(input);

    if (!hostKey->Verify(hostKey, h, signature)) {
      DebugLog(1, "Host key signature over the exchange hash does not verify\n");
      break;
    }
    ok = true;
  } while (false);

  SessionGiveBlock(session, reply);
  if (hostKeyBlob) BlockFree(hostKeyBlob);
  if (signature) BlockFree(signature);
  BN_free(f);
  BN_free(e);
  if (!ok) {
    BN_clear_free(k);
    if (h) BlockFree(h);
    return false;
  }
  *sharedSecret = k;
  *exchangeHash = h;
  return true;
}

_KexMethod* DhFactory(const _KexMethod* prototype);

void DhInit(_KexMethod* self, _SshSession* session, _HostKeySet* hostKeys, _KeyExchange* keyExchange) {
  _DhState* state = static_cast<_DhState*>(MemAlloc(sizeof(_DhState)));
  memset(state, 0, sizeof *state);
  state->p = BN_bin2bn(kOakleyGroup2Prime, sizeof kOakleyGroup2Prime, nullptr);
  state->g = BN_new();
  BN_set_word(state->g, 2);
  state->digestContext = EVP_MD_CTX_new();
  state->digest = EVP_sha1();
  self->state = state;
  self->session = session;
  self->hostKeys = hostKeys;
  self->keyExchange = keyExchange;
}

void DhKeep(_KexMethod* self) {
  _DhState* state = DhState(self);
  EVP_PKEY_free(state->keyPair);
  state->keyPair = nullptr;
}

void DhDestroy(_KexMethod* self) {
  if (self->state) {
    _DhState* state = DhState(self);
    EVP_PKEY_free(state->keyPair);
    BN_free(state->p);
    BN_free(state->g);
    EVP_MD_CTX_free(state->digestContext);
    MemFree(state);
  }
  MemFree(self);
}

const _KexMethod kDhGroup1Sha1 = {
    "diffie-hellman-group1-sha1", 1, 1, nullptr, nullptr, nullptr, nullptr,
    DhFactory, DhInit, DhKeep, DhDestroy, DhRun, DhHash,
};

_KexMethod* DhFactory(const _KexMethod* prototype) {
  _KexMethod* method = static_cast<_KexMethod*>(MemAlloc(sizeof(_KexMethod)));
  *method = *prototype;
  method->state = nullptr;
  return method;
}

}  // namespace

_KexMethod* CreateDhGroup1Sha1Method() { return DhFactory(&kDhGroup1Sha1); }

_KeyExchange* KeyExchangeNew(_SshSession* session) {
  _KeyExchange* kex = static_cast<_KeyExchange*>(MemAlloc(sizeof(_KeyExchange)));
  memset(kex, 0, sizeof *kex);
  kex->session = session;
  kex->ciphers = session->ciphers;
  kex->macs = session->macs;
  kex->compression = session->compression;
  kex->hostKeys = session->hostKeys;
  kex->delegate = session->delegate;
  kex->methods[kex->count++] = CreateDhGroup1Sha1Method();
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
    ok = ok && MacSetSelect(kex->macs, DirectionOutgoing, lists[4], counts[4]);
    ok = ok && MacSetSelect(kex->macs, DirectionIncoming, lists[5], counts[5]);
    ok = ok && CompressionSetSelect(kex->compression, DirectionOutgoing, lists[6], counts[6]);
    ok = ok && CompressionSetSelect(kex->compression, DirectionIncoming, lists[7], counts[7]);
  }
  for (int i = 0; i < 8; ++i)
    if (lists[i]) NameListFree(lists[i], counts[i]);
  return ok;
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

bool RunKeyExchange(_KeyExchange* kex, _Block* serverKexInit, int* error) {
  FATAL_UNLESS(kex && error);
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
  CommitKexMethod(kex);
  HostKeySetCommit(kex->hostKeys);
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
  bool received = false;
  if (sent) {
    _Block* reply = SessionTakeBlock(session);
    uint8_t type = 0;
    received = RecvMessage(session, reply, nullptr) && BlockGetByte(reply, &type) && type == SSH_MSG_NEWKEYS;
    SessionGiveBlock(session, reply);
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

  ReportProgress(kex, ProgressKeysExchanged);
  return true;
}
