// Known host keys under "Software\\Quillmere\\Hostkeys", one "Host %03d"
// subkey per entry with "Hostname" (string) and "Hostkey" (binary). The name
// carries the port as "[host]:port" unless it is 22, so lists written before
// ports were recorded read as keys of port 22.
#include "Service/HostKeys.h"

#include <cstring>
#include <string>

#include "Service/SessionList.h"
#include "common/Fatal.h"
#include "common/Memory.h"
#include "common/Strings.h"
#include "connection/PublicKey.h"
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
    "Server's host key fingerprint (%s): %s\r\n"
    "SHA256 fingerprint: %s";

// Said as plainly as the risk is: a key that changed may be an attacker's.
const char kChangedFormat[] =
    "WARNING: THE HOST KEY OF '%s' HAS CHANGED!\r\n \r\n"
    "The server presented a host key that is not among the keys stored for it. Someone may be intercepting "
    "this connection (a man-in-the-middle attack), or the server's administrator may have replaced its key. "
    "Do not connect until the administrator has confirmed the new fingerprint.\r\n \r\n"
    "Presented host key (%s):\r\n"
    "  MD5:%s\r\n"
    "  %s\r\n \r\n"
    "Stored host keys of this server:\r\n%s \r\n"
    "Replace: forget the stored keys and trust the presented one from now on.\r\n"
    "Connect Once: connect this time and change nothing.\r\n"
    "Cancel: do not connect.";

// Formats a message whose first "%s" is the host name, shortened so that
// the whole text fits limit characters; fixed is the length of everything
// but the host name.
template <typename... Rest>
void FormatWithHostName(const char* format, size_t fixed, size_t limit, const char* host, char* text, int size,
                        Rest... rest) {
  // With limit 100 and fixed 90 the room is 10, so a host name of 15 characters becomes its first
  // 7 and "...". With room for 3 or fewer, only dots remain.
  size_t room = fixed < limit ? limit - fixed : 0;
  std::string name = host;
  if (name.size() > room) name = room > 3 ? name.substr(0, room - 3) + "..." : std::string("...").substr(0, room);
  std::string message(limit + 1, '\0');
  FormatString(message.data(), message.size(), format, name.c_str(), rest...);
  CopyString(text, message.c_str(), static_cast<size_t>(size));
}

// Each entry owns its key block. The array is created with this function as its release callback,
// so two entries must not share a key pointer.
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
    // A registry string may be stored without its terminating zero, so one is added here; a value
    // that fills the buffer loses its last character to it.
    name[size < kHostKeyNameSize ? size : kHostKeyNameSize - 1] = '\0';
    CopyString(entry->hostName, name, sizeof entry->hostName);
  }
  size = 0;
  if (RegQueryValueExA(subkey, "Hostkey", &type, nullptr, &size) != ERROR_SUCCESS || type != REG_BINARY) return;
  // The entry keeps its name but has no key, so FindLocked cannot match it.
  if (size == 0 || size > kHostKeyLimit) return;
  uint8_t* key = static_cast<uint8_t*>(MemAlloc(size));
  DWORD room = size;
  // The value may have changed since its size was asked for. A longer one makes the call fail and
  // a shorter one makes room differ from size; either way the key is dropped rather than kept in
  // part.
  if (RegQueryValueExA(subkey, "Hostkey", &type, key, &room) != ERROR_SUCCESS || type != REG_BINARY || room != size) {
    MemFree(key);
    return;
  }
  entry->key = key;
  entry->keyLength = size;
}

}  // namespace

// Writes lower-case hex pairs with colons between them, so 16 bytes give 2 + 15 * 3 = 47
// characters. A fingerprint too long for kHostKeyFingerprintSize ends after the last whole pair
// that fits.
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

void FormatHostKeyMessage(const char* host, const char* algorithm, const char* fingerprint,
                          const char* sha256Fingerprint, char* text, int size) {
  FATAL_UNLESS(host && algorithm && fingerprint && sha256Fingerprint && text && size > 0);
  // Four "%s" in the format give way to everything but the host name.
  size_t fixed = strlen(kMessageFormat) - 8 + strlen(algorithm) + strlen(fingerprint) + strlen(sha256Fingerprint);
  FormatWithHostName(kMessageFormat, fixed, kHostKeyMessageSize - 1, host, text, size, algorithm, fingerprint,
                     sha256Fingerprint);
}

