// Small service images for the tests: shell scripts that follow the service
// daemon contract (or break it on purpose), and readers of a service's key.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/wintypes.h"

namespace testsupport {

enum class DaemonKindT {
  Ready,   // reports ready, then lives for a bounded time
  Silent,  // exits at once without reporting ready
};

// Writes an executable daemon script at path and returns path. The ready
// daemon writes "daemon started:<arguments>" to standard error.
std::string WriteTestDaemon(const std::string& path, DaemonKindT kind);

// The pid in the service's lock file, 0 when there is none.
pid_t ReadServicePid(const std::string& serviceName);

// Whether the service's daemon holds its lock; stops it when it does.
bool IsServiceRunning(const std::string& serviceName);
void StopService(const std::string& serviceName);

// Values of HKEY_LOCAL_MACHINE "System\CurrentControlSet\Services\<name>":
// false when the value is missing or has another type.
bool QueryServiceDword(const std::string& serviceName, const char* value, DWORD* data);
bool QueryServiceString(const std::string& serviceName, const char* value, DWORD type, std::string* data);

// Sets "ImagePath" of an existing service.
void SetServiceImagePath(const std::string& serviceName, const std::string& image);

}  // namespace testsupport
