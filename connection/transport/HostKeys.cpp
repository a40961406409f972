// Host-key methods: "ssh-ed25519", "ecdsa-sha2-nistp256/384/521",
// "rsa-sha2-512" and "rsa-sha2-256" (RSA keys signing with SHA-2), and the
// old "ssh-dss" and "ssh-rsa". Each holds one PublicKeyT and forwards to it.
// A method takes only server keys of its own key type, and only signatures
// made under its own name: a server that negotiated "rsa-sha2-512" cannot
// answer with an "ssh-rsa" (SHA-1) signature.
#include <cstring>
#include <new>

#include "common/Fatal.h"
#include "common/Memory.h"
#include "common/Strings.h"
#include "connection/PublicKey.h"
#include "connection/transport/Algorithms.h"

namespace {

struct _HostKeyKind {
  const char* name;     // the method, as negotiated and as the signature is named
  const char* keyType;  // the key type its blobs carry
  int canEncrypt;       // RSA keys serve the key exchanges that need an encrypting host key
};

const _HostKeyKind kHostKeyKinds[] = {
    {"ssh-ed25519", "ssh-ed25519", 0},
    {"ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256", 0},
    {"ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384", 0},
    {"ecdsa-sha2-nistp521", "ecdsa-sha2-nistp521", 0},
    {"rsa-sha2-512", "ssh-rsa", 1},
    {"rsa-sha2-256", "ssh-rsa", 1},
    {"ssh-dss", "ssh-dss", 1},
    {"ssh-rsa", "ssh-rsa", 1},
};

const _HostKeyKind* FindKind(const char* name) {
  for (const _HostKeyKind& kind : kHostKeyKinds)
    if (strcmp(kind.name, name) == 0) return &kind;
  return nullptr;
}

PublicKeyT* KeyOf(const _HostKeyMethod* self) {
  FATAL_UNLESS(self != nullptr && self->key != nullptr);
  return self->key;
}

_HostKeyMethod* HostKeyFactory(const _HostKeyMethod* prototype) {
  FATAL_UNLESS(prototype != nullptr);
  _HostKeyMethod* method = static_cast<_HostKeyMethod*>(MemAlloc(sizeof(_HostKeyMethod)));
  *method = *prototype;
  method->key = nullptr;
  return method;
}

void HostKeyInit(_HostKeyMethod* self) {
  FATAL_UNLESS(self != nullptr && self->key == nullptr);
  self->key = new (MemAlloc(sizeof(PublicKeyT))) PublicKeyT();
}

// Kept across a key exchange: the next server key is loaded afresh.
void HostKeyKeep(_HostKeyMethod* self) { KeyOf(self)->ResetPublicKeyMethod(); }

void HostKeyDestroy(_HostKeyMethod* self) {
  FATAL_UNLESS(self != nullptr);
  if (self->key) {
    self->key->~PublicKeyT();
    MemFree(self->key);
  }
  MemFree(self);
}

// Whether the blob's unread bytes start with the key type name; the read
// position is left where it was.
bool BlobHasKeyType(_Block* blob, const char* keyType) {
  char name[kMethodNameSize];
  int32_t size = sizeof name;
  int32_t start = blob->readPosition;
  bool read = BlockGetStringInto(blob, name, &size);
  blob->readPosition = start;
  size_t length = strlen(keyType);
  return read && static_cast<size_t>(size) == length && memcmp(name, keyType, length) == 0;
}

bool HostKeyLoad(_HostKeyMethod* self, _Block* blob) {
  PublicKeyT* key = KeyOf(self);
  FATAL_UNLESS(blob != nullptr);
  const _HostKeyKind* kind = FindKind(self->name);
  FATAL_UNLESS(kind != nullptr);
  // A key of another type would sign under another name than the one agreed.
  if (!BlobHasKeyType(blob, kind->keyType)) {
    key->ResetPublicKeyMethod();
    return false;
  }
  return key->LoadPublicKeyFromBlob(blob);
}

bool HostKeyVerify(_HostKeyMethod* self, _Block* hash, _Block* signature) {
  return KeyOf(self)->VerifyPublicKeySignatureWith(hash, signature, self->name);
}

_Block* HostKeyFingerprint(_HostKeyMethod* self, _Block* blob) {
  return KeyOf(self)->PublicKeyPreferredHash(blob, true);
}

}  // namespace

_HostKeyMethod* CreateHostKeyPrototype(const char* name) {
  FATAL_UNLESS(name != nullptr);
  const _HostKeyKind* kind = FindKind(name);
  FATAL_UNLESS(kind != nullptr);
  _HostKeyMethod* method = static_cast<_HostKeyMethod*>(MemAlloc(sizeof(_HostKeyMethod)));
  memset(method, 0, sizeof(_HostKeyMethod));
  CopyString(method->name, name, sizeof method->name);
  method->canEncrypt = kind->canEncrypt;
  method->canSign = 1;
  method->Factory = HostKeyFactory;
  method->Init = HostKeyInit;
  method->Keep = HostKeyKeep;
  method->Destroy = HostKeyDestroy;
  method->Load = HostKeyLoad;
  method->Verify = HostKeyVerify;
  method->Fingerprint = HostKeyFingerprint;
  return method;
}
