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
// drive paths below it: ls PATH, stat PATH, get REMOTE LOCAL, put LOCAL
// REMOTE, rm PATH, mkdir PATH, rmdir PATH, mv OLD NEW, realpath PATH.
// Transfers read and write 524288 bytes at a time, two pieces at once; get
// and put print the bytes moved and the seconds taken on standard error. A failed operation
// prints its status on standard error and exits 1.
#include <fcntl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/DebugLog.h"
#include "common/Strings.h"
#include "connection/DriveConnection.h"
#include "connection/Session.h"
#include "connection/UserAuth.h"
#include "connection/UserInterfaceDelegate.h"
#include "connection/transport/Channel.h"
#include "connection/transport/KeyExchange.h"
#include "connection/transport/SshSession.h"
#include "platform/debugout.h"

namespace {

const char* const kStageTexts[] = {
    "Resolving host...",
    "Resolved host.",
    "Connecting to host...",
    "Connected to host.",
    "Exchanging SSH versions...",
    "Exchanged compatible SSH versions.",
    "Negotiating cryptographic algorithms...",
    "Negotiated cryptographic algorithms.",
    "Securely exchanging cryptographic keys...",
    "Cryptographic keys exchanged.",
    "Authenticating login...",
    "Authenticated login.",
    "Proxy connecting to destination...",
    "Proxy connected to destination.",
    "Initializing SFTP subsystem...",
    "Initialized SFTP subsystem.",
};

const char* ErrorTitle(int code) {
  switch (code) {
    case 1002: return "Unable to Mount Drive";
    case 1003: return "Drive Letter Already Taken";
    case 10000: return "Socket Error";
    case 10001: return "Host Unknown";
    case 10002: return "Invalid Address";
    case 10003: return "Network Unreachable";
    case 10004: return "Connection Timed Out";
    case 10005: return "Connection Refused";
    case 20000: return "Incompatible SSH Versions";
    case 20001: return "Incompatible SSH Algorithms";
    case 20002: return "Key Exchange Failed";
    case 30000: return "User Authentication Failed";
    case 30001: return "Password Authentication Unsupported";
    case 30002: return "Password Authentication Failed";
    case 30003: return "Password Authentication Cancelled";
    case 30004: return "Password Change Cancelled";
    case 30005: return "Keyboard-Interactive Authentication Unsupported";
    case 30006: return "Keyboard-Interactive Authentication Failed";
    case 30007: return "Keyboard Interactive Authentication Cancelled";
    case 30008: return "Public Key Authentication Unsupported";
    case 30009: return "Public Key Authentication Failed";
    case 30010: return "Public Key Authentication Cancelled";
    case 40000: return "Connection Failed: Server Doesn't Support SFTP";
    case 40001: return "Incompatible SFTP Versions";
    default: return "Connection Failed";
  }
}

struct _Options {
  std::string keyFile;
  std::string passwordVariable;
  std::string passphraseVariable;
  std::string hostKey;  // "any", a fingerprint, or empty to ask
  std::string proxy;
  std::string directory;
  bool directoryGiven = false;
  std::string target;
  std::string command;
  std::vector<std::string> arguments;
  SessionAuthOption auth = AuthPassword;
  bool authGiven = false;
  bool verbose = false;
};

struct _ToolContext {
  const _Options* options;
  std::string lastFingerprint;
  std::string lastHostKeyMethod;
  // Where stages and host keys are shown: standard output for login,
  // standard error for the file commands (whose output is their result).
  FILE* report;
  std::string lastSha256Fingerprint;  // as ssh-keygen -l prints it by default
};

_ToolContext* g_context = nullptr;

void Usage() {
  fprintf(stderr,
          "usage: quillmere-sftp [options] user@host[:port] login\n"
          "       quillmere-sftp [options] [--dir REMOTE] user@host[:port] COMMAND ARGS\n"
          "  COMMAND: ls PATH | stat PATH | get REMOTE LOCAL | put LOCAL REMOTE | rm PATH |\n"
          "           mkdir PATH | rmdir PATH | mv OLD NEW | realpath PATH\n"
          "  -i KEYFILE              private key (PEM) for public-key login\n"
          "  --auth METHOD           password, keyboard-interactive or publickey\n"
          "  --password-env VAR      password from that environment variable\n"
          "  --passphrase-env VAR    passphrase of the private key from that variable\n"
          "  --host-key any|FINGERPRINT  accept any host key, or only this MD5 fingerprint\n"
          "  --proxy user@host[:port]    connect through this SSH server\n"
          "  --dir REMOTE            the remote directory that file command paths are below\n"
          "  -v                      debug log to standard error\n");
}

bool ParseTarget(const std::string& text, std::string* user, std::string* host, int* port) {
  size_t at = text.rfind('@');
  if (at == std::string::npos || at == 0) return false;
  *user = text.substr(0, at);
  std::string rest = text.substr(at + 1);
  *port = 22;
  size_t colon = rest.rfind(':');
  if (colon != std::string::npos) {
    char* end = nullptr;
    long value = strtol(rest.c_str() + colon + 1, &end, 10);
    if (*end || value <= 0 || value > 65535) return false;
    *port = static_cast<int>(value);
    rest = rest.substr(0, colon);
  }
  *host = rest;
  return !host->empty();
}

// Reads one line from the controlling terminal, without echo when asked.
bool ReadTerminal(const char* prompt, bool echo, char* answer, int size) {
  FILE* tty = fopen("/dev/tty", "r+");
  if (!tty) return false;
  fprintf(tty, "%s", prompt);
  fflush(tty);
  termios saved{};
  bool restore = false;
  if (!echo && tcgetattr(fileno(tty), &saved) == 0) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    restore = tcsetattr(fileno(tty), TCSAFLUSH, &quiet) == 0;
  }
  bool ok = fgets(answer, size, tty) != nullptr;
  if (restore) {
    tcsetattr(fileno(tty), TCSAFLUSH, &saved);
    fprintf(tty, "\n");
  }
  fclose(tty);
  if (ok) answer[strcspn(answer, "\r\n")] = '\0';
  return ok;
}

