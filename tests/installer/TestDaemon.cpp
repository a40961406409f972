/*
 * Writes shell scripts that stand for service daemons, and looks at services from outside the
 * service calls under test. Whether a service runs is read from the lock on its file in the
 * runtime directory, and its pid from that file's text. Its settings are read and changed straight
 * in the registry key named after it. Only stopping goes through the service manager.
 */
#include "tests/installer/TestDaemon.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/environment.h"
#include "platform/registry.h"
#include "platform/service.h"
#include "tests/support/TestSupport.h"

namespace testsupport {

namespace {

std::string ServiceKey(const std::string& serviceName) {
  return "System\\CurrentControlSet\\Services\\" + serviceName;
}

// Fails if the key or value is missing, has another type or exceeds the 1024-byte buffer. On
// failure *data is left as it was.
bool QueryServiceValue(const std::string& serviceName, const char* value, DWORD wantedType, std::string* data) {
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, ServiceKey(serviceName).c_str(), KEY_READ, &key) != ERROR_SUCCESS) {
    return false;
  }
  char buffer[1024];
  DWORD type = 0, size = sizeof buffer;
  LONG rc = RegQueryValueExA(key, value, &type, buffer, &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != wantedType) return false;
  data->assign(buffer, size);
  return true;
}

}  // namespace

std::string WriteTestDaemon(const std::string& path, DaemonKindT kind) {
  std::string script = "#!/bin/sh\n";
  // A ready daemon logs its arguments, writes one byte to the descriptor named in the environment
  // and closes it, then becomes sleep under the same pid. The other kind exits with 1 without
  // writing that byte.
  if (kind == DaemonKindT::Ready) {
    script +=
        "echo \"daemon started:$*\" >&2\n"
        "printf x >&\"$QUILLMERE_SERVICE_READY_FD\"\n"
        "eval \"exec $QUILLMERE_SERVICE_READY_FD>&-\"\n"
        "exec sleep 60\n";  // sleep keeps the lock descriptor; a forgotten daemon ends by itself
  } else {
    script += "echo \"daemon refused\" >&2\nexit 1\n";
  }
  WriteFileText(path, script);
  chmod(path.c_str(), 0755);
  return path;
}

static std::string LockPath(const std::string& serviceName) {
  return GetRuntimeDirectory() + "/services/" + serviceName + ".lock";
}

bool IsServiceRunning(const std::string& serviceName) {
  int descriptor = open(LockPath(serviceName).c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return false;
  // A shared lock is refused while someone holds an exclusive one. LOCK_NB makes the refusal
  // immediate, and closing the descriptor drops a lock that was gained.
  bool held = flock(descriptor, LOCK_SH | LOCK_NB) != 0;
  close(descriptor);
  return held;
}

// Works as cleanup in any state: a service that is missing or already stopped is passed over
// without an error.
void StopService(const std::string& serviceName) {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = manager ? OpenServiceA(manager, serviceName.c_str(), SERVICE_STOP) : nullptr;
  SERVICE_STATUS status;
  if (service) ControlService(service, SERVICE_CONTROL_STOP, &status);
  if (service) CloseServiceHandle(service);
  if (manager) CloseServiceHandle(manager);
}

// Gives 0 when there is no lock file or its text does not begin with a number.
pid_t ReadServicePid(const std::string& serviceName) {
  std::string path = LockPath(serviceName);
  if (!FileExists(path)) return 0;
  return static_cast<pid_t>(atol(ReadFileText(path).c_str()));
}

bool QueryServiceDword(const std::string& serviceName, const char* value, DWORD* data) {
  std::string bytes;
  if (!QueryServiceValue(serviceName, value, REG_DWORD, &bytes) || bytes.size() != 4) return false;
  // Puts the bytes together in little-endian order, so 02 00 00 00 gives 2. The top byte is
  // widened to DWORD first, so that its shift does not reach the sign bit of an int.
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  *data = b[0] | b[1] << 8 | b[2] << 16 | static_cast<DWORD>(b[3]) << 24;
  return true;
}

bool QueryServiceString(const std::string& serviceName, const char* value, DWORD type, std::string* data) {
  return QueryServiceValue(serviceName, value, type, data);
}

void SetServiceImagePath(const std::string& serviceName, const std::string& image) {
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, ServiceKey(serviceName).c_str(), KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
    abort();
  }
  // The size includes the terminator, as it does for the strings the tests compare.
  RegSetValueExA(key, "ImagePath", REG_EXPAND_SZ, image.c_str(), static_cast<DWORD>(image.size() + 1));
  RegCloseKey(key);
}

}  // namespace testsupport
