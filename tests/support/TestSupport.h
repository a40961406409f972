// Helpers shared by the tests: the per-process scratch directory, running
// real tools without a shell, and small file helpers.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// A fresh directory made for this test process (removed at exit). Every
// QUILLMERE_* directory lives below it.
const std::string& ScratchDirectory();
// A new empty directory below the scratch directory.
std::string MakeTempDirectory(const std::string& prefix);

struct CommandResult {
  int exitCode = -1;  // -1 when the program could not be started or was killed
  std::string out;
  std::string err;
};

// Runs a program found on PATH with the given arguments, no shell involved,
// in a session of its own (no controlling terminal), feeding input to its
// standard input.
CommandResult RunCommand(const std::vector<std::string>& argv, const std::string& input = "");

// A loopback listener that never answers: the kernel completes the TCP
// handshake of a connect, and nothing is ever sent. Closed when destroyed.
class SilentListenerT {
 public:
  SilentListenerT();
  ~SilentListenerT();
  SilentListenerT(const SilentListenerT&) = delete;
  SilentListenerT& operator=(const SilentListenerT&) = delete;
  int GetPort() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

std::string ReadFileText(const std::string& path);
void WriteFileText(const std::string& path, const std::string& text);
bool FileExists(const std::string& path);

// The VmFlags of the mapping of this process that holds the address, as
// /proc/self/smaps gives them ("rd wr mr mw me dd lo ..."); empty when no
// mapping holds it. "dd": left out of core dumps; "lo": locked.
std::string MappingFlags(const void* address);

}  // namespace testsupport
