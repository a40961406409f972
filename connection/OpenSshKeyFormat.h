// OpenSSH's private key format ("-----BEGIN OPENSSH PRIVATE KEY-----",
// "openssh-key-v1"): a public key blob in the clear and a private section,
// unencrypted or encrypted with a key derived by bcrypt_pbkdf. The private
// section starts with a pair of equal random check numbers (which show a
// wrong passphrase), holds the key's private fields and its comment, and is
// padded with the bytes 1, 2, 3, ... to the cipher's block size.
#pragma once

#include "connection/PublicKeyMethod.h"

enum {
  // What keys written here use.
  kOpenSshKdfRounds = 16,
  kOpenSshSaltSize = 16,
  // Keys that ask for more rounds are refused rather than stalling the caller.
  kOpenSshMaxKdfRounds = 16384,
  // Room for a passphrase handed over by the callback.
  kOpenSshPassphraseRoom = 1024,
};

// Whether the text (after leading white space) starts with the format's
// armour line.
bool IsOpenSshPrivateKeyText(const char* text);

// Whether the key's private section is encrypted (its cipher is not "none").
bool IsOpenSshPrivateKeyEncrypted(const char* text);

// Reads a key file holding one key, unencrypted or encrypted with aes256-ctr,
// aes192-ctr, aes128-ctr, aes256-cbc, aes192-cbc or aes128-cbc under
// "bcrypt". The key type picks one of the prototypes; the callback (none:
// encrypted keys fail) gives the passphrase. Returns a new instance holding
// the whole key, which the caller releases, or null. The comment is copied,
// cut to fit, into comment when one is given.
_PublicKeyMethod* ReadOpenSshPrivateKey(const char* text, _PublicKeyMethod* const* prototypes, int count,
                                        PassphraseCallback callback, void* callbackData, char* comment,
                                        int commentSize);

// Writes the whole key of an instance with the comment (none: empty):
// unencrypted, or for a non-empty passphrase encrypted with aes256-ctr under a
// bcrypt_pbkdf key of kOpenSshKdfRounds rounds and a random salt. Returns the
// terminated text in a new block (free it with WipeAndFreeBlock; its length
// counts the terminator), or null when the key has no private part.
_Block* WriteOpenSshPrivateKey(_PublicKeyMethod* instance, const char* passphrase, const char* comment);