FILE* ReportStream() { return g_context ? g_context->report : stdout; }

void OnProgress(void*, int stage) {
  if (stage >= 0 && stage < static_cast<int>(sizeof kStageTexts / sizeof kStageTexts[0]))
    fprintf(ReportStream(), "stage %d: %s\n", stage, kStageTexts[stage]);
  fflush(ReportStream());
}

void OnBanner(void*, const char* text, SessionT*) { fprintf(stderr, "%s", text); }

bool OnHostKey(void* userData, const char* host, _HostKeyMethod* method, const uint8_t*, int, const uint8_t* digest,
               int digestLength) {
  _ToolContext* context = static_cast<_ToolContext*>(userData);
  std::string fingerprint;
  for (int i = 0; i < digestLength; ++i) {
    char pair[4];
    FormatString(pair, sizeof pair, "%02x%s", digest[i], i + 1 < digestLength ? ":" : "");
    fingerprint += pair;
  }
  context->lastFingerprint = fingerprint;
  context->lastHostKeyMethod = method->name;
  char sha256[kFingerprintSha256Size] = {};
  context->lastSha256Fingerprint =
      method->key && method->key->GeneratePublicKeyFingerprintSha256(sha256, sizeof sha256) ? sha256 : "";
  fprintf(ReportStream(), "host key for %s: %s %s\n", host, method->name, fingerprint.c_str());
  const std::string& wanted = context->options->hostKey;
  if (wanted == "any") return true;
  if (!wanted.empty()) return wanted == fingerprint;
  char answer[16];
  return ReadTerminal("Accept this host key? (yes/no) ", true, answer, sizeof answer) && strcmp(answer, "yes") == 0;
}

bool OnPassword(void*, const char* host, char* username, int, char* password, int passwordSize, bool* save) {
  *save = false;
  std::string prompt = std::string(username) + "@" + host + "'s password: ";
  return ReadTerminal(prompt.c_str(), false, password, passwordSize);
}

bool OnKeyboardInteractive(void*, const char*, const char*, const char* name, const char* instruction,
                           const char* prompt, bool echo, char* answer, int size) {
  if (name && *name) fprintf(stderr, "%s\n", name);
  if (instruction && *instruction) fprintf(stderr, "%s\n", instruction);
  if (!prompt) return true;
  return ReadTerminal(prompt, echo, answer, size);
}

