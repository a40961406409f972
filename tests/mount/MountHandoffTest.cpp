// Several quillmere-mount processes at once: the first is the driver's
// client and serves the drives the later ones hand over; each drive is
// ended by SIGTERM to its own tool or by fusermount3 -u of its folder, and
// the first one stays until the last drive it serves has ended. Also: a
// lone tool whose folder is unmounted behind its back ends, and the
// handoff channel refuses a connection from another user.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "tests/mount/MountedDrive.h"
#include "tests/support/Terminal.h"

extern char** environ;

namespace {

using mounttest::MountedDriveT;
using testsupport::CommandResult;

const char kFrontNote[] = "is served by the process that serves the driver";

const char kHello[] = "hello from the server\n";

// Starts the sshd with a file "hello.txt" in its remote directory.
bool StartServerWithHello(testsupport::SshdFixtureT& server) {
  if (!server.Start()) return false;
  testsupport::WriteOwnedFile(server.GetRemoteDirectory() + "/hello.txt", kHello);
  return true;
}

bool StillRuns(MountedDriveT& drive) {
  bool ended = false;
  drive.AwaitToolExit(0, &ended);
  return !ended;
}

// Waits up to a minute for the tool to exit by itself; its exit code, -1
// when it did not.
int AwaitExit(MountedDriveT& drive) {
  bool ended = false;
  int code = drive.AwaitToolExit(60, &ended);
  return ended ? code : -1;
}

CommandResult FuseUnmount(const std::string& folder) { return testsupport::RunCommand({"fusermount3", "-u", folder}); }

// Reads the server's file through the mount and writes one of its own.
void ExpectDataFlows(MountedDriveT& drive, testsupport::SshdFixtureT& server, char letter) {
  SCOPED_TRACE(std::string("drive ") + letter);
  EXPECT_EQ(testsupport::ReadFileText(drive.MountPath() + "/hello.txt"), kHello) << drive.ToolLog();
  std::string name = std::string("from-") + letter;
  CommandResult wrote = mounttest::Shell("echo " + name + " > " + name, drive.MountPath());
  EXPECT_EQ(wrote.exitCode, 0) << wrote.err << drive.ToolLog();
  EXPECT_EQ(testsupport::ReadFileText(server.GetRemoteDirectory() + "/" + name), name + "\n");
}

TEST(MountHandoffTest, ThreeToolsShareOneDriverClientAndEachEndsItsOwnDrive) {
  testsupport::SshdFixtureT server;
  ASSERT_TRUE(StartServerWithHello(server)) << server.GetError() << server.GetLogText();

  std::unique_ptr<MountedDriveT> first = mounttest::MakeDriveOfServer(server, 'P');
  std::unique_ptr<MountedDriveT> second = mounttest::MakeDriveOfServer(server, 'Q');
  std::unique_ptr<MountedDriveT> third = mounttest::MakeDriveOfServer(server, 'R');
  std::string error;
  ASSERT_TRUE(first->Start(&error)) << error;
  ASSERT_TRUE(second->Start(&error)) << error;
  ASSERT_TRUE(third->Start(&error)) << error;
  EXPECT_EQ(first->ToolLog().find(kFrontNote), std::string::npos) << first->ToolLog();
  EXPECT_NE(second->ToolLog().find(kFrontNote), std::string::npos) << second->ToolLog();
  EXPECT_NE(third->ToolLog().find(kFrontNote), std::string::npos) << third->ToolLog();
  for (auto* drive : {first.get(), second.get(), third.get()})
    ExpectDataFlows(*drive, server, drive->MountPath().back());

  // The first tool's own drive ends; it goes on serving the other two.
  ASSERT_EQ(kill(first->ToolProcess(), SIGTERM), 0);
  for (int tick = 0; tick < 600 && first->IsMounted(); ++tick) usleep(100 * 1000);
  EXPECT_FALSE(first->IsMounted());
  EXPECT_TRUE(StillRuns(*first)) << first->ToolLog();
  ExpectDataFlows(*second, server, 'Q');
  ExpectDataFlows(*third, server, 'R');

  // The third drive's folder unmounted from the shell: its tool disconnects
  // the drive and exits; the second goes on.
  CommandResult unmounted = FuseUnmount(third->MountPath());
  ASSERT_EQ(unmounted.exitCode, 0) << unmounted.err;
  EXPECT_EQ(AwaitExit(*third), 0) << third->ToolLog();
  EXPECT_FALSE(third->IsMounted());
  EXPECT_TRUE(StillRuns(*first)) << first->ToolLog();
  ExpectDataFlows(*second, server, 'Q');

  // The last handed drive ends by SIGTERM; the first tool then ends as well.
  ASSERT_TRUE(second->SignalTool(SIGTERM, &error)) << error;
  EXPECT_FALSE(second->IsMounted());
  EXPECT_EQ(AwaitExit(*first), 0) << first->ToolLog();
  for (auto* drive : {first.get(), second.get(), third.get()}) EXPECT_FALSE(drive->IsMounted());
  // Every drive's session is gone from the server.
  for (int tick = 0; tick < 300 && server.GetSessionProcess() > 0; ++tick) usleep(100 * 1000);
  EXPECT_LE(server.GetSessionProcess(), 0);
}

// A front killed outright leaves no drive behind; the first tool, its own
// drive ended, serves on until a second SIGTERM ends the rest, whose tools
// say so and exit 1.
TEST(MountHandoffTest, AKilledFrontEndsItsDriveAndASecondSignalEndsTheRest) {
  testsupport::SshdFixtureT server;
  ASSERT_TRUE(StartServerWithHello(server)) << server.GetError() << server.GetLogText();
  std::unique_ptr<MountedDriveT> first = mounttest::MakeDriveOfServer(server, 'P');
  std::unique_ptr<MountedDriveT> killed = mounttest::MakeDriveOfServer(server, 'Q');
  std::unique_ptr<MountedDriveT> last = mounttest::MakeDriveOfServer(server, 'R');
  std::string error;
  for (auto* drive : {first.get(), killed.get(), last.get()}) ASSERT_TRUE(drive->Start(&error)) << error;

  ASSERT_EQ(kill(killed->ToolProcess(), SIGKILL), 0);
  bool ended = false;
  killed->AwaitToolExit(60, &ended);
  ASSERT_TRUE(ended);
  for (int tick = 0; tick < 600 && killed->IsMounted(); ++tick) usleep(100 * 1000);
  EXPECT_FALSE(killed->IsMounted()) << first->ToolLog();

  ASSERT_EQ(kill(first->ToolProcess(), SIGTERM), 0);
  for (int tick = 0; tick < 600 && first->IsMounted(); ++tick) usleep(100 * 1000);
  EXPECT_FALSE(first->IsMounted());
  // The tool says so once its own drive is gone, a moment after the unmount.
  const std::string serving = "still serving 1 drive of other quillmere-mount processes";
  for (int tick = 0; tick < 300 && first->ToolLog().find(serving) == std::string::npos; ++tick) usleep(100 * 1000);
  EXPECT_NE(first->ToolLog().find(serving), std::string::npos) << first->ToolLog();
  EXPECT_TRUE(StillRuns(*first));
  ExpectDataFlows(*last, server, 'R');

  ASSERT_EQ(kill(first->ToolProcess(), SIGTERM), 0);
  EXPECT_EQ(AwaitExit(*first), 0) << first->ToolLog();
  EXPECT_EQ(AwaitExit(*last), 1) << last->ToolLog();
  EXPECT_NE(last->ToolLog().find("R: is no longer served"), std::string::npos) << last->ToolLog();
  EXPECT_FALSE(last->IsMounted());
}

// A handed drive whose server went away reconnects by itself with nobody
// to ask: with the host key its front accepted, and never with another.
TEST(MountHandoffTest, AHandedDriveReconnectsOnlyToTheKeyItsFrontAccepted) {
  testsupport::_SshdOptions options;
  options.hostKeyTypes = {"ed25519"};
  testsupport::SshdFixtureT server(options);
  ASSERT_TRUE(StartServerWithHello(server)) << server.GetError() << server.GetLogText();
  std::unique_ptr<MountedDriveT> first = mounttest::MakeDriveOfServer(server, 'P');
  std::unique_ptr<MountedDriveT> handed = mounttest::MakeDriveOfServer(server, 'Q');
  std::string error;
  ASSERT_TRUE(first->Start(&error)) << error;
  ASSERT_TRUE(handed->Start(&error)) << error;

  // Reads until one succeeds, a bounded number of times (reconnection
  // attempts are at least two seconds apart).
  auto readsAgain = [](MountedDriveT& drive) {
    for (int attempt = 0; attempt < 40; ++attempt) {
      CommandResult result = mounttest::Shell("cat hello.txt", drive.MountPath());
      if (result.exitCode == 0 && result.out == kHello) return true;
      usleep(250 * 1000);
    }
    return false;
  };

  server.Stop();
  ASSERT_TRUE(server.StartOnSamePort()) << server.GetError();
  EXPECT_TRUE(readsAgain(*handed)) << first->ToolLog();

  const std::string other = testsupport::MakeTempDirectory("hostkey") + "/ssh_host_ed25519_key";
  ASSERT_EQ(testsupport::RunCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", other}).exitCode, 0);
  server.Stop();
  ASSERT_TRUE(server.ReplaceHostKey("ed25519", other)) << server.GetError();
  ASSERT_TRUE(server.StartOnSamePort()) << server.GetError();
  // The first tool's own drive takes any key (its --host-key any) and so
  // comes back; the handed one stays refused.
  EXPECT_TRUE(readsAgain(*first)) << first->ToolLog();
  EXPECT_FALSE(readsAgain(*handed));
  EXPECT_TRUE(handed->IsMounted());

  EXPECT_TRUE(handed->SignalTool(SIGTERM, &error)) << error;
  EXPECT_TRUE(first->Stop(&error)) << error;
}

// The connection's questions of a handed drive are asked in its own tool's
// terminal: the host key (unknown to the user) and the password, which the
// options do not give.
TEST(MountHandoffTest, AHandedDrivesQuestionsAreAskedInItsOwnTerminal) {
  testsupport::SshdFixtureT server;
  ASSERT_TRUE(StartServerWithHello(server)) << server.GetError() << server.GetLogText();
  std::unique_ptr<MountedDriveT> first = mounttest::MakeDriveOfServer(server, 'P');
  std::string error;
  ASSERT_TRUE(first->Start(&error)) << error;

  testsupport::TerminalProgramT front;
  ASSERT_TRUE(front.Start(QUILLMERE_MOUNT_TOOL,
                          {"--dir", server.GetRemoteDirectory(),
                           server.GetUser() + "@127.0.0.1:" + std::to_string(server.GetPort()), "Q"},
                          false));
  ASSERT_TRUE(front.WaitFor("(always/once/cancel) [cancel] ", 90000)) << front.Shown() << first->ToolLog();
  ASSERT_TRUE(front.Type("once\n"));
  ASSERT_TRUE(front.WaitFor("'s password: ", 90000)) << front.Shown();
  ASSERT_TRUE(front.Type(std::string(testsupport::kSshdTestPassword) + "\n"));
  const std::string folder = GetMountRootDirectory() + "/Q";
  ASSERT_TRUE(front.WaitFor(folder, 90000)) << front.Shown() << first->ToolLog();
  EXPECT_NE(front.Shown().find(kFrontNote), std::string::npos) << front.Shown();
  EXPECT_EQ(testsupport::ReadFileText(folder + "/hello.txt"), kHello);
  // Nothing was asked of the serving tool.
  EXPECT_EQ(first->ToolLog().find("Host Key"), std::string::npos) << first->ToolLog();
  EXPECT_EQ(first->ToolLog().find("password"), std::string::npos) << first->ToolLog();

  front.Signal(SIGTERM);
  int status = 0;
  ASSERT_TRUE(front.WaitForEnd(60000, &status)) << front.Shown();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << front.Shown();
  EXPECT_FALSE(mounttest::IsMountPoint(folder));
  EXPECT_TRUE(first->Stop(&error)) << error;
}

// A handed drive logs in with the private key its front loaded (under a
// passphrase only the front knows), and the server's banner reaches the
// front.
TEST(MountHandoffTest, AHandedDriveLogsInWithItsFrontsKeyAndShowsTheBanner) {
  const std::string keys = testsupport::MakeTempDirectory("keys");
  const std::string key = keys + "/id_ed25519";
  ASSERT_EQ(testsupport::RunCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "front secret", "-f", key}).exitCode,
            0);
  testsupport::_SshdOptions options;
  options.passwordAuthentication = false;
  options.kbdInteractiveAuthentication = false;
  options.authorizedKeys = testsupport::ReadFileText(key + ".pub");
  options.banner = "Handoff test banner\n";
  testsupport::SshdFixtureT server(options);
  ASSERT_TRUE(StartServerWithHello(server)) << server.GetError() << server.GetLogText();
  setenv("QUILLMERE_TEST_PASSPHRASE", "front secret", 1);

