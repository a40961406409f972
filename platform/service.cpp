// Services as registry keys in the machine hive and daemons guarded by a lock
// file in the runtime directory (the contract is in service.h).
#include "platform/service.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/byteorder.h"
#include "platform/environment.h"
#include "platform/registry.h"

// Runs services as daemons whose definitions live in the registry and whose running state is
// nothing but a held flock on a per-service lock file. Opening or creating a service yields a
// handle with the rights asked for and the service's name; later calls test those rights, then go
// back to the registry or the lock file by that name. Starting takes the lock, spawns the program
// with the lock inherited, writes its pid into the file and waits for a ready byte. Stopping finds
// the held lock, signals that pid and waits for the lock to fall free.
extern char** environ;

// One type serves both kinds of handle, so each entry point tests the kind before it uses the
// rest. Handles come from new and are freed by CloseServiceHandle; they hold no open registry key
// or descriptor.
struct _ServiceHandle {
  enum class KindT { Manager, Service } kind;
  // The rights asked for when the handle was opened, stored as given. Later calls test their own
  // bit here, so a right left out at opening is refused even to a caller who could write the hive.
  DWORD access;
  std::string name;  // the service's name; empty for the manager
};

namespace {

const char kServicesKey[] = "System\\CurrentControlSet\\Services";
const char kReadyVariable[] = "QUILLMERE_SERVICE_READY_FD";
// The daemon finds its lock at 3 and the write end of its ready pipe at 4, right after the
// standard streams. The starter's own copies must lie at 5 or above, or the dup2 steps in
// SpawnDaemon could overwrite one with the other.
const int kDaemonLockDescriptor = 3;
const int kDaemonReadyDescriptor = 4;
const int kStartWaitMs = 10000;
// A stop can wait for both limits in turn: ten seconds after SIGTERM, then two more after SIGKILL.
const int kStopWaitMs = 10000;
const int kKillWaitMs = 2000;
const int kLockPollMs = 10;

// Any one of these bits makes OpenSCManagerA check that the machine hive can be written.
const DWORD kManagerWriteRights = SC_MANAGER_CREATE_SERVICE | SC_MANAGER_LOCK | SC_MANAGER_MODIFY_BOOT_CONFIG |
                                  DELETE | WRITE_DAC | WRITE_OWNER;
// Starting and stopping are not among these, so a caller who only runs a service opens its key for
// reading.
const DWORD kServiceWriteRights = SERVICE_CHANGE_CONFIG | DELETE | WRITE_DAC | WRITE_OWNER;

// Sets the last error and hands back the given result, so that a failing function can do both in
// one return statement.
template <typename Result>
Result Fail(LONG error, Result result) {
  SetLastError(static_cast<DWORD>(error));
  return result;
}

BOOL Fail(LONG error) { return Fail(error, FALSE); }

std::string ServiceKeyPath(const std::string& name) { return std::string(kServicesKey) + "\\" + name; }

// The name becomes one component of a registry path and a file name in the runtime directory, so a
// separator of either kind would reach another key or directory. The limit of 256 also keeps names
// within the 300-byte buffer of GetCreatedSpelling.
bool IsValidServiceName(const char* name) {
  if (!name || !*name || strlen(name) > 256) return false;
  return !strpbrk(name, "/\\");
}

bool IsHandleOf(SC_HANDLE handle, _ServiceHandle::KindT kind) { return handle && handle->kind == kind; }

// Whether the caller may change the machine hive, decided by the registry
// layer itself: the services key is opened (made when missing) for writing.
LONG CheckMachineHiveWritable() {
  HKEY key = nullptr;
  LONG rc = RegCreateKeyEx(HKEY_LOCAL_MACHINE, kServicesKey, KEY_ALL_ACCESS, &key, nullptr);
  if (rc == ERROR_SUCCESS) RegCloseKey(key);
  return rc;
}

// The service's name as it was created (names compare without case), so
// that every handle of one service reaches the same runtime files.
std::string GetCreatedSpelling(const std::string& name) {
  HKEY services = nullptr;
  // When the services cannot be listed, the caller's spelling is used as it stands.
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kServicesKey, KEY_READ, &services) != ERROR_SUCCESS) return name;
  DWORD count = 0;
  RegQueryInfoKey(services, &count, nullptr);
  std::string spelling = name;
  for (DWORD index = 0; index < count; ++index) {
    char found[300];
    DWORD size = sizeof found;
    // The count may be out of date if another process deletes a service meanwhile; a failed read
    // ends the search and keeps the caller's spelling.
    if (RegEnumKeyEx(services, index, found, &size) != ERROR_SUCCESS) break;
    // A service created as "Disk" and opened as "disk" gets a handle named "Disk". Without this,
    // one handle would look for Disk.lock and the other for disk.lock, and a running daemon would
    // seem stopped.
    if (strcasecmp(found, name.c_str()) == 0) {
      spelling = found;
      break;
    }
  }
  RegCloseKey(services);
  return spelling;
}

