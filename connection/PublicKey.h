// PublicKeyT: an SSH key (user key pair, host key, or a key the manager
// makes, imports or exports) in blob, one-line text, public key file, PEM and
// OpenSSH private key forms, with signatures and fingerprints. Key types:
// "ssh-dss", "ssh-rsa", "ssh-ed25519", "ecdsa-sha2-nistp256/384/521".
#pragma once

#include <cstdio>

#include "connection/Export.h"
#include "connection/PublicKeyMethod.h"
#include "connection/transport/Block.h"

enum {
  kPublicKeyMethodRoom = 6,
  kKeyTextSize = 65537,
  kPrivateKeyFileLimit = 65536,
  kFingerprintSize = 48,
  // "SHA256:" and 43 characters of unpadded Base64, and the terminator.
  kFingerprintSha256Size = 51,
};

// Fingerprints of a key blob as ssh-keygen -l prints them: "SHA256:" and the
// unpadded Base64 of its SHA-256 digest, or (md5) the MD5 digest's bytes as
// lower-case hexadecimal pairs joined by ':'. Cut when the buffer is full;
// false (and an empty text) when the digest cannot be made.
TARNWICK_API bool FormatBlobFingerprintSha256(const uint8_t* blob, int length, char* buffer, int size);
TARNWICK_API bool FormatBlobFingerprintMd5(const uint8_t* blob, int length, char* buffer, int size);

class TARNWICK_API PublicKeyT {
 public:
  PublicKeyT();
  ~PublicKeyT();
  // Copies get prototypes and a key instance of their own (CopyPublicKey).
  PublicKeyT(const PublicKeyT& other);
  PublicKeyT& operator=(const PublicKeyT& other);

  void CopyPublicKey(const PublicKeyT* other);
  const char* GetPublicKeyMethod() const;
  int GetPublicKeySignatureSize() const;
  void ResetPublicKeyMethod();
  bool GeneratePublicKey(const char* algorithm, int bits);

  // Reads OpenSSH's private key format, PuTTY's (.ppk versions 2 and 3), PEM
  // or PKCS#8; the callback gives the passphrase of an encrypted key. An OpenSSH key's comment is copied (cut to
  // fit) into comment when one is given; other forms give "".
  bool LoadPrivateKeyFromString(const char* text, PassphraseCallback callback, void* callbackData,
                                char* comment = nullptr, int commentSize = 0);
  // PKCS#8 PEM, encrypted under a non-empty passphrase.
  bool SavePrivateKeyToString(char* buffer, int* size, const char* passphrase);
  bool LoadPrivateKeyFromFile(const char* path, PassphraseCallback callback, void* callbackData,
                              char* comment = nullptr, int commentSize = 0);
  bool SavePrivateKeyToFile(const char* path, const char* passphrase);
  // OpenSSH's private key format ("openssh-key-v1"), encrypted with
  // aes256-ctr under a bcrypt_pbkdf key (16 rounds) for a non-empty passphrase.
  bool SavePrivateKeyToOpenSshString(char* buffer, int* size, const char* passphrase, const char* comment);
  bool SavePrivateKeyToOpenSshFile(const char* path, const char* passphrase, const char* comment);

  bool LoadPublicKeyFromBlob(_Block* blob);
  bool SavePublicKeyToBlob(_Block* blob);
  bool VerifyPublicKeySignature(_Block* data, _Block* signature);
  bool GeneratePublicKeySignature(_Block* data, _Block* output);
  bool IsValidPair();
  _Block* PublicKeyPreferredHash(_Block* data, bool md5);

  // Signature algorithms. A key type may sign under several names ("ssh-rsa"
  // keys also as "rsa-sha2-256" and "rsa-sha2-512"); the calls above use the
  // key type's own name.
  // The current key's signature algorithms, most preferred first, ending in
  // null; an empty list when there is no current method.
  const char* const* GetPublicKeySignatureAlgorithms() const;
  bool SupportsPublicKeySignatureAlgorithm(const char* algorithm) const;
  // The key type that signs under a signature algorithm name ("rsa-sha2-256"
  // gives "ssh-rsa"), or null for an unknown name.
  const char* GetPublicKeyTypeOfAlgorithm(const char* algorithm) const;
  // Appends the signature string under the named algorithm; false when the
  // current key does not sign with it.
  bool GeneratePublicKeySignatureWith(_Block* data, _Block* output, const char* algorithm);
  // Verifies a signature whose name is any of the current key's algorithms, or
  // exactly expected when that is not null.
  bool VerifyPublicKeySignatureWith(_Block* data, _Block* signature, const char* expected);

  bool LoadPublicKeyFromString(const char* text);
  bool SavePublicKeyToString(char* buffer, int* size);
  bool LoadPublicKeyFromFile(const char* path);
  bool SavePublicKeyToFile(const char* path, const char* comment);
  bool GeneratePublicKeyFingerprint(char* buffer, int size);
  // ssh-keygen's default form: "SHA256:" and the unpadded Base64 of the
  // SHA-256 digest of the blob; cut when the buffer is full.
  bool GeneratePublicKeyFingerprintSha256(char* buffer, int size);

  // The current method instance, or null (borrowed).
  _PublicKeyMethod* GetCurrentMethod() const { return current_; }

 private:
  bool AddPublicKeyMethod(_PublicKeyMethod* prototype);
  bool SelectPublicKeyMethod(const char* name, bool reset);
  bool ConstructFingerprint(_Block* blob, char* buffer, int size);
  // Takes the private part of a generic key into the method of its type,
  // which keeps a public part loaded before.
  bool TakePrivateKey(EVP_PKEY* key);
  static bool SeekToNextSpace(FILE* file);
  static bool ReadStringToNextSpace(FILE* file, char* buffer, int size);

  _PublicKeyMethod* methods_[kPublicKeyMethodRoom];
  int methodCount_;
  _PublicKeyMethod* current_;
};
