// Data protection for the current user: AES-256-GCM under a random 32-byte key
// kept in the login keyring (Secret Service) where one answers, else in
// $QUILLMERE_HOME/protect.key (mode 0600, made on first use, with a warning).
// A protected blob is: version byte, 12-byte nonce, ciphertext, 16-byte tag.
#pragma once

#include "platform/wintypes.h"

struct DATA_BLOB {
  DWORD cbData;
  BYTE* pbData;
};

// On success out->pbData is a new buffer that the caller frees with LocalFree.
bool CryptProtectData(const DATA_BLOB* in, DATA_BLOB* out);
// Fails for a blob that was changed, cut, or made under another key. The
// plaintext comes in a secure block (platform/securememory), which LocalFree
// wipes.
bool CryptUnprotectData(const DATA_BLOB* in, DATA_BLOB* out);
