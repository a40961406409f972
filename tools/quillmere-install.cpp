// quillmere-install: the installation steps that go through the system's own
// interfaces, for scripts/install.
//
//   quillmere-install PREFIX      writes "Install_Dir" = PREFIX under HKLM
//                                 "SOFTWARE\Quillmere" and registers the
//                                 driver service with the installer library
//   quillmere-install --share-hive
//                                 lets every user read (not write) the
//                                 machine hive
//   quillmere-install --uninstall removes the driver service and
//                                 "Install_Dir"
//   quillmere-install --query     prints "Install_Dir"
//
// The installer library is loaded from the lib directory beside this
// program's bin directory and its exports are called by name, as the
// product's installer calls them.
//
// Exit status: 0 on success, 1 on a failure (the reason on standard error),
// 2 for a bad command line.
#include <dlfcn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "Service/DriverService.h"
#include "platform/environment.h"
#include "platform/registry.h"
#include "tools/ToolUsage.h"

namespace {

struct _Window;
struct _StackEntry;
typedef void (*_PluginFunction)(_Window*, int, char*, _StackEntry**, void*);

const char kProductKey[] = "SOFTWARE\\Quillmere";
const char kInstallDirValue[] = "Install_Dir";
const DWORD kInstallDirLimit = 512;

void PrintUsage(FILE* stream) {
  fprintf(stream,
          "usage: quillmere-install PREFIX\n"
          "       quillmere-install --share-hive | --uninstall | --query\n"
          "       quillmere-install --help | --version\n");
}


// Calls one export of the installer library with an empty string stack.
bool CallInstaller(const char* exportName) {
  std::string folder = GetProgramDirectory();
  std::string library = (folder.empty() ? "." : folder) + "/../lib/libquillmereinstaller.so";
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    fprintf(stderr, "quillmere-install: %s\n", dlerror());
    return false;
  }
  auto function = reinterpret_cast<_PluginFunction>(dlsym(handle, exportName));
  if (!function) {
    fprintf(stderr, "quillmere-install: the installer library has no %s\n", exportName);
    dlclose(handle);
    return false;
  }
  char variables[1024] = {};
  _StackEntry* stack = nullptr;
  function(nullptr, 1024, variables, &stack, nullptr);
  dlclose(handle);
  return true;
}

bool DriverServiceExists() {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return false;
  SC_HANDLE service = OpenServiceA(manager, kDriverServiceName, SERVICE_QUERY_STATUS);
  if (service) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return service != nullptr;
}

int Install(const char* prefix) {
  DWORD size = static_cast<DWORD>(strlen(prefix) + 1);
  if (size > kInstallDirLimit) {
    fprintf(stderr, "quillmere-install: the prefix is longer than %u characters\n", kInstallDirLimit - 1);
    return 1;
  }
  HKEY key = nullptr;
  LONG rc = RegCreateKeyEx(HKEY_LOCAL_MACHINE, kProductKey, KEY_ALL_ACCESS, &key, nullptr);
  if (rc == ERROR_SUCCESS) {
    rc = RegSetValueExA(key, kInstallDirValue, REG_SZ, prefix, size);
    RegCloseKey(key);
  }
  if (rc != ERROR_SUCCESS) {
    fprintf(stderr, "quillmere-install: cannot write the machine settings (error %ld)\n", static_cast<long>(rc));
    return 1;
  }
  if (!CallInstaller("InstallDriver")) return 1;
  if (!DriverServiceExists()) {
    fprintf(stderr, "quillmere-install: the driver service was not registered\n");
    return 1;
  }
  return 0;
}

int Uninstall() {
  if (!CallInstaller("UninstallDriver")) return 1;
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kProductKey, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
    RegDeleteValue(key, kInstallDirValue);
    DWORD subKeys = 0, values = 0;
    bool empty = RegQueryInfoKey(key, &subKeys, &values) == ERROR_SUCCESS && subKeys == 0 && values == 0;
    RegCloseKey(key);
    // Machine-wide settings of the user's own stay; a key left empty goes.
    if (empty) RegDeleteKey(HKEY_LOCAL_MACHINE, kProductKey);
  }
  if (DriverServiceExists()) {
    fprintf(stderr, "quillmere-install: the driver service is still registered\n");
    return 1;
  }
  return 0;
}

int Query() {
  HKEY key = nullptr;
  char text[kInstallDirLimit + 1] = {};
  DWORD size = kInstallDirLimit;
  DWORD type = 0;
  LONG rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, kProductKey, KEY_READ, &key);
  if (rc == ERROR_SUCCESS) {
    rc = RegQueryValueExA(key, kInstallDirValue, &type, text, &size);
    RegCloseKey(key);
  }
  if (rc != ERROR_SUCCESS || type != REG_SZ) {
    fprintf(stderr, "quillmere-install: no installation is recorded (error %ld)\n", static_cast<long>(rc));
    return 1;
  }
  printf("%s\n", text);
  return 0;
}

// The machine hive is made for its owner alone and kept in WAL mode. For
// every user to read it, the hive, its directory and its WAL files become
// readable, and the hive goes back to a rollback journal when no one else
// has it open, so that a reader needs no WAL files at all (a later writer
// turns WAL on again; its WAL files then take the hive's mode).
int ShareHive() {
  std::string directory = GetMachineHomeDirectory();
  std::string path = directory + "/machine.db";
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    fprintf(stderr, "quillmere-install: there is no machine hive at %s\n", path.c_str());
    return 1;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) == SQLITE_OK) {
    // Busy while another process has the hive open: it then stays in WAL
    // mode with readable WAL files.
    sqlite3_exec(db, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr);
  }
  sqlite3_close_v2(db);
  if (chmod(directory.c_str(), 0755) != 0 || chmod(path.c_str(), 0644) != 0) {
    perror("quillmere-install: chmod");
    return 1;
  }
  for (const char* suffix : {"-wal", "-shm"}) {
    std::string file = path + suffix;
    if (chmod(file.c_str(), 0644) != 0 && errno != ENOENT) {
      perror("quillmere-install: chmod");
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  SetToolName("quillmere-install");
  if (argc < 2) return BadUsage("missing PREFIX or option");
  if (argc > 2) return BadUsage(std::string("unexpected argument ") + Quoted(argv[2]));
  const char* argument = argv[1];
  if (strcmp(argument, "--help") == 0 || strcmp(argument, "-h") == 0) {
    PrintUsage(stdout);
    return kToolExitOk;
  }
  if (strcmp(argument, "--version") == 0 || strcmp(argument, "-V") == 0) return PrintVersion();
  if (strcmp(argument, "--uninstall") == 0) return Uninstall();
  if (strcmp(argument, "--share-hive") == 0) return ShareHive();
  if (strcmp(argument, "--query") == 0) return Query();
  if (argument[0] == '-') return BadUsage(std::string("unknown option ") + Quoted(argument));
  if (argument[0] != '/') return BadUsage(std::string("the prefix must be an absolute path, not ") + Quoted(argument));
  return Install(argument);
}
