// A program the desktop tests drive: the key properties dialog for a drive
// without a key (Service/KeyDialogs.h, the real dialog procedures); prints
// the key the drive holds afterwards as "key <type> <SHA256 fingerprint>",
// or "key none".
#include <cstdio>

#include "Service/KeyDialogs.h"

int main() {
  SessionT session;
  bool changed = EditPublicKey(&session, nullptr);
  PublicKeyT* key = session.GetPublicKey();
  char fingerprint[kFingerprintSha256Size] = "";
  if (!changed || !key || !key->GeneratePublicKeyFingerprintSha256(fingerprint, sizeof fingerprint)) {
    printf("key none\n");
    return 0;
  }
  printf("key %s %s\n", key->GetPublicKeyMethod(), fingerprint);
  return 0;
}
