// Cipher methods: "aes256-ctr", "aes192-ctr", "aes128-ctr", "arcfour",
// "3des-cbc", "aes128-cbc" on OpenSSL's EVP ciphers, and "none". An instance
// owns one cipher context whose counter (CTR), chaining value (CBC) or
// keystream position (RC4) runs on from packet to packet. The AEAD ciphers
// live in AeadCiphers.cpp.
#include <mutex>

#include <cstring>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include "common/DebugLog.h"
#include "common/Fatal.h"
#include "common/Memory.h"
#include "common/Strings.h"
#include "connection/transport/Algorithms.h"

namespace {

// One real cipher: its SSH name, the library's name for it, and the sizes
// that differ from the library's descriptor (0: take the descriptor's).
struct _CipherEntry {
  const char* name;
  const char* libraryName;
  int ivLength;
  int blockSize;
};

// RC4 has neither IV nor blocks; SSH still derives an 8-byte IV for it and
// pads its packets to 8 bytes. CTR mode is a stream to the library; SSH pads
// its packets to the AES block.
const _CipherEntry kCipherEntries[] = {
    {"aes256-ctr", "AES-256-CTR", 0, 16},
    {"aes192-ctr", "AES-192-CTR", 0, 16},
    {"aes128-ctr", "AES-128-CTR", 0, 16},
    {"arcfour", "RC4", 8, 8},
    {"3des-cbc", "DES-EDE3-CBC", 0, 0},
    {"aes128-cbc", "AES-128-CBC", 0, 0},
};

const char kNoneName[] = "none";
const int kNoneBlockSize = 8;

// The instance state behind _CipherMethod::context.
struct _CipherContext {
  EVP_CIPHER* cipher;
  EVP_CIPHER_CTX* context;
  int libraryIvLength;  // the IV length the library itself expects (0 for RC4)
  _Block* iv;
  _Block* key;
};

// RC4 lives in OpenSSL's legacy provider. The ciphers are fetched from a
// library context of their own, made once per process with the legacy and
// default providers, so the rest of the process keeps the default context as
// it is. The context lives as long as the process: freeing or unloading it
// would race with the library's own clean-up at exit.
OSSL_LIB_CTX* CipherLibraryContext() {
  static OSSL_LIB_CTX* context = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    context = OSSL_LIB_CTX_new();
    FATAL_UNLESS(context != nullptr);
    if (!OSSL_PROVIDER_load(context, "default")) DebugLog(1, "ERROR: Cannot load the default crypto provider.\n");
    if (!OSSL_PROVIDER_load(context, "legacy")) DebugLog(1, "ERROR: Cannot load the legacy crypto provider.\n");
  });
  return context;
}

const _CipherEntry* FindCipherEntry(const char* name) {
  for (const _CipherEntry& entry : kCipherEntries)
    if (strcmp(entry.name, name) == 0) return &entry;
  return nullptr;
}

EVP_CIPHER* FetchCipher(const _CipherEntry* entry) {
  return EVP_CIPHER_fetch(CipherLibraryContext(), entry->libraryName, nullptr);
}

_CipherContext* ContextOf(const _CipherMethod* self) {
  FATAL_UNLESS(self != nullptr && self->context != nullptr);
  return static_cast<_CipherContext*>(self->context);
}

void CheckDirection(int direction) { FATAL_UNLESS(direction == 0 || direction == 1); }

_CipherMethod* CopyCipherMethod(const _CipherMethod* prototype) {
  FATAL_UNLESS(prototype != nullptr);
  _CipherMethod* method = static_cast<_CipherMethod*>(MemAlloc(sizeof(_CipherMethod)));
  *method = *prototype;
  method->context = nullptr;
  return method;
}

