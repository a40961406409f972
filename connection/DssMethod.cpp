// "ssh-dss": DSA keys with 160-bit subgroups and SHA-1 signatures whose r and
// s travel as 20 bytes each.
#include <openssl/core_names.h>
#include <openssl/dsa.h>

#include <cstring>

#include "common/Fatal.h"
#include "connection/PublicKeyMethod.h"

namespace {

const char kDssName[] = "ssh-dss";
const char kDssType[] = "DSA";
// Bytes of each of r and s on the wire, and of the whole raw signature.
constexpr int kDssHalfSize = 20;
constexpr int kDssSignatureSize = 2 * kDssHalfSize;
// The subgroup size that makes r and s fit their 20 bytes.
constexpr int kDssSubgroupBits = 160;
// The largest modulus OpenSSL's DSA operations accept.
constexpr int kDssMaxBits = 10000;

// The public numbers in blob order.
const char* const kDssPublicNumbers[] = {OSSL_PKEY_PARAM_FFC_P, OSSL_PKEY_PARAM_FFC_Q, OSSL_PKEY_PARAM_FFC_G,
                                         OSSL_PKEY_PARAM_PUB_KEY};
constexpr int kDssPublicCount = sizeof kDssPublicNumbers / sizeof kDssPublicNumbers[0];
const char* const kDssSignatureAlgorithms[] = {kDssName, nullptr};

void FreeNumbers(BIGNUM** numbers, int count) {
  for (int i = 0; i < count; ++i) {
    BN_clear_free(numbers[i]);
    numbers[i] = nullptr;
  }
}

bool GetPublicNumbers(const EVP_PKEY* key, BIGNUM** numbers) {
  bool all = true;
  for (int i = 0; i < kDssPublicCount; ++i) {
    numbers[i] = GetPublicKeyNumber(key, kDssPublicNumbers[i]);
    all = all && numbers[i] != nullptr;
  }
  if (!all) FreeNumbers(numbers, kDssPublicCount);
  return all;
}

bool HasPrivatePart(const EVP_PKEY* key) {
  BIGNUM* x = GetPublicKeyNumber(key, OSSL_PKEY_PARAM_PRIV_KEY);
  BN_clear_free(x);
  return x != nullptr;
}

// A key from p, q, g, y and, when given, x.
EVP_PKEY* BuildKey(BIGNUM* const* numbers, const BIGNUM* x) {
  OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
  FATAL_UNLESS(builder != nullptr);
  bool pushed = true;
  for (int i = 0; pushed && i < kDssPublicCount; ++i)
    pushed = OSSL_PARAM_BLD_push_BN(builder, kDssPublicNumbers[i], numbers[i]);
  if (pushed && x) pushed = OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_PRIV_KEY, x);
  if (!pushed) {
    OSSL_PARAM_BLD_free(builder);
    return nullptr;
  }
  return BuildPublicKeyFromNumbers(kDssType, builder, x != nullptr);
}

int DssSignatureSize(const _PublicKeyMethod* self) {
  PublicKeyMethodState(self);
  return kDssSignatureSize;
}

bool DssGenerate(_PublicKeyMethod* self, int bits) {
  PublicKeyMethodState(self);
  if (bits <= 0 || bits > kDssMaxBits) return false;
  EVP_PKEY_CTX* paramContext = EVP_PKEY_CTX_new_from_name(nullptr, kDssType, nullptr);
  EVP_PKEY* parameters = nullptr;
  bool made = paramContext && EVP_PKEY_paramgen_init(paramContext) > 0 &&
              EVP_PKEY_CTX_set_dsa_paramgen_bits(paramContext, bits) > 0 &&
              EVP_PKEY_CTX_set_dsa_paramgen_q_bits(paramContext, kDssSubgroupBits) > 0 &&
              EVP_PKEY_paramgen(paramContext, &parameters) > 0;
  EVP_PKEY_CTX_free(paramContext);
  EVP_PKEY* key = nullptr;
  if (made) {
    EVP_PKEY_CTX* keyContext = EVP_PKEY_CTX_new_from_pkey(nullptr, parameters, nullptr);
    made = keyContext && EVP_PKEY_keygen_init(keyContext) > 0 && EVP_PKEY_generate(keyContext, &key) > 0;
    EVP_PKEY_CTX_free(keyContext);
  }
  EVP_PKEY_free(parameters);
  if (!made) {
    EVP_PKEY_free(key);
    return false;
  }
  SetPublicKeyMethodKey(self, key);
  return true;
}