SC_HANDLE MakeServiceHandle(const std::string& name, DWORD access) {
  return new _ServiceHandle{_ServiceHandle::KindT::Service, access, GetCreatedSpelling(name)};
}

// The stored size includes the terminator: "abc" is written as 4 bytes. The text must not be null.
LONG SetStringValue(HKEY key, const char* name, DWORD type, const char* text) {
  return RegSetValueExA(key, name, type, text, static_cast<DWORD>(strlen(text) + 1));
}

// QueryDwordValue reads these four bytes back with LoadLe32, so the two must keep to the same byte
// order.
LONG SetDwordValue(HKEY key, const char* name, DWORD value) {
  BYTE data[4];
  StoreLe32(data, value);
  return RegSetValueExA(key, name, REG_DWORD, data, sizeof data);
}

// The service's key for reading; ERROR_SERVICE_MARKED_FOR_DELETE once its key
// has gone while a handle was open.
LONG OpenServiceKey(const std::string& name, HKEY* key) {
  LONG rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, ServiceKeyPath(name).c_str(), KEY_READ, key);
  return rc == ERROR_FILE_NOT_FOUND ? ERROR_SERVICE_MARKED_FOR_DELETE : rc;
}

// On failure *value is left alone, so callers set their default before the call. Data of any size
// other than four bytes counts as failure.
bool QueryDwordValue(HKEY key, const char* name, DWORD* value) {
  BYTE data[4];
  DWORD size = sizeof data;
  if (RegQueryValueExA(key, name, nullptr, data, &size) != ERROR_SUCCESS || size != 4) return false;
  *value = LoadLe32(data);
  return true;
}

// Asks for the size first, then reads into a buffer of that size. If the value grows between the
// two calls, the second fails and so does the query.
bool QueryStringValue(HKEY key, const char* name, std::string* text) {
  DWORD size = 0;
  if (RegQueryValueExA(key, name, nullptr, nullptr, &size) != ERROR_SUCCESS) return false;
  std::string data(size, '\0');
  if (RegQueryValueExA(key, name, nullptr, data.data(), &size) != ERROR_SUCCESS) return false;
  // Cuts at the first terminator, or keeps all the bytes when there is none: "abc" stored as 4
  // bytes gives a string of length 3.
  data.resize(strnlen(data.data(), size));
  *text = data;
  return true;
}

// The directory of the program a driver image names: bin beside the
// directory this library was loaded from.
std::string GetDriverProgramDirectory() {
  Dl_info info;
  // Looks up the loaded file that contains this very function, so the result follows the
  // installation and not the working directory. Links are resolved first: /opt/x/lib/liba.so gives
  // /opt/x/lib/../bin.
  if (!dladdr(reinterpret_cast<void*>(&GetDriverProgramDirectory), &info) || !info.dli_fname) return "";
  char resolved[PATH_MAX];
  if (!realpath(info.dli_fname, resolved)) return "";
  std::string library = resolved;
  std::string directory = library.substr(0, library.find_last_of('/'));
  return directory + "/../bin";
}

