// quillmere-mount: mounts one SFTP server as a drive letter from a shell.
//
//   quillmere-mount [options] user@host[:port] LETTER
//
// The driver serves one client process. When no process of the user is its
// client, the tool becomes it: it starts the driver service when it is not
// running, connects a drive for LETTER with a session built from the options
// (prompting on the terminal for what the options do not give), mounts it,
// prints the mount folder on standard output and serves the drive until
// SIGINT, SIGTERM or the folder is unmounted (fusermount3 -u). Meanwhile it
// also serves the drives of later quillmere-mount processes, which hand
// them over (Service/DriveHandoff.h); when its own drive ends it keeps
// serving those until the last one ends (or a second SIGINT or SIGTERM ends
// them all), then shuts down as the manager does: the request pump stops,
// every drive is disconnected and unmounted, the driver channel closes.
// When the driver stops serving (its daemon ended) it says so and exits 1.
//
// When the manager or another quillmere-mount is the driver's client, the
// tool hands its drive to that process and stays as the drive's front
// (Service/DriveFront.h): the host key and password questions are still
// asked here, it prints the folder, and on SIGINT, SIGTERM or an unmount of
// the folder the drive is disconnected and unmounted and it exits.
//
// With -o ro the drive only reads: every change is refused (a read-only
// drive is not handed to another process).
//
// Exit status: 0 after a clean shut-down, 1 when the drive could not be
// served (the reason on standard error), 2 for a bad command line.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "Service/DriveFront.h"
#include "Service/DriveHandoff.h"
#include "Service/requests/Drive.h"
#include "Service/requests/DriverChannel.h"
#include "Service/DriverService.h"
#include "Service/requests/RequestPump.h"
#include "connection/DriveConnection.h"
#include "connection/Session.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "platform/mounttable.h"
#include "tools/ReadOnlyDrive.h"
#include "tools/ToolCommon.h"
#include "tools/ToolUsage.h"

