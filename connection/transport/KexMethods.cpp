// The key-exchange methods. All of them run the same exchange (RFC 4253
// section 8, RFC 5656 section 4, RFC 8731): the client sends its ephemeral
// public value in message 30, the server answers in message 31 with its host
// key, its public value and its signature over the exchange hash H. They
// differ in the group and in the digest used for H and for key derivation:
//
//   finite-field Diffie-Hellman: e and f are mpints, 1 < f < p - 1
//   ECDH over NIST curves: Q_C and Q_S are strings holding uncompressed
//     points, the server's checked to lie on the curve
//   X25519: Q_C and Q_S are strings of 32 bytes; an all-zero shared secret
//     is refused
//
// The shared secret K always enters H and key derivation as an mpint.
#include <cstring>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "common/DebugLog.h"
#include "common/Fatal.h"
#include "common/Memory.h"
#include "common/Strings.h"
#include "connection/UserInterfaceDelegate.h"
#include "connection/transport/KeyExchange.h"
#include "connection/transport/SshSession.h"

namespace {

enum KexFamily { FamilyFiniteField, FamilyEcdh, FamilyX25519 };

enum { kX25519Size = 32, kMaxSecretSize = 1024, kKeyPairAttempts = 16 };

struct _KexParameters {
  const char* name;
  KexFamily family;
  const char* digestName;
  // Finite field: the group's prime (g is 2) and the private exponent's
  // length in bits (0: the library's choice, a full-length exponent).
  BIGNUM* (*prime)(BIGNUM*);
  int privateBits;
  // ECDH: the library's curve name and the size of a coordinate.
  const char* curve;
  int coordinateSize;
};

// A 512-bit exponent keeps the 2048- and 4096-bit groups fast and is far
// beyond what any of them resists.
const _KexParameters kKexParameters[] = {
    {"curve25519-sha256", FamilyX25519, "SHA256", nullptr, 0, nullptr, kX25519Size},
    {"curve25519-sha256@libssh.org", FamilyX25519, "SHA256", nullptr, 0, nullptr, kX25519Size},
    {"ecdh-sha2-nistp256", FamilyEcdh, "SHA256", nullptr, 0, "P-256", 32},
    {"ecdh-sha2-nistp384", FamilyEcdh, "SHA384", nullptr, 0, "P-384", 48},
    {"ecdh-sha2-nistp521", FamilyEcdh, "SHA512", nullptr, 0, "P-521", 66},
    {"diffie-hellman-group16-sha512", FamilyFiniteField, "SHA512", BN_get_rfc3526_prime_4096, 512, nullptr, 0},
    {"diffie-hellman-group14-sha256", FamilyFiniteField, "SHA256", BN_get_rfc3526_prime_2048, 512, nullptr, 0},
    // The Second Oakley Group.
    {"diffie-hellman-group1-sha1", FamilyFiniteField, "SHA1", BN_get_rfc2409_prime_1024, 0, nullptr, 0},
};

const _KexParameters* FindParameters(const char* name) {
  for (const _KexParameters& entry : kKexParameters)
    if (strcmp(entry.name, name) == 0) return &entry;
  return nullptr;
}

// The instance state behind _KexMethod::state.
struct _KexState {
  const _KexParameters* parameters;
  BIGNUM* p;  // finite field only
  BIGNUM* g;
  EVP_PKEY* keyPair;
  EVP_MD* digest;
  EVP_MD_CTX* digestContext;
  uint8_t digestOutput[EVP_MAX_MD_SIZE];
};

_KexState* StateOf(_KexMethod* self) {
  FATAL_UNLESS(self && self->state);
  return static_cast<_KexState*>(self->state);
}

const _KexParameters* ParametersOf(const _KexMethod* self) {
  FATAL_UNLESS(self && self->parameters);
  return static_cast<const _KexParameters*>(self->parameters);
}

// ---- finite-field Diffie-Hellman ----

// A DH key from p, g and a public value, or a fresh pair from p and g.
EVP_PKEY* MakeDhKey(const BIGNUM* p, const BIGNUM* g, const BIGNUM* publicValue, int privateBits) {
  OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
  FATAL_UNLESS(builder != nullptr);
  OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_FFC_P, p);
  OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_FFC_G, g);
  if (publicValue) OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_PUB_KEY, publicValue);
  if (!publicValue && privateBits > 0) OSSL_PARAM_BLD_push_int(builder, OSSL_PKEY_PARAM_DH_PRIV_LEN, privateBits);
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

