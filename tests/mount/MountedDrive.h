// A real mount for end-to-end tests: a Debian sshd (or another real server)
// serving SFTP on loopback, quillmere-mount serving it as a letter through
// the driver daemon, and the shell commands a user would run in the mount
// folder.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/fixtures/SshdFixture.h"
#include "tests/support/TestSupport.h"

namespace mounttest {

// Whether the folder is a mount point of this process's view.
bool IsMountPoint(const std::string& path);
// Stops the driver service (the driver daemon) when it runs.
void StopDriverService();
// Where a letter is mounted: $QUILLMERE_MOUNT_ROOT/<letter>.
std::string LetterMountPath(char letter);
// Whether "X:" is defined as a DOS device.
bool IsLetterDefined(char letter);
// Polls done every 50 ms for up to the given seconds; its last answer.
template <typename Predicate>
bool WaitUntil(Predicate done, int seconds = 60) {
  for (int tick = 0; tick < seconds * 20; ++tick) {
    if (done()) return true;
    usleep(50 * 1000);
  }
  return done();
}

// A server of the test's own (a Paramiko server, say) for the mount tool to
// use instead of the fixture's sshd.
struct _MountTarget {
  std::string user;
  int port = 0;
  std::string password;
  std::string directory;  // the session's directory; empty: the login's
  // The target argument as the tool gets it (an ssh_config alias, say);
  // empty: user@127.0.0.1:port.
  std::string argument;
};

class MountedDriveT {
 public:
  explicit MountedDriveT(testsupport::_SshdOptions options = {});
  // A drive served by another real server (Dropbear, say), which the drive
  // starts and owns.
  explicit MountedDriveT(std::unique_ptr<testsupport::LoopbackServerT> server);
  ~MountedDriveT();

  // Mounts the target instead of the fixture's sshd (which is then never
  // started); before Start.
  void SetTarget(const _MountTarget& target) { target_ = target; }

  // The drive letter of the next Start, Q at first.
  void SetLetter(char letter) { letter_ = letter; }
  // Starts the server (on the first Start only) and the mount tool for
  // the letter; false with the reason (and the tool's and server's logs) in
  // *error.
  bool Start(std::string* error);
  // The tool's --host-key from the next Start on: "any" at first; empty
  // leaves the option out, so that the user's known host keys decide.
  void SetHostKeyOption(const std::string& option) { hostKeyOption_ = option; }
  // More options for the tool ("--timeout", "3", say) from the next Start on.
  void SetToolOptions(const std::vector<std::string>& options) { toolOptions_ = options; }
  // SIGTERM to the tool, as a user's Ctrl-C; true when it exited 0 within
  // the time allowed. The driver daemon is stopped too.
  bool Stop(std::string* error);

  // Sends the signal to the tool and waits for it to exit 0 (the driver
  // daemon is left running, for other drives); false with the reason.
  bool SignalTool(int signalNumber, std::string* error);

  const std::string& MountPath() const { return mountPath_; }
  const std::string& ServerPath() const { return server_->GetRemoteDirectory(); }
  // The sshd of a drive made from sshd options (misuse otherwise).
  testsupport::SshdFixtureT& Server();
  // Whether the mount folder is a live FUSE mount.
  bool IsMounted() const;
  // The quillmere-mount process (the manager side of the mount).
  pid_t ToolProcess() const { return tool_; }
  // What the tool wrote on standard error so far.
  std::string ToolLog() const;
  // Waits up to seconds for the tool to end by itself; its exit code, or -1
  // (with *ended false when it still runs).
  int AwaitToolExit(int seconds, bool* ended);
  // The driver daemon's process id, from the driver service's lock file; -1
  // when it is not known.
  static pid_t DaemonPid();

 private:
  std::vector<std::string> ToolArguments(char letter) const;

  std::unique_ptr<testsupport::LoopbackServerT> server_;
  testsupport::SshdFixtureT* sshd_ = nullptr;  // server_, when it is an sshd
  _MountTarget target_;
  std::string mountPath_;
  std::string toolLog_;
  std::string hostKeyOption_ = "any";
  std::vector<std::string> toolOptions_;
  bool serverStarted_ = false;
  char letter_ = 'Q';
  pid_t tool_ = -1;
  int toolOut_ = -1;
};

// A drive for the letter served by the sshd the test started (in its remote
// directory, with its password), so that several tools can share it.
std::unique_ptr<MountedDriveT> MakeDriveOfServer(const testsupport::SshdFixtureT& server, char letter);

// /bin/sh -c script, in the given directory.
testsupport::CommandResult Shell(const std::string& script, const std::string& directory);

}  // namespace mounttest
