// The known host keys of the current user and the decision on a key a server
// presents: a known key is accepted silently; an unknown one is put to the
// user, who accepts it once, accepts it always (it is stored), or cancels.
// The question itself is asked by a prompt the owner installs (the host key
// dialog); without one, unknown keys are rejected.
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
  kHostKeyFingerprintSize = 385,  // fingerprint text: 384 characters + terminator
};

struct _HostKeyEntry {
  char hostName[kHostKeyNameSize];
  uint8_t* key;  // keyLength bytes of the host key blob, or null
  uint32_t keyLength;
};

// The user's answers, with the identifiers of the dialog's buttons.
enum HostKeyChoice : int {
  HostKeyCancel = 2,
  HostKeyAcceptAlways = 1007,
  HostKeyAcceptOnce = 1037,
};

struct _HostKeyQuestion {
  const char* host;
  const char* algorithm;
  const char* fingerprint;  // lower-case hexadecimal pairs separated by ':'
  const char* message;      // the full text the dialog shows
  int otherKeysOfHost;      // stored keys of this host that differ from the presented one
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
  void SetHostKeyPrompt(HostKeyPrompt prompt, void* promptData);

  // The decision for a presented key; see VerifyHostKey.
  bool VerifyPresentedKey(const char* host, const char* algorithm, const uint8_t* key, int keyLength,
                          const uint8_t* fingerprint, int fingerprintLength);

 private:
  int FindLocked(const char* host, const uint8_t* key, int keyLength);
  bool AppendLocked(const char* host, const uint8_t* key, int keyLength);
  void SaveLocked();

  GrowableArray* entries_;
  CRITICAL_SECTION lock_;
  HostKeyPrompt prompt_;
  void* promptData_;
};

// The host key slot of a drive's UserInterfaceDelegateT; context is the
// HostKeyListT. The method record's name is the key's algorithm.
bool VerifyHostKey(void* context, const char* host, _HostKeyMethod* method, const uint8_t* key, int keyLength,
                   const uint8_t* fingerprint, int fingerprintLength);

// "%02x" pairs joined by ':', cut to whole pairs that fit 384 characters.
void FormatFingerprint(const uint8_t* fingerprint, int length, char* text, int size);
// The question for an unknown key, at most 1024 characters: a host name too
// long to fit is shortened and ends in "...".
void FormatHostKeyMessage(const char* host, const char* algorithm, const char* fingerprint, char* text, int size);
