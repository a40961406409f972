/*
 * Runs external programs and captures what they print, and gives the tests scratch directories,
 * small file access, a loopback listener and a look into this process's memory map. The scratch
 * path lives in a process-wide string that starts out empty, so SetScratchDirectory has to run
 * before MakeTempDirectory is called. RunCommand spawns the child, moves data over three pipes in
 * one poll loop and then reaps it. MappingFlags reads its input through ReadFileText.
 */
#include "tests/support/TestSupport.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testsupport {

namespace {
std::string g_scratch;
int g_counter = 0;
}  // namespace

void SetScratchDirectory(const std::string& path) { g_scratch = path; }

const std::string& ScratchDirectory() { return g_scratch; }

// The counter is shared by all prefixes: with scratch directory /tmp/s, a call with "a" gives
// /tmp/s/a-1 and the next, with "b", gives /tmp/s/b-2. mkdir makes one level only, so the scratch
// directory must exist already.
std::string MakeTempDirectory(const std::string& prefix) {
  std::string path = g_scratch + "/" + prefix + "-" + std::to_string(++g_counter);
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) throw std::runtime_error("mkdir " + path);
  return path;
}

CommandResult RunCommand(const std::vector<std::string>& argv, const std::string& input) {
  CommandResult result;
  int inPipe[2], outPipe[2], errPipe[2];
  // Close-on-exec keeps the child from inheriting the pipes' original descriptors; the copies dup2
  // makes as 0, 1 and 2 stay open. If the child held the write end of its own input, it would
  // never see the end of that input.
  if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
    return result;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);

  std::vector<char*> args;
  // The pointers borrow from argv's strings. argv needs at least one element, since args[0] is the
  // program to look up.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // A session of its own: the program has no controlling terminal, so no
  // tool under test can stop and wait for a person to type.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends must be closed here: while this process held a write end, reading the output
  // would never reach its end.
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  // posix_spawnp returns the error number instead of setting errno.
  if (rc != 0) {
    close(inPipe[1]);
    close(outPipe[0]);
    close(errPipe[0]);
    result.err = std::string("cannot start ") + argv[0] + ": " + strerror(rc);
    return result;
  }

  size_t written = 0;
  if (input.empty()) {
    close(inPipe[1]);
    inPipe[1] = -1;
  }
  pollfd fds[3] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}, {inPipe[1], POLLOUT, 0}};
  // Counts the output pipes still open. Input is not counted, so the loop can end before the child
  // has taken all of it.
  int open = 2;
  while (open > 0) {
    // The limit of 60000 ms holds for each wait, not for the whole run. With input closed, the
    // third entry is left out of the poll.
    int n = poll(fds, inPipe[1] >= 0 ? 3 : 2, 60000);
    if (n <= 0) break;
    if (inPipe[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = write(inPipe[1], input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if (w < 0 || written == input.size()) {
        close(inPipe[1]);
        inPipe[1] = -1;
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        char buffer[4096];
        ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
        if (r > 0) {
          (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(r));
        } else {
          close(fds[i].fd);
          // poll skips an entry whose descriptor is negative.
          fds[i].fd = -1;
          --open;
        }
      }
    }
  }
  if (inPipe[1] >= 0) close(inPipe[1]);
  for (int i = 0; i < 2; ++i)
    if (fds[i].fd >= 0) close(fds[i].fd);

  int status = 0;
  // A child ended by a signal leaves exitCode at -1.
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFileText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

SilentListenerT::SilentListenerT() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The address asks for port 0, so the kernel picks a free one and getsockname reads it back. If
  // a step fails, port_ stays 0.
  if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd_, 4) == 0 &&
      getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port_ = ntohs(address.sin_port);
}

SilentListenerT::~SilentListenerT() {
  if (fd_ >= 0) close(fd_);
}

std::string MappingFlags(const void* address) {
  std::istringstream smaps(ReadFileText("/proc/self/smaps"));
  uintptr_t at = reinterpret_cast<uintptr_t>(address);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long long start = 0, end = 0;
    // A mapping's first line starts with "start-end " in hexadecimal.
    if (sscanf(line.c_str(), "%llx-%llx ", &start, &end) == 2 && line.find(':') > line.find(' ')) {
      // The end address is exclusive. A field line such as "VmFlags: rd" has its colon before its
      // first space, a mapping's first line has it later, in the device number.
      inside = at >= start && at < end;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line.substr(8);
    }
  }
  return "";
}

}  // namespace testsupport
