// quillmere-sftp: one SSH session from the command line, for diagnostics.
//
//   quillmere-sftp [options] user@host[:port] login
//
// Connects, logs in, prints each progress stage, the negotiated algorithms and
// the server's host-key algorithm with its MD5 fingerprint, and exits 0. On
// failure prints the connect error code with its title and exits 1.
//
//   quillmere-sftp [options] [--dir REMOTE] user@host[:port] COMMAND ARGS
//
// The file commands connect a drive (the connection library's drive
// connection, exactly as a mounted drive uses it) whose root is the remote
// directory REMOTE (the login's home directory without --dir), and work on
// drive paths below it: ls PATH (in the form of ls -l), stat PATH, get REMOTE LOCAL, put LOCAL
// REMOTE, rm PATH, mkdir PATH, rmdir PATH, mv OLD NEW, realpath PATH.
// Transfers read and write 524288 bytes at a time, several pieces at once;
// get and put print the bytes moved and the seconds taken on standard error,
// and while they run a progress line on standard output when it is a
// terminal. A failed operation
// prints its status on standard error and exits 1.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection/DriveConnection.h"
#include "connection/Session.h"
#include "connection/UserAuth.h"
#include "connection/UserInterfaceDelegate.h"
#include "connection/transport/Channel.h"
#include "connection/transport/KeyExchange.h"
#include "connection/transport/SshSession.h"
#include "tools/LongListing.h"
#include "tools/OpenSshTarget.h"
#include "tools/TransferProgress.h"
#include "tools/ToolCommon.h"
#include "tools/ToolUsage.h"

namespace {

void Usage(FILE* stream) {
  fprintf(stream,
          "usage: quillmere-sftp [options] user@host[:port] login\n"
          "       quillmere-sftp [options] [--dir REMOTE] user@host[:port] COMMAND ARGS\n"
          "  COMMAND: ls PATH | stat PATH | get REMOTE LOCAL | put LOCAL REMOTE | rm PATH |\n"
          "           mkdir PATH | rmdir PATH | mv OLD NEW | realpath PATH\n"
          "  --help                  this text;  --version  the program's version\n"
          "%s",
          kLoginOptionsUsage);
}

void PrintAlgorithms(const char* label, _SshSession* session) {
  printf("%skex: %s\n", label, session->keyExchange->current->name);
  printf("%shost key: %s\n", label, session->hostKeys->current->name);
  printf("%scipher: %s (out) %s (in)\n", label, session->ciphers->current[DirectionOutgoing]->name,
         session->ciphers->current[DirectionIncoming]->name);
  // An AEAD cipher authenticates the packets itself: no MAC is in use then.
  const char* macs[2];
  for (int direction : {DirectionOutgoing, DirectionIncoming})
    macs[direction] = session->ciphers->current[direction]->isAead ? "(in the cipher)"
                                                                   : session->macs->current[direction]->name;
  printf("%smac: %s (out) %s (in)\n", label, macs[DirectionOutgoing], macs[DirectionIncoming]);
  printf("%scompression: %s (out) %s (in)\n", label, session->compression->current[DirectionOutgoing]->name,
         session->compression->current[DirectionIncoming]->name);
  printf("%sstrict key exchange: %s\n", label, SessionIsStrictKex(session) ? "yes" : "no");
}


// ---- file commands over a drive connection ----

struct _FileCommand {
  const char* name;
  int arguments;
};

const _FileCommand kFileCommands[] = {
    {"ls", 1}, {"stat", 1}, {"get", 2}, {"put", 2}, {"rm", 1}, {"mkdir", 1}, {"rmdir", 1}, {"mv", 2}, {"realpath", 1},
};

const _FileCommand* FindFileCommand(const std::string& name) {
  for (const _FileCommand& command : kFileCommands)
    if (name == command.name) return &command;
  return nullptr;
}

double Now() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Prints a failed operation's status; the command's result.
int Failed(const char* what, DriveStatus status) {
  fprintf(stderr, "quillmere-sftp: %s: %s\n", what, DriveStatusName(status));
  return 1;
}

int ListDirectory(_DriveConnection* drive, const char* path) {
  FileHandle* handle = nullptr;
  FileInfo info;
  DriveStatus status = drive->Open(drive, path, OpenExisting | OpenDirectory | OpenReadAccess, &handle, &info);
  if (status != Success) return Failed(path, status);
  GrowableArray* entries = CreateArray(sizeof(DirectoryEntry), 128, nullptr);
  std::vector<DirectoryEntry> all;
  do {
    ClearArray(entries);
    int count = 128;
    status = drive->ReadDirectory(drive, handle, &count, entries);
    for (int i = 0; i < ArrayCount(entries); ++i) all.push_back(*static_cast<const DirectoryEntry*>(ArrayAt(entries, i)));
  } while (status == Success);
  DestroyArray(entries);
  drive->Close(drive, handle);
  if (status != NoMoreFiles) return Failed(path, status);
  fputs(FormatLongListing(std::move(all), time(nullptr)).c_str(), stdout);
  return 0;
}

int ShowAttributes(_DriveConnection* drive, const char* path) {
  DirectoryEntry entry;
  DriveStatus status = drive->GetAttributes(drive, path, &entry);
  if (status != Success) return Failed(path, status);
  printf("name: %s\nsize: %llu\naccess time: %u\nmodification time: %u\ndirectory: %d\n", entry.name,
         static_cast<unsigned long long>(entry.info.size), entry.info.accessTime, entry.info.modificationTime,
         entry.info.isDirectory);
  return 0;
}

void ReportTransfer(unsigned long long bytes, double seconds) {
  fprintf(stderr, "%llu bytes in %.3f seconds\n", bytes, seconds);
}

// A transfer moves pieces of 524288 bytes, several at once, while pieces
// are also written out or read in locally. A get keeps four in flight: with
// requests of 32 KiB that is 64 of them (the engine's outstanding limit), as
// OpenSSH's sftp does. A put keeps two: 1 MiB of data on its way, half the
// window OpenSSH's server gives, so that sending seldom waits for window.
enum { kGetThreads = 4, kPutThreads = 2 };

struct _Transfer {
  _DriveConnection* drive;
  FileHandle* handle;
  int fd;
  bool toLocal;                    // get: drive to local file; put: the other way
  TransferProgressT* progress = nullptr;  // the terminal's progress line
  std::atomic<uint64_t> nextPiece{0};
  std::atomic<uint64_t> end{UINT64_MAX};  // the file's end once a piece found it
  std::atomic<bool> failed{false};
  DriveStatus status = Success;    // the first failure
  bool localError = false;
  std::mutex lock;

