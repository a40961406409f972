/*
 * Runs the quillmere-mount tool as a child process against a test server, so that tests can work
 * on a real mounted folder. Start launches the server if the drive has its own, spawns the tool
 * and waits for the folder name on its standard output; Stop, SignalTool and AwaitToolExit then
 * end the tool or watch it end. They share the tool's process id, which is set to -1 once the
 * process has been reaped, and the destructor kills whatever is left. A target with port 0 stands
 * for the drive's own server, any other port for a server run elsewhere.
 */
#include "tests/mount/MountedDrive.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/dosdevice.h"
#include "platform/environment.h"
#include "platform/mounttable.h"
#include "platform/service.h"

extern char** environ;

namespace mounttest {

namespace {

const char kPasswordVariable[] = "QUILLMERE_TEST_PASSWORD";

// Waits up to seconds for the process to end; its exit code, or -1 when it
// was killed by a signal or is still running.
int AwaitExit(pid_t pid, int seconds, bool* ended) {
  *ended = false;
  // Ten polls of 100 ms make a second, so 60 seconds is up to 600 polls.
  for (int tick = 0; tick < seconds * 10; ++tick) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      *ended = true;
      // Death by a signal also gives -1, but with *ended true; that flag is what tells it from a
      // process still running.
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (done < 0) return -1;
    usleep(100 * 1000);
  }
  return -1;
}

}  // namespace

