// User and machine facts from the process's credentials and uname.
#include "platform/system.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

// Answers Win32-shaped questions about the user, the host and the process from the effective user
// id, the password database and uname. The two name calls share StoreName, which checks the
// caller's room and reports the size needed; each then sets its own error code and its own success
// length.
HANDLE const kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

std::string GetEffectiveUserName() {
  uid_t uid = geteuid();
  char scratch[4096];
  struct passwd entry;
  struct passwd* found = nullptr;
  // getpwuid_r returns 0 with a null result for an id that has no entry, so both are checked. The
  // name points into scratch and must be copied before this function returns.
  if (getpwuid_r(uid, &entry, scratch, sizeof scratch, &found) == 0 && found && found->pw_name[0]) {
    return found->pw_name;
  }
  return std::to_string(uid);  // an account without a name is known by its number
}

// Stores text with its terminator when it fits in *size bytes.
bool StoreName(const std::string& text, char* buffer, DWORD* size) {
  // The terminator counts: "root" needs 5 bytes. A null buffer is treated like a short one, so a
  // caller can ask for the size first.
  DWORD needed = static_cast<DWORD>(text.size() + 1);
  if (!buffer || *size < needed) {
    *size = needed;
    return false;
  }
  memcpy(buffer, text.c_str(), needed);
  return true;
}

}  // namespace

BOOL IsUserAnAdmin() { return geteuid() == 0 ? TRUE : FALSE; }

BOOL GetUserNameA(char* buffer, DWORD* size) {
  if (!size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string name = GetEffectiveUserName();
  if (!StoreName(name, buffer, size)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  *size = static_cast<DWORD>(name.size() + 1);
  return TRUE;
}

BOOL GetComputerNameA(char* buffer, DWORD* size) {
  struct utsname names;
  if (!size || uname(&names) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string name = names.nodename;
  if (!StoreName(name, buffer, size)) {
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return FALSE;
  }
  *size = static_cast<DWORD>(name.size());
  return TRUE;
}

HANDLE GetCurrentProcess() { return kCurrentProcess; }

BOOL IsWow64Process(HANDLE process, BOOL* wow64) {
  if (process != kCurrentProcess) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!wow64) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *wow64 = FALSE;
  return TRUE;
}