// The program an image path names, or empty when it names none.
std::string ResolveImagePath(const std::string& image) {
  // An absolute path is taken unchanged; the other accepted form is a driver path, which is mapped
  // to a program name below.
  if (!image.empty() && image[0] == '/') return image;
  const char prefix[] = "system32\\drivers\\";
  const char suffix[] = ".sys";
  size_t prefixLength = sizeof prefix - 1, suffixLength = sizeof suffix - 1;
  // Prefix and suffix take 17 and 4 characters, so 21 or fewer leave no name between them.
  if (image.size() <= prefixLength + suffixLength) return "";
  if (strncasecmp(image.c_str(), prefix, prefixLength) != 0) return "";
  if (strcasecmp(image.c_str() + image.size() - suffixLength, suffix) != 0) return "";
  // "System32\drivers\Disk.sys" has 25 characters, which leaves 4 for the name; "Disk" becomes
  // "disk" and the program is disk-fsd in the bin directory.
  std::string name = image.substr(prefixLength, image.size() - prefixLength - suffixLength);
  // A further separator would let the image name a program outside the bin directory.
  if (name.find_first_of("/\\") != std::string::npos) return "";
  for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  std::string directory = GetDriverProgramDirectory();
  return directory.empty() ? "" : directory + "/" + name + "-fsd";
}

// The service's files in the runtime directory; empty when it cannot be made.
std::string ServiceFilePath(const std::string& name, const char* extension) {
  std::string directory = GetRuntimeSubdirectory("services");
  return directory.empty() ? directory : directory + "/" + name + extension;
}

// Whether some process holds the lock on the open lock file.
bool IsLockHeld(int descriptor) {
  // Tests by trying to take the lock and gives it back at once. An flock belongs to the open file
  // description, so the descriptor must come from an open of its own; a duplicate of the holder's
  // would succeed here and report the lock as free.
  if (flock(descriptor, LOCK_EX | LOCK_NB) == 0) {
    flock(descriptor, LOCK_UN);
    return false;
  }
  return errno == EWOULDBLOCK;
}

// The running daemon's lock file, open; -1 when the service does not run.
int OpenHeldLock(const std::string& name) {
  // Opens without O_CREAT, so a service that was never started has no file and gives -1. A
  // descriptor that is returned belongs to the caller, who must close it.
  std::string path = ServiceFilePath(name, ".lock");
  int descriptor = path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor >= 0 && !IsLockHeld(descriptor)) {
    close(descriptor);
    descriptor = -1;
  }
  return descriptor;
}

// Parses the pid that LaunchService wrote, such as "4711\n". An empty file, other text or a number
// out of range gives 0. Callers must not pass 0 to kill, where it would signal the caller's own
// process group.
pid_t ReadLockedPid(int descriptor) {
  char text[32] = {};
  ssize_t got = pread(descriptor, text, sizeof text - 1, 0);
  long pid = got > 0 ? strtol(text, nullptr, 10) : 0;
  return pid > 0 && pid <= INT_MAX ? static_cast<pid_t>(pid) : 0;
}

// Waits until the lock is released; false when the time runs out.
bool WaitForLockRelease(int descriptor, int milliseconds) {
  // flock has no timed wait, so the lock is polled. The limit counts only the sleeps: 2000 ms
  // means 200 tries, and one last try after the final sleep.
  for (int waited = 0; waited < milliseconds; waited += kLockPollMs) {
    if (!IsLockHeld(descriptor)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(kLockPollMs));
  }
  return !IsLockHeld(descriptor);
}