// A fresh pair whose public value e is usable (positive, at least two
// one-bits, not p); e goes into value as an mpint.
bool GenerateDh(_KexState* state, _Block* value) {
  BIGNUM* e = nullptr;
  bool usable = false;
  for (int attempt = 0; attempt < kKeyPairAttempts && !usable; ++attempt) {
    EVP_PKEY_free(state->keyPair);
    state->keyPair = MakeDhKey(state->p, state->g, nullptr, state->parameters->privateBits);
    BN_free(e);
    e = nullptr;
    if (!state->keyPair || !EVP_PKEY_get_bn_param(state->keyPair, OSSL_PKEY_PARAM_PUB_KEY, &e)) continue;
    int ones = 0;
    for (int bit = 0; bit < BN_num_bits(e) && ones < 2; ++bit) ones += BN_is_bit_set(e, bit);
    usable = !BN_is_negative(e) && ones >= 2 && BN_cmp(e, state->p) != 0;
  }
  if (usable) BlockPutMpint(value, e);
  BN_free(e);
  return usable;
}

// Reads f: false when it is missing. *peer stays null when f is out of
// range (1 < f < p - 1 is required).
bool ReadDhServerValue(_KexState* state, _Block* reply, _Block* value, EVP_PKEY** peer) {
  BIGNUM* f = nullptr;
  if (!BlockGetMpint(reply, &f)) return false;
  BIGNUM* pMinusOne = BN_dup(state->p);
  FATAL_UNLESS(pMinusOne != nullptr);
  BN_sub_word(pMinusOne, 1);
  bool inRange = BN_cmp(f, BN_value_one()) > 0 && BN_cmp(f, pMinusOne) < 0;
  BN_free(pMinusOne);
  if (inRange) {
    BlockPutMpint(value, f);
    *peer = MakeDhKey(state->p, state->g, f, 0);
  } else {
    DebugLog(1, "Server's Diffie-Hellman value is out of range\n");
  }
  BN_free(f);
  return true;
}

// ---- ECDH and X25519 ----

bool GeneratePoint(_KexState* state, _Block* value) {
  EVP_PKEY_free(state->keyPair);
  state->keyPair = state->parameters->family == FamilyEcdh
                       ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", state->parameters->curve)
                       : EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  if (!state->keyPair) return false;
  uint8_t point[1 + 2 * 66];
  size_t length = 0;
  if (EVP_PKEY_get_octet_string_param(state->keyPair, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point,
                                      &length) != 1)
    return false;
  BlockPutString(value, point, static_cast<int32_t>(length));
  return true;
}