void FormatHostKeyChangedMessage(const char* host, const char* algorithm, const char* fingerprint,
                                 const char* sha256Fingerprint, const char* storedKeys, char* text, int size) {
  FATAL_UNLESS(host && algorithm && fingerprint && sha256Fingerprint && storedKeys && text && size > 0);
  // Five "%s" of two characters each give way here, hence 10; a placeholder added to the format
  // needs this number changed.
  size_t fixed = strlen(kChangedFormat) - 10 + strlen(algorithm) + strlen(fingerprint) + strlen(sha256Fingerprint) +
                 strlen(storedKeys);
  FormatWithHostName(kChangedFormat, fixed, kHostKeyChangedMessageSize - 1, host, text, size, algorithm, fingerprint,
                     sha256Fingerprint, storedKeys);
}

void FormatStoredHostKey(const uint8_t* key, int keyLength, char* text, int size) {
  FATAL_UNLESS(key && keyLength > 0 && text && size > 0);
  // The blob starts with its key type as an SSH string.
  std::string type = "(unknown type)";
  if (keyLength >= 4) {
    // The length is big-endian: a blob starting 00 00 00 07 "ssh-rsa" gives 7, and the seven bytes
    // after it are the type.
    uint32_t length = (uint32_t{key[0]} << 24) | (uint32_t{key[1]} << 16) | (uint32_t{key[2]} << 8) | key[3];
    // The length comes from the blob itself, so it is checked against the bytes that follow it
    // before they are read; a bad one leaves "(unknown type)".
    if (length > 0 && length < kMethodNameSize && length <= static_cast<uint32_t>(keyLength - 4))
      type.assign(reinterpret_cast<const char*>(key + 4), length);
  }
  char md5[kFingerprintSize];
  char sha256[kFingerprintSha256Size];
  FormatBlobFingerprintMd5(key, keyLength, md5, sizeof md5);
  FormatBlobFingerprintSha256(key, keyLength, sha256, sizeof sha256);
  FormatString(text, static_cast<size_t>(size), "  %s MD5:%s %s\r\n", type.c_str(), md5, sha256);
}

// Without a prompt, VerifyPresentedKey refuses every key not in the list, so SetHostKeyPrompt has
// to be called before unknown keys can be accepted.
HostKeyListT::HostKeyListT()
    : entries_(CreateArray(sizeof(_HostKeyEntry), kHostKeyGrowthStep, ReleaseEntry)),
      prompt_(nullptr),
      promptData_(nullptr) {
  InitializeCriticalSection(&lock_);
}

// No other thread may still use the list here, since the entries go without the lock being taken.
HostKeyListT::~HostKeyListT() {
  DestroyArray(entries_);
  DeleteCriticalSection(&lock_);
}

// Entries are added to those already in memory, so a second call would hold the stored ones twice.
void HostKeyListT::LoadHostKeys() {
  ListLockT hold(&lock_);
  // The callbacks run inside these calls, with the lock held.
  GrowableArray* entries = entries_;
  ReadNumberedList(kHostKeysKeyPath, kHostPrefix, kHostSubkeyNameLimit, [entries](HKEY subkey) {
    _HostKeyEntry entry = {};
    ReadEntry(subkey, &entry);
    // The entry's key block now belongs to the array, which is why it is not freed here.
    ArrayAppend(entries, &entry);
  });
}

void HostKeyListT::SaveHostKeys() {
  ListLockT hold(&lock_);
  SaveLocked();
}

