// "ssh-rsa": RSA keys with PKCS#1 v1.5 signatures over SHA-1.
#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include <cstring>

#include "common/Fatal.h"
#include "common/Memory.h"
#include "connection/PublicKeyMethod.h"

namespace {

const char kRsaName[] = "ssh-rsa";
const char kRsaType[] = "RSA";
// Public exponent of generated keys.
constexpr unsigned long kRsaGeneratedExponent = 17;
// The largest modulus OpenSSL's RSA operations accept.
constexpr int kRsaMaxBits = 16384;

// The private numbers a key carries besides n and e. The CRT numbers are
// taken together or not at all.
const char* const kRsaCrtNumbers[] = {OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,
                                      OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
                                      OSSL_PKEY_PARAM_RSA_COEFFICIENT1};

bool HasPrivatePart(const EVP_PKEY* key) {
  BIGNUM* d = GetPublicKeyNumber(key, OSSL_PKEY_PARAM_RSA_D);
  BN_clear_free(d);
  return d != nullptr;
}

bool PublicNumbersEqual(const EVP_PKEY* key, const BIGNUM* e, const BIGNUM* n) {
  BIGNUM* keyE = GetPublicKeyNumber(key, OSSL_PKEY_PARAM_RSA_E);
  BIGNUM* keyN = GetPublicKeyNumber(key, OSSL_PKEY_PARAM_RSA_N);
  bool equal = keyE && keyN && BN_cmp(keyE, e) == 0 && BN_cmp(keyN, n) == 0;
  BN_free(keyE);
  BN_free(keyN);
  return equal;
}

// A key with the given n and e and the private numbers of source.
EVP_PKEY* CombineKey(const BIGNUM* n, const BIGNUM* e, const EVP_PKEY* source) {
  OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
  FATAL_UNLESS(builder != nullptr);
  BIGNUM* numbers[1 + sizeof kRsaCrtNumbers / sizeof kRsaCrtNumbers[0]] = {};
  numbers[0] = GetPublicKeyNumber(source, OSSL_PKEY_PARAM_RSA_D);
  bool crt = true;
  for (size_t i = 0; i < sizeof kRsaCrtNumbers / sizeof kRsaCrtNumbers[0]; ++i) {
    numbers[i + 1] = GetPublicKeyNumber(source, kRsaCrtNumbers[i]);
    crt = crt && numbers[i + 1] != nullptr;
  }
  bool pushed = numbers[0] && OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_N, n) &&
                OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_E, e) &&
                OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_D, numbers[0]);
  for (size_t i = 0; pushed && crt && i < sizeof kRsaCrtNumbers / sizeof kRsaCrtNumbers[0]; ++i)
    pushed = OSSL_PARAM_BLD_push_BN(builder, kRsaCrtNumbers[i], numbers[i + 1]);
  EVP_PKEY* key = nullptr;
  if (pushed) key = BuildPublicKeyFromNumbers(kRsaType, builder, true);
  else OSSL_PARAM_BLD_free(builder);
  for (BIGNUM* number : numbers) BN_clear_free(number);
  return key;
}

_PublicKeyMethod* RsaCreate(const _PublicKeyMethod* prototype) { return CreatePublicKeyMethodTable(prototype); }

bool RsaCopy(_PublicKeyMethod* self, const _PublicKeyMethod* other) {
  PublicKeyMethodState(self);
  const _PublicKeyState* from = PublicKeyMethodState(other);
  if (strcmp(self->name, other->name) != 0 || !from->key) return false;
  EVP_PKEY* copy = EVP_PKEY_dup(from->key);
  if (!copy) return false;
  SetPublicKeyMethodKey(self, copy);
  return true;
}

int RsaSignatureSize(const _PublicKeyMethod* self) {
  const _PublicKeyState* state = PublicKeyMethodState(self);
  return state->key ? EVP_PKEY_get_size(state->key) : 0;
}

bool RsaGenerate(_PublicKeyMethod* self, int bits) {
  PublicKeyMethodState(self);
  if (bits <= 0 || bits > kRsaMaxBits) return false;
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, kRsaType, nullptr);
  BIGNUM* exponent = BN_new();
  EVP_PKEY* key = nullptr;
  bool made = context && exponent && BN_set_word(exponent, kRsaGeneratedExponent) &&
              EVP_PKEY_keygen_init(context) > 0 && EVP_PKEY_CTX_set_rsa_keygen_bits(context, bits) > 0 &&
              EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context, exponent) > 0 && EVP_PKEY_generate(context, &key) > 0;
  BN_free(exponent);
  EVP_PKEY_CTX_free(context);
  if (!made) {
    EVP_PKEY_free(key);
    return false;
  }
  SetPublicKeyMethodKey(self, key);
  return true;
}

bool RsaLoadPrivate(_PublicKeyMethod* self, EVP_PKEY* key) {
  _PublicKeyState* state = PublicKeyMethodState(self);
  if (!key || !EVP_PKEY_is_a(key, kRsaType) || !HasPrivatePart(key)) return false;
  if (!state->key) {
    if (!EVP_PKEY_up_ref(key)) return false;
    SetPublicKeyMethodKey(self, key);
    return true;
  }
  // The public part loaded before stays; only the private numbers are new.
  BIGNUM* n = GetPublicKeyNumber(state->key, OSSL_PKEY_PARAM_RSA_N);
  BIGNUM* e = GetPublicKeyNumber(state->key, OSSL_PKEY_PARAM_RSA_E);
  EVP_PKEY* combined = n && e ? CombineKey(n, e, key) : nullptr;
  BN_free(n);
  BN_free(e);
  if (!combined) return false;
  SetPublicKeyMethodKey(self, combined);
  return true;
}

