// quillmere-mount: mounts one SFTP server as a drive letter from a shell.
//
//   quillmere-mount [options] user@host[:port] LETTER
//
// Starts the driver service when it is not running, becomes the driver's
// client, connects a drive for LETTER with a session built from the options
// (prompting on the terminal for what the options do not give), mounts it,
// prints the mount folder on standard output and serves the drive until
// SIGINT or SIGTERM. Then it shuts down as the manager does: the request
// pump stops, every drive is disconnected and unmounted, the driver channel
// closes. When the driver stops serving (its daemon ended) it says so and
// exits 1. Exit status: 0 after a clean shut-down, 1 when the drive could not
// be served (the reason on standard error), 2 for a bad command line.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "Service/requests/Drive.h"
#include "Service/requests/DriverChannel.h"
#include "Service/DriverService.h"
#include "Service/requests/RequestPump.h"
#include "connection/DriveConnection.h"
#include "connection/Session.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "tools/ToolCommon.h"

namespace {

void Usage() {
  fprintf(stderr,
          "usage: quillmere-mount [options] user@host[:port] LETTER\n"
          "  Mounts the server's folder as LETTER (A-Z) at $QUILLMERE_MOUNT_ROOT/LETTER\n"
          "  (default ~/Quillmere/LETTER) and serves it until interrupted.\n"
          "%s",
          kLoginOptionsUsage);
}

// Set by Ctrl+C (SIGINT) or a close request (SIGTERM), which end the
// service; the kind of the first one.
const DWORD kNotStopped = 0xFFFFFFFF;
HANDLE g_stop = nullptr;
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
}

BOOL OnConsoleControl(DWORD controlType) {
  if (!g_serving.load()) return FALSE;
  DWORD none = kNotStopped;
  g_stopKind.compare_exchange_strong(none, controlType);
  SetEvent(g_stop);
  return TRUE;
}

// Serves one drive: the manager's start-up and shut-down order, with the
// drive table's one drive in place of the saved drives.
int Serve(const _Options& options, char letter) {
  _ToolContext context{&options, "", "", stderr};
  g_context = &context;
  UserInterfaceDelegateT delegate = MakeTerminalDelegate(&context);
  SessionT settings;
  if (!ConfigureDrive(options, &settings)) {
    Usage();
    return 2;
  }
  settings.SetDriveLetter(letter);

  RemoveStaleDosDevices();
  EnsureDriverService();
  DriveTable* table = CreateDriveTable();
  DriverChannel* channel = OpenDriverChannel(table);
  if (!channel) {
    DestroyDriveTable(table);
    return 1;
  }
  SetChannel(table, channel);
  AddListener(table, OnDriverLost, DriveEventDriverLost, nullptr);
  StartRequestPump(channel);

  int result = 1;
  Drive* drive = CreateDrive(table, letter, &delegate);
  if (!drive) {
    fprintf(stderr, "error %d: %s\n", ConnectErrorDriveLetterTaken, ErrorTitle(ConnectErrorDriveLetterTaken));
  } else {
    int error = ConnectErrorGeneric;
    if (ConnectDrive(drive, &settings, &error)) {
      g_serving = true;
      printf("%s/%c\n", GetMountRootDirectory().c_str(), letter);
      fflush(stdout);
      WaitForSingleObject(g_stop, INFINITE);
      if (g_stopKind.load() == kDriverLost) {
        fprintf(stderr, "quillmere-mount: the driver (quillmere-fsd) stopped; %c: is no longer served\n", letter);
      } else {
        fprintf(stderr, "quillmere-mount: %s, unmounting %c:\n",
                g_stopKind.load() == CTRL_C_EVENT ? "interrupted" : "terminated", letter);
        result = 0;
      }
    } else {
      std::string detail;
      if (error == ConnectErrorMountFailed) {
        detail = std::string("the driver could not mount ") + letter + ": at " + GetMountRootDirectory() + "/" +
                 letter + " (its log: " + GetRuntimeSubdirectory("services") + "/Quillmere.log)";
      } else {
        // What the server gave as the reason, when it gave one.
        char reason[kDrivePathSize];
        GetTarnwickConnectDetail(drive->connection, reason, sizeof reason);
        detail = reason;
      }
      PrintConnectError(stderr, error, detail.c_str());
    }
  }

  StopRequestPump(channel);
  DestroyDriveTable(table);  // disconnects and unmounts the drive
  CloseDriverChannel(channel);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any other thread exists, so that the signals reach the handler.
  g_stop = CreateEvent(true, false);
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  signal(SIGPIPE, SIG_IGN);

  _Options options;
  std::string letterText;
  for (int i = 1; i < argc; ++i) {
    bool ok = true;
    if (ParseLoginOption(argc, argv, &i, &options, &ok)) {
      if (ok) continue;
      Usage();
      return 2;
    }
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      Usage();
      return 0;
    }
    if (options.target.empty()) options.target = arg;
    else if (letterText.empty()) letterText = arg;
    else {
      Usage();
      return 2;
    }
  }
  // Mount options given with -o that this build does not apply are refused
  // rather than ignored (a read-only request must not mount read-write).
  for (const std::string& option : options.mountOptions) {
    if (option != "rw") {
      fprintf(stderr, "quillmere-mount: the mount option '%s' is not supported\n", option.c_str());
      return 2;
    }
  }
  char letter = 0;
  if (options.target.empty() || !ParseLetter(letterText, &letter)) {
    Usage();
    return 2;
  }
  return Serve(options, letter);
}
