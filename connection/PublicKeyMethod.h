// _PublicKeyMethod: one public-key algorithm as a table of a name, a
// per-instance key state and its operations. A prototype (state null) makes
// instances with Create; every instance owns at most one key.
#pragma once

#include <cstddef>

#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "connection/transport/Block.h"

enum { kPublicKeyMethodNameSize = 33 };

// OpenSSL's passphrase callback form: buffer, its size, write flag, data.
typedef int (*PassphraseCallback)(char* buffer, int size, int writing, void* data);

struct _PublicKeyMethod {
  char name[kPublicKeyMethodNameSize];
  void* state;  // null in a prototype; the key, a digest context and a digest buffer in an instance

  _PublicKeyMethod* (*Create)(const _PublicKeyMethod* prototype);
  void (*Initialize)(_PublicKeyMethod* self);
  void (*Reset)(_PublicKeyMethod* self);
  void (*Release)(_PublicKeyMethod* self);
  bool (*Copy)(_PublicKeyMethod* self, const _PublicKeyMethod* other);
  int (*SignatureSize)(const _PublicKeyMethod* self);
  bool (*Generate)(_PublicKeyMethod* self, int bits);
  // Takes the private key out of a generic key (the caller keeps its reference).
  bool (*LoadPrivate)(_PublicKeyMethod* self, EVP_PKEY* key);
  // Hands out a new reference to a generic key holding this key, for PEM writing.
  bool (*SavePrivate)(_PublicKeyMethod* self, EVP_PKEY** key);
  // Reads the public numbers that follow the name in a public key blob.
  bool (*LoadBlob)(_PublicKeyMethod* self, _Block* blob);
  // Appends the whole public key blob, name included.
  bool (*SaveBlob)(_PublicKeyMethod* self, _Block* blob);
  bool (*Verify)(_PublicKeyMethod* self, _Block* data, _Block* signature);
  // Appends the signature string to output.
  bool (*Sign)(_PublicKeyMethod* self, _Block* data, _Block* output);
  // New block with the MD5 (md5 true) or SHA-1 digest of the data's unread bytes.
  _Block* (*Hash)(_PublicKeyMethod* self, _Block* data, bool md5);

  // The signature algorithms keys of this type sign with, most preferred
  // first, ending in null. Sign and Verify use the key type's own name.
  const char* const* signatureAlgorithms;
  // Sign with one of signatureAlgorithms (any other name fails).
  bool (*SignWith)(_PublicKeyMethod* self, _Block* data, _Block* output, const char* algorithm);
  // Verify a signature string named by one of signatureAlgorithms; when
  // expected is not null, the name must be exactly that.
  bool (*VerifyWith)(_PublicKeyMethod* self, _Block* data, _Block* signature, const char* expected);
  // Whether a generic key (public or private) is of this method's type; works
  // on prototypes.
  bool (*Matches)(const _PublicKeyMethod* self, const EVP_PKEY* key);
  // OpenSSH's private key format: reads the private fields that follow the
  // key type name into a new key, and appends the type name and those fields.
  bool (*LoadOpenSsh)(_PublicKeyMethod* self, _Block* fields);
  bool (*SaveOpenSsh)(_PublicKeyMethod* self, _Block* fields);
};

// Prototypes of the algorithms. The caller releases them with their Release
// operation. ECDSA takes the curve size: 256, 384 or 521 (others are fatal).
_PublicKeyMethod* CreateRsaPublicKeyMethod();
_PublicKeyMethod* CreateDssPublicKeyMethod();
_PublicKeyMethod* CreateEd25519PublicKeyMethod();
_PublicKeyMethod* CreateEcdsaPublicKeyMethod(int curveBits);

// The generic key an instance holds, or null (borrowed; for showing and
// comparing keys).
EVP_PKEY* GetPublicKeyMethodKey(const _PublicKeyMethod* self);

