// The key dialogs of a drive (or of a drive's proxy): the key's properties
// (dialog 122) and the three ways to a key from there: generating a new pair
// on a thread of its own (123), importing a pair from its two files (124,
// with the passphrase prompt 127 for an encrypted private key), and
// exporting the current pair as OpenSSH's files (125, with the save
// dialog's passphrase part 128). All of them run modally on the caller's
// thread, owned by the window given.
#pragma once

#include "connection/PublicKey.h"
#include "connection/Session.h"
#include "platform/ui/ui.h"

enum : int {
  kKeyPropertiesDialog = 122,
  kGenerateKeyDialog = 123,
  kImportKeyDialog = 124,
  kExportKeyDialog = 125,
  kKeyPassphraseDialog = 127,
  kPrivateKeyProtectionDialog = 128,
};

// Controls of the key dialogs.
enum : int {
  kKeyTypeText = 1043,
  kKeyFingerprintText = 1042,
  kCreateKeyButton = 1007,       // 122 and 123
  kImportKeyButton = 1037,       // 122
  kExportKeyButton = 1014,       // 122
  kKeyTypeList = 1052,           // 123
  kKeySizeList = 1054,           // 123
  kGenerateProgress = 1057,      // 123
  kGenerateStatus = 1059,        // 123
  kPublicKeyFileText = 1005,     // 124
  kPublicKeyBrowse = 1037,       // 124
  kPrivateKeyFileText = 1002,    // 124
  kPrivateKeyBrowse = 1008,      // 124
  kImportStatus = 1058,          // 124
  kExportPublicButton = 1037,    // 125
  kExportPrivateButton = 1007,   // 125
  kExportResult = 1044,          // 125
  kPassphraseFileText = 1060,    // 127
  kPassphraseEdit = 1005,        // 127 and 128
  kEncryptCheck = 1046,          // 128
  kPassphraseLabel = 1061,       // 128
  kConfirmLabel = 1062,          // 128
  kConfirmEdit = 1002,           // 128
  kPassphraseMatchText = 1063,   // 128
};

// Posted by the generation thread to dialog 123: wParam 1 on success, 0 on
// failure.
enum : UINT { WM_APP_KEYS_GENERATED = WM_APP + 200 };

// Dialog 122 for the session's key. OK after a new key was made or imported
// gives the session that key (its old one is destroyed); true then.
bool EditPublicKey(SessionT* session, HWND owner);

// Each makes a key of its own; on OK it replaces the key in *slot (which is
// destroyed) and the answer is true.
bool GenerateKeyPair(PublicKeyT** slot, HWND owner);
bool ImportKeyPair(PublicKeyT** slot, HWND owner);
// Writes the key's public half as an OpenSSH public key line and its whole
// pair as an OpenSSH private key file (mode 0600), each where the user says.
void ExportKeyPair(PublicKeyT* key, HWND owner);

// What the passphrase prompt needs: the dialog that asks (its owner) and
// the file being read.
struct _KeyPassphraseContext {
  HWND owner;
  const char* path;
};
// A PassphraseCallback: dialog 127 for reading a key; 0 (no passphrase) for
// writing one or when the user cancels.
int AskPrivateKeyPassphrase(char* buffer, int size, int writing, void* context);

// The key types dialog 123 offers, in its order, the first the default;
// each with its sizes, the first the default.
struct _KeySizeChoice {
  const char* label;
  const char* method;  // the key type made
  int bits;
};
struct _KeyTypeChoice {
  const char* label;
  const _KeySizeChoice* sizes;
  int sizeCount;
};
extern const _KeyTypeChoice kKeyTypeChoices[];
extern const int kKeyTypeChoiceCount;
