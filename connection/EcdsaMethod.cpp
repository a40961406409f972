// "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521": ECDSA
// keys on the NIST curves. The blob carries the curve's identifier and the
// uncompressed public point; a signature is mpint r and mpint s over the
// curve's digest (SHA-256, SHA-384, SHA-512).
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/objects.h>

#include <cstring>

#include "common/Fatal.h"
#include "common/Memory.h"
#include "connection/PublicKeyMethod.h"

namespace {

const char kEcType[] = "EC";
// The largest field: P-521 takes 66 bytes per coordinate.
constexpr int kEcMaxFieldSize = 66;
constexpr int kEcMaxPointSize = 1 + 2 * kEcMaxFieldSize;
// The first byte of an uncompressed point.
constexpr unsigned char kUncompressedPoint = 0x04;
// Curve identifiers are short; this bounds what is read for one.
constexpr int kEcIdentifierRoom = 16;

struct _EcdsaCurve {
  const char* name;        // the key type and signature algorithm
  const char* identifier;  // the curve's name inside blobs
  const char* group;       // OpenSSL's group name
  int nid;
  int bits;
  int fieldSize;
  const EVP_MD* (*digest)();
  const char* const* signatureAlgorithms;
};

const char* const kP256Algorithms[] = {"ecdsa-sha2-nistp256", nullptr};
const char* const kP384Algorithms[] = {"ecdsa-sha2-nistp384", nullptr};
const char* const kP521Algorithms[] = {"ecdsa-sha2-nistp521", nullptr};

const _EcdsaCurve kCurves[] = {
    {"ecdsa-sha2-nistp256", "nistp256", "P-256", NID_X9_62_prime256v1, 256, 32, EVP_sha256, kP256Algorithms},
    {"ecdsa-sha2-nistp384", "nistp384", "P-384", NID_secp384r1, 384, 48, EVP_sha384, kP384Algorithms},
    {"ecdsa-sha2-nistp521", "nistp521", "P-521", NID_secp521r1, 521, 66, EVP_sha512, kP521Algorithms},
};

const _EcdsaCurve& CurveOf(const _PublicKeyMethod* self) {
  FATAL_UNLESS(self != nullptr);
  for (const _EcdsaCurve& curve : kCurves)
    if (strcmp(curve.name, self->name) == 0) return curve;
  FatalError();
}

// The curve of a generic EC key, or null for another key type or curve.
const _EcdsaCurve* CurveOfKey(const EVP_PKEY* key) {
  if (!key || !EVP_PKEY_is_a(key, kEcType)) return nullptr;
  char group[64];
  size_t length = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &length) != 1)
    return nullptr;
  int nid = OBJ_txt2nid(group);
  if (nid == NID_undef) nid = EC_curve_nist2nid(group);
  for (const _EcdsaCurve& curve : kCurves)
    if (curve.nid == nid) return &curve;
  return nullptr;
}

bool HasPrivatePart(const EVP_PKEY* key) {
  BIGNUM* d = GetPublicKeyNumber(key, OSSL_PKEY_PARAM_PRIV_KEY);
  BN_clear_free(d);
  return d != nullptr;
}

// The uncompressed public point (1 + 2 * field size bytes) into point.
bool PublicPoint(const EVP_PKEY* key, const _EcdsaCurve& curve, unsigned char* point) {
  BIGNUM* x = GetPublicKeyNumber(key, OSSL_PKEY_PARAM_EC_PUB_X);
  BIGNUM* y = GetPublicKeyNumber(key, OSSL_PKEY_PARAM_EC_PUB_Y);
  point[0] = kUncompressedPoint;
  bool made = x && y && BN_bn2binpad(x, point + 1, curve.fieldSize) == curve.fieldSize &&
              BN_bn2binpad(y, point + 1 + curve.fieldSize, curve.fieldSize) == curve.fieldSize;
  BN_free(x);
  BN_free(y);
  return made;
}

// A key on the curve from an uncompressed public point and, when given, the
// private number. OpenSSL checks that the point lies on the curve.
EVP_PKEY* BuildKey(const _EcdsaCurve& curve, const unsigned char* point, int32_t size, const BIGNUM* d) {
  if (size != 1 + 2 * curve.fieldSize || point[0] != kUncompressedPoint) return nullptr;
  OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
  FATAL_UNLESS(builder != nullptr);
  bool pushed = OSSL_PARAM_BLD_push_utf8_string(builder, OSSL_PKEY_PARAM_GROUP_NAME, curve.group, 0) &&
                OSSL_PARAM_BLD_push_octet_string(builder, OSSL_PKEY_PARAM_PUB_KEY, point, static_cast<size_t>(size)) &&
                (!d || OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_PRIV_KEY, d));
  if (!pushed) {
    OSSL_PARAM_BLD_free(builder);
    return nullptr;
  }
  return BuildPublicKeyFromNumbers(kEcType, builder, d != nullptr);
}

