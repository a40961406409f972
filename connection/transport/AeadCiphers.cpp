// The AEAD ciphers, which frame and authenticate whole packets themselves:
//
// "chacha20-poly1305@openssh.com": 64 bytes of key, the first 32 for the
// packet body, the last 32 for the length field. Each packet uses the
// sequence number as the 64-bit nonce: the length is encrypted with the
// header key from block 0; block 0 of the body key gives the Poly1305 key,
// the rest of the packet is encrypted from block 1; the tag covers the
// whole encrypted packet, length field included.
//
// "aes256-gcm@openssh.com", "aes128-gcm@openssh.com": the length field is
// sent in the clear and authenticated as additional data; the 12-byte nonce
// is a 4-byte fixed part and an 8-byte invocation counter, both derived as
// the IV, the counter incremented after every packet.
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "common/DebugLog.h"
#include "common/Fatal.h"
#include "common/Memory.h"
#include "common/Strings.h"
#include "connection/transport/Algorithms.h"

namespace {

enum {
  kLengthFieldSize = 4,
  kTagSize = 16,
  kChaChaKeySize = 32,
  kChaChaIvSize = 16,  // the library's layout: 32-bit block counter, then the nonce
  kPolyKeySize = 32,
  kGcmIvSize = 12,
};

enum AeadKind { AeadChaChaPoly, AeadGcm };

struct _AeadEntry {
  const char* name;
  AeadKind kind;
  const char* libraryName;  // GCM: the AES-GCM cipher; ChaCha: the ChaCha20 stream cipher
};

const _AeadEntry kAeadEntries[] = {
    {"chacha20-poly1305@openssh.com", AeadChaChaPoly, "ChaCha20"},
    {"aes256-gcm@openssh.com", AeadGcm, "AES-256-GCM"},
    {"aes128-gcm@openssh.com", AeadGcm, "AES-128-GCM"},
};

// The instance state behind _CipherMethod::context.
struct _AeadContext {
  const _AeadEntry* entry;
  EVP_CIPHER* cipher;
  EVP_CIPHER_CTX* body;    // ChaCha: body key; GCM: the one context
  EVP_CIPHER_CTX* header;  // ChaCha: length key; GCM: unused
  EVP_MAC_CTX* poly;       // ChaCha: Poly1305
  _Block* iv;              // GCM: fixed part and invocation counter
  _Block* key;
};

const _AeadEntry* FindEntry(const char* name) {
  for (const _AeadEntry& entry : kAeadEntries)
    if (strcmp(entry.name, name) == 0) return &entry;
  return nullptr;
}

_AeadContext* ContextOf(const _CipherMethod* self) {
  FATAL_UNLESS(self != nullptr && self->context != nullptr && self->isAead);
  return static_cast<_AeadContext*>(self->context);
}

_AeadContext* KeyedContextOf(const _CipherMethod* self) {
  _AeadContext* state = ContextOf(self);
  // Running a cipher before its key (and for GCM its IV) came is misuse.
  FATAL_UNLESS(state->key != nullptr && (state->entry->kind != AeadGcm || state->iv != nullptr));
  return state;
}

void Check(int result) {
  if (result != 1) FatalError();
}

// ---- chacha20-poly1305 ----

// The library's ChaCha20 IV: the 64-bit block counter, then the packet
// sequence number as the 64-bit big-endian nonce.
void ChaChaIv(uint8_t iv[kChaChaIvSize], uint32_t counter, uint32_t sequence) {
  memset(iv, 0, kChaChaIvSize);
  iv[0] = static_cast<uint8_t>(counter);
  iv[12] = static_cast<uint8_t>(sequence >> 24);
  iv[13] = static_cast<uint8_t>(sequence >> 16);
  iv[14] = static_cast<uint8_t>(sequence >> 8);
  iv[15] = static_cast<uint8_t>(sequence);
}

// Runs the key stream of a context from the given block over n bytes.
void ChaChaXor(EVP_CIPHER_CTX* context, uint32_t counter, uint32_t sequence, const uint8_t* in, uint8_t* out,
               int n) {
  uint8_t iv[kChaChaIvSize];
  ChaChaIv(iv, counter, sequence);
  Check(EVP_CipherInit_ex2(context, nullptr, nullptr, iv, -1, nullptr));
  int produced = 0;
  if (n > 0) Check(EVP_CipherUpdate(context, out, &produced, in, n));
  FATAL_UNLESS(produced == n);
}

// The Poly1305 tag of bytes under the one-time key of this sequence number.
void ChaChaTag(_AeadContext* state, uint32_t sequence, const uint8_t* bytes, int n, uint8_t tag[kTagSize]) {
  uint8_t polyKey[kPolyKeySize] = {};
  ChaChaXor(state->body, 0, sequence, polyKey, polyKey, kPolyKeySize);
  size_t written = 0;
  Check(EVP_MAC_init(state->poly, polyKey, sizeof polyKey, nullptr));
  OPENSSL_cleanse(polyKey, sizeof polyKey);
  Check(EVP_MAC_update(state->poly, bytes, static_cast<size_t>(n)));
  Check(EVP_MAC_final(state->poly, tag, &written, kTagSize));
  FATAL_UNLESS(written == kTagSize);
}

void ChaChaDecryptLength(_CipherMethod* self, const uint8_t* first, uint32_t sequence, uint32_t* packetLength) {
  _AeadContext* state = KeyedContextOf(self);
  FATAL_UNLESS(self->direction == 0 && first != nullptr && packetLength != nullptr);
  uint8_t plain[kLengthFieldSize];
  ChaChaXor(state->header, 0, sequence, first, plain, kLengthFieldSize);
  *packetLength = (uint32_t(plain[0]) << 24) | (uint32_t(plain[1]) << 16) | (uint32_t(plain[2]) << 8) | plain[3];
}

void ChaChaSeal(_CipherMethod* self, _Block* packet, _Block* tag, uint32_t sequence) {
  _AeadContext* state = KeyedContextOf(self);
  FATAL_UNLESS(self->direction == 1 && packet != nullptr && tag != nullptr);
  int n = BlockRemaining(packet);
  FATAL_UNLESS(n > kLengthFieldSize);
  uint8_t* bytes = BlockReadPointer(packet);
  ChaChaXor(state->header, 0, sequence, bytes, bytes, kLengthFieldSize);
  ChaChaXor(state->body, 1, sequence, bytes + kLengthFieldSize, bytes + kLengthFieldSize, n - kLengthFieldSize);
  BlockReserve(tag, kTagSize);
  ChaChaTag(state, sequence, bytes, n, BlockWritePointer(tag));
  BlockExtend(tag, kTagSize);
}

bool ChaChaOpen(_CipherMethod* self, _Block* packet, const _Block* tag, uint32_t sequence) {
  _AeadContext* state = KeyedContextOf(self);
  FATAL_UNLESS(self->direction == 0 && packet != nullptr && tag != nullptr);
  int n = BlockRemaining(packet);
  if (n <= kLengthFieldSize || BlockRemaining(tag) != kTagSize) return false;
  uint8_t* bytes = BlockReadPointer(packet);
  uint8_t expected[kTagSize];
  ChaChaTag(state, sequence, bytes, n, expected);
  if (CRYPTO_memcmp(expected, BlockReadPointer(tag), kTagSize) != 0) return false;
  ChaChaXor(state->header, 0, sequence, bytes, bytes, kLengthFieldSize);
  ChaChaXor(state->body, 1, sequence, bytes + kLengthFieldSize, bytes + kLengthFieldSize, n - kLengthFieldSize);
  return true;
}

// ---- AES-GCM ----

// The invocation counter is the IV's last 8 bytes, big-endian.
void GcmNextIv(_AeadContext* state) {
  uint8_t* iv = BlockReadPointer(state->iv);
  for (int i = kGcmIvSize - 1; i >= 4; --i)
    if (++iv[i] != 0) break;
}

void GcmDecryptLength(_CipherMethod* self, const uint8_t* first, uint32_t, uint32_t* packetLength) {
  FATAL_UNLESS(self->direction == 0 && first != nullptr && packetLength != nullptr);
  KeyedContextOf(self);
  *packetLength = (uint32_t(first[0]) << 24) | (uint32_t(first[1]) << 16) | (uint32_t(first[2]) << 8) | first[3];
}

// Starts one packet: the current nonce, the length field as additional data.
void GcmBegin(_AeadContext* state, const uint8_t* lengthField) {
  Check(EVP_CipherInit_ex2(state->body, nullptr, nullptr, BlockReadPointer(state->iv), -1, nullptr));
  int produced = 0;
  Check(EVP_CipherUpdate(state->body, nullptr, &produced, lengthField, kLengthFieldSize));
}

void GcmSeal(_CipherMethod* self, _Block* packet, _Block* tag, uint32_t) {
  _AeadContext* state = KeyedContextOf(self);
  FATAL_UNLESS(self->direction == 1 && packet != nullptr && tag != nullptr);
  int n = BlockRemaining(packet);
  FATAL_UNLESS(n > kLengthFieldSize);
  uint8_t* bytes = BlockReadPointer(packet);
  GcmBegin(state, bytes);
  int produced = 0, finished = 0;
  Check(EVP_CipherUpdate(state->body, bytes + kLengthFieldSize, &produced, bytes + kLengthFieldSize,
                         n - kLengthFieldSize));
  Check(EVP_CipherFinal_ex(state->body, bytes + kLengthFieldSize + produced, &finished));
  FATAL_UNLESS(produced + finished == n - kLengthFieldSize);
  BlockReserve(tag, kTagSize);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, BlockWritePointer(tag), kTagSize),
      OSSL_PARAM_construct_end(),
  };
  Check(EVP_CIPHER_CTX_get_params(state->body, params));
  BlockExtend(tag, kTagSize);
  GcmNextIv(state);
}