bool RsaSavePrivate(_PublicKeyMethod* self, EVP_PKEY** key) {
  _PublicKeyState* state = PublicKeyMethodState(self);
  FATAL_UNLESS(key != nullptr);
  if (!state->key || !HasPrivatePart(state->key) || !EVP_PKEY_up_ref(state->key)) return false;
  *key = state->key;
  return true;
}

bool RsaLoadBlob(_PublicKeyMethod* self, _Block* blob) {
  _PublicKeyState* state = PublicKeyMethodState(self);
  BIGNUM* e = nullptr;
  BIGNUM* n = nullptr;
  if (!BlockGetMpint(blob, &e)) return false;
  if (!BlockGetMpint(blob, &n)) {
    BN_free(e);
    return false;
  }
  bool loaded = false;
  if (BN_is_negative(e) || BN_is_zero(e) || BN_is_negative(n) || BN_is_zero(n)) {
    loaded = false;
  } else if (state->key && PublicNumbersEqual(state->key, e, n)) {
    // The same public key again: a private part loaded with it stays.
    loaded = true;
  } else {
    OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
    FATAL_UNLESS(builder != nullptr);
    EVP_PKEY* key = nullptr;
    if (OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_N, n) &&
        OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_E, e))
      key = BuildPublicKeyFromNumbers(kRsaType, builder, false);
    else
      OSSL_PARAM_BLD_free(builder);
    if (key) {
      SetPublicKeyMethodKey(self, key);
      loaded = true;
    }
  }
  BN_free(e);
  BN_free(n);
  if (loaded) BlockToMark(blob);
  return loaded;
}

bool RsaSaveBlob(_PublicKeyMethod* self, _Block* blob) {
  _PublicKeyState* state = PublicKeyMethodState(self);
  if (!state->key) return false;
  BIGNUM* e = GetPublicKeyNumber(state->key, OSSL_PKEY_PARAM_RSA_E);
  BIGNUM* n = GetPublicKeyNumber(state->key, OSSL_PKEY_PARAM_RSA_N);
  bool saved = e && n;
  if (saved) {
    BlockPutCString(blob, kRsaName);
    BlockPutMpint(blob, e);
    BlockPutMpint(blob, n);
  }
  BN_free(e);
  BN_free(n);
  return saved;
}

bool RsaVerify(_PublicKeyMethod* self, _Block* data, _Block* signature) {
  _PublicKeyState* state = PublicKeyMethodState(self);
  if (!state->key) return false;
  bool verified = false;
  int modulusSize = EVP_PKEY_get_size(state->key);
  if (modulusSize > 0 && ReadPublicKeyMethodName(signature, kRsaName)) {
    unsigned char* buffer = static_cast<unsigned char*>(MemAlloc(static_cast<size_t>(modulusSize)));
    int32_t size = modulusSize;
    if (BlockGetStringInto(signature, buffer, &size) && size <= modulusSize) {
      // A signer may drop leading zero bytes: pad back to the modulus size.
      int32_t padding = modulusSize - size;
      memmove(buffer + padding, buffer, static_cast<size_t>(size));
      memset(buffer, 0, static_cast<size_t>(padding));
      verified = DigestPublicKeyMethodData(self, data, EVP_sha1()) &&
                 VerifyPublicKeyMethodDigest(self, EVP_sha1(), buffer, static_cast<size_t>(modulusSize));
    }
    MemFree(buffer);
  }
  BlockToMark(signature);
  return verified;
}

bool RsaSign(_PublicKeyMethod* self, _Block* data, _Block* output) {
  _PublicKeyState* state = PublicKeyMethodState(self);
  if (!state->key || !DigestPublicKeyMethodData(self, data, EVP_sha1())) return false;
  _Block* raw = BlockNew();
  bool signedOk = SignPublicKeyMethodDigest(self, EVP_sha1(), raw) &&
                  VerifyPublicKeyMethodDigest(self, EVP_sha1(), raw->data, static_cast<size_t>(raw->length));
  if (signedOk) {
    BlockPutUint32(output, static_cast<uint32_t>(7 + raw->length + 8));
    BlockPutCString(output, kRsaName);
    BlockPutString(output, raw->data, raw->length);
  }
  BlockFree(raw);
  return signedOk;
}

const _PublicKeyMethod kRsaPrototype = {
    "ssh-rsa",
    nullptr,
    RsaCreate,
    InitializePublicKeyMethod,
    ResetPublicKeyMethodKey,
    ReleasePublicKeyMethod,
    RsaCopy,
    RsaSignatureSize,
    RsaGenerate,
    RsaLoadPrivate,
    RsaSavePrivate,
    RsaLoadBlob,
    RsaSaveBlob,
    RsaVerify,
    RsaSign,
    HashPublicKeyMethodData,
};

}  // namespace

_PublicKeyMethod* CreateRsaPublicKeyMethod() { return CreatePublicKeyMethodTable(&kRsaPrototype); }