  std::unique_ptr<MountedDriveT> first = mounttest::MakeDriveOfServer(server, 'P');
  std::unique_ptr<MountedDriveT> handed = mounttest::MakeDriveOfServer(server, 'Q');
  for (auto* drive : {first.get(), handed.get()})
    drive->SetToolOptions({"-i", key, "--passphrase-env", "QUILLMERE_TEST_PASSPHRASE"});
  std::string error;
  ASSERT_TRUE(first->Start(&error)) << error;
  ASSERT_TRUE(handed->Start(&error)) << error;
  EXPECT_NE(handed->ToolLog().find(kFrontNote), std::string::npos) << handed->ToolLog();
  EXPECT_NE(handed->ToolLog().find("Handoff test banner"), std::string::npos) << handed->ToolLog();
  ExpectDataFlows(*handed, server, 'Q');
  EXPECT_TRUE(handed->SignalTool(SIGTERM, &error)) << error;
  EXPECT_TRUE(first->Stop(&error)) << error;
  unsetenv("QUILLMERE_TEST_PASSPHRASE");
}

// A handed drive offers every default identity its front loaded: the
// server refuses the first (id_rsa) and takes the second (id_ed25519).
TEST(MountHandoffTest, AHandedDriveOffersEachOfItsFrontsDefaultIdentities) {
  const std::string home = testsupport::MakeTempDirectory("identities-home");
  ASSERT_EQ(mkdir((home + "/.ssh").c_str(), 0700), 0);
  for (const char* type : {"rsa", "ed25519"})
    ASSERT_EQ(testsupport::RunCommand({"ssh-keygen", "-q", "-t", type, "-N", "", "-f", home + "/.ssh/id_" + type})
                  .exitCode,
              0);
  testsupport::_SshdOptions options;
  options.passwordAuthentication = false;
  options.kbdInteractiveAuthentication = false;
  options.authorizedKeys = testsupport::ReadFileText(home + "/.ssh/id_ed25519.pub");
  testsupport::SshdFixtureT server(options);
  ASSERT_TRUE(StartServerWithHello(server)) << server.GetError() << server.GetLogText();
  const char* oldHome = getenv("HOME");
  const std::string savedHome = oldHome ? oldHome : "";
  setenv("HOME", home.c_str(), 1);

  std::unique_ptr<MountedDriveT> first = mounttest::MakeDriveOfServer(server, 'P');
  std::unique_ptr<MountedDriveT> handed = mounttest::MakeDriveOfServer(server, 'Q');
  std::string error;
  bool started = first->Start(&error) && handed->Start(&error);
  if (oldHome) setenv("HOME", savedHome.c_str(), 1);
  else unsetenv("HOME");
  ASSERT_TRUE(started) << error << server.GetLogText();
  EXPECT_NE(handed->ToolLog().find(kFrontNote), std::string::npos) << handed->ToolLog();
  ExpectDataFlows(*handed, server, 'Q');
  EXPECT_TRUE(handed->SignalTool(SIGTERM, &error)) << error;
  EXPECT_TRUE(first->Stop(&error)) << error;
}