bool DssLoadPrivate(_PublicKeyMethod* self, EVP_PKEY* key) {
  _PublicKeyState* state = PublicKeyMethodState(self);
  if (!key || !EVP_PKEY_is_a(key, kDssType) || !HasPrivatePart(key)) return false;
  if (!state->key) return AdoptPublicKeyMethodKey(self, key);
  // The present p, q, g and y stay; only x comes from the loaded key.
  BIGNUM* numbers[kDssPublicCount] = {};
  BIGNUM* x = GetPublicKeyNumber(key, OSSL_PKEY_PARAM_PRIV_KEY);
  EVP_PKEY* combined = x && GetPublicNumbers(state->key, numbers) ? BuildKey(numbers, x) : nullptr;
  FreeNumbers(numbers, kDssPublicCount);
  BN_clear_free(x);
  if (!combined) return false;
  SetPublicKeyMethodKey(self, combined);
  return true;
}

bool DssSavePrivate(_PublicKeyMethod* self, EVP_PKEY** key) {
  return SavePublicKeyMethodKey(self, key, HasPrivatePart);
}

bool DssLoadBlob(_PublicKeyMethod* self, _Block* blob) {
  _PublicKeyState* state = PublicKeyMethodState(self);
  BIGNUM* numbers[kDssPublicCount] = {};
  bool parsed = true;
  for (int i = 0; parsed && i < kDssPublicCount; ++i)
    parsed = BlockGetMpint(blob, &numbers[i]) && !BN_is_negative(numbers[i]) && !BN_is_zero(numbers[i]);
  bool loaded = false;
  if (parsed) {
    BIGNUM* present[kDssPublicCount] = {};
    bool same = state->key && GetPublicNumbers(state->key, present);
    for (int i = 0; same && i < kDssPublicCount; ++i) same = BN_cmp(present[i], numbers[i]) == 0;
    FreeNumbers(present, kDssPublicCount);
    if (same) {
      // The same public key again: a private part loaded with it stays.
      loaded = true;
    } else if (EVP_PKEY* key = BuildKey(numbers, nullptr)) {
      SetPublicKeyMethodKey(self, key);
      loaded = true;
    }
  }
  FreeNumbers(numbers, kDssPublicCount);
  if (loaded) BlockToMark(blob);
  return loaded;
}

bool DssSaveBlob(_PublicKeyMethod* self, _Block* blob) {
  _PublicKeyState* state = PublicKeyMethodState(self);
  BIGNUM* numbers[kDssPublicCount] = {};
  if (!state->key || !GetPublicNumbers(state->key, numbers)) return false;
  BlockPutCString(blob, kDssName);
  for (BIGNUM* number : numbers) BlockPutMpint(blob, number);
  FreeNumbers(numbers, kDssPublicCount);
  return true;
}

bool DssVerifyWith(_PublicKeyMethod* self, _Block* data, _Block* signature, const char* expected) {
  _PublicKeyState* state = PublicKeyMethodState(self);
  if (!state->key) return false;
  bool verified = false;
  unsigned char raw[kDssSignatureSize];
  int32_t size = kDssSignatureSize;
  if (ReadPublicKeySignatureName(self, signature, expected) && BlockGetStringInto(signature, raw, &size) &&
      size == kDssSignatureSize) {
    DSA_SIG* parsed = DSA_SIG_new();
    BIGNUM* r = BN_bin2bn(raw, kDssHalfSize, nullptr);
    BIGNUM* s = BN_bin2bn(raw + kDssHalfSize, kDssHalfSize, nullptr);
    if (parsed && r && s && DSA_SIG_set0(parsed, r, s)) {
      r = s = nullptr;  // owned by the signature now
      unsigned char* der = nullptr;
      int derSize = i2d_DSA_SIG(parsed, &der);
      verified = derSize > 0 && DigestPublicKeyMethodData(self, data, EVP_sha1()) &&
                 VerifyPublicKeyMethodDigest(self, EVP_sha1(), der, static_cast<size_t>(derSize));
      OPENSSL_free(der);
    }
    BN_free(r);
    BN_free(s);
    DSA_SIG_free(parsed);
  }
  BlockToMark(signature);
  return verified;
}

