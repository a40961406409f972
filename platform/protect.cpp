// Data protection for the current user: AES-256-GCM under a random 32-byte
// key in $QUILLMERE_HOME/protect.key.
//
// Blob layout: version (1 byte, authenticated as additional data), nonce
// (12 random bytes), ciphertext (as long as the plaintext), tag (16 bytes).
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
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/environment.h"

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

bool LoadProtectKey(_ProtectKey* key) {
  std::string home = GetUserHomeDirectory();
  if (!EnsureDirectory(home, 0700)) return false;
  std::string path = GetKeyPath();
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

  _ProtectKey key;
  if (!LoadProtectKey(&key)) return false;
  size_t total = length + kBlobOverhead;
  BYTE* blob = static_cast<BYTE*>(malloc(total));
  if (!blob) return false;
  BYTE* nonce = blob + 1;
  BYTE* body = nonce + kNonceSize;
  BYTE* tag = body + length;
  blob[0] = kBlobVersion;
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1 ||
      !RunCipher(true, key, nonce, in->pbData, length, body, tag)) {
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

  _ProtectKey key;
  if (!LoadProtectKey(&key)) return false;
  size_t length = in->cbData - kBlobOverhead;
  const BYTE* nonce = in->pbData + 1;
  const BYTE* body = nonce + kNonceSize;
  // The tag is copied because the cipher's tag setter takes a writable buffer.
  BYTE tag[kTagSize];
  memcpy(tag, body + length, kTagSize);
  // Never a null buffer, even for an empty plaintext.
  BYTE* plain = static_cast<BYTE*>(malloc(length ? length : 1));
  if (!plain) return false;
  if (!RunCipher(false, key, nonce, body, length, plain, tag)) {
    OPENSSL_cleanse(plain, length);
    free(plain);
    return false;
  }
  out->cbData = static_cast<DWORD>(length);
  out->pbData = plain;
  return true;
}
