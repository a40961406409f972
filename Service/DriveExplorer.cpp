// Opening the file manager on a mounted drive, on a thread of its own so
// that the caller does not wait for it.
#include "Service/DriveExplorer.h"

#include "common/Fatal.h"
#include "common/Memory.h"
#include "common/Strings.h"
#include "platform/shell.h"
#include "platform/system.h"
#include "platform/ui/ui.h"

namespace {

enum { kExplorerPathSize = 261 };

DWORD ExploreThread(void* parameter) {
  char* path = static_cast<char*>(parameter);
  ShellExecuteA(GetDesktopWindow(), "explore", path, nullptr, nullptr, SW_SHOWNORMAL);
  MemFree(path);
  return 0;
}

}  // namespace

DriveStatus OpenDriveInExplorer(Drive* drive) {
  FATAL_UNLESS(drive != nullptr);
  _DriveConnection* connection = DriveConnection(drive);
  FATAL_UNLESS(connection != nullptr);
  char home[kExplorerPathSize];
  DriveStatus status = connection->ResolvePath(connection, ".", home, sizeof home);
  if (status != Success) return status;
  char* path = static_cast<char*>(MemAlloc(kExplorerPathSize));
  FormatString(path, kExplorerPathSize, "%c:%s", DriveLetter(drive), home);
  HANDLE thread = CreateThread(ExploreThread, path);
  CloseHandle(thread);
  return Success;
}
