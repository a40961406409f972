// Known host keys under "Software\\Quillmere\\Hostkeys", one "Host %03d"
// subkey per entry with "Hostname" (string) and "Hostkey" (binary).
#include "Service/HostKeys.h"

#include <cstring>
#include <string>

#include "Service/SessionList.h"
#include "common/Fatal.h"
#include "common/Memory.h"
#include "common/Strings.h"
#include "connection/transport/Algorithms.h"
#include "platform/registry.h"

const char kHostKeysKeyPath[] = "Software\\Quillmere\\Hostkeys";

namespace {

enum { kHostKeyGrowthStep = 16, kHostSubkeyNameLimit = 32 };

const char kHostPrefix[] = "Host ";

const char kMessageFormat[] =
    "'%s' presented a host key that wasn't found in our host key list.\r\n \r\n"
    "If this is your first time connecting to this server, this is normal, but you should still make sure that "
    "the following fingerprint is valid by asking your server's administrator.\r\n \r\n"
    "Server's host key fingerprint (%s): %s";

void ReleaseEntry(void* record) {
  _HostKeyEntry* entry = static_cast<_HostKeyEntry*>(record);
  if (entry->key) MemFree(entry->key);
  entry->key = nullptr;
  entry->keyLength = 0;
}

_HostKeyEntry* EntryAt(GrowableArray* entries, int index) {
  return static_cast<_HostKeyEntry*>(ArrayAt(entries, index));
}

// Reads "Hostname" and "Hostkey" of one subkey; a missing or wrongly typed
// value leaves its field empty.
void ReadEntry(HKEY subkey, _HostKeyEntry* entry) {
  DWORD type = REG_NONE;
  DWORD size = kHostKeyNameSize;
  char name[kHostKeyNameSize];
  if (RegQueryValueExA(subkey, "Hostname", &type, name, &size) == ERROR_SUCCESS && type == REG_SZ) {
    name[size < kHostKeyNameSize ? size : kHostKeyNameSize - 1] = '\0';
    CopyString(entry->hostName, name, sizeof entry->hostName);
  }
  size = 0;
  if (RegQueryValueExA(subkey, "Hostkey", &type, nullptr, &size) != ERROR_SUCCESS || type != REG_BINARY) return;
  if (size == 0 || size > kHostKeyLimit) return;
  uint8_t* key = static_cast<uint8_t*>(MemAlloc(size));
  DWORD room = size;
  if (RegQueryValueExA(subkey, "Hostkey", &type, key, &room) != ERROR_SUCCESS || type != REG_BINARY || room != size) {
    MemFree(key);
    return;
  }
  entry->key = key;
  entry->keyLength = size;
}

}  // namespace

void FormatFingerprint(const uint8_t* fingerprint, int length, char* text, int size) {
  FATAL_UNLESS(text && size > 0 && length >= 0);
  std::string out;
  for (int i = 0; i < length; ++i) {
    size_t needed = out.empty() ? 2 : 3;
    if (out.size() + needed > kHostKeyFingerprintSize - 1) break;
    char pair[4];
    FormatString(pair, sizeof pair, "%s%02x", out.empty() ? "" : ":", fingerprint[i]);
    out += pair;
  }
  CopyString(text, out.c_str(), static_cast<size_t>(size));
}

void FormatHostKeyMessage(const char* host, const char* algorithm, const char* fingerprint, char* text, int size) {
  FATAL_UNLESS(host && algorithm && fingerprint && text && size > 0);
  const size_t limit = kHostKeyMessageSize - 1;
  // The text's length without the host name decides how much of it fits.
  size_t rest = strlen(kMessageFormat) - 6 + strlen(algorithm) + strlen(fingerprint);
  size_t room = rest < limit ? limit - rest : 0;
  std::string name = host;
  if (name.size() > room) name = room > 3 ? name.substr(0, room - 3) + "..." : std::string("...").substr(0, room);
  std::string message(limit + 1, '\0');
  FormatString(message.data(), message.size(), kMessageFormat, name.c_str(), algorithm, fingerprint);
  CopyString(text, message.c_str(), static_cast<size_t>(size));
}

HostKeyListT::HostKeyListT()
    : entries_(CreateArray(sizeof(_HostKeyEntry), kHostKeyGrowthStep, ReleaseEntry)),
      prompt_(nullptr),
      promptData_(nullptr) {
  InitializeCriticalSection(&lock_);
}

HostKeyListT::~HostKeyListT() {
  DestroyArray(entries_);
  DeleteCriticalSection(&lock_);
}

void HostKeyListT::LoadHostKeys() {
  ListLockT hold(&lock_);
  ReadNumberedList(kHostKeysKeyPath, kHostPrefix, kHostSubkeyNameLimit, [this](HKEY subkey) {
    _HostKeyEntry entry = {};
    ReadEntry(subkey, &entry);
    ArrayAppend(entries_, &entry);
  });
}