bool GcmOpen(_CipherMethod* self, _Block* packet, const _Block* tag, uint32_t) {
  _AeadContext* state = KeyedContextOf(self);
  FATAL_UNLESS(self->direction == 0 && packet != nullptr && tag != nullptr);
  int n = BlockRemaining(packet);
  if (n <= kLengthFieldSize || BlockRemaining(tag) != kTagSize) return false;
  uint8_t* bytes = BlockReadPointer(packet);
  GcmBegin(state, bytes);
  // A failed packet ends the connection, so the counter moves on either way.
  GcmNextIv(state);
  int produced = 0, finished = 0;
  Check(EVP_CipherUpdate(state->body, bytes + kLengthFieldSize, &produced, bytes + kLengthFieldSize,
                         n - kLengthFieldSize));
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, BlockReadPointer(tag), kTagSize),
      OSSL_PARAM_construct_end(),
  };
  Check(EVP_CIPHER_CTX_set_params(state->body, params));
  return EVP_CipherFinal_ex(state->body, bytes + kLengthFieldSize + produced, &finished) == 1 && finished == 0;
}

// ---- the slots every AEAD cipher shares ----

_CipherMethod* AeadFactory(const _CipherMethod* prototype) {
  FATAL_UNLESS(prototype != nullptr);
  _CipherMethod* method = static_cast<_CipherMethod*>(MemAlloc(sizeof(_CipherMethod)));
  *method = *prototype;
  method->context = nullptr;
  return method;
}

