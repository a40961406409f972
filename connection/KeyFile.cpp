#include "connection/KeyFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "common/Fatal.h"
#include "common/SecretBuffer.h"
#include "common/Strings.h"
#include "connection/OpenSshKeyFormat.h"
#include "connection/PuttyKeyFormat.h"

namespace {

bool Fail(_KeyFileResult* result, KeyFileError error, int systemError = 0) {
  result->error = error;
  result->systemError = systemError;
  return false;
}

// Whether the text says its key is encrypted, in any of the forms read:
// then a key that does not load was given the wrong passphrase.
bool IsEncryptedKeyText(const char* text) {
  if (IsOpenSshPrivateKeyText(text)) return IsOpenSshPrivateKeyEncrypted(text);
  if (IsPuttyPrivateKeyText(text)) return IsPuttyPrivateKeyEncrypted(text);
  // PEM: "Proc-Type: 4,ENCRYPTED" in a traditional key, or PKCS#8's
  // "BEGIN ENCRYPTED PRIVATE KEY".
  return strstr(text, "Proc-Type: 4,ENCRYPTED") != nullptr || strstr(text, "-----BEGIN ENCRYPTED PRIVATE KEY-----");
}

// Reads the whole file (at most the key size limit) into text.
bool ReadKeyText(int fd, SecretBufferT* text, size_t* length, _KeyFileResult* result) {
  *length = 0;
  for (;;) {
    ssize_t got = read(fd, text->Get() + *length, kPrivateKeyFileLimit + 1 - *length);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Fail(result, KeyFileSystemError, errno);
    if (got == 0) break;
    *length += static_cast<size_t>(got);
    if (*length > kPrivateKeyFileLimit) return Fail(result, KeyFileInvalidFormat);
  }
  text->Get()[*length] = '\0';
  // A key holds no NUL; one would hide what follows it.
  if (*length == 0 || strlen(text->Get()) != *length) return Fail(result, KeyFileInvalidFormat);
  return true;
}

}  // namespace

bool LoadPrivateKeyFile(PublicKeyT* key, const char* path, bool checkPermissions, PassphraseCallback callback,
                        void* callbackData, char* comment, int commentSize, _KeyFileResult* result) {
  FATAL_UNLESS(key != nullptr && path != nullptr && result != nullptr && (!comment || commentSize > 0));
  *result = _KeyFileResult{KeyFileLoaded, 0, 0};
  if (comment) comment[0] = '\0';
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Fail(result, KeyFileSystemError, errno);
  struct stat status = {};
  if (fstat(fd, &status) != 0 || S_ISDIR(status.st_mode)) {
    int error = S_ISDIR(status.st_mode) ? EISDIR : errno;
    close(fd);
    return Fail(result, KeyFileSystemError, error);
  }
  // As ssh: only the owner's own files are judged, and only the owner may
  // have any access to them.
  result->mode = static_cast<unsigned>(status.st_mode & 07777);
  if (checkPermissions && status.st_uid == getuid() && (status.st_mode & 077) != 0) {
    close(fd);
    return Fail(result, KeyFileUnprotected);
  }
  SecretBufferT text(kPrivateKeyFileLimit + 2);
  size_t length = 0;
  bool read = ReadKeyText(fd, &text, &length, result);
  close(fd);
  if (!read) return false;
  if (key->LoadPrivateKeyFromString(text.Get(), callback, callbackData, comment, commentSize)) return true;
  return Fail(result, IsEncryptedKeyText(text.Get()) ? KeyFileWrongPassphrase : KeyFileInvalidFormat);
}

std::string DescribeKeyFileError(const char* path, const _KeyFileResult& result) {
  FATAL_UNLESS(path != nullptr);
  std::string load = std::string("Load key \"") + path + "\": ";
  switch (result.error) {
    case KeyFileLoaded:
      return "";
    case KeyFileSystemError:
      return load + strerror(result.systemError) + "\n";
    case KeyFileUnprotected: {
      char mode[8];
      FormatString(mode, sizeof mode, "%04o", result.mode);
      return std::string("@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n") +
             "@         WARNING: UNPROTECTED PRIVATE KEY FILE!          @\n" +
             "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n" + "Permissions " + mode + " for '" +
             path + "' are too open.\n" +
             "It is required that your private key files are NOT accessible by others.\n" +
             "This private key will be ignored.\n" + load + "bad permissions\n";
    }
    case KeyFileInvalidFormat:
      return load + "invalid format\n";
    case KeyFileWrongPassphrase:
      return load + "incorrect passphrase supplied to decrypt private key\n";
  }
  return load + "error in libcrypto\n";
}