void HostKeyListT::SaveHostKeys() {
  ListLockT hold(&lock_);
  SaveLocked();
}

void HostKeyListT::SaveLocked() {
  if (ArrayCount(entries_) == 0) return;
  WriteNumberedList(
      kHostKeysKeyPath, kHostPrefix, ArrayCount(entries_), [](int) { return true; },
      [this](int i, HKEY subkey) {
        const _HostKeyEntry* entry = EntryAt(entries_, i);
        RegSetValueExA(subkey, "Hostname", REG_SZ, entry->hostName, static_cast<DWORD>(strlen(entry->hostName) + 1));
        RegSetValueExA(subkey, "Hostkey", REG_BINARY, entry->key, entry->keyLength);
      });
}

int HostKeyListT::HostKeyCount() {
  ListLockT hold(&lock_);
  return ArrayCount(entries_);
}

int HostKeyListT::FindHostKey(const char* host, const uint8_t* key, int keyLength) {
  ListLockT hold(&lock_);
  return FindLocked(host, key, keyLength);
}

int HostKeyListT::FindLocked(const char* host, const uint8_t* key, int keyLength) {
  FATAL_UNLESS(host && keyLength >= 0 && (key || keyLength == 0));
  if (keyLength == 0 || *host == '\0') return -1;
  for (int i = 0; i < ArrayCount(entries_); ++i) {
    const _HostKeyEntry* entry = EntryAt(entries_, i);
    if (strcmp(entry->hostName, host) != 0 || entry->keyLength != static_cast<uint32_t>(keyLength)) continue;
    if (memcmp(entry->key, key, static_cast<size_t>(keyLength)) == 0) return i;
  }
  return -1;
}

bool HostKeyListT::AppendHostKey(const char* host, const uint8_t* key, int keyLength) {
  ListLockT hold(&lock_);
  return AppendLocked(host, key, keyLength);
}

bool HostKeyListT::AppendLocked(const char* host, const uint8_t* key, int keyLength) {
  FATAL_UNLESS(host && keyLength >= 0 && (key || keyLength == 0));
  if (keyLength == 0 || keyLength > kHostKeyLimit) return false;
  _HostKeyEntry entry = {};
  CopyString(entry.hostName, host, sizeof entry.hostName);
  entry.key = static_cast<uint8_t*>(MemAlloc(static_cast<size_t>(keyLength)));
  memcpy(entry.key, key, static_cast<size_t>(keyLength));
  entry.keyLength = static_cast<uint32_t>(keyLength);
  ArrayAppend(entries_, &entry);
  return true;
}

void HostKeyListT::SetHostKeyPrompt(HostKeyPrompt prompt, void* promptData) {
  ListLockT hold(&lock_);
  prompt_ = prompt;
  promptData_ = promptData;
}

bool HostKeyListT::VerifyPresentedKey(const char* host, const char* algorithm, const uint8_t* key, int keyLength,
                                      const uint8_t* fingerprint, int fingerprintLength) {
  FATAL_UNLESS(host && algorithm && (fingerprint || fingerprintLength == 0));
  HostKeyPrompt prompt = nullptr;
  void* promptData = nullptr;
  int otherKeys = 0;
  {
    ListLockT hold(&lock_);
    if (FindLocked(host, key, keyLength) >= 0) return true;
    prompt = prompt_;
    promptData = promptData_;
    for (int i = 0; i < ArrayCount(entries_); ++i) {
      const _HostKeyEntry* entry = EntryAt(entries_, i);
      if (entry->keyLength > 0 && strcmp(entry->hostName, host) == 0) ++otherKeys;
    }
  }
  if (!prompt) return false;
  char fingerprintText[kHostKeyFingerprintSize];
  FormatFingerprint(fingerprint, fingerprintLength, fingerprintText, sizeof fingerprintText);
  char message[kHostKeyMessageSize];
  FormatHostKeyMessage(host, algorithm, fingerprintText, message, sizeof message);
  _HostKeyQuestion question = {host, algorithm, fingerprintText, message, otherKeys};
  // The lock is not held while the user decides: other connections go on.
  switch (prompt(promptData, &question)) {
    case HostKeyAcceptOnce:
      return true;
    case HostKeyAcceptAlways: {
      ListLockT hold(&lock_);
      // Another connection may have stored the same key meanwhile.
      if (FindLocked(host, key, keyLength) < 0 && AppendLocked(host, key, keyLength)) SaveLocked();
      return true;
    }
    default:
      return false;
  }
}

bool VerifyHostKey(void* context, const char* host, _HostKeyMethod* method, const uint8_t* key, int keyLength,
                   const uint8_t* fingerprint, int fingerprintLength) {
  FATAL_UNLESS(context && method);
  return static_cast<HostKeyListT*>(context)->VerifyPresentedKey(host, method->name, key, keyLength, fingerprint,
                                                                 fingerprintLength);
}