// A handed drive goes through the proxy its front names (the same sshd,
// which forwards to itself), with the proxy's login settings as well.
TEST(MountHandoffTest, AHandedDriveGoesThroughItsFrontsProxy) {
  testsupport::_SshdOptions options;
  options.allowTcpForwarding = true;
  testsupport::SshdFixtureT server(options);
  ASSERT_TRUE(StartServerWithHello(server)) << server.GetError() << server.GetLogText();
  std::unique_ptr<MountedDriveT> first = mounttest::MakeDriveOfServer(server, 'P');
  std::unique_ptr<MountedDriveT> handed = mounttest::MakeDriveOfServer(server, 'Q');
  handed->SetToolOptions({"--proxy", server.GetUser() + "@127.0.0.1:" + std::to_string(server.GetPort())});
  std::string error;
  ASSERT_TRUE(first->Start(&error)) << error;
  ASSERT_TRUE(handed->Start(&error)) << error;
  EXPECT_NE(handed->ToolLog().find(kFrontNote), std::string::npos) << handed->ToolLog();
  EXPECT_NE(handed->ToolLog().find("stage 13:"), std::string::npos) << handed->ToolLog();
  ExpectDataFlows(*handed, server, 'Q');
  EXPECT_TRUE(handed->SignalTool(SIGTERM, &error)) << error;
  EXPECT_TRUE(first->Stop(&error)) << error;
}

