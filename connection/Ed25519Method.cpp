// "ssh-ed25519": Ed25519 keys; the blob and the signature carry the raw
// 32-byte public key and the raw 64-byte signature of the whole message.
#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include <cstring>

#include "common/Fatal.h"
#include "connection/PublicKeyMethod.h"

namespace {

const char kEd25519Name[] = "ssh-ed25519";
const char kEd25519Type[] = "ED25519";
const char* const kEd25519SignatureAlgorithms[] = {kEd25519Name, nullptr};
constexpr int kEd25519KeySize = 32;
constexpr int kEd25519SignatureSize = 64;
constexpr int kEd25519Bits = 256;

bool RawPublic(const EVP_PKEY* key, unsigned char* out) {
  size_t size = kEd25519KeySize;
  return key && EVP_PKEY_get_raw_public_key(key, out, &size) == 1 && size == kEd25519KeySize;
}

bool RawPrivate(const EVP_PKEY* key, unsigned char* out) {
  size_t size = kEd25519KeySize;
  return key && EVP_PKEY_get_raw_private_key(key, out, &size) == 1 && size == kEd25519KeySize;
}

bool HasPrivatePart(const EVP_PKEY* key) {
  unsigned char seed[kEd25519KeySize];
  bool has = RawPrivate(key, seed);
  OPENSSL_cleanse(seed, sizeof seed);
  return has;
}

// A key from a private seed and the public key that goes with it, taken as
// given (a public key of another pair makes signatures that fail to verify).
EVP_PKEY* BuildPair(const unsigned char* seed, const unsigned char* publicKey) {
  OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
  FATAL_UNLESS(builder != nullptr);
  if (!OSSL_PARAM_BLD_push_octet_string(builder, OSSL_PKEY_PARAM_PUB_KEY, publicKey, kEd25519KeySize) ||
      !OSSL_PARAM_BLD_push_octet_string(builder, OSSL_PKEY_PARAM_PRIV_KEY, seed, kEd25519KeySize)) {
    OSSL_PARAM_BLD_free(builder);
    return nullptr;
  }
  return BuildPublicKeyFromNumbers(kEd25519Type, builder, true);
}

int Ed25519SignatureSize(const _PublicKeyMethod* self) {
  PublicKeyMethodState(self);
  return kEd25519SignatureSize;
}

// The size is fixed: 0 stands for it as well.
bool Ed25519Generate(_PublicKeyMethod* self, int bits) {
  PublicKeyMethodState(self);
  if (bits != 0 && bits != kEd25519Bits) return false;
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, kEd25519Type);
  if (!key) return false;
  SetPublicKeyMethodKey(self, key);
  return true;
}

bool Ed25519LoadPrivate(_PublicKeyMethod* self, EVP_PKEY* key) {
  _PublicKeyState* state = PublicKeyMethodState(self);
  if (!key || !EVP_PKEY_is_a(key, kEd25519Type) || !HasPrivatePart(key)) return false;
  if (!state->key) return AdoptPublicKeyMethodKey(self, key);
  // The public key loaded before stays; only the seed is new.
  unsigned char seed[kEd25519KeySize];
  unsigned char present[kEd25519KeySize];
  EVP_PKEY* combined = RawPrivate(key, seed) && RawPublic(state->key, present) ? BuildPair(seed, present) : nullptr;
  OPENSSL_cleanse(seed, sizeof seed);
  if (!combined) return false;
  SetPublicKeyMethodKey(self, combined);
  return true;
}

bool Ed25519SavePrivate(_PublicKeyMethod* self, EVP_PKEY** key) {
  return SavePublicKeyMethodKey(self, key, HasPrivatePart);
}

bool Ed25519LoadBlob(_PublicKeyMethod* self, _Block* blob) {
  _PublicKeyState* state = PublicKeyMethodState(self);
  unsigned char raw[kEd25519KeySize];
  int32_t size = kEd25519KeySize;
  if (!BlockGetStringInto(blob, raw, &size) || size != kEd25519KeySize) return false;
  unsigned char present[kEd25519KeySize];
  if (!RawPublic(state->key, present) || memcmp(present, raw, sizeof raw) != 0) {
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key_ex(nullptr, kEd25519Type, nullptr, raw, sizeof raw);
    if (!key) return false;
    SetPublicKeyMethodKey(self, key);
  }
  // Otherwise the same public key again: a private part loaded with it stays.
  BlockToMark(blob);
  return true;
}

bool Ed25519SaveBlob(_PublicKeyMethod* self, _Block* blob) {
  _PublicKeyState* state = PublicKeyMethodState(self);
  unsigned char raw[kEd25519KeySize];
  if (!RawPublic(state->key, raw)) return false;
  BlockPutCString(blob, kEd25519Name);
  BlockPutString(blob, raw, sizeof raw);
  return true;
}

bool VerifyRaw(EVP_PKEY* key, _Block* data, const unsigned char* signature, size_t size) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  FATAL_UNLESS(context != nullptr);
  bool verified = EVP_DigestVerifyInit_ex(context, nullptr, nullptr, nullptr, nullptr, key, nullptr) == 1 &&
                  EVP_DigestVerify(context, signature, size, BlockReadPointer(data),
                                   static_cast<size_t>(BlockRemaining(data))) == 1;
  EVP_MD_CTX_free(context);
  return verified;
}

