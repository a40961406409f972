// Data protection for the current user: AES-256-GCM under a random 32-byte
// key.
//
// Blob layout: version (1 byte, authenticated as additional data), nonce
// (12 random bytes), ciphertext (as long as the plaintext), tag (16 bytes).
//
// Where the login keyring answers (platform/keyring), the key lives there,
// one per configuration folder, so that a copy of the folder opens nothing.
// Otherwise it is the file $QUILLMERE_HOME/protect.key, and the process says
// once on standard error that the key is kept beside the data.
//
// Moving to the keyring: when the keyring answers and holds no key for the
// folder, a key file that is there goes into the keyring (and the file is
// removed once the keyring gives the key back), else a new key is made
// there. That step runs under an exclusive lock on the folder, so concurrent
// first uses end with one key. A key file that is still there beside a key in
// the keyring (made while the keyring was unavailable) keeps opening the
// blobs it made; new blobs use the keyring's key.
//
// The key file is made on first use: the key goes into a private temporary
// file that is then hard-linked to the final name, which fails when another
// process got there first; either way everybody then reads the one file that
// is in place. A key file that is not a regular file owned by the caller,
// that grants the group or others any access, or that does not hold exactly
// 32 bytes is refused rather than used, so a key that others could read or
// that was damaged never protects anything.
#include "platform/protect.h"

#include <fcntl.h>
#include <limits.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/environment.h"
#include "platform/keyring.h"
#include "platform/securememory.h"

