#include "platform/environment.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A variable that is set and not empty, else null.
const char* GetSetVariable(const char* name) {
  const char* value = getenv(name);
  return value && *value ? value : nullptr;
}

std::string GetLoginHomeDirectory() {
  if (const char* home = GetSetVariable("HOME")) return home;
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
  passwd entry;
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  return "/";
}

// Makes the directory with mode 0700 when missing; refuses one that is not a
// directory or that another user owns.
bool EnsurePrivateDirectory(const std::string& path) {
  if (!EnsureDirectory(path, 0700)) return false;
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
}

}  // namespace

std::string GetUserHomeDirectory() {
  if (const char* home = GetSetVariable("QUILLMERE_HOME")) return home;
  return GetXdgConfigDirectory() + "/quillmere";
}

std::string GetXdgConfigDirectory() {
  // A relative XDG_CONFIG_HOME is invalid and is ignored, as the base
  // directory convention asks.
  const char* config = GetSetVariable("XDG_CONFIG_HOME");
  if (config && config[0] == '/') return config;
  return GetLoginHomeDirectory() + "/.config";
}

std::string GetMachineHomeDirectory() {
  if (const char* home = GetSetVariable("QUILLMERE_MACHINE_HOME")) return home;
  return "/etc/quillmere";
}

bool EnsureDirectory(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);

  // Create every missing component from the top down; a component that
  // another process creates meanwhile counts as made.
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    std::string part = end == std::string::npos ? path : path.substr(0, end);
    if (!part.empty() && part.back() != '/' && mkdir(part.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
      return false;
    if (end == std::string::npos) break;
  }
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string GetRuntimeDirectory() {
  std::string path;
  const char* runtime = GetSetVariable("QUILLMERE_RUNTIME");
  const char* xdg = GetSetVariable("XDG_RUNTIME_DIR");
  if (runtime)
    path = runtime;
  else if (xdg && xdg[0] == '/')
    path = std::string(xdg) + "/quillmere";
  else
    path = "/tmp/quillmere-" + std::to_string(geteuid());
  return EnsurePrivateDirectory(path) ? path : std::string();
}

std::string GetRuntimeSubdirectory(const char* name) {
  std::string runtime = GetRuntimeDirectory();
  if (runtime.empty()) return runtime;
  std::string path = runtime + "/" + name;
  return EnsurePrivateDirectory(path) ? path : std::string();
}

std::string GetMountRootDirectory() {
  if (const char* root = GetSetVariable("QUILLMERE_MOUNT_ROOT")) return root;
  return GetLoginHomeDirectory() + "/Quillmere";
}

std::string GetProgramPath() {
  char path[4096];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

std::string GetProgramDirectory() {
  std::string program = GetProgramPath();
  size_t slash = program.rfind('/');
  return slash == std::string::npos ? std::string() : program.substr(0, slash);
}
