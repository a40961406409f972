// The driver service: its parameters, as the manager and the installer
// library both create it, the device its driver owns, and the manager's
// start-up creation of it.
#pragma once

#include "platform/service.h"

inline constexpr char kDriverServiceName[] = "Quillmere";
inline constexpr char kDriverServiceDisplayName[] = "Quillmere";
inline constexpr char kDriverServiceImage[] = "system32\\DRIVERS\\Quillmere.sys";
inline constexpr char kDriverServiceGroup[] = "Network";
inline constexpr char kDriverServiceKey[] = "System\\CurrentControlSet\\Services\\Quillmere";
inline constexpr char kDriverDeviceName[] = "\\\\.\\Quillmere";

// Creates the driver service with all access through a manager opened with
// SC_MANAGER_CREATE_SERVICE; null on failure (GetLastError says why).
inline SC_HANDLE CreateDriverService(SC_HANDLE manager) {
  return CreateServiceA(manager, kDriverServiceName, kDriverServiceDisplayName, SERVICE_ALL_ACCESS,
                        SERVICE_FILE_SYSTEM_DRIVER, SERVICE_SYSTEM_START, SERVICE_ERROR_NORMAL, kDriverServiceImage,
                        kDriverServiceGroup, nullptr, nullptr, nullptr, nullptr);
}

// Starts the driver service at the manager's start-up, creating it first
// when it is missing and the caller may create services. 1 when this call
// started the service, else 0 (already running, or no right to create or
// start it).
int EnsureDriverService();