bool DssVerify(_PublicKeyMethod* self, _Block* data, _Block* signature) {
  return DssVerifyWith(self, data, signature, kDssName);
}

bool DssSign(_PublicKeyMethod* self, _Block* data, _Block* output) {
  _PublicKeyState* state = PublicKeyMethodState(self);
  if (!state->key || !DigestPublicKeyMethodData(self, data, EVP_sha1())) return false;
  _Block* der = BlockNew();
  bool signedOk = SignPublicKeyMethodDigest(self, EVP_sha1(), der) &&
                  VerifyPublicKeyMethodDigest(self, EVP_sha1(), der->data, static_cast<size_t>(der->length));
  unsigned char raw[kDssSignatureSize];
  if (signedOk) {
    const unsigned char* cursor = der->data;
    DSA_SIG* parsed = d2i_DSA_SIG(nullptr, &cursor, der->length);
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    if (parsed) DSA_SIG_get0(parsed, &r, &s);
    // Each half is big-endian and right-aligned in its 20 bytes.
    signedOk = parsed && BN_num_bytes(r) <= kDssHalfSize && BN_num_bytes(s) <= kDssHalfSize &&
               BN_bn2binpad(r, raw, kDssHalfSize) == kDssHalfSize &&
               BN_bn2binpad(s, raw + kDssHalfSize, kDssHalfSize) == kDssHalfSize;
    DSA_SIG_free(parsed);
  }
  BlockFree(der);
  if (signedOk) PutPublicKeySignature(output, kDssName, raw, kDssSignatureSize);
  return signedOk;
}

bool DssSignWith(_PublicKeyMethod* self, _Block* data, _Block* output, const char* algorithm) {
  PublicKeyMethodState(self);
  return IsPublicKeySignatureAlgorithm(self, algorithm) && DssSign(self, data, output);
}

bool DssMatches(const _PublicKeyMethod*, const EVP_PKEY* key) { return key && EVP_PKEY_is_a(key, kDssType); }

// OpenSSH's private fields: p, q, g, y, x.
bool DssLoadOpenSsh(_PublicKeyMethod* self, _Block* fields) {
  PublicKeyMethodState(self);
  BIGNUM* numbers[kDssPublicCount + 1] = {};
  bool read = true;
  for (BIGNUM*& number : numbers) read = read && GetPublicKeyPrivateMpint(fields, &number) && !BN_is_zero(number);
  EVP_PKEY* key = read && BN_num_bits(numbers[0]) <= kDssMaxBits ? BuildKey(numbers, numbers[kDssPublicCount]) : nullptr;
  FreeNumbers(numbers, kDssPublicCount + 1);
  if (!key) return false;
  SetPublicKeyMethodKey(self, key);
  return true;
}

bool DssSaveOpenSsh(_PublicKeyMethod* self, _Block* fields) {
  _PublicKeyState* state = PublicKeyMethodState(self);
  BIGNUM* numbers[kDssPublicCount] = {};
  BIGNUM* x = state->key ? GetPublicKeyNumber(state->key, OSSL_PKEY_PARAM_PRIV_KEY) : nullptr;
  bool all = x && GetPublicNumbers(state->key, numbers);
  if (all) {
    BlockPutCString(fields, kDssName);
    for (BIGNUM* number : numbers) BlockPutMpint(fields, number);
    BlockPutMpint(fields, x);
  }
  FreeNumbers(numbers, kDssPublicCount);
  BN_clear_free(x);
  return all;
}

const _PublicKeyMethod kDssPrototype = {
    "ssh-dss",
    nullptr,
    CreatePublicKeyMethodTable,
    InitializePublicKeyMethod,
    ResetPublicKeyMethodKey,
    ReleasePublicKeyMethod,
    CopyPublicKeyMethodKey,
    DssSignatureSize,
    DssGenerate,
    DssLoadPrivate,
    DssSavePrivate,
    DssLoadBlob,
    DssSaveBlob,
    DssVerify,
    DssSign,
    HashPublicKeyMethodData,
    kDssSignatureAlgorithms,
    DssSignWith,
    DssVerifyWith,
    DssMatches,
    DssLoadOpenSsh,
    DssSaveOpenSsh,
};

}  // namespace

_PublicKeyMethod* CreateDssPublicKeyMethod() { return CreatePublicKeyMethodTable(&kDssPrototype); }
