// A program the desktop tests drive: the key properties dialog for a drive
// without a key (Service/KeyDialogs.h, the real dialog procedures); prints
// the key the drive holds afterwards as "key <type> <SHA256 fingerprint>",
// or "key none". Then it reads "PORT USER" from standard input and logs in
// with the drive's key at 127.0.0.1:PORT, printing "login <0|1> <error>".
#include <cstdio>

#include "Service/KeyDialogs.h"
#include "connection/DriveConnection.h"
#include "connection/UserInterfaceDelegate.h"

namespace {

bool AcceptHostKey(void*, const char*, _HostKeyMethod*, const uint8_t*, int, const uint8_t*, int) { return true; }

}  // namespace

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
  fflush(stdout);
  int port = 0;
  char user[64] = "";
  if (scanf("%d %63s", &port, user) != 2) return 0;
  session.SetServer("127.0.0.1");
  session.SetPort(port);
  session.SetUsername(user);
  session.SetAuthOption(AuthPublicKey);
  UserInterfaceDelegateT delegate = {nullptr, nullptr, nullptr, nullptr, nullptr, AcceptHostKey, nullptr};
  _DriveConnection* drive = CreateTarnwick(&delegate);
  int error = 0;
  bool connected = drive->Connect(drive, &session, &error) == Success;
  if (connected) drive->Disconnect(drive, 0);
  drive->Destroy(drive);
  printf("login %d %d\n", connected ? 1 : 0, connected ? 0 : error);
  return 0;
}
