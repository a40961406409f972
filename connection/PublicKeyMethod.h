// _PublicKeyMethod: one public-key algorithm as a table of a name, a
// per-instance key state and its operations. A prototype (state null) makes
// instances with Create; every instance owns at most one key.
#pragma once

#include <openssl/evp.h>

#include "connection/transport/Block.h"

enum { kPublicKeyMethodNameSize = 33 };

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
};

// Prototypes of the two algorithms ("ssh-rsa", "ssh-dss"). The caller
// releases them with their Release operation.
_PublicKeyMethod* CreateRsaPublicKeyMethod();
_PublicKeyMethod* CreateDssPublicKeyMethod();

// The generic key an instance holds, or null (borrowed; for showing and
// comparing keys).
EVP_PKEY* GetPublicKeyMethodKey(const _PublicKeyMethod* self);
