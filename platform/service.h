// Services, shaped like the Win32 service control manager calls.
//
// A service is its registry key under HKEY_LOCAL_MACHINE
// "System\CurrentControlSet\Services\<name>" with the values "DisplayName"
// (REG_SZ), "ErrorControl", "Start", "Type" (REG_DWORD), "Group" (REG_SZ,
// when given) and "ImagePath" (REG_EXPAND_SZ). Creating, deleting and
// changing services needs write access to the machine hive; connecting to
// the manager, starting, stopping and querying do not.
//
// The image path names the program: an absolute path names it directly; a
// driver path "system32\DRIVERS\<Name>.sys" (any case) names the program
// "<name in lower case>-fsd" in the "bin" directory beside the directory of
// the platform library (build/lib -> build/bin, <prefix>/lib -> <prefix>/bin).
// The path is the program alone, without arguments.
//
// Starting launches the image as a daemon of the calling user. The contract
// between the starter and the daemon:
//
//   - The daemon runs in a session of its own with the starter's
//     environment; standard input and output are /dev/null, standard error
//     is appended to $QUILLMERE_RUNTIME/services/<name>.log. The arguments of
//     StartServiceA follow the program name.
//   - Descriptor 3 is the open lock file $QUILLMERE_RUNTIME/services/
//     <name>.lock, locked with flock(LOCK_EX) and holding the daemon's pid in
//     decimal. The daemon keeps it open (and must not pass it on to
//     processes that outlive it): the service counts as running exactly while
//     the lock is held.
//   - The environment variable QUILLMERE_SERVICE_READY_FD names the write end
//     of a pipe (descriptor 4). Once the daemon serves, it writes one byte to
//     it and closes it. StartServiceA waits up to 10 seconds for that byte;
//     when the pipe closes without it, or the time runs out, the daemon is
//     killed and StartServiceA fails with ERROR_SERVICE_REQUEST_TIMEOUT.
//   - Stopping sends SIGTERM; the daemon then cleans up and exits. When the
//     lock is still held 10 seconds later the daemon is killed with SIGKILL.
//
// Failures return FALSE or null and leave the error in GetLastError.
#pragma once

#include "platform/wintypes.h"

struct _ServiceHandle;
typedef _ServiceHandle* SC_HANDLE;

// Access rights of the manager and of a service.
enum : DWORD {
  SC_MANAGER_CONNECT = 0x0001,
  SC_MANAGER_CREATE_SERVICE = 0x0002,
  SC_MANAGER_ENUMERATE_SERVICE = 0x0004,
  SC_MANAGER_LOCK = 0x0008,
  SC_MANAGER_QUERY_LOCK_STATUS = 0x0010,
  SC_MANAGER_MODIFY_BOOT_CONFIG = 0x0020,
  SC_MANAGER_ALL_ACCESS = 0xF003F,

  SERVICE_QUERY_CONFIG = 0x0001,
  SERVICE_CHANGE_CONFIG = 0x0002,
  SERVICE_QUERY_STATUS = 0x0004,
  SERVICE_ENUMERATE_DEPENDENTS = 0x0008,
  SERVICE_START = 0x0010,
  SERVICE_STOP = 0x0020,
  SERVICE_PAUSE_CONTINUE = 0x0040,
  SERVICE_INTERROGATE = 0x0080,
  SERVICE_USER_DEFINED_CONTROL = 0x0100,
  SERVICE_ALL_ACCESS = 0xF01FF,

  DELETE = 0x00010000,
  WRITE_DAC = 0x00040000,
  WRITE_OWNER = 0x00080000,
};

// Service types, start types and error controls.
enum : DWORD {
  SERVICE_KERNEL_DRIVER = 0x1,
  SERVICE_FILE_SYSTEM_DRIVER = 0x2,
  SERVICE_WIN32_OWN_PROCESS = 0x10,