// Reads string identifier (which must be the curve's) and string point.
bool ReadCurveAndPoint(_Block* block, const _EcdsaCurve& curve, unsigned char* point, int32_t* size) {
  char identifier[kEcIdentifierRoom];
  int32_t identifierSize = sizeof identifier;
  *size = kEcMaxPointSize;
  return BlockGetStringInto(block, identifier, &identifierSize) &&
         static_cast<size_t>(identifierSize) == strlen(curve.identifier) &&
         memcmp(identifier, curve.identifier, static_cast<size_t>(identifierSize)) == 0 &&
         BlockGetStringInto(block, point, size) && *size <= kEcMaxPointSize;
}

// Bytes of r and s each padded to the field size.
int EcdsaSignatureSize(const _PublicKeyMethod* self) {
  PublicKeyMethodState(self);
  return 2 * CurveOf(self).fieldSize;
}

// The curve fixes the size: 0 stands for it as well.
bool EcdsaGenerate(_PublicKeyMethod* self, int bits) {
  PublicKeyMethodState(self);
  const _EcdsaCurve& curve = CurveOf(self);
  if (bits != 0 && bits != curve.bits) return false;
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, kEcType, curve.group);
  if (!key) return false;
  SetPublicKeyMethodKey(self, key);
  return true;
}

bool EcdsaLoadPrivate(_PublicKeyMethod* self, EVP_PKEY* key) {
  _PublicKeyState* state = PublicKeyMethodState(self);
  const _EcdsaCurve& curve = CurveOf(self);
  if (CurveOfKey(key) != &curve || !HasPrivatePart(key)) return false;
  if (!state->key) return AdoptPublicKeyMethodKey(self, key);
  // The public point loaded before stays; only the private number is new.
  unsigned char point[kEcMaxPointSize];
  BIGNUM* d = GetPublicKeyNumber(key, OSSL_PKEY_PARAM_PRIV_KEY);
  EVP_PKEY* combined = d && PublicPoint(state->key, curve, point)
                           ? BuildKey(curve, point, 1 + 2 * curve.fieldSize, d)
                           : nullptr;
  BN_clear_free(d);
  if (!combined) return false;
  SetPublicKeyMethodKey(self, combined);
  return true;
}

bool EcdsaSavePrivate(_PublicKeyMethod* self, EVP_PKEY** key) {
  return SavePublicKeyMethodKey(self, key, HasPrivatePart);
}

bool EcdsaLoadBlob(_PublicKeyMethod* self, _Block* blob) {
  _PublicKeyState* state = PublicKeyMethodState(self);
  const _EcdsaCurve& curve = CurveOf(self);
  unsigned char point[kEcMaxPointSize];
  int32_t size = 0;
  if (!ReadCurveAndPoint(blob, curve, point, &size)) return false;
  unsigned char present[kEcMaxPointSize];
  bool same = state->key && size == 1 + 2 * curve.fieldSize && PublicPoint(state->key, curve, present) &&
              memcmp(present, point, static_cast<size_t>(size)) == 0;
  // The same public key again: a private part loaded with it stays.
  if (!same) {
    EVP_PKEY* key = BuildKey(curve, point, size, nullptr);
    if (!key) return false;
    SetPublicKeyMethodKey(self, key);
  }
  BlockToMark(blob);
  return true;
}

bool EcdsaSaveBlob(_PublicKeyMethod* self, _Block* blob) {
  _PublicKeyState* state = PublicKeyMethodState(self);
  const _EcdsaCurve& curve = CurveOf(self);
  unsigned char point[kEcMaxPointSize];
  if (!state->key || !PublicPoint(state->key, curve, point)) return false;
  BlockPutCString(blob, curve.name);
  BlockPutCString(blob, curve.identifier);
  BlockPutString(blob, point, 1 + 2 * curve.fieldSize);
  return true;
}

bool EcdsaVerifyWith(_PublicKeyMethod* self, _Block* data, _Block* signature, const char* expected) {
  _PublicKeyState* state = PublicKeyMethodState(self);
  if (!state->key) return false;
  const _EcdsaCurve& curve = CurveOf(self);
  bool verified = false;
  _Block* inner = nullptr;
  if (ReadPublicKeySignatureName(self, signature, expected) && BlockGetStringBlock(signature, &inner)) {
    BIGNUM* r = nullptr;
    BIGNUM* s = nullptr;
    bool parsed = BlockGetMpint(inner, &r) && BlockGetMpint(inner, &s) && BlockRemaining(inner) == 0 &&
                  !BN_is_negative(r) && !BN_is_zero(r) && !BN_is_negative(s) && !BN_is_zero(s);
    ECDSA_SIG* sig = parsed ? ECDSA_SIG_new() : nullptr;
    if (sig && ECDSA_SIG_set0(sig, r, s)) {
      r = s = nullptr;  // owned by the signature now
      unsigned char* der = nullptr;
      int derSize = i2d_ECDSA_SIG(sig, &der);
      verified = derSize > 0 && DigestPublicKeyMethodData(self, data, curve.digest()) &&
                 VerifyPublicKeyMethodDigest(self, curve.digest(), der, static_cast<size_t>(derSize));
      OPENSSL_free(der);
    }
    ECDSA_SIG_free(sig);
    BN_free(r);
    BN_free(s);
    BlockFree(inner);
  }
  BlockToMark(signature);
  return verified;
}

