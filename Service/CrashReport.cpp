#include "Service/CrashReport.h"

#include <fcntl.h>

#include "common/Strings.h"
#include "platform/registry.h"
#include "platform/ui/ui.h"

const char kSupportContact[] = "support@quillmere.example";

namespace {

// The installation directory, or false when it cannot be read (missing, not
// a string, or longer than 511 characters).
bool ReadInstallDirectory(char* directory, DWORD size) {
  HKEY key;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillmere", KEY_READ, &key) != ERROR_SUCCESS) return false;
  DWORD type = REG_NONE, stored = size - 1;
  LONG status = RegQueryValueExA(key, "Install_Dir", &type, directory, &stored);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
  directory[stored] = '\0';
  return directory[0] != '\0';
}

}  // namespace

void InstallCrashHandler() { SetUnhandledExceptionFilter(CrashFilter); }

LONG CrashFilter(EXCEPTION_POINTERS* pointers) {
  // Nothing here tests its own result beyond what it needs to go on: a report
  // that cannot be made is simply missing, and the process ends regardless.
  char directory[512];
  if (!ReadInstallDirectory(directory, sizeof directory)) return EXCEPTION_EXECUTE_HANDLER;
  char path[600];
  FormatString(path, sizeof path, "%s/report.dmp", directory);
  // Made (and an older report emptied) before the message, written after OK.
  // The descriptor stays open until the process ends.
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  char text[2048];
  FormatString(text, sizeof text,
               "Quillmere has closed unexpectedly\n\nPlease notify %s if this issue persists.\nWe work hard to make "
               "Quillmere as bug free and appreciate always appreciate feedback and suggestions.\n\nTo assist us, you "
               "can find a crash report file in %s/report.dmp to send along if you wish. It will be generated after "
               "you hit OK",
               kSupportContact, directory);
  MessageBoxA(nullptr, text, "Error", MB_OK | MB_ICONERROR);
  if (fd >= 0) WriteCrashReport(fd, pointers);
  return EXCEPTION_EXECUTE_HANDLER;
}
