// PublicKeyT: an SSH key (user key pair, host key, or a key the manager
// makes, imports or exports) in blob, one-line text, public key file and PEM
// private key forms, with signatures and fingerprints.
#pragma once

#include <cstdio>

#include "connection/Export.h"
#include "connection/PublicKeyMethod.h"
#include "connection/transport/Block.h"

// OpenSSL's passphrase callback form: buffer, its size, write flag, data.
typedef int (*PassphraseCallback)(char* buffer, int size, int writing, void* data);

enum {
  kPublicKeyMethodRoom = 2,
  kKeyTextSize = 65537,
  kPrivateKeyFileLimit = 65536,
  kFingerprintSize = 48,
};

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

  bool LoadPrivateKeyFromString(const char* pem, PassphraseCallback callback, void* callbackData);
  bool SavePrivateKeyToString(char* buffer, int* size, const char* passphrase);
  bool LoadPrivateKeyFromFile(const char* path, PassphraseCallback callback, void* callbackData);
  bool SavePrivateKeyToFile(const char* path, const char* passphrase);

  bool LoadPublicKeyFromBlob(_Block* blob);
  bool SavePublicKeyToBlob(_Block* blob);
  bool VerifyPublicKeySignature(_Block* data, _Block* signature);
  bool GeneratePublicKeySignature(_Block* data, _Block* output);
  bool IsValidPair();
  _Block* PublicKeyPreferredHash(_Block* data, bool md5);

  bool LoadPublicKeyFromString(const char* text);
  bool SavePublicKeyToString(char* buffer, int* size);
  bool LoadPublicKeyFromFile(const char* path);
  bool SavePublicKeyToFile(const char* path, const char* comment);
  bool GeneratePublicKeyFingerprint(char* buffer, int size);

  // The current method instance, or null (borrowed).
  _PublicKeyMethod* GetCurrentMethod() const { return current_; }

 private:
  bool AddPublicKeyMethod(_PublicKeyMethod* prototype);
  bool SelectPublicKeyMethod(const char* name, bool reset);
  bool ConstructFingerprint(_Block* blob, char* buffer, int size);
  static bool SeekToNextSpace(FILE* file);
  static bool ReadStringToNextSpace(FILE* file, char* buffer, int size);

  _PublicKeyMethod* methods_[kPublicKeyMethodRoom];
  int methodCount_;
  _PublicKeyMethod* current_;
};
