// The known host keys of the current user and the decision on a key a server
// presents: a known key is accepted silently; an unknown one is put to the
// user, who accepts it once, accepts it always (it is stored), or cancels. A
// key that differs from every key stored for its server is no unknown key
// but a changed one: the user is warned, and may replace the stored keys
// with it, connect once, or cancel (the default). Servers are named as the
// connection library reports them: "host" for port 22, "[host]:port" else.
// The question itself is asked by a prompt the owner installs (the host key
// dialog); without one, unknown and changed keys are rejected.
#pragma once

#include <cstdint>

#include "common/Containers.h"

struct _HostKeyMethod;

// Where the host keys live, below HKEY_CURRENT_USER.
extern const char kHostKeysKeyPath[];

enum {
  kHostKeyNameSize = 257,         // host name: 256 characters + terminator
  kHostKeyLimit = 65536,          // longest key blob kept
  kHostKeyMessageSize = 1025,     // question text: 1024 characters + terminator
  kHostKeyChangedMessageSize = 2049,  // the changed-key warning: 2048 characters + terminator
  kHostKeyFingerprintSize = 385,  // fingerprint text: 384 characters + terminator
  kHostKeyListedKeys = 6,         // stored keys the warning lists one by one
};

struct _HostKeyEntry {
  char hostName[kHostKeyNameSize];
  uint8_t* key;  // keyLength bytes of the host key blob, or null
  uint32_t keyLength;
};

// The user's answers, with the identifiers of the dialogs' buttons. Accept
// Once is also the changed-key warning's "Connect Once".
enum HostKeyChoice : int {
  HostKeyCancel = 2,
  HostKeyAcceptAlways = 1007,
  HostKeyAcceptOnce = 1037,
  HostKeyReplace = 1090,
};

struct _HostKeyQuestion {
  const char* host;
  const char* algorithm;
  const char* fingerprint;  // MD5: lower-case hexadecimal pairs separated by ':'
  const char* message;      // the full text the dialog shows
  // Stored keys of this host, none of them the presented one. More than 0:
  // the key changed, and the question is the warning (Replace, Connect Once
  // or Cancel); 0: the key is unknown (Accept Always, Accept Once or Cancel).
  int otherKeysOfHost;
  const char* sha256Fingerprint;  // "SHA256:" and unpadded Base64, as ssh-keygen -l shows it
};

typedef HostKeyChoice (*HostKeyPrompt)(void* promptData, const _HostKeyQuestion* question);

class HostKeyListT {
 public:
  HostKeyListT();
  ~HostKeyListT();
  HostKeyListT(const HostKeyListT&) = delete;
  HostKeyListT& operator=(const HostKeyListT&) = delete;

  // Appends the registry's entries to the list.
  void LoadHostKeys();
  // Rewrites the registry from the list; an empty list leaves it alone.
  void SaveHostKeys();
  int HostKeyCount();
  // The first entry for exactly this host name with exactly these key bytes,
  // or -1. Entries without a name or a key match nothing.
  int FindHostKey(const char* host, const uint8_t* key, int keyLength);
  // Adds an entry (the name cut to 256 characters); false for a key that is
  // empty or longer than kHostKeyLimit, which is not kept.
  bool AppendHostKey(const char* host, const uint8_t* key, int keyLength);
  // The stored keys of this host name whose key is not empty.
  int CountHostKeys(const char* host);
  void SetHostKeyPrompt(HostKeyPrompt prompt, void* promptData);

  // The decision for a presented key; see VerifyHostKey.
  bool VerifyPresentedKey(const char* host, const char* algorithm, const uint8_t* key, int keyLength,
                          const uint8_t* fingerprint, int fingerprintLength);

 private:
  int FindLocked(const char* host, const uint8_t* key, int keyLength) REQUIRES(lock_);
  bool AppendLocked(const char* host, const uint8_t* key, int keyLength) REQUIRES(lock_);
  // Stores the accepted key: beside the host's other keys, or (replace) in
  // their place.
  void StoreLocked(const char* host, const uint8_t* key, int keyLength, bool replace) REQUIRES(lock_);
  void SaveLocked() REQUIRES(lock_);

  CRITICAL_SECTION lock_;
  GrowableArray* entries_ GUARDED_BY(lock_);
  HostKeyPrompt prompt_;
  void* promptData_;
};

// The host key slot of a drive's UserInterfaceDelegateT; context is the
// HostKeyListT. The method record's name is the key's algorithm.
bool VerifyHostKey(void* context, const char* host, _HostKeyMethod* method, const uint8_t* key, int keyLength,
                   const uint8_t* fingerprint, int fingerprintLength);

// "%02x" pairs joined by ':', cut to whole pairs that fit 384 characters.
void FormatFingerprint(const uint8_t* fingerprint, int length, char* text, int size);
// The question for an unknown key, at most 1024 characters, with both
// fingerprints (MD5 pairs, "SHA256:..."): a host name too long to fit is
// shortened and ends in "...".
void FormatHostKeyMessage(const char* host, const char* algorithm, const char* fingerprint,
                          const char* sha256Fingerprint, char* text, int size);
// The warning for a changed key, at most 2048 characters: the presented
// key's fingerprints and the stored keys' lines (FormatStoredHostKey, each
// ending in CR LF), the host name shortened as above.
void FormatHostKeyChangedMessage(const char* host, const char* algorithm, const char* fingerprint,
                                 const char* sha256Fingerprint, const char* storedKeys, char* text, int size);
// One stored key as the warning lists it: its key type (the blob's first
// string), "MD5:" with its pairs and its "SHA256:" fingerprint, then CR LF.
void FormatStoredHostKey(const uint8_t* key, int keyLength, char* text, int size);