  void Fail(DriveStatus failure, bool local) {
    std::lock_guard<std::mutex> guard(lock);
    if (!failed) {
      status = failure;
      localError = local;
    }
    failed = true;
  }

  void NoteEnd(uint64_t at) {
    uint64_t known = end.load();
    while (at < known && !end.compare_exchange_weak(known, at)) {
    }
  }
};

// Moves one piece; false when it was the last (or something failed).
bool MovePiece(_Transfer* t, uint64_t offset, char* buffer) {
  size_t filled = 0;
  if (t->toLocal) {
    // A short count is not the end of the file: read on until the piece is
    // full or the server says end of file.
    bool atEnd = false;
    while (filled < static_cast<size_t>(kDriveMaxIoLength)) {
      int n = kDriveMaxIoLength - static_cast<int>(filled);
      uint64_t at = offset + filled;
      DriveStatus status = t->drive->Read(t->drive, t->handle, static_cast<uint32_t>(at),
                                          static_cast<uint32_t>(at >> 32), &n, buffer + filled);
      if (status == EndOfFile) {
        atEnd = true;
        break;
      }
      if (status != Success) {
        t->Fail(status, false);
        return false;
      }
      filled += static_cast<size_t>(n);
    }
    for (size_t done = 0; done < filled;) {
      ssize_t written = pwrite(t->fd, buffer + done, filled - done, static_cast<off_t>(offset + done));
      if (written <= 0) {
        t->Fail(GeneralError, true);
        return false;
      }
      done += static_cast<size_t>(written);
    }
    if (t->progress) t->progress->Add(filled);
    if (atEnd) t->NoteEnd(offset + filled);
    return !atEnd;
  }
  while (filled < static_cast<size_t>(kDriveMaxIoLength)) {
    ssize_t got = pread(t->fd, buffer + filled, kDriveMaxIoLength - filled, static_cast<off_t>(offset + filled));
    if (got < 0) {
      t->Fail(GeneralError, true);
      return false;
    }
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  for (size_t done = 0; done < filled;) {
    int n = static_cast<int>(filled - done);
    uint64_t at = offset + done;
    DriveStatus status = t->drive->Write(t->drive, t->handle, static_cast<uint32_t>(at),
                                         static_cast<uint32_t>(at >> 32), &n, buffer + done);
    if (status != Success) {
      t->Fail(status, false);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  if (t->progress) t->progress->Add(filled);
  if (filled < static_cast<size_t>(kDriveMaxIoLength)) {
    t->NoteEnd(offset + filled);
    return false;
  }
  return true;
}

void RunPieces(_Transfer* t) {
  std::vector<char> buffer(kDriveMaxIoLength);
  while (!t->failed) {
    uint64_t offset = t->nextPiece.fetch_add(1) * static_cast<uint64_t>(kDriveMaxIoLength);
    if (offset >= t->end.load()) break;
    if (!MovePiece(t, offset, buffer.data())) break;
  }
}

// Moves the whole file; the bytes moved, or the failure reported.
int Transfer(_Transfer* t, const char* remote, const char* local, double start) {
  std::vector<std::thread> threads;
  for (int i = 0; i < (t->toLocal ? kGetThreads : kPutThreads); ++i) threads.emplace_back(RunPieces, t);
  for (std::thread& thread : threads) thread.join();
  DriveStatus closed = t->drive->Close(t->drive, t->handle);
  bool localClosed = close(t->fd) == 0;
  if (t->failed && t->localError) {
    perror(local);
    return 1;
  }
  if (t->failed) return Failed(remote, t->status);
  if (!localClosed) {
    perror(local);
    return 1;
  }
  if (closed != Success) return Failed(remote, closed);
  if (t->progress) t->progress->Finish();
  ReportTransfer(static_cast<unsigned long long>(t->end.load()), Now() - start);
  return 0;
}

int GetFile(_DriveConnection* drive, const char* remote, const char* local) {
  double start = Now();
  FileHandle* handle = nullptr;
  FileInfo info;
  DriveStatus status =
      drive->Open(drive, remote, OpenExisting | OpenReadAccess | OpenNonDirectory, &handle, &info);
  if (status != Success) return Failed(remote, status);
  int fd = open(local, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    drive->Close(drive, handle);
    perror(local);
    return 1;
  }
  _Transfer transfer;
  transfer.drive = drive;
  transfer.handle = handle;
  transfer.fd = fd;
  transfer.toLocal = true;
  TransferProgressT progress(stdout, remote, info.size);
  transfer.progress = &progress;
  return Transfer(&transfer, remote, local, start);
}

int PutFile(_DriveConnection* drive, const char* local, const char* remote) {
  double start = Now();
  int fd = open(local, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    perror(local);
    return 1;
  }
  FileHandle* handle = nullptr;
  FileInfo info;
  DriveStatus status =
      drive->Open(drive, remote, OpenOverwriteIf | OpenWriteAccess | OpenNonDirectory, &handle, &info);
  if (status != Success) {
    close(fd);
    return Failed(remote, status);
  }
  _Transfer transfer;
  transfer.drive = drive;
  transfer.handle = handle;
  transfer.fd = fd;
  transfer.toLocal = false;
  struct stat local_info;
  TransferProgressT progress(stdout, local, fstat(fd, &local_info) == 0 ? static_cast<uint64_t>(local_info.st_size) : 0);
  transfer.progress = &progress;
  return Transfer(&transfer, remote, local, start);
}

int MakeDirectory(_DriveConnection* drive, const char* path) {
  FileHandle* handle = nullptr;
  FileInfo info;
  DriveStatus status = drive->Open(drive, path, OpenCreate | OpenDirectory, &handle, &info);
  if (status != Success) return Failed(path, status);
  drive->Close(drive, handle);
  return 0;
}

int ResolvePath(_DriveConnection* drive, const char* path) {
  char resolved[kDrivePathSize];
  DriveStatus status = drive->ResolvePath(drive, path, resolved, sizeof resolved);
  if (status != Success) return Failed(path, status);
  printf("%s\n", resolved);
  return 0;
}

int RunFileCommand(_DriveConnection* drive, const std::string& command, const std::vector<std::string>& a) {
  if (command == "ls") return ListDirectory(drive, a[0].c_str());
  if (command == "stat") return ShowAttributes(drive, a[0].c_str());
  if (command == "get") return GetFile(drive, a[0].c_str(), a[1].c_str());
  if (command == "put") return PutFile(drive, a[0].c_str(), a[1].c_str());
  if (command == "mkdir") return MakeDirectory(drive, a[0].c_str());
  if (command == "realpath") return ResolvePath(drive, a[0].c_str());
  DriveStatus status = Success;
  if (command == "rm") status = drive->Remove(drive, a[0].c_str(), 0);
  else if (command == "rmdir") status = drive->Remove(drive, a[0].c_str(), 1);
  else if (command == "mv") status = drive->Rename(drive, a[0].c_str(), a[1].c_str());
  return status == Success ? 0 : Failed(a[0].c_str(), status);
}

// Connects a drive for the file commands and runs one.
int RunDriveCommand(const _Options& options) {
  _ToolContext context{&options, "", "", stderr};
  g_context = &context;
  UserInterfaceDelegateT delegate = MakeTerminalDelegate(&context);
  SessionT settings;
  if (!ConfigureDrive(options, &settings)) return kToolExitFailed;
  _DriveConnection* drive = CreateTarnwick(&delegate);
  int error = ConnectErrorGeneric;
  int result = 1;
  if (drive->Connect(drive, &settings, &error) == Success) {
    result = RunFileCommand(drive, options.command, options.arguments);
    drive->Disconnect(drive, 0);
  } else {
    char detail[kFailureTextSize];
    GetTarnwickConnectDetail(drive, detail, sizeof detail);
    PrintConnectError(stderr, error, detail, settings.GetProxy() ? settings.GetProxy() : &settings);
  }
  drive->Destroy(drive);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  SetToolName("quillmere-sftp");
  EndAtInterrupt();
  _Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Options come before the command; what follows it are its arguments.
    if (options.command.empty()) {
      if (arg == "--help" || arg == "-h") {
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
    }
    if (options.target.empty()) options.target = arg;
    else if (options.command.empty()) options.command = arg;
    else options.arguments.push_back(arg);
  }
  if (options.target.empty()) return BadUsage("missing [user@]host[:port]");
  std::string why;
  if (!CheckTargetSyntax(options.target, &why)) return BadUsage(why);
  if (options.command.empty()) return BadUsage("missing command (login, or a file command)");
  const _FileCommand* fileCommand = FindFileCommand(options.command);
  if (!fileCommand && options.command != "login") return BadUsage("unknown command " + Quoted(options.command));
  int wanted = fileCommand ? fileCommand->arguments : 0;
  if (static_cast<int>(options.arguments.size()) != wanted)
    return BadUsage("'" + options.command + "' takes " + std::to_string(wanted) +
                    (wanted == 1 ? " argument" : " arguments") + ", not " + std::to_string(options.arguments.size()));
  if (fileCommand) return RunDriveCommand(options);

  _ToolContext context{&options, "", "", stdout};
  g_context = &context;
  UserInterfaceDelegateT delegate = MakeTerminalDelegate(&context);

  SessionT settings;
  int port = 22;
  if (!Configure(options, options.target, &settings, &port)) return kToolExitFailed;

  int error = ConnectErrorGeneric;
  bool ok = true;
  _SshSession* outer = nullptr;
  _ConnectionLayer* outerConnection = nullptr;
  _Channel* tunnel = nullptr;
  SessionT proxySettings;
  std::string jump;
  if (!GetProxyTarget(options, &jump)) return kToolExitFailed;
  if (!jump.empty()) {
    int proxyPort = 22;
    ok = Configure(options, jump, &proxySettings, &proxyPort);
    if (!ok) return kToolExitFailed;
    outer = SessionNew(&delegate);
    SessionSetConnectTimeout(outer, proxySettings.GetConnectTimeout() * 1000);
    ok = SessionConnect(outer, proxySettings.GetServer(), proxyPort, nullptr, &error) &&
         Login(outer, &delegate, &proxySettings, "ssh-connection", &error);
    if (ok) {
      PrintAlgorithms("proxy ", outer);
      delegate.progress(&context, ProgressProxyConnecting);
      outerConnection = ConnectionNew(outer);
      tunnel = ChannelNew(outerConnection);
      SessionStartStage(outer);
      ok = ChannelOpenDirectTcpip(tunnel, settings.GetServer(), port);
      if (ok) delegate.progress(&context, ProgressProxyConnected);
      else error = SessionTunnelError(outer);
    }
  }

  _SshSession* session = SessionNew(&delegate);
  SessionSetConnectTimeout(session, settings.GetConnectTimeout() * 1000);
  if (ok) {
    // Through a tunnel the port still names the server for its host key.
    ok = SessionConnect(session, settings.GetServer(), port, tunnel, &error) &&
         Login(session, &delegate, &settings, "ssh-connection", &error);
  }
  if (ok) {
    PrintAlgorithms("", session);
    printf("host key fingerprint: %s %s\n", context.lastHostKeyMethod.c_str(), context.lastFingerprint.c_str());
    printf("host key fingerprint: %s %s\n", context.lastHostKeyMethod.c_str(), context.lastSha256Fingerprint.c_str());
    SendDisconnect(session, 11, "");
  } else {
    char detail[kFailureTextSize] = {};
    SessionDescribeFailure(session, detail, sizeof detail);
    if (!detail[0] && outer) SessionDescribeFailure(outer, detail, sizeof detail);
    PrintConnectError(stdout, error, detail, outer ? &proxySettings : &settings);
  }
  if (outer) SendDisconnect(outer, 11, "");
  SessionFree(session);
  if (tunnel && outerConnection->slot != tunnel) ChannelFree(tunnel);
  if (outerConnection) ConnectionFree(outerConnection);  // frees the tunnel channel in its slot
  if (outer) SessionFree(outer);
  return ok ? 0 : 1;
}
