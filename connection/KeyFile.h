// Private key files loaded the way ssh loads an identity: a file that others
// may read or write is refused, and a key that does not load says why, in
// the words ssh uses ("Load key "X": incorrect passphrase supplied to
// decrypt private key").
#pragma once

#include <string>

#include "connection/Export.h"
#include "connection/PublicKey.h"

enum KeyFileError : int {
  KeyFileLoaded = 0,
  KeyFileSystemError = 1,      // not opened or not read: systemError holds errno
  KeyFileUnprotected = 2,      // group or others may read or write it: mode holds its permissions
  KeyFileInvalidFormat = 3,    // not a key in a form this system reads
  KeyFileWrongPassphrase = 4,  // an encrypted key that the passphrase given did not open
};

struct _KeyFileResult {
  KeyFileError error;
  int systemError;
  unsigned mode;
};

// Loads the private key in a file (OpenSSH, PuTTY .ppk, PEM or PKCS#8) into
// key. With checkPermissions, a file of the caller's that group or others
// may read or write is refused as ssh refuses it. The callback gives the
// passphrase of an encrypted key. On failure *result says why.
TARNWICK_API bool LoadPrivateKeyFile(PublicKeyT* key, const char* path, bool checkPermissions,
                                     PassphraseCallback callback, void* callbackData, char* comment, int commentSize,
                                     _KeyFileResult* result);

// What ssh prints for a key that did not load, one or more lines each ending
// in a newline; "" for a loaded key.
TARNWICK_API std::string DescribeKeyFileError(const char* path, const _KeyFileResult& result);