// The caller must hold the lock. StoreLocked uses this directly, as it already works under the
// lock.
void HostKeyListT::SaveLocked() {
  // An empty list writes nothing, so whatever the registry holds stays there.
  if (ArrayCount(entries_) == 0) return;
  GrowableArray* entries = entries_;
  WriteNumberedList(
      kHostKeysKeyPath, kHostPrefix, ArrayCount(entries), [](int) { return true; },
      [entries](int i, HKEY subkey) {
        const _HostKeyEntry* entry = EntryAt(entries, i);
        // The size includes the terminating zero, as REG_SZ data should.
        RegSetValueExA(subkey, "Hostname", REG_SZ, entry->hostName, static_cast<DWORD>(strlen(entry->hostName) + 1));
        RegSetValueExA(subkey, "Hostkey", REG_BINARY, entry->key, entry->keyLength);
      });
}

int HostKeyListT::HostKeyCount() {
  ListLockT hold(&lock_);
  return ArrayCount(entries_);
}

// Gives the entry's index or -1. The index is only a snapshot: once the lock is released, another
// thread may replace keys and shift the entries.
int HostKeyListT::FindHostKey(const char* host, const uint8_t* key, int keyLength) {
  ListLockT hold(&lock_);
  return FindLocked(host, key, keyLength);
}

// The caller must hold the lock. Names are compared exactly, including case and any port part, so
// the host must be written the way it was stored.
int HostKeyListT::FindLocked(const char* host, const uint8_t* key, int keyLength) {
  FATAL_UNLESS(host && keyLength >= 0 && (key || keyLength == 0));
  if (keyLength == 0 || *host == '\0') return -1;
  for (int i = 0; i < ArrayCount(entries_); ++i) {
    const _HostKeyEntry* entry = EntryAt(entries_, i);
    // Equal lengths are required before memcmp, which would otherwise read past the shorter key.
    if (strcmp(entry->hostName, host) != 0 || entry->keyLength != static_cast<uint32_t>(keyLength)) continue;
    if (memcmp(entry->key, key, static_cast<size_t>(keyLength)) == 0) return i;
  }
  return -1;
}

bool HostKeyListT::AppendHostKey(const char* host, const uint8_t* key, int keyLength) {
  ListLockT hold(&lock_);
  return AppendLocked(host, key, keyLength);
}

// The caller must hold the lock and look for duplicates itself, as StoreLocked does. The key is
// copied, so the caller's buffer may go afterwards; an empty or too long key gives false and
// changes nothing.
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

// Both are set under one lock so that a connection verifying a key cannot pair the new prompt with
// the old data.
void HostKeyListT::SetHostKeyPrompt(HostKeyPrompt prompt, void* promptData) {
  ListLockT hold(&lock_);
  prompt_ = prompt;
  promptData_ = promptData;
}

int HostKeyListT::CountHostKeys(const char* host) {
  FATAL_UNLESS(host);
  ListLockT hold(&lock_);
  int count = 0;
  for (int i = 0; i < ArrayCount(entries_); ++i) {
    const _HostKeyEntry* entry = EntryAt(entries_, i);
    // Entries without a key are skipped, matching how VerifyPresentedKey counts a host's other
    // keys.
    if (entry->keyLength > 0 && strcmp(entry->hostName, host) == 0) ++count;
  }
  return count;
}

// The caller must hold the lock. With replace, all entries of the host go before the new key is
// added, so afterwards it is the only one stored for that name.
void HostKeyListT::StoreLocked(const char* host, const uint8_t* key, int keyLength, bool replace) {
  // A key too long to keep leaves the stored ones as they are.
  if (keyLength == 0 || keyLength > kHostKeyLimit) return;
  if (replace) {
    // Runs from the end so that deleting an entry does not move those still to be visited.
    for (int i = ArrayCount(entries_) - 1; i >= 0; --i)
      if (strcmp(EntryAt(entries_, i)->hostName, host) == 0) ArrayDelete(entries_, i);
  }
  // Another connection may have stored the same key meanwhile.
  if (FindLocked(host, key, keyLength) < 0) AppendLocked(host, key, keyLength);
  SaveLocked();
}