// A handed drive logs in with the keys of its front's ssh-agent, which the
// serving tool (started with no agent) reaches at the front's socket.
TEST(MountHandoffTest, AHandedDriveLogsInWithItsFrontsAgent) {
  const std::string keys = testsupport::MakeTempDirectory("agent");
  const std::string key = keys + "/id_ed25519";
  ASSERT_EQ(testsupport::RunCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key}).exitCode, 0);
  testsupport::_SshdOptions options;
  options.authorizedKeys = testsupport::ReadFileText(key + ".pub");
  testsupport::SshdFixtureT server(options);
  ASSERT_TRUE(StartServerWithHello(server)) << server.GetError() << server.GetLogText();
  std::unique_ptr<MountedDriveT> first = mounttest::MakeDriveOfServer(server, 'P');
  std::string error;
  ASSERT_TRUE(first->Start(&error)) << error;

  const std::string socket = keys + "/agent.sock";
  CommandResult agent = testsupport::RunCommand({"ssh-agent", "-a", socket, "-s"});
  ASSERT_EQ(agent.exitCode, 0) << agent.err;
  size_t pidAt = agent.out.find("SSH_AGENT_PID=");
  ASSERT_NE(pidAt, std::string::npos) << agent.out;
  pid_t agentPid = static_cast<pid_t>(atoi(agent.out.c_str() + pidAt + 14));
  setenv("SSH_AUTH_SOCK", socket.c_str(), 1);
  EXPECT_EQ(testsupport::RunCommand({"ssh-add", key}).exitCode, 0);

  // Public keys only: the password the tool is given is not used.
  std::unique_ptr<MountedDriveT> handed = mounttest::MakeDriveOfServer(server, 'Q');
  handed->SetToolOptions({"--auth", "publickey"});
  bool started = handed->Start(&error);
  unsetenv("SSH_AUTH_SOCK");
  EXPECT_TRUE(started) << error;
  if (started) {
    EXPECT_NE(handed->ToolLog().find(kFrontNote), std::string::npos) << handed->ToolLog();
    ExpectDataFlows(*handed, server, 'Q');
    EXPECT_NE(server.GetLogText().find("Accepted publickey"), std::string::npos);
    EXPECT_TRUE(handed->SignalTool(SIGTERM, &error)) << error;
  }
  if (agentPid > 0) kill(agentPid, SIGTERM);
  EXPECT_TRUE(first->Stop(&error)) << error;
}