bool OnPasswordChange(void*, const char* prompt, const char*, const char*, char* oldPassword, char* newPassword,
                      int size, bool) {
  fprintf(stderr, "%s\n", prompt);
  return ReadTerminal("Old password: ", false, oldPassword, size) &&
         ReadTerminal("New password: ", false, newPassword, size);
}

int PassphraseFromEnvironment(char* buffer, int size, int, void* data) {
  const char* variable = static_cast<const char*>(data);
  const char* value = variable ? getenv(variable) : nullptr;
  if (value) {
    CopyString(buffer, value, static_cast<size_t>(size));
    return static_cast<int>(strlen(buffer));
  }
  return ReadTerminal("Key passphrase: ", false, buffer, size) ? static_cast<int>(strlen(buffer)) : -1;
}

void DebugToStderr(const char* text, void*) { fputs(text, stderr); }

bool Configure(const _Options& options, const std::string& target, SessionT* settings, int* port) {
  std::string user, host;
  if (!ParseTarget(target, &user, &host, port)) return false;
  settings->SetUsername(user.c_str());
  settings->SetServer(host.c_str());
  settings->SetPort(*port);
  settings->SetAuthOption(options.auth);
  if (!options.passwordVariable.empty()) {
    const char* password = getenv(options.passwordVariable.c_str());
    if (password) settings->SetPassword(password);
  }
  if (!options.keyFile.empty()) {
    PublicKeyT* key = new PublicKeyT();
    void* data = options.passphraseVariable.empty() ? nullptr : const_cast<char*>(options.passphraseVariable.c_str());
    if (!key->LoadPrivateKeyFromFile(options.keyFile.c_str(), PassphraseFromEnvironment, data)) {
      fprintf(stderr, "quillmere-sftp: cannot load private key %s\n", options.keyFile.c_str());
      delete key;
      return false;
    }
    settings->SetPublicKey(key);
  }
  return true;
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
  do {
    ClearArray(entries);
    int count = 128;
    status = drive->ReadDirectory(drive, handle, &count, entries);
    for (int i = 0; i < ArrayCount(entries); ++i) {
      const DirectoryEntry* entry = static_cast<const DirectoryEntry*>(ArrayAt(entries, i));
      printf("%s\t%llu\t%u\t%d\n", entry->name, static_cast<unsigned long long>(entry->info.size),
             entry->info.modificationTime, entry->info.isDirectory);
    }
  } while (status == Success);
  DestroyArray(entries);
  drive->Close(drive, handle);
  return status == NoMoreFiles ? 0 : Failed(path, status);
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

// A transfer moves pieces of 524288 bytes, two at once, as a mounted drive
// serving two requests of one file at the same time: while one piece is on
// the wire the other is being written out or read in locally.
enum { kTransferThreads = 2 };

struct _Transfer {
  _DriveConnection* drive;
  FileHandle* handle;
  int fd;
  bool toLocal;                    // get: drive to local file; put: the other way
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
  for (int i = 0; i < kTransferThreads; ++i) threads.emplace_back(RunPieces, t);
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
  UserInterfaceDelegateT delegate{&context, OnBanner, OnProgress, OnPassword, OnKeyboardInteractive, OnHostKey,
                                  OnPasswordChange};
  SessionT settings;
  int port = 22;
  if (!Configure(options, options.target, &settings, &port)) {
    Usage();
    return 2;
  }
  if (options.directoryGiven) settings.SetDirectory(options.directory.c_str());
  if (!options.proxy.empty()) {
    SessionT* proxy = new SessionT();
    settings.SetProxy(proxy);  // owned by the session from here on
    int proxyPort = 22;
    if (!Configure(options, options.proxy, proxy, &proxyPort)) {
      Usage();
      return 2;
    }
  }
  _DriveConnection* drive = CreateTarnwick(&delegate);
  int error = ConnectErrorGeneric;
  int result = 1;
  if (drive->Connect(drive, &settings, &error) == Success) {
    result = RunFileCommand(drive, options.command, options.arguments);
    drive->Disconnect(drive, 0);
  } else {
    fprintf(stderr, "error %d: %s\n", error, ErrorTitle(error));
  }
  drive->Destroy(drive);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  _Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    bool ok = true;
    if (arg == "-i") ok = value(&options.keyFile);
    else if (arg == "--password-env") ok = value(&options.passwordVariable);
    else if (arg == "--passphrase-env") ok = value(&options.passphraseVariable);
    else if (arg == "--host-key") ok = value(&options.hostKey);
    else if (arg == "--proxy") ok = value(&options.proxy);
    else if (arg == "--dir") ok = options.directoryGiven = value(&options.directory);
    else if (arg == "-v") options.verbose = true;
    else if (arg == "--auth") {
      std::string method;
      ok = value(&method);
      options.authGiven = true;
      if (method == "password") options.auth = AuthPassword;
      else if (method == "keyboard-interactive") options.auth = AuthKeyboardInteractive;
      else if (method == "publickey") options.auth = AuthPublicKey;
      else ok = false;
    } else if (options.target.empty()) options.target = arg;
    else if (options.command.empty()) options.command = arg;
    else options.arguments.push_back(arg);
    if (!ok) {
      Usage();
      return 2;
    }
  }
  if (!options.keyFile.empty() && !options.authGiven) options.auth = AuthPublicKey;
  const _FileCommand* fileCommand = FindFileCommand(options.command);
  bool login = options.command == "login" && options.arguments.empty();
  if (options.target.empty() || !(login || (fileCommand && static_cast<int>(options.arguments.size()) ==
                                                               fileCommand->arguments))) {
    Usage();
    return 2;
  }
  if (options.verbose) SetDebugOutputSink(DebugToStderr, nullptr);
  if (fileCommand) return RunDriveCommand(options);

  _ToolContext context{&options, "", "", stdout};
  g_context = &context;
  UserInterfaceDelegateT delegate{&context, OnBanner, OnProgress, OnPassword, OnKeyboardInteractive, OnHostKey,
                                  OnPasswordChange};

  SessionT settings;
  int port = 22;
  if (!Configure(options, options.target, &settings, &port)) {
    Usage();
    return 2;
  }

  int error = ConnectErrorGeneric;
  bool ok = true;
  _SshSession* outer = nullptr;
  _ConnectionLayer* outerConnection = nullptr;
  _Channel* tunnel = nullptr;
  SessionT proxySettings;
  if (!options.proxy.empty()) {
    int proxyPort = 22;
    ok = Configure(options, options.proxy, &proxySettings, &proxyPort);
    if (!ok) {
      Usage();
      return 2;
    }
    outer = SessionNew(&delegate);
    ok = SessionConnect(outer, proxySettings.GetServer(), proxyPort, nullptr, &error) &&
         Login(outer, &delegate, &proxySettings, "ssh-connection", &error);
    if (ok) {
      PrintAlgorithms("proxy ", outer);
      OnProgress(nullptr, ProgressProxyConnecting);
      outerConnection = ConnectionNew(outer);
      tunnel = ChannelNew(outerConnection);
      ok = ChannelOpenDirectTcpip(tunnel, settings.GetServer(), port);
      if (ok) OnProgress(nullptr, ProgressProxyConnected);
    }
  }

  _SshSession* session = SessionNew(&delegate);
  if (ok) {
    ok = SessionConnect(session, settings.GetServer(), tunnel ? 0 : port, tunnel, &error) &&
         Login(session, &delegate, &settings, "ssh-connection", &error);
  }
  if (ok) {
    PrintAlgorithms("", session);
    printf("host key fingerprint: %s %s\n", context.lastHostKeyMethod.c_str(), context.lastFingerprint.c_str());
    printf("host key fingerprint: %s %s\n", context.lastHostKeyMethod.c_str(), context.lastSha256Fingerprint.c_str());
    SendDisconnect(session, 11, "");
  } else {
    printf("error %d: %s\n", error, ErrorTitle(error));
  }
  if (outer) SendDisconnect(outer, 11, "");
  SessionFree(session);
  if (tunnel && outerConnection->slot != tunnel) ChannelFree(tunnel);
  if (outerConnection) ConnectionFree(outerConnection);  // frees the tunnel channel in its slot
  if (outer) SessionFree(outer);
  return ok ? 0 : 1;
}