// Reads Q_S: false when it is missing. *peer stays null unless it is an
// uncompressed point on the curve, or 32 bytes for X25519.
bool ReadPointServerValue(_KexState* state, _Block* reply, _Block* value, EVP_PKEY** peer) {
  const _KexParameters* parameters = state->parameters;
  _Block* point = nullptr;
  if (!BlockGetStringBlock(reply, &point)) return false;
  int32_t length = BlockRemaining(point);
  const uint8_t* bytes = BlockReadPointer(point);
  bool wellFormed = parameters->family == FamilyEcdh
                        ? length == 1 + 2 * parameters->coordinateSize && bytes[0] == 0x04
                        : length == kX25519Size;
  EVP_PKEY* key = nullptr;
  if (wellFormed) {
    OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
    FATAL_UNLESS(builder != nullptr);
    if (parameters->family == FamilyEcdh)
      OSSL_PARAM_BLD_push_utf8_string(builder, OSSL_PKEY_PARAM_GROUP_NAME, parameters->curve, 0);
    OSSL_PARAM_BLD_push_octet_string(builder, OSSL_PKEY_PARAM_PUB_KEY, bytes, static_cast<size_t>(length));
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(builder);
    OSSL_PARAM_BLD_free(builder);
    EVP_PKEY_CTX* context =
        EVP_PKEY_CTX_new_from_name(nullptr, parameters->family == FamilyEcdh ? "EC" : "X25519", nullptr);
    if (context && EVP_PKEY_fromdata_init(context) > 0)
      EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(context);
    OSSL_PARAM_free(params);
    // Importing a point already checks that it lies on the curve; the full
    // check also refuses the point at infinity and points outside the group.
    if (key && parameters->family == FamilyEcdh) {
      EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
      bool valid = check && EVP_PKEY_public_check(check) == 1;
      EVP_PKEY_CTX_free(check);
      if (!valid) {
        EVP_PKEY_free(key);
        key = nullptr;
      }
    }
  }
  if (key) BlockPutString(value, bytes, length);
  else DebugLog(1, "Server's key-exchange point is malformed or not on the curve\n");
  BlockFree(point);
  *peer = key;
  return true;
}

// ---- the exchange every method runs ----

bool AskAboutHostKey(_KexMethod* self, _HostKeyMethod* hostKey, _Block* blob) {
  UserInterfaceDelegateT* delegate = self->hostKeys->delegate;
  if (!delegate || !delegate->hostKeyCheck) return false;
  _Block* fingerprint = hostKey->Fingerprint(hostKey, blob);
  if (!fingerprint) return false;
  bool accepted = delegate->hostKeyCheck(delegate->userData, self->hostKeys->hostName, hostKey,
                                         BlockReadPointer(blob), BlockRemaining(blob),
                                         BlockReadPointer(fingerprint), BlockRemaining(fingerprint));
  BlockFree(fingerprint);
  // The time the user took over the question is not the server's: the
  // connect's key-exchange stage starts again.
  if (self->session->initialKex) SessionStartStage(self->session);
  return accepted;
}

// K from our key pair and the server's public key; an all-zero secret (a
// server value of small order) is refused.
BIGNUM* DeriveSharedSecret(_KexState* state, EVP_PKEY* peer) {
  EVP_PKEY_CTX* derive = EVP_PKEY_CTX_new_from_pkey(nullptr, state->keyPair, nullptr);
  size_t length = 0;
  uint8_t secret[kMaxSecretSize];
  bool derived = derive && EVP_PKEY_derive_init(derive) > 0 && EVP_PKEY_derive_set_peer(derive, peer) > 0 &&
                 EVP_PKEY_derive(derive, nullptr, &length) > 0 && length <= sizeof secret &&
                 EVP_PKEY_derive(derive, secret, &length) > 0;
  EVP_PKEY_CTX_free(derive);
  BIGNUM* k = nullptr;
  if (derived) {
    uint8_t zeros[kMaxSecretSize] = {};
    if (length > 0 && CRYPTO_memcmp(secret, zeros, length) != 0)
      k = BN_bin2bn(secret, static_cast<int>(length), nullptr);
    else
      DebugLog(1, "Key exchange produced an all-zero shared secret\n");
  }
  OPENSSL_cleanse(secret, sizeof secret);
  return k;
}

void KexHash(_KexMethod* self, _Block* input, _Block* output) {
  _KexState* state = StateOf(self);
  unsigned int size = 0;
  if (EVP_DigestInit_ex(state->digestContext, state->digest, nullptr) != 1 ||
      EVP_DigestUpdate(state->digestContext, BlockReadPointer(input), BlockRemaining(input)) != 1 ||
      EVP_DigestFinal_ex(state->digestContext, state->digestOutput, &size) != 1)
    FatalError();
  BlockPutBytes(output, state->digestOutput, static_cast<int32_t>(size));
}