bool Ed25519VerifyWith(_PublicKeyMethod* self, _Block* data, _Block* signature, const char* expected) {
  _PublicKeyState* state = PublicKeyMethodState(self);
  if (!state->key) return false;
  bool verified = false;
  unsigned char raw[kEd25519SignatureSize];
  int32_t size = kEd25519SignatureSize;
  if (ReadPublicKeySignatureName(self, signature, expected) && BlockGetStringInto(signature, raw, &size) &&
      size == kEd25519SignatureSize)
    verified = VerifyRaw(state->key, data, raw, sizeof raw);
  BlockToMark(signature);
  return verified;
}

bool Ed25519Verify(_PublicKeyMethod* self, _Block* data, _Block* signature) {
  return Ed25519VerifyWith(self, data, signature, kEd25519Name);
}

bool Ed25519SignWith(_PublicKeyMethod* self, _Block* data, _Block* output, const char* algorithm) {
  _PublicKeyState* state = PublicKeyMethodState(self);
  if (!state->key || !IsPublicKeySignatureAlgorithm(self, algorithm) || !HasPrivatePart(state->key)) return false;
  unsigned char raw[kEd25519SignatureSize];
  size_t size = sizeof raw;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  FATAL_UNLESS(context != nullptr);
  bool signedOk = EVP_DigestSignInit_ex(context, nullptr, nullptr, nullptr, nullptr, state->key, nullptr) == 1 &&
                  EVP_DigestSign(context, raw, &size, BlockReadPointer(data),
                                 static_cast<size_t>(BlockRemaining(data))) == 1 &&
                  size == sizeof raw;
  EVP_MD_CTX_free(context);
  // Checked with the public part: a seed of another pair fails here.
  signedOk = signedOk && VerifyRaw(state->key, data, raw, sizeof raw);
  if (signedOk) PutPublicKeySignature(output, kEd25519Name, raw, kEd25519SignatureSize);
  return signedOk;
}

bool Ed25519Sign(_PublicKeyMethod* self, _Block* data, _Block* output) {
  return Ed25519SignWith(self, data, output, kEd25519Name);
}

bool Ed25519Matches(const _PublicKeyMethod*, const EVP_PKEY* key) { return key && EVP_PKEY_is_a(key, kEd25519Type); }

// OpenSSH's private fields: string public key, string seed followed by the
// public key again.
bool Ed25519LoadOpenSsh(_PublicKeyMethod* self, _Block* fields) {
  PublicKeyMethodState(self);
  unsigned char publicKey[kEd25519KeySize];
  unsigned char secret[2 * kEd25519KeySize];
  int32_t publicSize = sizeof publicKey;
  int32_t secretSize = sizeof secret;
  EVP_PKEY* key = nullptr;
  if (BlockGetStringInto(fields, publicKey, &publicSize) && publicSize == kEd25519KeySize &&
      BlockGetStringInto(fields, secret, &secretSize) && secretSize == 2 * kEd25519KeySize &&
      memcmp(secret + kEd25519KeySize, publicKey, kEd25519KeySize) == 0)
    key = BuildPair(secret, publicKey);
  OPENSSL_cleanse(secret, sizeof secret);
  if (!key) return false;
  SetPublicKeyMethodKey(self, key);
  return true;
}

bool Ed25519SaveOpenSsh(_PublicKeyMethod* self, _Block* fields) {
  _PublicKeyState* state = PublicKeyMethodState(self);
  unsigned char secret[2 * kEd25519KeySize];
  bool saved = RawPrivate(state->key, secret) && RawPublic(state->key, secret + kEd25519KeySize);
  if (saved) {
    BlockPutCString(fields, kEd25519Name);
    BlockPutString(fields, secret + kEd25519KeySize, kEd25519KeySize);
    BlockPutString(fields, secret, sizeof secret);
  }
  OPENSSL_cleanse(secret, sizeof secret);
  return saved;
}

const _PublicKeyMethod kEd25519Prototype = {
    "ssh-ed25519",
    nullptr,
    CreatePublicKeyMethodTable,
    InitializePublicKeyMethod,
    ResetPublicKeyMethodKey,
    ReleasePublicKeyMethod,
    CopyPublicKeyMethodKey,
    Ed25519SignatureSize,
    Ed25519Generate,
    Ed25519LoadPrivate,
    Ed25519SavePrivate,
    Ed25519LoadBlob,
    Ed25519SaveBlob,
    Ed25519Verify,
    Ed25519Sign,
    HashPublicKeyMethodData,
    kEd25519SignatureAlgorithms,
    Ed25519SignWith,
    Ed25519VerifyWith,
    Ed25519Matches,
    Ed25519LoadOpenSsh,
    Ed25519SaveOpenSsh,
};

}  // namespace

_PublicKeyMethod* CreateEd25519PublicKeyMethod() { return CreatePublicKeyMethodTable(&kEd25519Prototype); }
