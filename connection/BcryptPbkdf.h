// bcrypt_pbkdf: the password-based key derivation OpenSSH uses for its
// encrypted private keys. Each round hashes SHA-512 digests of the passphrase
// and salt with an expensive-key-schedule Blowfish; the output bytes are
// spread across the rounds' blocks so that every part of a long key costs the
// full work.
#pragma once

#include <cstddef>
#include <cstdint>

enum {
  // The longest key: 32 blocks of 32 bytes.
  kBcryptPbkdfMaxKey = 1024,
  kBcryptPbkdfMaxSalt = 1 << 20,
};

// Derives keyLength bytes into key. False (key unspecified) for an empty
// passphrase or salt, no rounds, or a key length outside 1..kBcryptPbkdfMaxKey.
bool BcryptPbkdf(const char* passphrase, size_t passphraseLength, const uint8_t* salt, size_t saltLength,
                 unsigned rounds, uint8_t* key, size_t keyLength);
