// The shell stand-in: folders go to xdg-open on a desktop, programs start
// with posix_spawn.
#include "platform/shell.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/environment.h"

extern char** environ;

namespace {

// Splits a command line into words: blanks separate, double quotes group,
// a backslash before a double quote makes it literal.
std::vector<std::string> SplitCommandLine(const char* line) {
  std::vector<std::string> words;
  if (!line) return words;
  std::string word;
  bool inWord = false, quoted = false;
  for (const char* p = line; *p; ++p) {
    if (*p == '\\' && p[1] == '"') {
      word += '"';
      inWord = true;
      ++p;
    } else if (*p == '"') {
      quoted = !quoted;
      inWord = true;
    } else if ((*p == ' ' || *p == '\t') && !quoted) {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += *p;
      inWord = true;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

// A drive path ("X:", "X:\dir") becomes the place in the drive's mount
// folder; any other name is used as it is.
std::string MapDrivePath(const char* file) {
  bool drivePath = isalpha(static_cast<unsigned char>(file[0])) && file[1] == ':' &&
                   (file[2] == '\0' || file[2] == '\\' || file[2] == '/');
  if (!drivePath) return file;
  std::string path = GetMountRootDirectory() + "/" + static_cast<char>(toupper(static_cast<unsigned char>(file[0])));
  for (const char* p = file + 2; *p; ++p) path += *p == '\\' ? '/' : *p;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool HasDesktop() {
  const char* display = getenv("DISPLAY");
  const char* wayland = getenv("WAYLAND_DISPLAY");
  return (display && *display) || (wayland && *wayland);
}

DWORD MapSpawnError(int error) {
  switch (error) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case ENOEXEC:
      return ERROR_ACCESS_DENIED;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    default:
      return ERROR_OUTOFMEMORY;
  }
}

// Starts program with argv in directory (null: ours), closing every
// descriptor beyond 0-2 in the child, and reaps it in the background.
// Returns the child's pid, or 0 with the Win32 error in *error.
pid_t SpawnProgram(const std::string& program, const std::vector<std::string>& argv, const char* directory,
                   DWORD* error) {
  if (directory && *directory) {
    struct stat st;
    if (stat(directory, &st) != 0 || !S_ISDIR(st.st_mode)) {
      *error = ERROR_PATH_NOT_FOUND;
      return 0;
    }
  }
  std::vector<char*> args;
  for (const std::string& word : argv) args.push_back(const_cast<char*>(word.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (directory && *directory) posix_spawn_file_actions_addchdir_np(&actions, directory);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The child starts with default signal dispositions and no blocked signals.
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes, &signals);
  sigfillset(&signals);
  posix_spawnattr_setsigdefault(&attributes, &signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  bool searchPath = program.find('/') == std::string::npos;
  int rc = searchPath ? posix_spawnp(&pid, program.c_str(), &actions, &attributes, args.data(), environ)
                      : posix_spawn(&pid, program.c_str(), &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    *error = MapSpawnError(rc);
    return 0;
  }
  std::thread([pid] {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return pid;
}

HINSTANCE ShellResult(int value) { return reinterpret_cast<HINSTANCE>(static_cast<intptr_t>(value)); }

int ShellErrorOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
      return SE_ERR_FNF;
    case ERROR_PATH_NOT_FOUND:
      return SE_ERR_PNF;
    case ERROR_ACCESS_DENIED:
      return SE_ERR_ACCESSDENIED;
    default:
      return SE_ERR_OOM;
  }
}

// The value Win32 returns for a start that worked: any number above 32.
const int kShellSuccess = 42;

}  // namespace

HINSTANCE ShellExecuteA(HWND, const char* verb, const char* file, const char* parameters, const char* directory,
                        int) {
  if (!file || !*file) return ShellResult(SE_ERR_FNF);
  bool explore = verb && strcmp(verb, "explore") == 0;
  bool open = !verb || !*verb || strcmp(verb, "open") == 0;
  if (!explore && !open) return ShellResult(SE_ERR_NOASSOC);

  std::string path = MapDrivePath(file);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return ShellResult(SE_ERR_FNF);
  bool folder = S_ISDIR(st.st_mode);
  if (explore && !folder) return ShellResult(SE_ERR_NOASSOC);

  DWORD error = ERROR_SUCCESS;
  if (folder) {
    // A folder is shown by the desktop's file manager; without a desktop
    // there is nothing to show it with.
    if (!HasDesktop()) return ShellResult(SE_ERR_NOASSOC);
    if (!SpawnProgram("xdg-open", {"xdg-open", path}, directory, &error)) return ShellResult(ShellErrorOf(error));
    return ShellResult(kShellSuccess);
  }
  if (!S_ISREG(st.st_mode)) return ShellResult(SE_ERR_NOASSOC);
  if (access(path.c_str(), X_OK) != 0) {
    // A document (a package, say) goes to the desktop's program for its
    // kind; without a desktop nothing opens it.
    if (!HasDesktop()) return ShellResult(SE_ERR_NOASSOC);
    if (!SpawnProgram("xdg-open", {"xdg-open", path}, directory, &error)) return ShellResult(ShellErrorOf(error));
    return ShellResult(kShellSuccess);
  }
  std::vector<std::string> argv = {path};
  for (std::string& word : SplitCommandLine(parameters)) argv.push_back(std::move(word));
  if (!SpawnProgram(path, argv, directory, &error)) return ShellResult(ShellErrorOf(error));
  return ShellResult(kShellSuccess);
}

BOOL CreateProcessA(const char* applicationName, const char* commandLine, const char* currentDirectory,
                    PROCESS_INFORMATION* processInformation) {
  std::vector<std::string> argv = SplitCommandLine(commandLine);
  std::string program = applicationName && *applicationName ? applicationName : (argv.empty() ? "" : argv[0]);
  if (program.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (argv.empty()) argv.push_back(program);
  DWORD error = ERROR_SUCCESS;
  pid_t pid = SpawnProgram(program, argv, currentDirectory, &error);
  if (!pid) {
    SetLastError(error);
    return FALSE;
  }
  if (processInformation) {
    processInformation->dwProcessId = static_cast<DWORD>(pid);
    processInformation->dwThreadId = static_cast<DWORD>(pid);
  }
  return TRUE;
}