EVP_CIPHER_CTX* NewCipherContext(EVP_CIPHER* cipher, int direction) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  FATAL_UNLESS(context != nullptr);
  Check(EVP_CipherInit_ex2(context, cipher, nullptr, nullptr, direction, nullptr));
  return context;
}

void AeadInit(_CipherMethod* self, int direction) {
  FATAL_UNLESS(self != nullptr && self->context == nullptr && (direction == 0 || direction == 1));
  const _AeadEntry* entry = FindEntry(self->name);
  FATAL_UNLESS(entry != nullptr);
  _AeadContext* state = static_cast<_AeadContext*>(MemAlloc(sizeof(_AeadContext)));
  memset(state, 0, sizeof *state);
  state->entry = entry;
  state->cipher = EVP_CIPHER_fetch(nullptr, entry->libraryName, nullptr);
  // The prototype was made from the same cipher, so failing now is impossible.
  FATAL_UNLESS(state->cipher != nullptr);
  state->body = NewCipherContext(state->cipher, direction);
  if (entry->kind == AeadChaChaPoly) {
    state->header = NewCipherContext(state->cipher, direction);
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    FATAL_UNLESS(mac != nullptr);
    state->poly = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);
    FATAL_UNLESS(state->poly != nullptr);
  }
  self->direction = direction;
  self->context = state;
}