namespace {

void Usage(FILE* stream) {
  fprintf(stream,
          "usage: quillmere-mount [options] user@host[:port] LETTER\n"
          "  Mounts the server's folder as LETTER (A-Z) at $QUILLMERE_MOUNT_ROOT/LETTER\n"
          "  (default ~/Quillmere/LETTER) and serves it until interrupted.\n"
          "  -o ro|rw[,...]          mount options: ro refuses every change to the server's files\n"
          "  --help                  this text;  --version  the program's version\n"
          "%s",
          kLoginOptionsUsage);
}

// Set by Ctrl+C (SIGINT) or a close request (SIGTERM), which end the
// tool's own drive; the kind of the first one. A second one, or the end of
// the driver, sets g_stopAll as well: the drives served for other
// quillmere-mount processes end too.
const DWORD kNotStopped = 0xFFFFFFFF;
HANDLE g_stop = nullptr;
HANDLE g_stopAll = nullptr;
std::atomic<DWORD> g_stopKind{kNotStopped};
// The drive is mounted and served: a stop shuts down in order. Before
// that (connecting, a prompt waiting for input) a stop ends the tool at
// once, as nothing is mounted yet to be taken down.
std::atomic<bool> g_serving{false};

// The stop kind of a driver that closed its channel (its daemon ended).
const DWORD kDriverLost = 0xFFFFFFFE;

void OnDriverLost(DriveTable*, Drive*, uint32_t, void*) {
  DWORD none = kNotStopped;
  g_stopKind.compare_exchange_strong(none, kDriverLost);
  SetEvent(g_stop);
  SetEvent(g_stopAll);
}

BOOL OnConsoleControl(DWORD controlType) {
  if (!g_serving.load()) return FALSE;
  DWORD none = kNotStopped;
  if (!g_stopKind.compare_exchange_strong(none, controlType)) SetEvent(g_stopAll);
  SetEvent(g_stop);
  return TRUE;
}

// How often the tool looks for a process that serves the driver (or for
// the serving role) before it gives up: 30 seconds in all.
const int kServerSearchAttempts = 300;
const DWORD kServerSearchMilliseconds = 100;
// How often the mount folder is checked while the drive is served.
const DWORD kMountCheckMilliseconds = 500;

void PrintFailure(int error, const std::string& reason, char letter, const SessionT* settings) {
  std::string detail = reason;
  if (error == ConnectErrorMountFailed) {
    detail = std::string("the driver could not mount ") + letter + ": at " + GetMountRootDirectory() + "/" + letter +
             " (its log: " + GetRuntimeSubdirectory("services") + "/Quillmere.log)";
  }
  PrintConnectError(stderr, error, detail.c_str(), settings->GetProxy() ? settings->GetProxy() : settings);
}

// Serves the drive as the driver's client: the manager's start-up and
// shut-down order, with the tool's drive (and the handed ones) in place of
// the saved drives.
int ServeAsClient(DriveHandoff* handoff, SessionT* settings, const UserInterfaceDelegateT& delegate, char letter,
                  bool readOnly) {
  RemoveStaleDosDevices();
  EnsureDriverService();
  DriveTable* table = CreateDriveTable();
  DriverChannel* channel = OpenDriverChannel(table);
  if (!channel) {
    DestroyDriveTable(table);
    StopDriveHandoff(handoff);
    return 1;
  }
  SetChannel(table, channel);
  AddListener(table, OnDriverLost, DriveEventDriverLost, nullptr);
  StartRequestPump(channel);
  StartDriveHandoff(handoff, table);

  int result = 1;
  Drive* drive = CreateDrive(table, letter, &delegate);
  if (!drive) {
    fprintf(stderr, "error %d: %s\n", ConnectErrorDriveLetterTaken, ErrorTitle(ConnectErrorDriveLetterTaken));
  } else {
    if (readOnly) MakeDriveReadOnly(drive->connection);
    int error = ConnectErrorGeneric;
    if (ConnectDrive(drive, settings, &error)) {
      g_serving = true;
      std::string folder = GetMountRootDirectory() + "/" + letter;
      printf("%s\n", folder.c_str());
      fflush(stdout);
      bool unmounted = false;
      while (!unmounted && WaitForSingleObject(g_stop, kMountCheckMilliseconds) == WAIT_TIMEOUT)
        unmounted = !IsFolderMounted(folder);
      if (unmounted) {
        fprintf(stderr, "quillmere-mount: %s was unmounted, disconnecting %c:\n", folder.c_str(), letter);
        result = 0;
      } else if (g_stopKind.load() == kDriverLost) {
        fprintf(stderr, "quillmere-mount: the driver (quillmere-fsd) stopped; %c: is no longer served\n", letter);
      } else {
        fprintf(stderr, "quillmere-mount: %s, unmounting %c:\n",
                g_stopKind.load() == CTRL_C_EVENT ? "interrupted" : "terminated", letter);
        result = 0;
      }
    } else {
      char reason[kDrivePathSize];
      GetTarnwickConnectDetail(drive->connection, reason, sizeof reason);
      PrintFailure(error, reason, letter, settings);
    }
    DestroyDrive(drive);  // disconnects and unmounts the drive
    DeleteDrive(drive);
  }

  // The drives of other quillmere-mount processes are served until the last
  // one ends: this process is the only one the driver serves.
  g_serving = true;
  int others = HandedDriveCount(handoff);
  if (others > 0 && WaitForSingleObject(g_stopAll, 0) == WAIT_TIMEOUT) {
    fprintf(stderr,
            "quillmere-mount: still serving %d drive%s of other quillmere-mount processes; exits when the last one "
            "ends (SIGINT or SIGTERM ends them now)\n",
            others, others == 1 ? "" : "s");
    HANDLE handles[2] = {HandoffIdleEvent(handoff), g_stopAll};
    WaitForMultipleObjects(2, handles, FALSE, INFINITE);
  }
  StopDriveHandoff(handoff);
  StopRequestPump(channel);
  DestroyDriveTable(table);
  CloseDriverChannel(channel);
  return result;
}

int Serve(const _Options& options, char letter, bool readOnly) {
  _ToolContext context{&options, "", "", stderr};
  g_context = &context;
  UserInterfaceDelegateT delegate = MakeTerminalDelegate(&context);
  SessionT settings;
  if (!ConfigureDrive(options, &settings)) return kToolExitFailed;
  settings.SetDriveLetter(letter);

  // The serving role, or a process that has it and takes the drive.
  for (int attempt = 0; attempt < kServerSearchAttempts; ++attempt) {
    DriveHandoff* handoff = ClaimDriveHandoff();
    if (handoff) return ServeAsClient(handoff, &settings, delegate, letter, readOnly);
    int server = ConnectDriveServer();
    if (server >= 0 && readOnly) {
      // The process that serves the driver would serve the drive, and it
      // knows nothing of this process's refusals: mounting it read-write
      // instead is not what was asked.
      close(server);
      fprintf(stderr,
              "quillmere-mount: -o ro: another process (the manager or an earlier quillmere-mount) serves the "
              "driver and does not take read-only drives; end it, or mount without -o ro\n");
      return kToolExitFailed;
    }
    if (server >= 0) {
      int error = 0;
      std::string detail;
      int result = RunDriveFront(server, settings, letter, delegate, g_stop, &g_serving, stdout, &error, &detail);
      if (error) PrintFailure(error, detail, letter, &settings);
      if (result != kFrontServerGone) return result;
      if (g_serving.load()) return 1;
    }
    Sleep(kServerSearchMilliseconds);
  }
  fprintf(stderr, "quillmere-mount: another process is the driver's client and does not take drives\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any other thread exists, so that the signals reach the handler.
  g_stop = CreateEvent(true, false);
  g_stopAll = CreateEvent(true, false);
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  signal(SIGPIPE, SIG_IGN);

  SetToolName("quillmere-mount");
  _Options options;
  std::string letterText;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      Usage(stdout);
      return kToolExitOk;
    }
    if (arg == "--version" || arg == "-V") return PrintVersion();
    bool ok = true;
    if (ParseLoginOption(argc, argv, &i, &options, &ok)) {
      if (ok) continue;
      return BadUsage(options.usageError);
    }
    if (arg.size() > 1 && arg[0] == '-') return BadUsage("unknown option " + Quoted(arg));
    if (options.target.empty()) options.target = arg;
    else if (letterText.empty()) letterText = arg;
    else return BadUsage("unexpected argument " + Quoted(arg));
  }
  if (options.target.empty()) return BadUsage("missing [user@]host[:port]");
  std::string why;
  if (!CheckTargetSyntax(options.target, &why)) return BadUsage(why);
  if (letterText.empty()) return BadUsage("missing drive letter");
  char letter = 0;
  if (!ParseLetter(letterText, &letter)) return BadUsage("invalid drive letter " + Quoted(letterText) + " (A-Z)");
  // -o ro and rw (among the ssh options of -o): the last one counts.
  bool readOnly = false;
  for (const std::string& option : options.mountOptions) readOnly = option == "ro";
  return Serve(options, letter, readOnly);
}