// Waits for the daemon's ready byte; false on end of file or time-out.
bool WaitForReadyByte(int descriptor) {
  // A fixed deadline on the steady clock keeps interrupted calls from starting the ten seconds
  // anew, and clock changes from moving it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartWaitMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd ready = {descriptor, POLLIN, 0};
    int rc = poll(&ready, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    char byte;
    ssize_t got = read(descriptor, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    // A read of 0 bytes means that all write ends are closed, as when the daemon ended before it
    // was ready. That shows only if the starter has closed its own write end.
    return got == 1;
  }
}

// The starter's environment with the ready descriptor's variable in place.
std::vector<std::string> MakeDaemonEnvironment() {
  std::vector<std::string> environment;
  size_t nameLength = strlen(kReadyVariable);
  for (char** entry = environ; entry && *entry; ++entry) {
    // Drops a value the starter inherited itself, so that the daemon sees a single entry. The test
    // for '=' keeps variables whose longer names merely begin the same way.
    if (strncmp(*entry, kReadyVariable, nameLength) == 0 && (*entry)[nameLength] == '=') continue;
    environment.push_back(*entry);
  }
  environment.push_back(std::string(kReadyVariable) + "=" + std::to_string(kDaemonReadyDescriptor));
  return environment;
}

// The pointers borrow the strings' buffers, so the vector must outlive the array and stay
// unchanged while it is in use. posix_spawn needs the null at the end.
std::vector<char*> MakePointerArray(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Spawns the daemon with the contract's descriptors; 0 on failure.
pid_t SpawnDaemon(const std::string& program, std::vector<std::string> argv, const std::string& logPath,
                  int lockDescriptor, int readyDescriptor) {
  std::vector<std::string> environment = MakeDaemonEnvironment();
  std::vector<char*> argvPointers = MakePointerArray(argv);
  std::vector<char*> environmentPointers = MakePointerArray(environment);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // The file actions run in the order added. dup2 leaves the new descriptor without close-on-exec,
  // so 3 and 4 survive into the daemon, and the last action closes everything from 5 up, the
  // starter's copies included.
  posix_spawn_file_actions_adddup2(&actions, lockDescriptor, kDaemonLockDescriptor);
  posix_spawn_file_actions_adddup2(&actions, readyDescriptor, kDaemonReadyDescriptor);
  posix_spawn_file_actions_addclosefrom_np(&actions, kDaemonReadyDescriptor + 1);

  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  // Ignored signals and the signal mask pass through exec. Without this reset, a starter that
  // ignores or blocks SIGTERM would have a daemon that a stop could end only by SIGKILL.
  for (int signal : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigmask(&attributes, &empty);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // The new session keeps the daemon clear of signals from the starter's terminal.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argvPointers.data(),
                       environmentPointers.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : 0;
}

// Collects a started daemon when it ends, so that it leaves no zombie.
void ReapWhenDone(pid_t pid) {
  // The wait has a thread of its own because the daemon may outlive the call by any length of
  // time. It names the one pid, so it does not collect the host program's other children.
  std::thread([pid] {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// Takes over the descriptor and closes it whether or not the copy succeeds. A failed open may be
// passed straight in: -1 gives -1.
int DuplicateAboveDaemonDescriptors(int descriptor) {
  int copy = fcntl(descriptor, F_DUPFD_CLOEXEC, kDaemonReadyDescriptor + 1);
  close(descriptor);
  return copy;
}

// Launches the service's image; the error code of the contract on failure.
LONG LaunchService(const std::string& name, const std::string& program, DWORD argumentCount,
                   const char** arguments) {
  std::string lockPath = ServiceFilePath(name, ".lock");
  std::string logPath = ServiceFilePath(name, ".log");
  if (lockPath.empty()) return ERROR_PATH_NOT_FOUND;
  // The file is opened without O_TRUNC, since it may hold the pid of a daemon that is running.
  int lock = DuplicateAboveDaemonDescriptors(open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock < 0) return ERROR_ACCESS_DENIED;
  // Taking the lock before the spawn decides between two starters at once: the loser gets
  // ERROR_SERVICE_ALREADY_RUNNING and starts nothing.
  if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
    close(lock);
    return ERROR_SERVICE_ALREADY_RUNNING;
  }
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
    close(lock);
    return ERROR_OUTOFMEMORY;
  }
  int readyRead = pipeEnds[0];
  int readyWrite = DuplicateAboveDaemonDescriptors(pipeEnds[1]);

  std::vector<std::string> argv = {program};
  // The program is argument 0 and the caller's arguments follow. A null array or entry becomes an
  // empty string, so the count still holds.
  for (DWORD i = 0; i < argumentCount; ++i) argv.push_back(arguments && arguments[i] ? arguments[i] : "");
  pid_t pid = readyWrite < 0 ? 0 : SpawnDaemon(program, argv, logPath, lock, readyWrite);
  // If the starter kept its write end, a daemon that died early would not show as end of file, and
  // the wait would run its full ten seconds.
  if (readyWrite >= 0) close(readyWrite);
  if (pid > 0) {
    std::string text = std::to_string(pid) + "\n";
    // The pid is stored before the wait for readiness, so a stop can find the daemon as soon as
    // the start reports success.
    if (ftruncate(lock, 0) != 0 || pwrite(lock, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
      kill(pid, SIGKILL);  // a daemon nobody could find again must not run
    }
  }
  // Closing does not unlock while the daemon has its inherited descriptor of the same open file;
  // an explicit LOCK_UN here would take the lock from the daemon too. If the spawn failed, this
  // was the last descriptor and the lock is freed.
  close(lock);  // the daemon holds the lock from here on
  if (pid <= 0) {
    close(readyRead);
    return ERROR_FILE_NOT_FOUND;
  }
  bool ready = WaitForReadyByte(readyRead);
  close(readyRead);
  if (!ready) {
    // No reaping thread exists yet on this path, so the killed daemon is collected here.
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return ERROR_SERVICE_REQUEST_TIMEOUT;
  }
  ReapWhenDone(pid);
  return ERROR_SUCCESS;
}

void FillStatus(SERVICE_STATUS* status, DWORD type, bool running) {
  *status = SERVICE_STATUS{};
  status->dwServiceType = type;
  status->dwCurrentState = running ? SERVICE_RUNNING : SERVICE_STOPPED;
  status->dwControlsAccepted = running ? DWORD{SERVICE_ACCEPT_STOP} : 0;
}

// Gives 0 when the key or its Type value is missing, so status calls still work on a service
// deleted while its handle is open.
DWORD QueryServiceType(const std::string& name) {
  HKEY key = nullptr;
  DWORD type = 0;
  if (OpenServiceKey(name, &key) == ERROR_SUCCESS) {
    QueryDwordValue(key, "Type", &type);
    RegCloseKey(key);
  }
  return type;
}

// Stops the running daemon: SIGTERM, then SIGKILL when it lingers.
LONG StopDaemon(const std::string& name) {
  int lock = OpenHeldLock(name);
  if (lock < 0) return ERROR_SERVICE_NOT_ACTIVE;
  // The descriptor stays open through the whole stop, so the waits below watch the same file from
  // which the pid was read.
  pid_t pid = ReadLockedPid(lock);
  LONG rc = ERROR_SUCCESS;
  if (pid <= 0 || kill(pid, SIGTERM) != 0) {
    rc = ERROR_SERVICE_NO_THREAD;  // locked, but by no daemon we can signal
  } else if (!WaitForLockRelease(lock, kStopWaitMs)) {
    kill(pid, SIGKILL);
    if (!WaitForLockRelease(lock, kKillWaitMs)) rc = ERROR_SERVICE_REQUEST_TIMEOUT;
  }
  close(lock);
  return rc;
}

}  // namespace

SC_HANDLE OpenSCManagerA(const char* machineName, const char* databaseName, DWORD desiredAccess) {
  // Only the local machine and the default database exist here; null and "" both name them.
  if ((machineName && *machineName) || (databaseName && *databaseName)) {
    return Fail(ERROR_INVALID_PARAMETER, static_cast<SC_HANDLE>(nullptr));
  }
  // Lack of write permission shows up here, when the manager is opened, and not at the first
  // change. A manager opened only for reading skips the check.
  if (desiredAccess & kManagerWriteRights) {
    LONG rc = CheckMachineHiveWritable();
    if (rc != ERROR_SUCCESS) return Fail(rc, static_cast<SC_HANDLE>(nullptr));
  }
  return new _ServiceHandle{_ServiceHandle::KindT::Manager, desiredAccess, ""};
}

SC_HANDLE CreateServiceA(SC_HANDLE manager, const char* serviceName, const char* displayName, DWORD desiredAccess,
                         DWORD serviceType, DWORD startType, DWORD errorControl, const char* binaryPathName,
                         const char* loadOrderGroup, DWORD* tagId, const char* dependencies, const char*,
                         const char*) {
  SC_HANDLE none = nullptr;
  if (!IsHandleOf(manager, _ServiceHandle::KindT::Manager)) return Fail(ERROR_INVALID_HANDLE, none);
  if (!(manager->access & SC_MANAGER_CREATE_SERVICE)) return Fail(ERROR_ACCESS_DENIED, none);
  if (!IsValidServiceName(serviceName)) return Fail(ERROR_INVALID_NAME, none);
  // Tags and dependencies are refused rather than dropped, so a caller does not believe they were
  // stored. The two unnamed parameters at the end are ignored.
  if (!binaryPathName || !*binaryPathName || tagId || (dependencies && *dependencies)) {
    return Fail(ERROR_INVALID_PARAMETER, none);
  }
  HKEY key = nullptr;
  DWORD disposition = 0;
  LONG rc = RegCreateKeyEx(HKEY_LOCAL_MACHINE, ServiceKeyPath(serviceName).c_str(), KEY_ALL_ACCESS, &key,
                           &disposition);
  if (rc != ERROR_SUCCESS) return Fail(rc, none);
  // One call both creates the key and tells whether it was there, which leaves no gap between a
  // test and the creation. An existing service's values are not touched.
  if (disposition == REG_OPENED_EXISTING_KEY) {
    RegCloseKey(key);
    return Fail(ERROR_SERVICE_EXISTS, none);
  }
  rc = SetStringValue(key, "DisplayName", REG_SZ, displayName && *displayName ? displayName : serviceName);
  // Each step runs only if those before it succeeded, so rc keeps the first error for the cleanup
  // below.
  if (rc == ERROR_SUCCESS) rc = SetDwordValue(key, "ErrorControl", errorControl);
  if (rc == ERROR_SUCCESS && loadOrderGroup && *loadOrderGroup) {
    rc = SetStringValue(key, "Group", REG_SZ, loadOrderGroup);
  }
  if (rc == ERROR_SUCCESS) rc = SetStringValue(key, "ImagePath", REG_EXPAND_SZ, binaryPathName);
  if (rc == ERROR_SUCCESS) rc = SetDwordValue(key, "Start", startType);
  if (rc == ERROR_SUCCESS) rc = SetDwordValue(key, "Type", serviceType);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) {
    RegDeleteTree(HKEY_LOCAL_MACHINE, ServiceKeyPath(serviceName).c_str());  // no half-made service stays
    return Fail(rc, none);
  }
  return MakeServiceHandle(serviceName, desiredAccess);
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, const char* serviceName, DWORD desiredAccess) {
  SC_HANDLE none = nullptr;
  if (!IsHandleOf(manager, _ServiceHandle::KindT::Manager)) return Fail(ERROR_INVALID_HANDLE, none);
  if (!IsValidServiceName(serviceName)) return Fail(ERROR_INVALID_NAME, none);
  // Asking for write access lets the registry refuse at once a caller who may not change the
  // service. The key is closed again, and later calls reopen it by name.
  REGSAM access = (desiredAccess & kServiceWriteRights) ? REGSAM{KEY_ALL_ACCESS} : REGSAM{KEY_READ};
  HKEY key = nullptr;
  LONG rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, ServiceKeyPath(serviceName).c_str(), access, &key);
  if (rc == ERROR_FILE_NOT_FOUND) return Fail(ERROR_SERVICE_DOES_NOT_EXIST, none);
  if (rc != ERROR_SUCCESS) return Fail(rc, none);
  RegCloseKey(key);
  return MakeServiceHandle(serviceName, desiredAccess);
}

BOOL StartServiceA(SC_HANDLE service, DWORD argumentCount, const char** arguments) {
  if (!IsHandleOf(service, _ServiceHandle::KindT::Service)) return Fail(ERROR_INVALID_HANDLE);
  if (!(service->access & SERVICE_START)) return Fail(ERROR_ACCESS_DENIED);
  HKEY key = nullptr;
  LONG rc = OpenServiceKey(service->name, &key);
  if (rc != ERROR_SUCCESS) return Fail(rc);
  // Stays in force when the Start value is missing or malformed.
  DWORD startType = SERVICE_DEMAND_START;
  std::string image;
  QueryDwordValue(key, "Start", &startType);
  bool hasImage = QueryStringValue(key, "ImagePath", &image);
  RegCloseKey(key);
  if (startType == SERVICE_DISABLED) return Fail(ERROR_SERVICE_DISABLED);
  std::string program = hasImage ? ResolveImagePath(image) : "";
  // Finds a missing or non-executable program before a lock file or pipe is made.
  if (program.empty() || access(program.c_str(), X_OK) != 0) return Fail(ERROR_FILE_NOT_FOUND);
  // Blocks until the daemon reports ready, fails or runs out of time, so success means that it is
  // up.
  rc = LaunchService(service->name, program, argumentCount, arguments);
  return rc == ERROR_SUCCESS ? TRUE : Fail(rc);
}

BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
  if (!IsHandleOf(service, _ServiceHandle::KindT::Service)) return Fail(ERROR_INVALID_HANDLE);
  if (!status) return Fail(ERROR_INVALID_PARAMETER);
  switch (control) {
    case SERVICE_CONTROL_STOP: {
      if (!(service->access & SERVICE_STOP)) return Fail(ERROR_ACCESS_DENIED);
      // Returns only once the lock is free, so the status can say stopped at once and no pending
      // state is needed.
      LONG rc = StopDaemon(service->name);
      if (rc != ERROR_SUCCESS) return Fail(rc);
      FillStatus(status, QueryServiceType(service->name), false);
      return TRUE;
    }
    case SERVICE_CONTROL_INTERROGATE: {
      if (!(service->access & SERVICE_INTERROGATE)) return Fail(ERROR_ACCESS_DENIED);
      int lock = OpenHeldLock(service->name);
      // A stopped service is an error here, whereas QueryServiceStatus succeeds and reports it as
      // stopped.
      if (lock < 0) return Fail(ERROR_SERVICE_NOT_ACTIVE);
      close(lock);
      FillStatus(status, QueryServiceType(service->name), true);
      return TRUE;
    }
    default:
      return Fail(ERROR_INVALID_SERVICE_CONTROL);
  }
}

BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) {
  if (!IsHandleOf(service, _ServiceHandle::KindT::Service)) return Fail(ERROR_INVALID_HANDLE);
  if (!status) return Fail(ERROR_INVALID_PARAMETER);
  if (!(service->access & SERVICE_QUERY_STATUS)) return Fail(ERROR_ACCESS_DENIED);
  int lock = OpenHeldLock(service->name);
  if (lock >= 0) close(lock);
  // The descriptor is closed by now; only its sign is used, to tell whether the lock was held.
  FillStatus(status, QueryServiceType(service->name), lock >= 0);
  return TRUE;
}

// Removes only the registry key. A running daemon goes on, and this handle can still stop it,
// since StopDaemon needs just the name and the lock file.
BOOL DeleteService(SC_HANDLE service) {
  if (!IsHandleOf(service, _ServiceHandle::KindT::Service)) return Fail(ERROR_INVALID_HANDLE);
  if (!(service->access & DELETE)) return Fail(ERROR_ACCESS_DENIED);
  HKEY services = nullptr;
  LONG rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, kServicesKey, KEY_ALL_ACCESS, &services);
  if (rc == ERROR_SUCCESS) {
    // The name must not be empty, or RegDeleteTree would delete every service. The kind test above
    // ensures this, as service handles are made only from validated names.
    rc = RegDeleteTree(services, service->name.c_str());
    RegCloseKey(services);
  }
  if (rc == ERROR_FILE_NOT_FOUND) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  return rc == ERROR_SUCCESS ? TRUE : Fail(rc);
}

// Frees the handle alone, of either kind; the service and its daemon are unaffected. The pointer
// must not be used afterwards.
BOOL CloseServiceHandle(SC_HANDLE handle) {
  if (!handle) return Fail(ERROR_INVALID_HANDLE);
  delete handle;
  return TRUE;
}
