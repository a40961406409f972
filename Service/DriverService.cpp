// The manager's start-up creation and start of the driver service.
#include "Service/DriverService.h"

#include "common/DebugLog.h"
#include "platform/errortext.h"

namespace {

// Notes the reason of a failure in the debug log; the manager goes on.
void LogServiceFailure(const char* step) {
  // The error code is read before any other call, since FormatMessageA can replace the thread's
  // last error.
  DWORD error = GetLastError();
  char text[256] = "";
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                 MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, sizeof text, nullptr);
  DebugLog(1, "Driver service: %s failed (%u) %s", step, static_cast<unsigned>(error), text);
}

}  // namespace

// Any failure to open the service leads to the creation attempt, not just a missing one. If the
// service exists but may not be opened, creation fails too and the result is 0.
int EnsureDriverService() {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) {
    LogServiceFailure("connecting to the service manager");
    return 0;
  }
  // Only the right to start is asked for, so a caller who may not create services can still get
  // through here.
  SC_HANDLE service = OpenServiceA(manager, kDriverServiceName, SERVICE_START);
  if (!service) {
    LogServiceFailure("opening the service");
    SC_HANDLE creator = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (creator) {
      service = CreateDriverService(creator);
      if (!service) LogServiceFailure("creating the service");
      CloseServiceHandle(creator);
    } else {
      LogServiceFailure("opening the service manager for creation");
    }
    if (!service) {
      CloseServiceHandle(manager);
      return 0;
    }
  }
  // StartServiceA also fails when the service already runs, so that ordinary case is logged and
  // gives 0.
  int started = StartServiceA(service, 0, nullptr) ? 1 : 0;
  if (!started) LogServiceFailure("starting the service");
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return started;
}
