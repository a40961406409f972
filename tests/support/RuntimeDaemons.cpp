#include "tests/support/RuntimeDaemons.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace testsupport {

namespace {

// The daemon ends its lock when it exits; it has this long after SIGTERM
// (the service stop allows the same) and as long again after SIGKILL.
const int kGraceMs = 10000;
const int kPollMs = 20;
// A scratch tree is small; the walk stops here all the same.
const int kMaxEntries = 100000;

bool IsLockHeld(int descriptor) {
  if (flock(descriptor, LOCK_EX | LOCK_NB) == 0) {
    flock(descriptor, LOCK_UN);
    return false;
  }
  return errno == EWOULDBLOCK;
}

pid_t ReadPid(int descriptor) {
  char text[32] = {};
  ssize_t got = pread(descriptor, text, sizeof text - 1, 0);
  long pid = got > 0 ? strtol(text, nullptr, 10) : 0;
  return pid > 1 && pid != getpid() ? static_cast<pid_t>(pid) : 0;
}

// Whether the process runs with root in its environment: a pid read from a
// lock file is signalled only when it is one of this test's own programs.
bool EnvironmentNames(pid_t pid, const std::string& root) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  if (!in) return false;
  std::string environment((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return environment.find(root + "/") != std::string::npos;
}

// Waits until the lock is free; false when the time runs out.
bool AwaitRelease(int descriptor, int milliseconds) {
  for (int waited = 0; waited < milliseconds; waited += kPollMs) {
    if (!IsLockHeld(descriptor)) return true;
    usleep(kPollMs * 1000);
  }
  return !IsLockHeld(descriptor);
}

// The mount points below root, from the mount table (asking the folders
// themselves could hang on a FUSE mount whose daemon no longer answers).
std::vector<std::string> MountPointsBelow(const std::string& root) {
  std::vector<std::string> points;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // id parent major:minor root mount-point ...; blanks in the path are \040.
    size_t at = 0;
    for (int field = 0; field < 4 && at != std::string::npos; ++field) at = line.find(' ', at + 1);
    if (at == std::string::npos) continue;
    size_t end = line.find(' ', at + 1);
    std::string point = line.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    if (point.compare(0, root.size() + 1, root + "/") == 0) points.push_back(point);
  }
  return points;
}

std::vector<std::string> FindServiceLocks(const std::string& root) {
  std::vector<std::string> locks;
  std::vector<std::string> mounts = MountPointsBelow(root);
  std::error_code error;
  std::filesystem::recursive_directory_iterator walk(
      root, std::filesystem::directory_options::skip_permission_denied, error);
  int seen = 0;
  for (auto end = std::filesystem::recursive_directory_iterator(); !error && walk != end; walk.increment(error)) {
    if (++seen > kMaxEntries) break;
    const std::filesystem::path& path = walk->path();
    // Never into a mount: a FUSE folder whose daemon hangs would hang the walk.
    bool mounted = false;
    for (const std::string& point : mounts) mounted = mounted || path.string() == point;
    if (mounted || walk->is_symlink(error)) {
      walk.disable_recursion_pending();
      continue;
    }
    if (path.extension() == ".lock" && path.parent_path().filename() == "services" && walk->is_regular_file(error)) {
      locks.push_back(path.string());
    }
  }
  return locks;
}

}  // namespace

std::vector<int> EndRuntimeDaemons(const std::string& root) {
  std::vector<int> ended;
  if (root.empty()) return ended;
  for (const std::string& path : FindServiceLocks(root)) {
    int lock = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (lock < 0) continue;
    pid_t pid = IsLockHeld(lock) ? ReadPid(lock) : 0;
    if (pid > 0 && EnvironmentNames(pid, root) && kill(pid, SIGTERM) == 0) {
      ended.push_back(pid);
      if (!AwaitRelease(lock, kGraceMs)) {
        kill(pid, SIGKILL);
        AwaitRelease(lock, kGraceMs);
      }
    }
    close(lock);
  }
  return ended;
}

}  // namespace testsupport
