// PuTTY's private key files (".ppk"), versions 2 and 3: a text file of
// "Name: value" headers holding the key type, the encryption ("none" or
// "aes256-cbc"), the comment, the public key blob and the private fields in
// Base64, and a MAC over all of them. Version 2 derives the AES key from the
// passphrase with SHA-1 and checks an HMAC-SHA1; version 3 derives the AES
// key, IV and MAC key with Argon2 (id, i or d) and checks an HMAC-SHA256.
#pragma once

#include "connection/PublicKeyMethod.h"

enum {
  // Argon2 parameters beyond these are refused rather than stalling the
  // caller or exhausting memory: 1 GiB, and passes and lanes to match.
  kPuttyMaxArgon2MemoryKiB = 1024 * 1024,
  kPuttyMaxArgon2Passes = 1000,
  kPuttyMaxArgon2Lanes = 64,
};

// Whether the text starts with a PuTTY key file's first header.
bool IsPuttyPrivateKeyText(const char* text);
// Whether the file says its private fields are encrypted.
bool IsPuttyPrivateKeyEncrypted(const char* text);

// Reads the key; the key type picks one of the prototypes and the callback
// (none: encrypted keys fail) gives the passphrase. Returns a new instance
// holding the whole key, which the caller releases, or null when the file is
// malformed, its MAC does not match (a wrong passphrase, or a changed file)
// or its key is not a pair. The comment is copied, cut to fit, into comment
// when one is given.
_PublicKeyMethod* ReadPuttyPrivateKey(const char* text, _PublicKeyMethod* const* prototypes, int count,
                                      PassphraseCallback callback, void* callbackData, char* comment,
                                      int commentSize);