namespace {

constexpr BYTE kBlobVersion = 1;
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kBlobOverhead = 1 + kNonceSize + kTagSize;
// EVP updates take int lengths.
constexpr size_t kChunk = 1u << 30;

// Key material that is wiped when it goes out of scope.
struct _ProtectKey {
  unsigned char bytes[kKeySize];
  ~_ProtectKey() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

std::string GetKeyPath() { return GetUserHomeDirectory() + "/protect.key"; }

bool ReadAll(int fd, unsigned char* buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = read(fd, buffer + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const unsigned char* buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = write(fd, buffer + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

enum class KeyFileState { Read, Missing, Refused };

KeyFileState ReadKeyFile(const std::string& path, _ProtectKey* key) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? KeyFileState::Missing : KeyFileState::Refused;
  struct stat st;
  bool usable = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
                (st.st_mode & (S_IRWXG | S_IRWXO)) == 0 && st.st_size == static_cast<off_t>(kKeySize);
  // One more byte than expected must not be there (the file may have grown
  // since fstat).
  unsigned char extra;
  usable = usable && ReadAll(fd, key->bytes, kKeySize) && read(fd, &extra, 1) == 0;
  close(fd);
  return usable ? KeyFileState::Read : KeyFileState::Refused;
}

// Puts a new random key file in place unless one is there already.
bool CreateKeyFile(const std::string& path) {
  _ProtectKey fresh;
  if (RAND_priv_bytes(fresh.bytes, sizeof fresh.bytes) != 1) return false;
  unsigned char suffix[8];
  if (RAND_bytes(suffix, sizeof suffix) != 1) return false;
  char name[32];
  snprintf(name, sizeof name, ".%02x%02x%02x%02x%02x%02x%02x%02x", suffix[0], suffix[1], suffix[2], suffix[3],
           suffix[4], suffix[5], suffix[6], suffix[7]);
  std::string temporary = path + name;

  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool written = fchmod(fd, 0600) == 0 && WriteAll(fd, fresh.bytes, sizeof fresh.bytes) && fsync(fd) == 0;
  written = close(fd) == 0 && written;
  bool placed = false;
  if (written) {
    if (link(temporary.c_str(), path.c_str()) == 0 || errno == EEXIST) {
      placed = true;
    } else if (errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS) {
      // File systems without hard links: a rename that never replaces.
      placed = renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0 || errno == EEXIST;
    }
  }
  unlink(temporary.c_str());
  return placed;
}

// Reads the key file, making it when missing.
bool LoadKeyFile(const std::string& path, _ProtectKey* key) {
  // A second round reads the file that this process or a concurrent one put
  // in place; a third covers a file that vanished in between.
  for (int attempt = 0; attempt < 3; ++attempt) {
    switch (ReadKeyFile(path, key)) {
      case KeyFileState::Read:
        return true;
      case KeyFileState::Refused:
        return false;
      case KeyFileState::Missing:
        if (!CreateKeyFile(path)) return false;
        break;
    }
  }
  return false;
}

std::atomic<bool> gFileKeyWarned{false};

void WarnOfFileKey(const std::string& path) {
  if (gFileKeyWarned.exchange(true)) return;
  fprintf(stderr,
          "quillmere: warning: no login keyring (Secret Service) is available; the data protection key is kept "
          "in %s, so a copy of that folder opens the saved passwords and keys\n",
          path.c_str());
}

// Holds an exclusive lock on a folder while it lives.
class FolderLockT {
 public:
  explicit FolderLockT(const std::string& folder) : fd_(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ >= 0) {
      int locked;
      do locked = flock(fd_, LOCK_EX);
      while (locked != 0 && errno == EINTR);
      if (locked != 0) {
        close(fd_);
        fd_ = -1;
      }
    }
  }
  ~FolderLockT() {
    if (fd_ >= 0) close(fd_);
  }
  FolderLockT(const FolderLockT&) = delete;
  FolderLockT& operator=(const FolderLockT&) = delete;

 private:
  int fd_;
};

// The keys that may open a blob: the one new blobs are made with and, beside
// a key in the keyring, a key file left from a time without it.
struct _ProtectKeys {
  _ProtectKey current;
  _ProtectKey earlier;
  bool hasEarlier = false;
};

enum class KeySource { Found, Refused, Unavailable };

// Puts the folder's key into the keyring: the key file's when there is one,
// else a new one. Runs under the folder lock.
KeySource MoveKeyToKeyring(const std::string& folder, const std::string& path, _ProtectKey* key) {
  switch (LookUpKeyringKey(folder, key->bytes, kKeySize)) {
    case KeyringState::Found:
      return KeySource::Found;  // another process was first
    case KeyringState::Damaged:
      return KeySource::Refused;
    case KeyringState::Unavailable:
      return KeySource::Unavailable;
    case KeyringState::Missing:
      break;
  }
  bool fromFile = false;
  switch (ReadKeyFile(path, key)) {
    case KeyFileState::Read:
      fromFile = true;
      break;
    case KeyFileState::Refused:
      return KeySource::Refused;
    case KeyFileState::Missing:
      if (RAND_priv_bytes(key->bytes, sizeof key->bytes) != 1) return KeySource::Refused;
      break;
  }
  if (!StoreKeyringKey(folder, key->bytes, kKeySize)) return KeySource::Unavailable;
  // The file goes only once the keyring gives back the very key it held.
  _ProtectKey stored;
  if (LookUpKeyringKey(folder, stored.bytes, kKeySize) != KeyringState::Found ||
      CRYPTO_memcmp(stored.bytes, key->bytes, kKeySize) != 0)
    return KeySource::Unavailable;
  if (fromFile) unlink(path.c_str());
  return KeySource::Found;
}

KeySource LoadKeyringKeys(const std::string& folder, const std::string& path, _ProtectKeys* keys) {
  switch (LookUpKeyringKey(folder, keys->current.bytes, kKeySize)) {
    case KeyringState::Found:
      keys->hasEarlier = ReadKeyFile(path, &keys->earlier) == KeyFileState::Read;
      return KeySource::Found;
    case KeyringState::Damaged:
      return KeySource::Refused;
    case KeyringState::Unavailable:
      return KeySource::Unavailable;
    case KeyringState::Missing:
      break;
  }
  // A folder on a file system without locks still moves its key; only two
  // first uses at the same moment could then make two.
  FolderLockT lock(folder);
  return MoveKeyToKeyring(folder, path, &keys->current);
}

bool LoadProtectKeys(_ProtectKeys* keys) {
  std::string home = GetUserHomeDirectory();
  if (!EnsureDirectory(home, 0700)) return false;
  std::string path = GetKeyPath();
  // The keyring knows the folder by its resolved path.
  char resolved[PATH_MAX];
  if (realpath(home.c_str(), resolved)) {
    switch (LoadKeyringKeys(resolved, path, keys)) {
      case KeySource::Found:
        return true;
      case KeySource::Refused:
        return false;
      case KeySource::Unavailable:
        break;
    }
  }
  if (!LoadKeyFile(path, &keys->current)) return false;
  WarnOfFileKey(path);
  return true;
}

// Encrypts or decrypts length bytes in pieces an EVP update accepts.
bool UpdateInChunks(EVP_CIPHER_CTX* context, bool encrypt, const BYTE* in, size_t length, BYTE* out) {
  for (size_t done = 0; done < length;) {
    size_t piece = length - done < kChunk ? length - done : kChunk;
    int produced = 0;
    int ok = encrypt ? EVP_EncryptUpdate(context, out + done, &produced, in + done, static_cast<int>(piece))
                     : EVP_DecryptUpdate(context, out + done, &produced, in + done, static_cast<int>(piece));
    if (ok != 1 || static_cast<size_t>(produced) != piece) return false;
    done += piece;
  }
  return true;
}

// Runs AES-256-GCM over in: encrypting, tag is written; decrypting, tag is
// checked. The version byte is the additional authenticated data.
bool RunCipher(bool encrypt, const _ProtectKey& key, const BYTE* nonce, const BYTE* in, size_t length, BYTE* out,
               BYTE* tag) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  bool ok = cipher && context;
  int ignored = 0;
  const BYTE version = kBlobVersion;
  if (ok)
    ok = (encrypt ? EVP_EncryptInit_ex2(context, cipher, key.bytes, nonce, nullptr)
                  : EVP_DecryptInit_ex2(context, cipher, key.bytes, nonce, nullptr)) == 1;
  if (ok)
    ok = (encrypt ? EVP_EncryptUpdate(context, nullptr, &ignored, &version, 1)
                  : EVP_DecryptUpdate(context, nullptr, &ignored, &version, 1)) == 1;
  if (ok) ok = UpdateInChunks(context, encrypt, in, length, out);
  if (ok && !encrypt) ok = EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) == 1;
  BYTE finalBlock[16];
  if (ok)
    ok = (encrypt ? EVP_EncryptFinal_ex(context, finalBlock, &ignored)
                  : EVP_DecryptFinal_ex(context, finalBlock, &ignored)) == 1;
  if (ok && encrypt) ok = EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) == 1;
  EVP_CIPHER_CTX_free(context);  // wipes the expanded key
  EVP_CIPHER_free(cipher);
  return ok;
}

}  // namespace