void AeadKeep(_CipherMethod* self) { FATAL_UNLESS(self != nullptr); }

void AeadDestroy(_CipherMethod* self) {
  FATAL_UNLESS(self != nullptr);
  if (self->context) {
    _AeadContext* state = ContextOf(self);
    EVP_CIPHER_CTX_free(state->body);
    EVP_CIPHER_CTX_free(state->header);
    EVP_MAC_CTX_free(state->poly);
    EVP_CIPHER_free(state->cipher);
    if (state->iv) FreeKeyBlock(state->iv);
    if (state->key) FreeKeyBlock(state->key);
    MemFree(state);
  }
  MemFree(self);
}

void AeadSetIv(_CipherMethod* self, _Block* iv) {
  _AeadContext* state = ContextOf(self);
  CutKeyBlock(iv, self->ivLength);
  if (state->iv) FreeKeyBlock(state->iv);
  state->iv = nullptr;
  if (self->ivLength == 0) {
    FreeKeyBlock(iv);
    return;
  }
  state->iv = iv;
}

void AeadSetKey(_CipherMethod* self, _Block* key) {
  _AeadContext* state = ContextOf(self);
  CutKeyBlock(key, self->keyLength);
  if (state->key) FreeKeyBlock(state->key);
  state->key = key;
  const uint8_t* bytes = BlockReadPointer(key);
  if (state->entry->kind == AeadChaChaPoly) {
    Check(EVP_CipherInit_ex2(state->body, nullptr, bytes, nullptr, -1, nullptr));
    Check(EVP_CipherInit_ex2(state->header, nullptr, bytes + kChaChaKeySize, nullptr, -1, nullptr));
  } else {
    Check(EVP_CipherInit_ex2(state->body, nullptr, bytes, nullptr, -1, nullptr));
  }
}

// The packet layer never runs an AEAD cipher over loose bytes.
void AeadEncrypt(_CipherMethod*, _Block*) { FatalError(); }
bool AeadDecrypt(_CipherMethod*, _Block*) { FatalError(); }

}  // namespace

bool IsAeadCipherName(const char* name) { return name != nullptr && FindEntry(name) != nullptr; }

_CipherMethod* CreateAeadCipherPrototype(const char* name) {
  const _AeadEntry* entry = name ? FindEntry(name) : nullptr;
  FATAL_UNLESS(entry != nullptr);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, entry->libraryName, nullptr);
  EVP_MAC* poly = entry->kind == AeadChaChaPoly ? EVP_MAC_fetch(nullptr, "POLY1305", nullptr) : nullptr;
  bool available = cipher != nullptr && (entry->kind != AeadChaChaPoly || poly != nullptr);
  int libraryKeyLength = cipher ? EVP_CIPHER_get_key_length(cipher) : 0;
  EVP_MAC_free(poly);
  EVP_CIPHER_free(cipher);
  if (!available) {
    DebugLog(1, "ERROR: The crypto library has no %s; \"%s\" is left out.\n", entry->libraryName, name);
    return nullptr;
  }
  _CipherMethod* method = static_cast<_CipherMethod*>(MemAlloc(sizeof(_CipherMethod)));
  memset(method, 0, sizeof(_CipherMethod));
  CopyString(method->name, name, sizeof method->name);
  method->direction = 1;
  method->isAead = 1;
  method->tagLength = kTagSize;
  if (entry->kind == AeadChaChaPoly) {
    method->ivLength = 0;
    method->keyLength = 2 * kChaChaKeySize;
    method->blockSize = 8;
    method->DecryptLength = ChaChaDecryptLength;
    method->SealPacket = ChaChaSeal;
    method->OpenPacket = ChaChaOpen;
  } else {
    method->ivLength = kGcmIvSize;
    method->keyLength = libraryKeyLength;
    method->blockSize = 16;
    method->DecryptLength = GcmDecryptLength;
    method->SealPacket = GcmSeal;
    method->OpenPacket = GcmOpen;
  }
  method->Factory = AeadFactory;
  method->Init = AeadInit;
  method->Keep = AeadKeep;
  method->Destroy = AeadDestroy;
  method->SetIv = AeadSetIv;
  method->SetKey = AeadSetKey;
  method->Encrypt = AeadEncrypt;
  method->Decrypt = AeadDecrypt;
  return method;
}