// A lone tool whose folder is unmounted with fusermount3 -u disconnects and
// exits, and the letter can be mounted again.
TEST(MountHandoffTest, AnUnmountedFolderEndsTheToolThatServesIt) {
  MountedDriveT drive;
  std::string error;
  ASSERT_TRUE(drive.Start(&error)) << error;
  CommandResult unmounted = FuseUnmount(drive.MountPath());
  ASSERT_EQ(unmounted.exitCode, 0) << unmounted.err;
  EXPECT_EQ(AwaitExit(drive), 0) << drive.ToolLog();
  EXPECT_NE(drive.ToolLog().find("was unmounted"), std::string::npos) << drive.ToolLog();
  ASSERT_TRUE(drive.Start(&error)) << error;
  testsupport::WriteOwnedFile(drive.ServerPath() + "/again", "mounted again\n");
  EXPECT_EQ(testsupport::ReadFileText(drive.MountPath() + "/again"), "mounted again\n");
  EXPECT_TRUE(drive.Stop(&error)) << error;
}

// A mount root reached through a symbolic link (a home folder under a
// linked /home): the folder is still seen as mounted, so the tool serves
// on instead of taking it for an unmount.
TEST(MountHandoffTest, AMountRootReachedThroughALinkIsNotTakenForAnUnmount) {
  const std::string scratch = testsupport::MakeTempDirectory("linked-root");
  ASSERT_EQ(mkdir((scratch + "/real").c_str(), 0700), 0);
  ASSERT_EQ(symlink("real", (scratch + "/link").c_str()), 0);
  const std::string previous = GetMountRootDirectory();
  setenv("QUILLMERE_MOUNT_ROOT", (scratch + "/link").c_str(), 1);
  MountedDriveT drive;
  std::string error;
  bool started = drive.Start(&error);
  EXPECT_TRUE(started) << error;
  if (started) {
    EXPECT_EQ(drive.MountPath(), scratch + "/link/Q");
    // Several of the tool's checks of its folder go by.
    bool ended = false;
    drive.AwaitToolExit(3, &ended);
    EXPECT_FALSE(ended) << drive.ToolLog();
    testsupport::WriteOwnedFile(drive.ServerPath() + "/linked", "through the link\n");
    EXPECT_EQ(testsupport::ReadFileText(drive.MountPath() + "/linked"), "through the link\n");
    EXPECT_TRUE(drive.Stop(&error)) << error;
  }
  setenv("QUILLMERE_MOUNT_ROOT", previous.c_str(), 1);
}