bool CryptProtectData(const DATA_BLOB* in, DATA_BLOB* out) {
  if (!in || !out || (in->cbData && !in->pbData)) return false;
  out->cbData = 0;
  out->pbData = nullptr;
  size_t length = in->cbData;
  if (length > 0xFFFFFFFFu - kBlobOverhead) return false;

  _ProtectKeys keys;
  if (!LoadProtectKeys(&keys)) return false;
  size_t total = length + kBlobOverhead;
  BYTE* blob = static_cast<BYTE*>(malloc(total));
  if (!blob) return false;
  BYTE* nonce = blob + 1;
  BYTE* body = nonce + kNonceSize;
  BYTE* tag = body + length;
  blob[0] = kBlobVersion;
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1 ||
      !RunCipher(true, keys.current, nonce, in->pbData, length, body, tag)) {
    OPENSSL_cleanse(blob, total);
    free(blob);
    return false;
  }
  out->cbData = static_cast<DWORD>(total);
  out->pbData = blob;
  return true;
}

bool CryptUnprotectData(const DATA_BLOB* in, DATA_BLOB* out) {
  if (!in || !out || (in->cbData && !in->pbData)) return false;
  out->cbData = 0;
  out->pbData = nullptr;
  if (in->cbData < kBlobOverhead || in->pbData[0] != kBlobVersion) return false;

  _ProtectKeys keys;
  if (!LoadProtectKeys(&keys)) return false;
  size_t length = in->cbData - kBlobOverhead;
  const BYTE* nonce = in->pbData + 1;
  const BYTE* body = nonce + kNonceSize;
  // The tag is copied because the cipher's tag setter takes a writable buffer.
  BYTE tag[kTagSize];
  memcpy(tag, body + length, kTagSize);
  // The plaintext is a secret: a secure block (never null, even for an
  // empty plaintext), which LocalFree wipes.
  BYTE* plain = static_cast<BYTE*>(AllocateSecureMemory(length));
  if (!plain) return false;
  // GCM's tag tells the right key from a wrong one.
  if (!RunCipher(false, keys.current, nonce, body, length, plain, tag) &&
      !(keys.hasEarlier && RunCipher(false, keys.earlier, nonce, body, length, plain, tag))) {
    FreeSecureMemory(plain);
    return false;
  }
  out->cbData = static_cast<DWORD>(length);
  out->pbData = plain;
  return true;
}
