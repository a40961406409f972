// "ssh-rsa": RSA keys with PKCS#1 v1.5 signatures over SHA-1 ("ssh-rsa"),
// SHA-256 ("rsa-sha2-256") or SHA-512 ("rsa-sha2-512").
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

const char* const kRsaSignatureAlgorithms[] = {"rsa-sha2-512", "rsa-sha2-256", kRsaName, nullptr};

// The digest each signature algorithm signs.
const EVP_MD* DigestOf(const char* algorithm) {
  if (strcmp(algorithm, "rsa-sha2-512") == 0) return EVP_sha512();
  if (strcmp(algorithm, "rsa-sha2-256") == 0) return EVP_sha256();
  FATAL_UNLESS(strcmp(algorithm, kRsaName) == 0);
  return EVP_sha1();
}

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
  if (!state->key) return AdoptPublicKeyMethodKey(self, key);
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
  return SavePublicKeyMethodKey(self, key, HasPrivatePart);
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

bool RsaVerifyWith(_PublicKeyMethod* self, _Block* data, _Block* signature, const char* expected) {
  _PublicKeyState* state = PublicKeyMethodState(self);
  if (!state->key) return false;
  bool verified = false;
  int modulusSize = EVP_PKEY_get_size(state->key);
  const char* algorithm = modulusSize > 0 ? ReadPublicKeySignatureName(self, signature, expected) : nullptr;
  if (algorithm) {
    const EVP_MD* digest = DigestOf(algorithm);
    unsigned char* buffer = static_cast<unsigned char*>(MemAlloc(static_cast<size_t>(modulusSize)));
    int32_t size = modulusSize;
    if (BlockGetStringInto(signature, buffer, &size) && size <= modulusSize) {
      // A signer may drop leading zero bytes: pad back to the modulus size.
      int32_t padding = modulusSize - size;
      memmove(buffer + padding, buffer, static_cast<size_t>(size));
      memset(buffer, 0, static_cast<size_t>(padding));
      verified = DigestPublicKeyMethodData(self, data, digest) &&
                 VerifyPublicKeyMethodDigest(self, digest, buffer, static_cast<size_t>(modulusSize));
    }
    MemFree(buffer);
  }
  BlockToMark(signature);
  return verified;
}

bool RsaVerify(_PublicKeyMethod* self, _Block* data, _Block* signature) {
  return RsaVerifyWith(self, data, signature, kRsaName);
}

bool RsaSignWith(_PublicKeyMethod* self, _Block* data, _Block* output, const char* algorithm) {
  _PublicKeyState* state = PublicKeyMethodState(self);
  if (!state->key || !IsPublicKeySignatureAlgorithm(self, algorithm)) return false;
  const EVP_MD* digest = DigestOf(algorithm);
  if (!DigestPublicKeyMethodData(self, data, digest)) return false;
  _Block* raw = BlockNew();
  bool signedOk = SignPublicKeyMethodDigest(self, digest, raw) &&
                  VerifyPublicKeyMethodDigest(self, digest, raw->data, static_cast<size_t>(raw->length));
  if (signedOk) PutPublicKeySignature(output, algorithm, raw->data, raw->length);
  BlockFree(raw);
  return signedOk;
}

bool RsaSign(_PublicKeyMethod* self, _Block* data, _Block* output) { return RsaSignWith(self, data, output, kRsaName); }

bool RsaMatches(const _PublicKeyMethod*, const EVP_PKEY* key) { return key && EVP_PKEY_is_a(key, kRsaType); }

