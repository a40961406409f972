#include "platform/dosdevice.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "platform/environment.h"

namespace {

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

std::string GetDeviceDirectory() { return GetRuntimeSubdirectory("dosdevices"); }

// The stored form of a name: upper-cased ASCII. Names that cannot be a file
// name of their own are refused.
bool NormalizeName(const char* name, std::string* out) {
  if (!name) return false;
  size_t length = strlen(name);
  if (length == 0 || length > NAME_MAX || strchr(name, '/') || strchr(name, '\\') || name[0] == '.') return false;
  out->assign(name, length);
  for (char& c : *out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return true;
}

bool ReadTarget(const std::string& path, std::string* target) {
  char buffer[PATH_MAX + 1];
  ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
  if (n < 0 || static_cast<size_t>(n) >= sizeof buffer) return false;
  target->assign(buffer, static_cast<size_t>(n));
  return true;
}

DWORD ErrorFromErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return ERROR_FILE_NOT_FOUND;
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    default:
      return ERROR_INVALID_PARAMETER;
  }
}

// Serialises definitions and removals of all processes of the user, so that
// a removal's compare and unlink see one definition.
class DeviceLockT {
 public:
  explicit DeviceLockT(const std::string& directory) {
    fd_ = open((directory + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0)
      while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  ~DeviceLockT() {
    if (fd_ >= 0) close(fd_);
  }
  DeviceLockT(const DeviceLockT&) = delete;
  DeviceLockT& operator=(const DeviceLockT&) = delete;
  bool IsHeld() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

bool IsLink(const std::string& directory, const dirent* entry) {
  if (entry->d_type != DT_UNKNOWN) return entry->d_type == DT_LNK;
  struct stat st;
  return lstat((directory + "/" + entry->d_name).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

BOOL DefineDosDeviceA(DWORD flags, const char* deviceName, const char* targetPath) {
  if (flags & ~static_cast<DWORD>(DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE |
                                  DDD_NO_BROADCAST_SYSTEM))
    return Fail(ERROR_INVALID_PARAMETER);
  std::string name;
  if (!NormalizeName(deviceName, &name)) return Fail(ERROR_INVALID_PARAMETER);
  bool removing = flags & DDD_REMOVE_DEFINITION;
  if (!removing && (!targetPath || !*targetPath)) return Fail(ERROR_INVALID_PARAMETER);

  std::string target;
  if (targetPath) target = (flags & DDD_RAW_TARGET_PATH) ? std::string(targetPath) : "\\??\\" + std::string(targetPath);
  if (target.size() > PATH_MAX - 1) return Fail(ERROR_INVALID_PARAMETER);

  std::string directory = GetDeviceDirectory();
  if (directory.empty()) return Fail(ERROR_ACCESS_DENIED);
  std::string path = directory + "/" + name;
  DeviceLockT lock(directory);
  if (!lock.IsHeld()) return Fail(ERROR_ACCESS_DENIED);

  if (!removing) {
    if (symlink(target.c_str(), path.c_str()) != 0) return Fail(ErrorFromErrno(errno));
    return TRUE;
  }

  std::string current;
  if (!ReadTarget(path, &current)) return Fail(ERROR_FILE_NOT_FOUND);
  if (targetPath) {
    bool matches = (flags & DDD_EXACT_MATCH_ON_REMOVE) ? current == target : current.compare(0, target.size(), target) == 0;
    if (!matches) return Fail(ERROR_FILE_NOT_FOUND);
  }
  if (unlink(path.c_str()) != 0) return Fail(ErrorFromErrno(errno));
  return TRUE;
}

DWORD QueryDosDeviceA(const char* deviceName, char* targetPath, DWORD size) {
  if (size > 0 && !targetPath) return Fail(ERROR_INVALID_PARAMETER);
  std::string directory = GetDeviceDirectory();
  if (directory.empty()) return Fail(ERROR_ACCESS_DENIED);

  std::string text;
  if (deviceName) {
    std::string name;
    if (!NormalizeName(deviceName, &name)) return Fail(ERROR_FILE_NOT_FOUND);
    if (!ReadTarget(directory + "/" + name, &text)) return Fail(ERROR_FILE_NOT_FOUND);
    text.push_back('\0');
  } else {
    DIR* dir = opendir(directory.c_str());
    if (!dir) return Fail(ERROR_ACCESS_DENIED);
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.' && IsLink(directory, entry)) names.emplace_back(entry->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      text += name;
      text.push_back('\0');
    }
  }
  text.push_back('\0');
  if (text.size() > size) return Fail(ERROR_INSUFFICIENT_BUFFER);
  memcpy(targetPath, text.data(), text.size());
  return static_cast<DWORD>(text.size());
}