// ---------------------------------------------------------------------------
// Shared by the algorithm implementations.

enum { kPublicKeyDigestRoom = 64 };

// The key state of an instance.
struct _PublicKeyState {
  EVP_PKEY* key;  // null while no key is loaded
  EVP_MD_CTX* digestContext;
  unsigned char digest[kPublicKeyDigestRoom];
  unsigned int digestLength;
};

// The instance's state; a method without one (a prototype) is a fatal error.
_PublicKeyState* PublicKeyMethodState(const _PublicKeyMethod* self);

// Table operations that are the same for every algorithm.
_PublicKeyMethod* CreatePublicKeyMethodTable(const _PublicKeyMethod* prototype);
void InitializePublicKeyMethod(_PublicKeyMethod* self);
void ResetPublicKeyMethodKey(_PublicKeyMethod* self);
void ReleasePublicKeyMethod(_PublicKeyMethod* self);
_Block* HashPublicKeyMethodData(_PublicKeyMethod* self, _Block* data, bool md5);
// Copy: when the names are equal, this key becomes a full copy of the other's.
bool CopyPublicKeyMethodKey(_PublicKeyMethod* self, const _PublicKeyMethod* other);
// SavePrivate: a new reference to the key when it has its private part (as
// the algorithm's hasPrivatePart judges it).
bool SavePublicKeyMethodKey(_PublicKeyMethod* self, EVP_PKEY** key, bool (*hasPrivatePart)(const EVP_PKEY* key));

// Replaces the instance's key by key (taken over; may be null).
void SetPublicKeyMethodKey(_PublicKeyMethod* self, EVP_PKEY* key);
// Makes a key the caller keeps its own reference to the instance's key.
bool AdoptPublicKeyMethodKey(_PublicKeyMethod* self, EVP_PKEY* key);
// Digests the data's unread bytes into the state's digest buffer.
bool DigestPublicKeyMethodData(_PublicKeyMethod* self, _Block* data, const EVP_MD* type);
// Signs the digest buffer's contents (a digest of that type) with the key and
// appends the raw signature (PKCS#1 v1.5 for RSA, DER for DSA) to out.
bool SignPublicKeyMethodDigest(_PublicKeyMethod* self, const EVP_MD* type, _Block* out);
// Verifies a raw signature of the digest buffer's contents.
bool VerifyPublicKeyMethodDigest(_PublicKeyMethod* self, const EVP_MD* type, const unsigned char* signature,
                                 size_t size);
// Reads a signature string's name: one of the method's signature algorithms
// and, when expected is not null, equal to it. The matched entry, or null.
const char* ReadPublicKeySignatureName(const _PublicKeyMethod* self, _Block* signature, const char* expected);
// Whether algorithm is one of the method's signature algorithms.
bool IsPublicKeySignatureAlgorithm(const _PublicKeyMethod* self, const char* algorithm);
// Appends a signature string: string name, string raw signature, framed as
// one SSH string.
void PutPublicKeySignature(_Block* output, const char* name, const uint8_t* raw, int32_t size);
// Reads an mpint that must not be negative into a number in secure memory
// (for private numbers). False, with nothing allocated, on failure.
bool GetPublicKeyPrivateMpint(_Block* block, BIGNUM** out);
// Verifies a key pair's private part against its public part.
bool CheckPublicKeyPair(EVP_PKEY* key);
// Frees a block that held secrets, wiping it first.
void WipeAndFreeBlock(_Block* block);
// A named number of a key ("n", "e", "p", "priv", ...), or null when it has none.
BIGNUM* GetPublicKeyNumber(const EVP_PKEY* key, const char* name);
// A key of the OpenSSL type ("RSA", "DSA") from the numbers pushed into the
// builder (freed here); a private key when withPrivate. Null on failure.
EVP_PKEY* BuildPublicKeyFromNumbers(const char* type, OSSL_PARAM_BLD* builder, bool withPrivate);