bool EcdsaVerify(_PublicKeyMethod* self, _Block* data, _Block* signature) {
  return EcdsaVerifyWith(self, data, signature, self->name);
}

bool EcdsaSignWith(_PublicKeyMethod* self, _Block* data, _Block* output, const char* algorithm) {
  _PublicKeyState* state = PublicKeyMethodState(self);
  const _EcdsaCurve& curve = CurveOf(self);
  if (!state->key || !IsPublicKeySignatureAlgorithm(self, algorithm) ||
      !DigestPublicKeyMethodData(self, data, curve.digest()))
    return false;
  _Block* der = BlockNew();
  bool signedOk = SignPublicKeyMethodDigest(self, curve.digest(), der) &&
                  VerifyPublicKeyMethodDigest(self, curve.digest(), der->data, static_cast<size_t>(der->length));
  _Block* inner = BlockNew();
  if (signedOk) {
    const unsigned char* cursor = der->data;
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &cursor, der->length);
    signedOk = sig != nullptr;
    if (sig) {
      BlockPutMpint(inner, ECDSA_SIG_get0_r(sig));
      BlockPutMpint(inner, ECDSA_SIG_get0_s(sig));
    }
    ECDSA_SIG_free(sig);
  }
  if (signedOk) PutPublicKeySignature(output, curve.name, inner->data, inner->length);
  BlockFree(inner);
  BlockFree(der);
  return signedOk;
}

bool EcdsaSign(_PublicKeyMethod* self, _Block* data, _Block* output) {
  return EcdsaSignWith(self, data, output, self->name);
}

bool EcdsaMatches(const _PublicKeyMethod* self, const EVP_PKEY* key) {
  return CurveOfKey(key) == &CurveOf(self);
}

// OpenSSH's private fields: string curve identifier, string public point,
// mpint private number.
bool EcdsaLoadOpenSsh(_PublicKeyMethod* self, _Block* fields) {
  PublicKeyMethodState(self);
  const _EcdsaCurve& curve = CurveOf(self);
  unsigned char point[kEcMaxPointSize];
  int32_t size = 0;
  BIGNUM* d = nullptr;
  EVP_PKEY* key = nullptr;
  if (ReadCurveAndPoint(fields, curve, point, &size) && GetPublicKeyPrivateMpint(fields, &d) && !BN_is_zero(d))
    key = BuildKey(curve, point, size, d);
  BN_clear_free(d);
  if (!key) return false;
  SetPublicKeyMethodKey(self, key);
  return true;
}

bool EcdsaSaveOpenSsh(_PublicKeyMethod* self, _Block* fields) {
  _PublicKeyState* state = PublicKeyMethodState(self);
  const _EcdsaCurve& curve = CurveOf(self);
  unsigned char point[kEcMaxPointSize];
  BIGNUM* d = state->key ? GetPublicKeyNumber(state->key, OSSL_PKEY_PARAM_PRIV_KEY) : nullptr;
  bool saved = d && PublicPoint(state->key, curve, point);
  if (saved) {
    BlockPutCString(fields, curve.name);
    BlockPutCString(fields, curve.identifier);
    BlockPutString(fields, point, 1 + 2 * curve.fieldSize);
    BlockPutMpint(fields, d);
  }
  BN_clear_free(d);
  return saved;
}

}  // namespace

_PublicKeyMethod* CreateEcdsaPublicKeyMethod(int curveBits) {
  for (const _EcdsaCurve& curve : kCurves) {
    if (curve.bits != curveBits) continue;
    const _PublicKeyMethod prototype = {
        "",
        nullptr,
        CreatePublicKeyMethodTable,
        InitializePublicKeyMethod,
        ResetPublicKeyMethodKey,
        ReleasePublicKeyMethod,
        CopyPublicKeyMethodKey,
        EcdsaSignatureSize,
        EcdsaGenerate,
        EcdsaLoadPrivate,
        EcdsaSavePrivate,
        EcdsaLoadBlob,
        EcdsaSaveBlob,
        EcdsaVerify,
        EcdsaSign,
        HashPublicKeyMethodData,
        curve.signatureAlgorithms,
        EcdsaSignWith,
        EcdsaVerifyWith,
        EcdsaMatches,
        EcdsaLoadOpenSsh,
        EcdsaSaveOpenSsh,
    };
    _PublicKeyMethod* method = CreatePublicKeyMethodTable(&prototype);
    FATAL_UNLESS(strlen(curve.name) < sizeof method->name);
    memcpy(method->name, curve.name, strlen(curve.name) + 1);
    return method;
  }
  FatalError();
}