// Does nothing when the service manager or the service can't be opened, so it can be called
// whether or not a driver was ever started.
void StopDriverService() {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return;
  SC_HANDLE service = OpenServiceA(manager, "Quillmere", SERVICE_STOP);
  if (service) {
    SERVICE_STATUS status{};
    ControlService(service, SERVICE_CONTROL_STOP, &status);
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
}

bool IsMountPoint(const std::string& path) { return IsFolderMounted(path); }

std::string LetterMountPath(char letter) { return GetMountRootDirectory() + "/" + std::string(1, letter); }

bool IsLetterDefined(char letter) {
  char name[3] = {letter, ':', '\0'};
  char target[128];
  return QueryDosDeviceA(name, target, sizeof target) != 0;
}

MountedDriveT::MountedDriveT(testsupport::_SshdOptions options) {
  auto sshd = std::make_unique<testsupport::SshdFixtureT>(std::move(options));
  // Taken before the move: server_ owns the object, and sshd_ only points to it for Server().
  sshd_ = sshd.get();
  server_ = std::move(sshd);
}

MountedDriveT::MountedDriveT(std::unique_ptr<testsupport::LoopbackServerT> server) : server_(std::move(server)) {}

MountedDriveT::~MountedDriveT() {
  if (tool_ > 0) {
    // SIGKILL can't be caught or ignored, so the wait that follows needs no time limit.
    kill(tool_, SIGKILL);
    waitpid(tool_, nullptr, 0);
  }
  if (toolOut_ >= 0) close(toolOut_);
  StopDriverService();
  // A mount that outlived its daemon would keep the scratch directory busy.
  if (!mountPath_.empty() && IsMounted()) testsupport::RunCommand({"fusermount3", "-u", "-z", mountPath_});
}

std::vector<std::string> MountedDriveT::ToolArguments(char letter) const {
  std::vector<std::string> argv{QUILLMERE_MOUNT_TOOL, "--password-env", kPasswordVariable};
  if (!hostKeyOption_.empty()) argv.insert(argv.end(), {"--host-key", hostKeyOption_});
  // Extra options go before the positional arguments: the target, then the letter, which comes
  // last.
  argv.insert(argv.end(), toolOptions_.begin(), toolOptions_.end());
  bool own = target_.port == 0;
  std::string directory = own ? server_->GetRemoteDirectory() : target_.directory;
  if (!directory.empty()) argv.insert(argv.end(), {"--dir", directory});
  if (!own && !target_.argument.empty()) argv.push_back(target_.argument);
  else argv.push_back(own ? std::string(server_->GetUser()) + "@127.0.0.1:" + std::to_string(server_->GetPort())
                          : target_.user + "@127.0.0.1:" + std::to_string(target_.port));
  argv.push_back(std::string(1, letter));
  return argv;
}

bool MountedDriveT::Start(std::string* error) {
  bool own = target_.port == 0;
  // The server is started once, so a second Start after the tool has ended mounts the same server
  // again.
  if (own && !serverStarted_) {
    if (!server_->Start()) {
      *error = "server: " + server_->GetError() + "\n" + server_->GetLogText();
      return false;
    }
    serverStarted_ = true;
  }
  // The tool gets only the variable's name on its command line and reads the password from the
  // environment, which posix_spawn passes on below. Each Start overwrites the variable; tools
  // already running keep their own copy.
  setenv(kPasswordVariable, own ? testsupport::kSshdTestPassword : target_.password.c_str(), 1);
  toolLog_ = testsupport::MakeTempDirectory("mount-tool") + "/stderr.log";

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, toolLog_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A session of its own leaves the tool without a controlling terminal, and signals typed at the
  // test's terminal don't reach it.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  std::vector<std::string> argv = ToolArguments(letter_);
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which must stay unchanged until the spawn.
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int rc = posix_spawn(&tool_, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // With the parent's write end closed, the read below can see end of file when the tool exits
  // without printing a folder.
  close(out[1]);
  toolOut_ = out[0];
  if (rc != 0) {
    tool_ = -1;
    *error = std::string("cannot start quillmere-mount: ") + strerror(rc);
    return false;
  }

  // The tool prints the mount folder once the drive is connected and
  // mounted; a slow machine under the sanitizers gets a minute and a half.
  std::string line;
  // 900 polls of 100 ms give the 90 seconds. The line may arrive in pieces, so they are collected
  // until a newline shows up.
  for (int waited = 0; waited < 900 && line.find('\n') == std::string::npos; ++waited) {
    pollfd ready = {toolOut_, POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0) continue;
    char buffer[512];
    ssize_t got = read(toolOut_, buffer, sizeof buffer);
    if (got <= 0) break;
    line.append(buffer, static_cast<size_t>(got));
  }
  if (line.find('\n') == std::string::npos) {
    *error = "quillmere-mount did not mount:\n" + ToolLog() + "\nserver log:\n" + server_->GetLogText();
    return false;
  }
  // Kept after the tool ends, so that IsMounted can still tell whether the folder was released.
  mountPath_ = line.substr(0, line.find('\n'));
  if (!IsMounted()) {
    *error = "not a mount: " + mountPath_ + "\n" + ToolLog();
    return false;
  }
  return true;
}

bool MountedDriveT::Stop(std::string* error) {
  if (tool_ <= 0) return true;
  kill(tool_, SIGTERM);
  bool ended = false;
  int code = AwaitExit(tool_, 60, &ended);
  // A reaped id may be given to another process, so it is forgotten at once. A tool that didn't
  // end keeps its id, and the destructor kills it.
  if (ended) tool_ = -1;
  StopDriverService();
  if (!ended || code != 0) {
    *error = "quillmere-mount " + std::string(ended ? "exited " + std::to_string(code) : "did not stop") + "\n" +
             ToolLog();
    return false;
  }
  return true;
}

testsupport::SshdFixtureT& MountedDriveT::Server() {
  // Only a drive built from sshd options has this fixture; one given another kind of server must
  // not call this.
  if (!sshd_) abort();
  return *sshd_;
}

bool MountedDriveT::IsMounted() const { return IsMountPoint(mountPath_); }

// The exit code can be had once: after that, or with no tool started, the result is -1 with *ended
// true.
int MountedDriveT::AwaitToolExit(int seconds, bool* ended) {
  *ended = tool_ <= 0;
  if (tool_ <= 0) return -1;
  int code = AwaitExit(tool_, seconds, ended);
  if (*ended) tool_ = -1;
  return code;
}

pid_t MountedDriveT::DaemonPid() {
  std::string lock = GetRuntimeSubdirectory("services") + "/Quillmere.lock";
  if (!testsupport::FileExists(lock)) return -1;
  // Empty or non-numeric text reads as 0 and so gives -1.
  long pid = atol(testsupport::ReadFileText(lock).c_str());
  return pid > 0 ? static_cast<pid_t>(pid) : -1;
}

std::string MountedDriveT::ToolLog() const {
  return toolLog_.empty() || !testsupport::FileExists(toolLog_) ? std::string() : testsupport::ReadFileText(toolLog_);
}

// Unlike Stop, this leaves the driver service alone, and having no running tool is an error.
bool MountedDriveT::SignalTool(int signalNumber, std::string* error) {
  if (tool_ <= 0) {
    *error = "quillmere-mount is not running";
    return false;
  }
  kill(tool_, signalNumber);
  bool ended = false;
  int code = AwaitExit(tool_, 60, &ended);
  if (ended) tool_ = -1;
  if (!ended || code != 0) {
    *error = "quillmere-mount " + std::string(ended ? "exited " + std::to_string(code) : "did not stop") + "\n" +
             ToolLog();
    return false;
  }
  return true;
}

// The server must already be started, since its port is copied here and a port of 0 would select
// the drive's own server instead.
std::unique_ptr<MountedDriveT> MakeDriveOfServer(const testsupport::SshdFixtureT& server, char letter) {
  auto drive = std::make_unique<MountedDriveT>();
  _MountTarget target;
  target.user = server.GetUser();
  target.port = server.GetPort();
  target.password = testsupport::kSshdTestPassword;
  target.directory = server.GetRemoteDirectory();
  drive->SetTarget(target);
  drive->SetLetter(letter);
  return drive;
}

testsupport::CommandResult Shell(const std::string& script, const std::string& directory) {
  // The && keeps a failed cd from running the command in the test's own directory. The directory
  // is put in single quotes, so it must not contain one.
  return testsupport::RunCommand({"/bin/sh", "-c", "cd '" + directory + "' && " + script});
}

}  // namespace mounttest