// Hands the kept IV and key to the context. Without a key yet only the IV is
// set; the key, once it comes, is always set together with the kept IV.
void ApplyCipherParameters(_CipherMethod* self) {
  _CipherContext* state = ContextOf(self);
  const unsigned char* iv = state->iv && state->libraryIvLength > 0 ? BlockReadPointer(state->iv) : nullptr;
  const unsigned char* key = state->key ? BlockReadPointer(state->key) : nullptr;
  if (!iv && !key) return;
  if (EVP_CipherInit_ex2(state->context, nullptr, key, iv, self->direction, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(state->context, 0) != 1)
    FatalError();
}

// Transforms the unread bytes in place; the caller has checked the length.
void TransformInPlace(_CipherMethod* self, _Block* data) {
  _CipherContext* state = ContextOf(self);
  // Running a cipher before both IV and key were handed over is misuse.
  FATAL_UNLESS(state->iv != nullptr && state->key != nullptr);
  int32_t count = BlockRemaining(data);
  if (count == 0) return;
  unsigned char* bytes = BlockReadPointer(data);
  int produced = 0;
  if (EVP_CipherUpdate(state->context, bytes, &produced, bytes, count) != 1 || produced != count) FatalError();
}

// Operations of the real ciphers.

_CipherMethod* CipherFactory(const _CipherMethod* prototype) { return CopyCipherMethod(prototype); }

void CipherInit(_CipherMethod* self, int direction) {
  FATAL_UNLESS(self != nullptr && self->context == nullptr);
  CheckDirection(direction);
  const _CipherEntry* entry = FindCipherEntry(self->name);
  FATAL_UNLESS(entry != nullptr);
  _CipherContext* state = static_cast<_CipherContext*>(MemAlloc(sizeof(_CipherContext)));
  state->cipher = FetchCipher(entry);
  state->context = EVP_CIPHER_CTX_new();
  // The prototype was made from the same cipher, so failing now is impossible.
  FATAL_UNLESS(state->cipher != nullptr && state->context != nullptr);
  state->libraryIvLength = EVP_CIPHER_get_iv_length(state->cipher);
  state->iv = nullptr;
  state->key = nullptr;
  if (EVP_CipherInit_ex2(state->context, state->cipher, nullptr, nullptr, direction, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(state->context, 0) != 1)
    FatalError();
  self->direction = direction;
  self->context = state;
}

void CipherKeep(_CipherMethod* self) { FATAL_UNLESS(self != nullptr); }

void CipherDestroy(_CipherMethod* self) {
  FATAL_UNLESS(self != nullptr);
  if (self->context) {
    _CipherContext* state = ContextOf(self);
    EVP_CIPHER_CTX_free(state->context);
    EVP_CIPHER_free(state->cipher);
    if (state->iv) FreeKeyBlock(state->iv);
    if (state->key) FreeKeyBlock(state->key);
    MemFree(state);
  }
  MemFree(self);
}

void CipherSetIv(_CipherMethod* self, _Block* iv) {
  _CipherContext* state = ContextOf(self);
  CutKeyBlock(iv, self->ivLength);
  if (state->iv) FreeKeyBlock(state->iv);
  state->iv = iv;
  ApplyCipherParameters(self);
}

void CipherSetKey(_CipherMethod* self, _Block* key) {
  _CipherContext* state = ContextOf(self);
  CutKeyBlock(key, self->keyLength);
  if (state->key) FreeKeyBlock(state->key);
  state->key = key;
  ApplyCipherParameters(self);
}

void CipherEncrypt(_CipherMethod* self, _Block* data) {
  FATAL_UNLESS(self != nullptr && self->direction == 1);
  // The packet layer never produces such a length; there is nothing sound to encrypt.
  if (BlockRemaining(data) % self->blockSize != 0) return;
  TransformInPlace(self, data);
}

bool CipherDecrypt(_CipherMethod* self, _Block* data) {
  FATAL_UNLESS(self != nullptr && self->direction == 0);
  if (BlockRemaining(data) % self->blockSize != 0) return false;
  TransformInPlace(self, data);
  return true;
}

// Operations of "none": no context; IV and key are only released.

void NoneInit(_CipherMethod* self, int direction) {
  FATAL_UNLESS(self != nullptr);
  CheckDirection(direction);
  self->direction = direction;
}

void NoneSetParameter(_CipherMethod* self, _Block* parameter) {
  FATAL_UNLESS(self != nullptr);
  FreeKeyBlock(parameter);
}

void NoneEncrypt(_CipherMethod* self, _Block* data) {
  FATAL_UNLESS(self != nullptr && self->direction == 1 && data != nullptr);
}

bool NoneDecrypt(_CipherMethod* self, _Block* data) {
  FATAL_UNLESS(self != nullptr && self->direction == 0 && data != nullptr);
  return true;
}

_CipherMethod* NewPrototype(const char* name) {
  _CipherMethod* method = static_cast<_CipherMethod*>(MemAlloc(sizeof(_CipherMethod)));
  memset(method, 0, sizeof(_CipherMethod));
  CopyString(method->name, name, sizeof method->name);
  method->direction = 1;
  method->Factory = CipherFactory;
  method->Init = CipherInit;
  method->Keep = CipherKeep;
  method->Destroy = CipherDestroy;
  method->SetIv = CipherSetIv;
  method->SetKey = CipherSetKey;
  method->Encrypt = CipherEncrypt;
  method->Decrypt = CipherDecrypt;
  return method;
}

}  // namespace

_CipherMethod* CreateCipherPrototype(const char* name) {
  FATAL_UNLESS(name != nullptr);
  if (strcmp(name, kNoneName) == 0) {
    _CipherMethod* method = NewPrototype(name);
    method->blockSize = kNoneBlockSize;
    method->Init = NoneInit;
    method->SetIv = NoneSetParameter;
    method->SetKey = NoneSetParameter;
    method->Encrypt = NoneEncrypt;
    method->Decrypt = NoneDecrypt;
    return method;
  }
  if (IsAeadCipherName(name)) return CreateAeadCipherPrototype(name);
  const _CipherEntry* entry = FindCipherEntry(name);
  FATAL_UNLESS(entry != nullptr);
  EVP_CIPHER* cipher = FetchCipher(entry);
  if (!cipher) {
    DebugLog(1, "ERROR: The crypto library has no %s cipher; \"%s\" is left out.\n", entry->libraryName, name);
    return nullptr;
  }
  _CipherMethod* method = NewPrototype(name);
  method->ivLength = entry->ivLength ? entry->ivLength : EVP_CIPHER_get_iv_length(cipher);
  method->keyLength = EVP_CIPHER_get_key_length(cipher);
  method->blockSize = entry->blockSize ? entry->blockSize : EVP_CIPHER_get_block_size(cipher);
  EVP_CIPHER_free(cipher);
  FATAL_UNLESS(method->blockSize > 0 && method->keyLength > 0);
  return method;
}