bool KexRun(_KexMethod* self, BIGNUM** sharedSecret, _Block** exchangeHash) {
  _KexState* state = StateOf(self);
  _SshSession* session = self->session;
  _KeyExchange* kex = self->keyExchange;
  bool finiteField = state->parameters->family == FamilyFiniteField;

  // Our public value as it is sent and hashed: mpint e or string Q_C.
  _Block* clientValue = BlockNew(600);
  bool generated = finiteField ? GenerateDh(state, clientValue) : GeneratePoint(state, clientValue);
  if (!generated) {
    BlockFree(clientValue);
    return false;
  }
  _Block* packet = nullptr;
  BeginPacket(session, 1 + clientValue->length, &packet);
  BlockPutByte(packet, SSH_MSG_KEXDH_INIT);
  BlockPutBytes(packet, clientValue->data, clientValue->length);
  if (!SendPacket(session, packet)) {
    BlockFree(clientValue);
    return false;
  }

  _Block* reply = SessionTakeBlock(session);
  _Block* serverValue = BlockNew(600);
  _Block* hostKeyBlob = nullptr;
  _Block* signature = nullptr;
  EVP_PKEY* peer = nullptr;
  BIGNUM* k = nullptr;
  _Block* h = nullptr;
  bool ok = false;
  uint8_t type = 0;
  do {
    if (!RecvMessage(session, reply, nullptr) || !BlockGetByte(reply, &type) || type != SSH_MSG_KEXDH_REPLY) break;
    if (!BlockGetStringBlock(reply, &hostKeyBlob)) break;
    bool read = finiteField ? ReadDhServerValue(state, reply, serverValue, &peer)
                            : ReadPointServerValue(state, reply, serverValue, &peer);
    if (!read || !BlockGetStringBlock(reply, &signature)) break;
    _HostKeyMethod* hostKey = self->hostKeys->current;
    if (!hostKey || !hostKey->Load(hostKey, hostKeyBlob)) break;
    hostKeyBlob->readPosition = 0;
    if (!AskAboutHostKey(self, hostKey, hostKeyBlob)) break;
    if (!peer) break;
    k = DeriveSharedSecret(state, peer);
    if (!k) break;

    _Block* input = BlockNew(4096);
    BlockPutCString(input, session->clientIdentification);
    BlockPutCString(input, session->serverIdentification);
    BlockPutString(input, kex->clientKexInit->data, kex->clientKexInit->length);
    BlockPutString(input, kex->serverKexInit->data, kex->serverKexInit->length);
    BlockPutString(input, hostKeyBlob->data, hostKeyBlob->length);
    BlockPutBytes(input, clientValue->data, clientValue->length);
    BlockPutBytes(input, serverValue->data, serverValue->length);
    BlockPutMpint(input, k);
    h = BlockNew(EVP_MAX_MD_SIZE);
    self->Hash(self, input, h);
    OPENSSL_cleanse(input->data, static_cast<size_t>(input->capacity));
    BlockFree(input);

    if (!hostKey->Verify(hostKey, h, signature)) {
      DebugLog(1, "Host key signature over the exchange hash does not verify\n");
      SessionNoteFailure(session, SessionFailureSignature, 0, nullptr);
      break;
    }
    ok = true;
  } while (false);

  SessionGiveBlock(session, reply);
  if (hostKeyBlob) BlockFree(hostKeyBlob);
  if (signature) BlockFree(signature);
  EVP_PKEY_free(peer);
  BlockFree(serverValue);
  BlockFree(clientValue);
  if (!ok) {
    BN_clear_free(k);
    if (h) BlockFree(h);
    return false;
  }
  *sharedSecret = k;
  *exchangeHash = h;
  return true;
}

