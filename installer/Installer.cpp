// The installer library: the driver service's installation and removal, and
// the probes the installer asks before it replaces files.
#include "installer/Installer.h"

#include <cstdlib>
#include <cstring>

#include "Service/DriverService.h"
#include "common/Fatal.h"
#include "platform/byteorder.h"
#include "platform/device.h"
#include "platform/registry.h"
#include "platform/service.h"
#include "platform/system.h"

namespace {

const char kManagerWindowClass[] = "QUILLMERE_WND_CLASS";
const char kManagerWindowTitle[] = "Quillmere";

// Pushes text as a new top node: link, then at most stringSize - 1
// characters and a terminator.
void PushText(int stringSize, _StackEntry** stackTop, const char* text) {
  if (!stackTop || stringSize <= 0) return;
  auto* node = static_cast<_StackEntry*>(calloc(1, sizeof(_StackEntry*) + static_cast<size_t>(stringSize)));
  FATAL_UNLESS(node);
  char* room = reinterpret_cast<char*>(node) + sizeof(_StackEntry*);
  strncpy(room, text, static_cast<size_t>(stringSize) - 1);
  node->next = *stackTop;
  *stackTop = node;
}

void PushAnswer(int stringSize, _StackEntry** stackTop, bool answer) {
  PushText(stringSize, stackTop, answer ? "true" : "false");
}

void SetStringValue(HKEY key, const char* name, DWORD type, const char* text) {
  RegSetValueExA(key, name, type, text, static_cast<DWORD>(strlen(text) + 1));
}

void SetDwordValue(HKEY key, const char* name, DWORD value) {
  BYTE data[4];
  StoreLe32(data, value);
  RegSetValueExA(key, name, REG_DWORD, data, sizeof data);
}

// Writes the driver service's six values in their fixed order.
void WriteDriverServiceValues() {
  HKEY key = nullptr;
  if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, kDriverServiceKey, KEY_ALL_ACCESS, &key, nullptr) != ERROR_SUCCESS) {
    return;
  }
  SetStringValue(key, "DisplayName", REG_SZ, kDriverServiceDisplayName);
  SetDwordValue(key, "ErrorControl", SERVICE_ERROR_NORMAL);
  SetStringValue(key, "Group", REG_SZ, kDriverServiceGroup);
  SetStringValue(key, "ImagePath", REG_EXPAND_SZ, kDriverServiceImage);
  SetDwordValue(key, "Start", SERVICE_SYSTEM_START);
  SetDwordValue(key, "Type", SERVICE_FILE_SYSTEM_DRIVER);
  RegCloseKey(key);
}

}  // namespace

void InstallDriver(HWND, int, char*, _StackEntry**, void*) {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) return;
  SC_HANDLE service = CreateDriverService(manager);
  if (!service) {
    WriteDriverServiceValues();
    service = OpenServiceA(manager, kDriverServiceName, SERVICE_START);
    if (!service) {
      CloseServiceHandle(manager);
      return;
    }
  }
  StartServiceA(service, 0, nullptr);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
}

void UninstallDriver(HWND, int, char*, _StackEntry**, void*) {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) return;
  if (SC_HANDLE service = OpenServiceA(manager, kDriverServiceName, SERVICE_ALL_ACCESS)) {
    // An uninstall leaves no driver behind: a running driver is stopped
    // before its service goes.
    SERVICE_STATUS status;
    if (QueryServiceStatus(service, &status) && status.dwCurrentState != SERVICE_STOPPED) {
      ControlService(service, SERVICE_CONTROL_STOP, &status);
    }
    DeleteService(service);
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
}

void IsQuillmereRunning(HWND, int stringSize, char*, _StackEntry** stackTop, void*) {
  // A manager that is closing gets a second to go, so that one closing
  // within it counts as not running.
  if (FindWindowA(kManagerWindowClass, kManagerWindowTitle)) Sleep(1000);
  PushAnswer(stringSize, stackTop, FindWindowA(kManagerWindowClass, kManagerWindowTitle) != nullptr);
}

void IsDriverLoaded(HWND, int stringSize, char*, _StackEntry** stackTop, void*) {
  HANDLE device = CreateFileA(kDriverDeviceName, 0, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  bool loaded = device != INVALID_HANDLE_VALUE;
  if (loaded) CloseHandle(device);
  PushAnswer(stringSize, stackTop, loaded);
}

void IsAMD64(HWND, int stringSize, char*, _StackEntry** stackTop, void*) {
  // A 32-bit installer under WOW64 would also turn file-system redirection
  // off here; a native process has none to turn off.
  BOOL wow64 = FALSE;
  bool underWow64 = IsWow64Process(GetCurrentProcess(), &wow64) && wow64;
  PushAnswer(stringSize, stackTop, underWow64);
}
