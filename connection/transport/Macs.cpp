// MAC methods: "hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com",
// "hmac-sha2-256", "hmac-sha2-512", "hmac-md5" and "hmac-sha1" on OpenSSL's
// EVP_MAC "HMAC", and "none". The MAC covers the packet's sequence number
// (4 bytes, big-endian) followed by the packet from its length field to its
// last padding byte: plain for the classic methods, as sent (length in the
// clear, the rest encrypted) for the encrypt-then-MAC ones.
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

struct _MacEntry {
  const char* name;
  const char* digestName;
  int encryptThenMac;
};

const _MacEntry kMacEntries[] = {
    {"hmac-sha2-256-etm@openssh.com", "SHA256", 1},
    {"hmac-sha2-512-etm@openssh.com", "SHA512", 1},
    {"hmac-sha2-256", "SHA256", 0},
    {"hmac-sha2-512", "SHA512", 0},
    {"hmac-md5", "MD5", 0},
    {"hmac-sha1", "SHA1", 0},
};

const char kNoneName[] = "none";

// The instance state behind _MacMethod::context.
struct _MacContext {
  EVP_MAC_CTX* context;  // HMAC with the method's digest
  _Block* key;
};

const _MacEntry* FindMacEntry(const char* name) {
  for (const _MacEntry& entry : kMacEntries)
    if (strcmp(entry.name, name) == 0) return &entry;
  return nullptr;
}

_MacContext* ContextOf(const _MacMethod* self) {
  FATAL_UNLESS(self != nullptr && self->context != nullptr);
  return static_cast<_MacContext*>(self->context);
}

// Operations of the HMAC methods.

_MacMethod* MacFactory(const _MacMethod* prototype) {
  FATAL_UNLESS(prototype != nullptr);
  _MacMethod* method = static_cast<_MacMethod*>(MemAlloc(sizeof(_MacMethod)));
  *method = *prototype;
  method->context = nullptr;
  return method;
}

void MacInit(_MacMethod* self) {
  FATAL_UNLESS(self != nullptr && self->context == nullptr);
  const _MacEntry* entry = FindMacEntry(self->name);
  FATAL_UNLESS(entry != nullptr);
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  FATAL_UNLESS(mac != nullptr);
  EVP_MAC_CTX* context = EVP_MAC_CTX_new(mac);
  EVP_MAC_free(mac);  // the context holds its own reference
  FATAL_UNLESS(context != nullptr);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(entry->digestName), 0),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_MAC_CTX_set_params(context, params) != 1) FatalError();
  _MacContext* state = static_cast<_MacContext*>(MemAlloc(sizeof(_MacContext)));
  state->context = context;
  state->key = nullptr;
  self->context = state;
}

void MacKeep(_MacMethod* self) { FATAL_UNLESS(self != nullptr); }

void MacDestroy(_MacMethod* self) {
  FATAL_UNLESS(self != nullptr);
  if (self->context) {
    _MacContext* state = ContextOf(self);
    EVP_MAC_CTX_free(state->context);
    if (state->key) FreeKeyBlock(state->key);
    MemFree(state);
  }
  MemFree(self);
}

void MacSetKey(_MacMethod* self, _Block* key) {
  _MacContext* state = ContextOf(self);
  CutKeyBlock(key, self->keyLength);
  if (state->key) FreeKeyBlock(state->key);
  state->key = key;
}

void MacCompute(_MacMethod* self, _Block* packet, _Block* out, uint32_t sequence) {
  _MacContext* state = ContextOf(self);
  // A MAC without its key is misuse.
  FATAL_UNLESS(state->key != nullptr && packet != nullptr && out != nullptr);
  const unsigned char number[4] = {
      static_cast<unsigned char>(sequence >> 24), static_cast<unsigned char>(sequence >> 16),
      static_cast<unsigned char>(sequence >> 8), static_cast<unsigned char>(sequence)};
  BlockReserve(out, self->macLength);
  size_t written = 0;
  if (EVP_MAC_init(state->context, BlockReadPointer(state->key), static_cast<size_t>(BlockRemaining(state->key)),
                   nullptr) != 1 ||
      EVP_MAC_update(state->context, number, sizeof number) != 1 ||
      EVP_MAC_update(state->context, BlockReadPointer(packet), static_cast<size_t>(BlockRemaining(packet))) != 1 ||
      EVP_MAC_final(state->context, BlockWritePointer(out), &written, static_cast<size_t>(self->macLength)) != 1 ||
      written != static_cast<size_t>(self->macLength))
    FatalError();
  BlockExtend(out, self->macLength);
}

bool MacVerify(_MacMethod* self, _Block* packet, _Block* computed, _Block* received, uint32_t sequence) {
  FATAL_UNLESS(computed != nullptr && received != nullptr);
  BlockClear(computed);
  MacCompute(self, packet, computed, sequence);
  int32_t length = BlockRemaining(computed);
  if (BlockRemaining(received) != length) return false;
  return CRYPTO_memcmp(BlockReadPointer(computed), BlockReadPointer(received), static_cast<size_t>(length)) == 0;
}

// Operations of "none": no MAC at all.

void NoneInit(_MacMethod* self) { FATAL_UNLESS(self != nullptr); }

void NoneSetKey(_MacMethod* self, _Block* key) {
  FATAL_UNLESS(self != nullptr);
  FreeKeyBlock(key);
}

void NoneCompute(_MacMethod* self, _Block* packet, _Block* out, uint32_t) {
  FATAL_UNLESS(self != nullptr && packet != nullptr && out != nullptr);
}

bool NoneVerify(_MacMethod* self, _Block* packet, _Block* computed, _Block* received, uint32_t) {
  FATAL_UNLESS(self != nullptr && packet != nullptr && computed != nullptr && received != nullptr);
  BlockClear(computed);
  return BlockRemaining(received) == 0;
}

_MacMethod* NewPrototype(const char* name) {
  _MacMethod* method = static_cast<_MacMethod*>(MemAlloc(sizeof(_MacMethod)));
  memset(method, 0, sizeof(_MacMethod));
  CopyString(method->name, name, sizeof method->name);
  method->Factory = MacFactory;
  method->Init = MacInit;
  method->Keep = MacKeep;
  method->Destroy = MacDestroy;
  method->SetKey = MacSetKey;
  method->Compute = MacCompute;
  method->Verify = MacVerify;
  return method;
}

}  // namespace

_MacMethod* CreateMacPrototype(const char* name) {
  FATAL_UNLESS(name != nullptr);
  if (strcmp(name, kNoneName) == 0) {
    _MacMethod* method = NewPrototype(name);
    method->Init = NoneInit;
    method->SetKey = NoneSetKey;
    method->Compute = NoneCompute;
    method->Verify = NoneVerify;
    return method;
  }
  const _MacEntry* entry = FindMacEntry(name);
  FATAL_UNLESS(entry != nullptr);
  EVP_MD* digest = EVP_MD_fetch(nullptr, entry->digestName, nullptr);
  if (!digest) {
    DebugLog(1, "ERROR: The crypto library has no %s digest; \"%s\" is left out.\n", entry->digestName, name);
    return nullptr;
  }
  _MacMethod* method = NewPrototype(name);
  // HMAC keys are as long as the digest's output, as SSH derives them.
  method->keyLength = EVP_MD_get_size(digest);
  method->macLength = method->keyLength;
  method->encryptThenMac = entry->encryptThenMac;
  EVP_MD_free(digest);
  FATAL_UNLESS(method->macLength > 0);
  return method;
}