// ---- record slots ----

_KexMethod* KexFactory(const _KexMethod* prototype) {
  FATAL_UNLESS(prototype != nullptr);
  _KexMethod* method = static_cast<_KexMethod*>(MemAlloc(sizeof(_KexMethod)));
  *method = *prototype;
  method->state = nullptr;
  return method;
}

void KexInit(_KexMethod* self, _SshSession* session, _HostKeySet* hostKeys, _KeyExchange* keyExchange) {
  FATAL_UNLESS(self && !self->state);
  const _KexParameters* parameters = ParametersOf(self);
  _KexState* state = static_cast<_KexState*>(MemAlloc(sizeof(_KexState)));
  memset(state, 0, sizeof *state);
  state->parameters = parameters;
  if (parameters->family == FamilyFiniteField) {
    state->p = parameters->prime(nullptr);
    state->g = BN_new();
    FATAL_UNLESS(state->p && state->g && BN_set_word(state->g, 2));
  }
  state->digest = EVP_MD_fetch(nullptr, parameters->digestName, nullptr);
  state->digestContext = EVP_MD_CTX_new();
  // The prototype was made only when the digest exists.
  FATAL_UNLESS(state->digest && state->digestContext);
  self->state = state;
  self->session = session;
  self->hostKeys = hostKeys;
  self->keyExchange = keyExchange;
}

// Kept for a re-key: the next exchange makes a new key pair.
void KexKeep(_KexMethod* self) {
  _KexState* state = StateOf(self);
  EVP_PKEY_free(state->keyPair);
  state->keyPair = nullptr;
}

void KexDestroy(_KexMethod* self) {
  FATAL_UNLESS(self != nullptr);
  if (self->state) {
    _KexState* state = StateOf(self);
    EVP_PKEY_free(state->keyPair);
    BN_free(state->p);
    BN_free(state->g);
    EVP_MD_free(state->digest);
    EVP_MD_CTX_free(state->digestContext);
    MemFree(state);
  }
  MemFree(self);
}

// Whether the library can run the method at all.
bool IsAvailable(const _KexParameters* parameters) {
  EVP_MD* digest = EVP_MD_fetch(nullptr, parameters->digestName, nullptr);
  bool available = digest != nullptr;
  EVP_MD_free(digest);
  const char* keyType = parameters->family == FamilyFiniteField ? "DH"
                        : parameters->family == FamilyEcdh      ? "EC"
                                                                : "X25519";
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, keyType, nullptr);
  available = available && context != nullptr;
  EVP_PKEY_CTX_free(context);
  return available;
}

}  // namespace

_KexMethod* CreateKexPrototype(const char* name) {
  FATAL_UNLESS(name != nullptr);
  const _KexParameters* parameters = FindParameters(name);
  FATAL_UNLESS(parameters != nullptr);
  if (!IsAvailable(parameters)) {
    DebugLog(1, "ERROR: The crypto library cannot run \"%s\"; it is left out.\n", name);
    return nullptr;
  }
  _KexMethod* method = static_cast<_KexMethod*>(MemAlloc(sizeof(_KexMethod)));
  memset(method, 0, sizeof(_KexMethod));
  CopyString(method->name, name, sizeof method->name);
  // Every method here authenticates the server by a signature over the
  // exchange hash (RFC 4253 section 8); none needs a host key that encrypts,
  // and a server picks its host key without asking for one.
  method->needsEncryptingHostKey = 0;
  method->needsSigningHostKey = 1;
  method->parameters = parameters;
  method->Factory = KexFactory;
  method->Init = KexInit;
  method->Keep = KexKeep;
  method->Destroy = KexDestroy;
  method->Run = KexRun;
  method->Hash = KexHash;
  return method;
}

_KexMethod* CreateDhGroup1Sha1Method() { return CreateKexPrototype("diffie-hellman-group1-sha1"); }