  SERVICE_BOOT_START = 0,
  SERVICE_SYSTEM_START = 1,
  SERVICE_AUTO_START = 2,
  SERVICE_DEMAND_START = 3,
  SERVICE_DISABLED = 4,

  SERVICE_ERROR_IGNORE = 0,
  SERVICE_ERROR_NORMAL = 1,
  SERVICE_ERROR_SEVERE = 2,
  SERVICE_ERROR_CRITICAL = 3,
};

// Controls, states and accepted controls.
enum : DWORD {
  SERVICE_CONTROL_STOP = 1,
  SERVICE_CONTROL_INTERROGATE = 4,

  SERVICE_STOPPED = 1,
  SERVICE_START_PENDING = 2,
  SERVICE_STOP_PENDING = 3,
  SERVICE_RUNNING = 4,

  SERVICE_ACCEPT_STOP = 1,
};

enum : LONG {
  ERROR_INVALID_NAME = 123,
  ERROR_INVALID_SERVICE_CONTROL = 1052,
  ERROR_SERVICE_REQUEST_TIMEOUT = 1053,
  ERROR_SERVICE_NO_THREAD = 1054,
  ERROR_SERVICE_ALREADY_RUNNING = 1056,
  ERROR_SERVICE_DISABLED = 1058,
  ERROR_SERVICE_DOES_NOT_EXIST = 1060,
  ERROR_SERVICE_NOT_ACTIVE = 1062,
  ERROR_SERVICE_MARKED_FOR_DELETE = 1072,
  ERROR_SERVICE_EXISTS = 1073,
};

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};

// Connects to the local manager (machineName and databaseName null or "").
// Connect access works for everyone; SC_MANAGER_CREATE_SERVICE (and so
// SC_MANAGER_ALL_ACCESS) fails with ERROR_ACCESS_DENIED when the caller may
// not write the machine hive.
SC_HANDLE OpenSCManagerA(const char* machineName, const char* databaseName, DWORD desiredAccess);

// Creates the service's key with its values and opens it. Needs a manager
// opened with SC_MANAGER_CREATE_SERVICE. ERROR_SERVICE_EXISTS when the key
// exists, ERROR_INVALID_NAME for an empty name or one with a slash or a
// backslash. tagId and dependencies must be null or empty; serviceStartName
// and password are accepted and ignored (the daemon runs as its starter).
SC_HANDLE CreateServiceA(SC_HANDLE manager, const char* serviceName, const char* displayName, DWORD desiredAccess,
                         DWORD serviceType, DWORD startType, DWORD errorControl, const char* binaryPathName,
                         const char* loadOrderGroup, DWORD* tagId, const char* dependencies,
                         const char* serviceStartName, const char* password);

// Opens an existing service: ERROR_SERVICE_DOES_NOT_EXIST when its key is
// missing. Rights that change the service (SERVICE_CHANGE_CONFIG, DELETE,
// WRITE_DAC, WRITE_OWNER) need write access to the machine hive.
SC_HANDLE OpenServiceA(SC_HANDLE manager, const char* serviceName, DWORD desiredAccess);

// Starts the daemon (see the contract above) and returns once it serves.
// ERROR_SERVICE_ALREADY_RUNNING, ERROR_SERVICE_DISABLED, ERROR_FILE_NOT_FOUND
// (the image is not an executable program), ERROR_SERVICE_REQUEST_TIMEOUT.
BOOL StartServiceA(SC_HANDLE service, DWORD argumentCount, const char** arguments);

// SERVICE_CONTROL_STOP stops the daemon and waits until it has gone (the
// status then says SERVICE_STOPPED); ERROR_SERVICE_NOT_ACTIVE when it does
// not run. SERVICE_CONTROL_INTERROGATE reports the status of a running
// service. Other controls: ERROR_INVALID_SERVICE_CONTROL.
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);

BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);

// Deletes the service's key. A running daemon is not stopped.
BOOL DeleteService(SC_HANDLE service);

BOOL CloseServiceHandle(SC_HANDLE handle);
