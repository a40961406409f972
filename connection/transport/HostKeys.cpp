// Host-key methods "ssh-dss" and "ssh-rsa". Both hold one PublicKeyT and
// forward to it; the key type actually used is the one the PublicKeyT
// recognises in the server's blob.
#include <cstring>
#include <new>

#include "common/Fatal.h"
#include "common/Memory.h"
#include "common/Strings.h"
#include "connection/PublicKey.h"
#include "connection/transport/Algorithms.h"

namespace {

const char* const kHostKeyNames[] = {"ssh-dss", "ssh-rsa"};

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

bool HostKeyLoad(_HostKeyMethod* self, _Block* blob) { return KeyOf(self)->LoadPublicKeyFromBlob(blob); }

bool HostKeyVerify(_HostKeyMethod* self, _Block* hash, _Block* signature) {
  return KeyOf(self)->VerifyPublicKeySignature(hash, signature);
}

_Block* HostKeyFingerprint(_HostKeyMethod* self, _Block* blob) {
  return KeyOf(self)->PublicKeyPreferredHash(blob, true);
}

}  // namespace

_HostKeyMethod* CreateHostKeyPrototype(const char* name) {
  FATAL_UNLESS(name != nullptr);
  bool known = false;
  for (const char* candidate : kHostKeyNames) known = known || strcmp(candidate, name) == 0;
  FATAL_UNLESS(known);
  _HostKeyMethod* method = static_cast<_HostKeyMethod*>(MemAlloc(sizeof(_HostKeyMethod)));
  memset(method, 0, sizeof(_HostKeyMethod));
  CopyString(method->name, name, sizeof method->name);
  method->canEncrypt = 1;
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