// OpenSSH's private fields: n, e, d, iqmp (q^-1 mod p), p, q. OpenSSL also
// wants d mod (p - 1) and d mod (q - 1), which are derived here.
bool RsaLoadOpenSsh(_PublicKeyMethod* self, _Block* fields) {
  PublicKeyMethodState(self);
  enum { kN, kE, kD, kIqmp, kP, kQ, kDmp1, kDmq1, kCount };
  BIGNUM* numbers[kCount] = {};
  bool read = true;
  for (int i = kN; read && i <= kQ; ++i) read = GetPublicKeyPrivateMpint(fields, &numbers[i]);
  for (int i = kN; read && i <= kQ; ++i) read = !BN_is_zero(numbers[i]);
  BN_CTX* context = BN_CTX_secure_new();
  FATAL_UNLESS(context != nullptr);
  if (read) {
    numbers[kDmp1] = BN_secure_new();
    numbers[kDmq1] = BN_secure_new();
    BIGNUM* less = BN_secure_new();
    FATAL_UNLESS(numbers[kDmp1] && numbers[kDmq1] && less);
    BN_set_flags(numbers[kD], BN_FLG_CONSTTIME);
    read = BN_num_bits(numbers[kN]) <= kRsaMaxBits && BN_copy(less, numbers[kP]) && BN_sub_word(less, 1) &&
           BN_mod(numbers[kDmp1], numbers[kD], less, context) && BN_copy(less, numbers[kQ]) &&
           BN_sub_word(less, 1) && BN_mod(numbers[kDmq1], numbers[kD], less, context);
    BN_clear_free(less);
  }
  BN_CTX_free(context);
  EVP_PKEY* key = nullptr;
  if (read) {
    OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
    FATAL_UNLESS(builder != nullptr);
    const struct {
      const char* param;
      int number;
    } kParams[] = {{OSSL_PKEY_PARAM_RSA_N, kN},
                   {OSSL_PKEY_PARAM_RSA_E, kE},
                   {OSSL_PKEY_PARAM_RSA_D, kD},
                   {OSSL_PKEY_PARAM_RSA_FACTOR1, kP},
                   {OSSL_PKEY_PARAM_RSA_FACTOR2, kQ},
                   {OSSL_PKEY_PARAM_RSA_EXPONENT1, kDmp1},
                   {OSSL_PKEY_PARAM_RSA_EXPONENT2, kDmq1},
                   {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, kIqmp}};
    bool pushed = true;
    for (const auto& entry : kParams)
      pushed = pushed && OSSL_PARAM_BLD_push_BN(builder, entry.param, numbers[entry.number]);
    if (pushed) key = BuildPublicKeyFromNumbers(kRsaType, builder, true);
    else OSSL_PARAM_BLD_free(builder);
  }
  for (BIGNUM* number : numbers) BN_clear_free(number);
  if (!key) return false;
  SetPublicKeyMethodKey(self, key);
  return true;
}

bool RsaSaveOpenSsh(_PublicKeyMethod* self, _Block* fields) {
  _PublicKeyState* state = PublicKeyMethodState(self);
  const char* const kNames[] = {OSSL_PKEY_PARAM_RSA_N,            OSSL_PKEY_PARAM_RSA_E,
                                OSSL_PKEY_PARAM_RSA_D,            OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
                                OSSL_PKEY_PARAM_RSA_FACTOR1,      OSSL_PKEY_PARAM_RSA_FACTOR2};
  BIGNUM* numbers[sizeof kNames / sizeof kNames[0]] = {};
  bool all = state->key != nullptr;
  for (size_t i = 0; all && i < sizeof kNames / sizeof kNames[0]; ++i) {
    numbers[i] = GetPublicKeyNumber(state->key, kNames[i]);
    all = numbers[i] != nullptr;
  }
  if (all) {
    BlockPutCString(fields, kRsaName);
    for (BIGNUM* number : numbers) BlockPutMpint(fields, number);
  }
  for (BIGNUM* number : numbers) BN_clear_free(number);
  return all;
}

const _PublicKeyMethod kRsaPrototype = {
    "ssh-rsa",
    nullptr,
    CreatePublicKeyMethodTable,
    InitializePublicKeyMethod,
    ResetPublicKeyMethodKey,
    ReleasePublicKeyMethod,
    CopyPublicKeyMethodKey,
    RsaSignatureSize,
    RsaGenerate,
    RsaLoadPrivate,
    RsaSavePrivate,
    RsaLoadBlob,
    RsaSaveBlob,
    RsaVerify,
    RsaSign,
    HashPublicKeyMethodData,
    kRsaSignatureAlgorithms,
    RsaSignWith,
    RsaVerifyWith,
    RsaMatches,
    RsaLoadOpenSsh,
    RsaSaveOpenSsh,
};

}  // namespace

_PublicKeyMethod* CreateRsaPublicKeyMethod() { return CreatePublicKeyMethodTable(&kRsaPrototype); }