// What a client sees of the handoff channel: "greeted" when the server sent
// its greeting, "closed" when it closed the connection with nothing sent.
// The channel is reached through the descriptor 3 the test passes on, so
// that a user who could not open the runtime directory can still try.
const char kProbe[] = R"(
import socket
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(20)
try:
    s.connect('/proc/self/fd/3')
except OSError as e:
    print('connect failed: %s' % e)
    raise SystemExit(0)
# The greeting may arrive in more than one piece: read until it is whole,
# the server closes, or 64 KiB came without it.
data = b''
try:
    while b'quillmere drive handoff' not in data and len(data) < 65536:
        piece = s.recv(4096)
        if not piece:
            break
        data += piece
except OSError as e:
    print('error: %s' % e)
    raise SystemExit(0)
print('greeted' if b'quillmere drive handoff' in data else ('closed' if not data else 'other'))
)";

std::string Probe(int channelPath, const std::vector<std::string>& prefix) {
  std::vector<std::string> argv = prefix;
  argv.insert(argv.end(), {"/usr/bin/python3", "-c", kProbe});
  std::string outPath = testsupport::MakeTempDirectory("probe") + "/out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  posix_spawn_file_actions_adddup2(&actions, channelPath, 3);
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return "cannot start the probe";
  int status = 0;
  waitpid(pid, &status, 0);
  chmod(outPath.c_str(), 0644);
  return testsupport::ReadFileText(outPath);
}

TEST(MountHandoffTest, TheChannelRefusesAnotherUser) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "needs root and setpriv to connect as another user";
  MountedDriveT drive;
  std::string error;
  ASSERT_TRUE(drive.Start(&error)) << error;

  std::string socketPath = GetRuntimeDirectory() + "/QUILLMERE_DRIVES.sock";
  struct stat info{};
  ASSERT_EQ(stat(socketPath.c_str(), &info), 0) << socketPath;
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The file's mode would keep the other user out on its own; opened wide,
  // the peer check still does.
  ASSERT_EQ(chmod(socketPath.c_str(), 0666), 0);
  int channel = open(socketPath.c_str(), O_PATH | O_CLOEXEC);
  ASSERT_GE(channel, 0);

  EXPECT_EQ(Probe(channel, {}), "greeted\n");
  EXPECT_EQ(Probe(channel, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}), "closed\n");
  close(channel);

  // The drive is unharmed.
  testsupport::WriteOwnedFile(drive.ServerPath() + "/still", "still here\n");
  EXPECT_EQ(testsupport::ReadFileText(drive.MountPath() + "/still"), "still here\n");
  EXPECT_TRUE(drive.Stop(&error)) << error;
}

}  // namespace