// An exact match is accepted at once; anything else goes to the prompt, worded by whether the host
// has other stored keys. True means the connection may go on, whether or not the key was stored:
// one over kHostKeyLimit can be accepted but is not kept, so it will be asked about again.
bool HostKeyListT::VerifyPresentedKey(const char* host, const char* algorithm, const uint8_t* key, int keyLength,
                                      const uint8_t* fingerprint, int fingerprintLength) {
  FATAL_UNLESS(host && algorithm && (fingerprint || fingerprintLength == 0));
  HostKeyPrompt prompt = nullptr;
  void* promptData = nullptr;
  int otherKeys = 0;
  std::string storedKeys;
  {
    // This scope does everything that needs the entries, including turning them into text, because
    // they may change once the lock is released. The prompt and its data are copied out together
    // for the same reason.
    ListLockT hold(&lock_);
    if (FindLocked(host, key, keyLength) >= 0) return true;
    prompt = prompt_;
    promptData = promptData_;
    for (int i = 0; i < ArrayCount(entries_); ++i) {
      const _HostKeyEntry* entry = EntryAt(entries_, i);
      if (entry->keyLength == 0 || strcmp(entry->hostName, host) != 0) continue;
      // Further keys are counted but not listed. With three more than kHostKeyListedKeys, the text
      // later ends in "and 3 more".
      if (++otherKeys > kHostKeyListedKeys) continue;
      // The 16 covers the fixed characters of FormatStoredHostKey's line: two leading spaces, "
      // MD5:", one space and the line end make 10, plus the terminator.
      char line[int{kMethodNameSize} + int{kFingerprintSize} + int{kFingerprintSha256Size} + 16];
      FormatStoredHostKey(entry->key, static_cast<int>(entry->keyLength), line, sizeof line);
      storedKeys += line;
    }
  }
  // With nobody to ask, an unknown or changed key is refused.
  if (!prompt) return false;
  if (otherKeys > kHostKeyListedKeys)
    storedKeys += "  and " + std::to_string(otherKeys - kHostKeyListedKeys) + " more\r\n";
  char fingerprintText[kHostKeyFingerprintSize];
  FormatFingerprint(fingerprint, fingerprintLength, fingerprintText, sizeof fingerprintText);
  // Starts empty so that a missing key shows an empty fingerprint.
  char sha256[kFingerprintSha256Size] = {};
  if (keyLength > 0) FormatBlobFingerprintSha256(key, keyLength, sha256, sizeof sha256);
  char message[kHostKeyChangedMessageSize];
  if (otherKeys > 0) {
    FormatHostKeyChangedMessage(host, algorithm, fingerprintText, sha256, storedKeys.c_str(), message, sizeof message);
  } else {
    FormatHostKeyMessage(host, algorithm, fingerprintText, sha256, message, sizeof message);
  }
  // The question points into this function's own buffers, so the prompt must not keep it after
  // returning.
  _HostKeyQuestion question = {host, algorithm, fingerprintText, message, otherKeys, sha256};
  // The lock is not held while the user decides: other connections go on.
  HostKeyChoice choice = prompt(promptData, &question);
  // Accepted for this connection only: the list stays unchanged and the next connection asks
  // again.
  if (choice == HostKeyAcceptOnce) return true;
  // A changed key is stored only in place of the old ones: kept beside
  // them, the old key would stay trusted as well.
  bool store = otherKeys > 0 ? choice == HostKeyReplace : choice == HostKeyAcceptAlways || choice == HostKeyReplace;
  // Cancel ends here, and so does Accept Always for a changed key, which is no valid answer to
  // that question.
  if (!store) return false;
  // The list may have changed during the prompt, so StoreLocked searches again under the new lock
  // instead of relying on the earlier search.
  ListLockT hold(&lock_);
  StoreLocked(host, key, keyLength, otherKeys > 0);
  return true;
}

// Adapts the list to a plain callback: context must be the HostKeyListT itself, since the cast
// cannot check it.
bool VerifyHostKey(void* context, const char* host, _HostKeyMethod* method, const uint8_t* key, int keyLength,
                   const uint8_t* fingerprint, int fingerprintLength) {
  FATAL_UNLESS(context && method);
  return static_cast<HostKeyListT*>(context)->VerifyPresentedKey(host, method->name, key, keyLength, fingerprint,
                                                                 fingerprintLength);
}
