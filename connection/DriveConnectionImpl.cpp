// The drive operations over SFTP: connecting (directly or through a proxy
// server), drive paths under the session's directory, the requests each
// operation makes and how their replies become DriveStatus values.
#include "connection/DriveConnectionImpl.h"

#include <netinet/tcp.h>

#include <cstring>

#include "common/DebugLog.h"
#include "common/Fatal.h"
#include "common/Memory.h"
#include "common/Strings.h"
#include "connection/Session.h"
#include "connection/UserAuth.h"
#include "connection/UserInterfaceDelegate.h"
#include "connection/sftp/SftpEngine.h"
#include "connection/sftp/SftpProtocol.h"
#include "connection/transport/Channel.h"
#include "connection/transport/SshSession.h"
#include "connection/transport/Socket.h"

namespace {

enum { kPathMax = kRemotePathSize - 1, kDisconnectByApplication = 11 };

_DriveState* State(_DriveConnection* self) {
  FATAL_UNLESS(self != nullptr && self->context != nullptr);
  return GetDriveState(self);
}

void ReportProgress(_DriveState* state, int stage) {
  UserInterfaceDelegateT* delegate = state->delegate;
  if (delegate && delegate->progress) delegate->progress(delegate->userData, stage);
}

DriveStatus MapStatus(uint32_t code) {
  switch (code) {
    case SSH_FX_OK: return Success;
    case SSH_FX_EOF: return EndOfFile;
    case SSH_FX_NO_SUCH_FILE: return NoSuchFile;
    case SSH_FX_PERMISSION_DENIED: return PermissionDenied;
    case SSH_FX_NO_CONNECTION:
    case SSH_FX_CONNECTION_LOST: return ConnectionLost;
    case SSH_FX_TIMED_OUT: return TimedOut;
    default: return GeneralError;
  }
}

// The largest size a drive shows: sizes are signed 64-bit numbers from here
// on (a file's end of file, a stat's st_size), so a server's larger one
// (2^64 - 1 from a broken server) would turn negative there.
const uint64_t kMaxShownSize = static_cast<uint64_t>(INT64_MAX);

void FillInfo(FileInfo* info, const SftpAttributes* attributes) {
  uint64_t size = (attributes->flags & SSH_FILEXFER_ATTR_SIZE) ? attributes->size : 0;
  info->size = size < kMaxShownSize ? size : kMaxShownSize;
  bool times = (attributes->flags & SSH_FILEXFER_ATTR_ACMODTIME) != 0;
  info->accessTime = times ? attributes->atime : 0;
  info->modificationTime = times ? attributes->mtime : 0;
  info->isDirectory = SftpIsDirectory(attributes) ? 1 : 0;
}

// The remote path of a drive path: under the base directory, with '/' as
// the only separator. False when it does not fit a remote path:
// a path cut short would name another object.
bool MakeRemotePath(const _DriveState* state, const char* path, char* remote) {
  FATAL_UNLESS(path != nullptr);
  size_t base = strlen(state->baseDirectory);
  size_t n = strlen(path);
  size_t at = 0;
  if (base > 0) {
    bool separator = n > 0 && path[0] != '/' && path[0] != '\\';
    if (base + (separator ? 1 : 0) + n > kPathMax) return false;
    memcpy(remote, state->baseDirectory, base);
    at = base;
    if (separator) remote[at++] = '/';
  } else if (n > kPathMax) {
    return false;
  }
  memcpy(remote + at, path, n);
  remote[at + n] = '\0';
  ReplaceChar(remote, '\\', '/');
  return true;
}

bool IsAlive(_DriveState* state) { return SftpAlive(state->sftp); }

// A handle made before the current SFTP session began (or while none runs)
// cannot be used: its server handle may name another file now.
bool IsStale(_DriveState* state, const FileHandle* handle) {
  return !IsAlive(state) || handle->generation != SftpGeneration(state->sftp);
}

void CreationAttributes(const _DriveState* state, SftpAttributes* attributes) {
  memset(attributes, 0, sizeof *attributes);
  if (state->session && state->session->IsCustomMask()) {
    attributes->flags = SSH_FILEXFER_ATTR_PERMISSIONS;
    attributes->permissions = state->session->GetCreationMask();
  }
}

// ---- pools ----

void MakeHandle(void* object) {
  FileHandle* handle = static_cast<FileHandle*>(object);
  memset(handle->path, 0, sizeof handle->path);
  handle->serverHandle = BlockNew();
  handle->isDirectory = 0;
  handle->listing = nullptr;
  handle->generation = 0;
}

void DestroyHandle(void* object) { BlockFree(static_cast<FileHandle*>(object)->serverHandle); }

void MakeListing(void* entry) {
  *static_cast<GrowableArray**>(entry) = CreateArray(sizeof(DirectoryEntry), kListingRoom, nullptr);
}

void DestroyListing(void* object) { DestroyArray(static_cast<GrowableArray*>(object)); }

void MakeRawNames(void* entry) { *static_cast<void**>(entry) = MemAlloc(sizeof(SftpNameEntry) * kReaddirRoom); }

void DestroyRawNames(void* object) { MemFree(object); }

FileHandle* TakeHandle(_DriveState* state) { return static_cast<FileHandle*>(PoolTake(state->handlePool)); }

// A handle for remote, with no server handle and no listing yet.
FileHandle* TakeHandleFor(_DriveState* state, const char* remote, uint8_t isDirectory) {
  FileHandle* handle = TakeHandle(state);
  CopyString(handle->path, remote, sizeof handle->path);
  BlockClear(handle->serverHandle);
  handle->isDirectory = isDirectory;
  handle->listing = nullptr;
  return handle;
}

void ReleaseHandle(_DriveState* state, FileHandle* handle) {
  if (handle->listing) {
    PoolGive(state->listingPool, handle->listing);
    handle->listing = nullptr;
  }
  BlockClear(handle->serverHandle);
  memset(handle->path, 0, sizeof handle->path);
  handle->isDirectory = 0;
  handle->generation = 0;
  PoolGive(state->handlePool, handle);
}

// ---- connecting ----

// The code of a failed stage after the login: a failure the server caused
// (DISCONNECT, a bad MAC) first, then the stage's time-out, else its own.
int StageError(_SshSession* session, int timedOutCode, int ownCode) {
  if (int noted = SessionFailureError(session)) return noted;
  return SessionTimedOut(session) ? timedOutCode : ownCode;
}

// The session's directory becomes the base directory. A directory that
// does not exist, or is no directory, fails the connect with its own code:
// showing another folder in its place would put the user's files where
// they did not mean them to go.
bool SetBaseDirectory(_DriveState* state, int* error) {
  SessionT* session = state->session;
  if (!session->GetDirectory()[0]) return true;
  char directory[kSessionPathSize];
  CopyString(directory, session->GetDirectory(), sizeof directory);
  ReplaceChar(directory, '\\', '/');
  session->SetDirectory(directory);

  char resolved[kSftpNameSize];
  SftpAttributes attributes;
  uint32_t status = 0;
  if (!SftpRealpath(state->sftp, directory, resolved, &status) ||
      !SftpStat(state->sftp, resolved, &attributes, &status)) {
    DebugLog(1, "Session directory %s: %s\n", directory, SftpStatusName(status));
    if (status == SSH_FX_NO_SUCH_FILE) *error = ConnectErrorDirectoryNotFound;
    else if (status == SSH_FX_TIMED_OUT) *error = ConnectErrorSftpTimedOut;
    else if (status == SSH_FX_NO_CONNECTION || status == SSH_FX_CONNECTION_LOST)
      *error = StageError(state->sshSession, ConnectErrorSftpTimedOut, ConnectErrorGeneric);
    else *error = ConnectErrorDirectoryUnusable;
    return false;
  }
  if ((attributes.flags & SSH_FILEXFER_ATTR_PERMISSIONS) && !SftpIsDirectory(&attributes)) {
    DebugLog(1, "Session directory %s is not a directory\n", directory);
    *error = ConnectErrorDirectoryUnusable;
    return false;
  }
  size_t n = strlen(resolved);
  if (n > 0 && (resolved[n - 1] == '/' || resolved[n - 1] == '\\')) resolved[n - 1] = '\0';
  CopyString(state->baseDirectory, resolved, sizeof state->baseDirectory);
  return true;
}

// Closes what a failed Connect left open; the objects stay for the next.
void AbandonConnect(_DriveState* state, bool sftpStarted) {
  if (sftpStarted) SftpStop(state->sftp, true);
  SocketClose(state->sshSession->socket);
  if (state->proxySession) SocketClose(state->proxySession->socket);
}

bool ConnectThroughProxy(_DriveState* state, SessionT* session, SessionT* proxy, int* error) {
  if (!state->proxySession) {
    state->proxySession = SessionNew(state->delegate);
    state->proxyConnection = ConnectionNew(state->proxySession);
    state->proxyChannel = ChannelNew(state->proxyConnection);
  }
  SessionSetConnectTimeout(state->proxySession, proxy->GetConnectTimeout() * 1000);
  // The proxy's socket carries the drive's session: its waits have the
  // drive's limit.
  SocketSetReadyWait(state->proxySession->socket, session->GetConnectTimeout() * 1000);
  if (!SessionConnect(state->proxySession, proxy->GetServer(), proxy->GetPort(), nullptr, error) ||
      !Login(state->proxySession, state->delegate, proxy, "ssh-connection", error))
    return false;
  ReportProgress(state, ProgressProxyConnecting);
  SessionStartStage(state->proxySession);
  if (!ChannelOpenDirectTcpip(state->proxyChannel, session->GetServer(), session->GetPort())) {
    *error = SessionTunnelError(state->proxySession);
    return false;
  }
  ReportProgress(state, ProgressProxyConnected);
  // Through the tunnel the port only names the server for its host key.
  return SessionConnect(state->sshSession, session->GetServer(), session->GetPort(), state->proxyChannel, error);
}

// Keeps what the server said about a failed connect: the drive's session
// first, then the proxy's.
void KeepConnectDetail(_DriveState* state) {
  state->connectDetail[0] = '\0';
  SessionDescribeFailure(state->sshSession, state->connectDetail, sizeof state->connectDetail);
  if (!state->connectDetail[0] && state->proxySession)
    SessionDescribeFailure(state->proxySession, state->connectDetail, sizeof state->connectDetail);
}

// ---- the operations ----
//
// Each file operation is one call of the engine's (SftpCallDeadlineT): all
// its requests together end within one reply time-out.

void DriveDestroy(_DriveConnection* self) {
  _DriveState* state = State(self);
  SftpFree(state->sftp);
  ConnectionFree(state->connection);
  SessionFree(state->sshSession);
  if (state->proxySession) {
    ChannelFree(state->proxyChannel);
    ConnectionFree(state->proxyConnection);
    SessionFree(state->proxySession);
  }
  DestroyPool(state->handlePool);
  DestroyPool(state->listingPool);
  DestroyPool(state->rawNamePool);
  MemFree(state);
  MemFree(self);
}

DriveStatus DriveDisconnect(_DriveConnection* self, int alreadyLost);

DriveStatus DriveConnect(_DriveConnection* self, SessionT* session, int* error) {
  _DriveState* state = State(self);
  FATAL_UNLESS(session != nullptr && error != nullptr);
  *error = ConnectErrorGeneric;
  // Connecting again while a session runs replaces it.
  if (IsAlive(state)) DriveDisconnect(self, 0);
  state->session = session;
  state->connectDetail[0] = '\0';
  SessionClearFailure(state->sshSession);
  if (state->proxySession) SessionClearFailure(state->proxySession);
  SessionSetConnectTimeout(state->sshSession, session->GetConnectTimeout() * 1000);
  // The session's time-out limits each file operation too, as it limits
  // each stage of connecting.
  SftpSetReplyTimeout(state->sftp, session->GetConnectTimeout() * 1000);
  // And each wait of the connection for the network (a send waiting for
  // the server's window or for room in the socket, a close waiting for its
  // answer): during a stall, disconnecting ends within it as well.
  SocketSetReadyWait(state->sshSession->socket, session->GetConnectTimeout() * 1000);

  SessionT* proxy = session->GetProxy();
  bool ok = proxy ? ConnectThroughProxy(state, session, proxy, error)
                  : SessionConnect(state->sshSession, session->GetServer(), session->GetPort(), nullptr, error);
  ok = ok && Login(state->sshSession, state->delegate, session, "ssh-connection", error);
  bool started = false;
  if (ok) {
    // The SFTP start's own failures set their codes; what else goes wrong
    // in it is still a failed start.
    *error = ConnectErrorSftpChannel;
    SessionStartStage(state->sshSession);
    started = SftpStart(state->sftp, error);
    if (!started) *error = StageError(state->sshSession, ConnectErrorSftpTimedOut, *error);
  }
  ok = started && SetBaseDirectory(state, error);
  SessionEndStages(state->sshSession);
  if (state->proxySession) SessionEndStages(state->proxySession);
  if (!ok) {
    KeepConnectDetail(state);
    AbandonConnect(state, started);
    return ConnectionLost;
  }
  return Success;
}

DriveStatus DriveDisconnect(_DriveConnection* self, int alreadyLost) {
  _DriveState* state = State(self);
  SftpStop(state->sftp, alreadyLost != 0);
  // Sends nothing over a proxy, or when the socket is down already.
  SendDisconnect(state->sshSession, kDisconnectByApplication, "");
  return Success;
}

DriveStatus DriveCheckConnection(_DriveConnection* self) {
  return IsAlive(State(self)) ? Success : ConnectionLost;
}

bool DriveGetOpenFlags(_DriveConnection* self, uint32_t mode, uint32_t* flags) {
  State(self);
  FATAL_UNLESS(flags != nullptr);
  uint32_t result = 0;
  if (mode & OpenReadAccess) result |= SSH_FXF_READ;
  if (mode & OpenWriteAccess) result |= SSH_FXF_WRITE;
  if (mode & OpenCreate) result |= SSH_FXF_CREAT;
  else if ((mode & OpenOverwriteIf) && !(mode & (OpenExisting | OpenIf))) result |= SSH_FXF_CREAT;
  *flags = result;
  return !(mode & (OpenSupersede | OpenOverwrite | OpenCreate)) && !(result & SSH_FXF_CREAT);
}

DriveStatus DriveGetRelativePath(_DriveConnection* self, const char* remotePath, char* buffer, int size) {
  _DriveState* state = State(self);
  FATAL_UNLESS(remotePath != nullptr && buffer != nullptr && size > 0);
  size_t base = strlen(state->baseDirectory);
  size_t n = strlen(remotePath);
  // A path shorter than the base has nothing left.
  CopyString(buffer, remotePath + (base <= n ? base : n), static_cast<size_t>(size));
  return Success;
}

// The SFTP open flags of an open mode's access.
uint32_t AccessFlags(uint32_t mode) {
  uint32_t flags = 0;
  if (mode & OpenReadAccess) flags |= SSH_FXF_READ;
  if (mode & OpenWriteAccess) flags |= SSH_FXF_WRITE;
  // Appends land at the server's end of the file, whatever offset a write
  // names: what other clients appended meanwhile is never written over.
  if (mode & OpenAppendAccess) flags |= SSH_FXF_WRITE | SSH_FXF_APPEND;
  return flags;
}

bool IsFinal(uint32_t status) { return status == SSH_FX_CONNECTION_LOST || status == SSH_FX_TIMED_OUT; }

// A file to be made (or emptied) whatever is there is opened at once, with
// the STAT that a create needs sent right behind the OPEN: one round trip
// instead of a STAT first and another after. True when that settled the
// open (*result says how); false when the server refused the open, and the
// caller then goes the long way, which tells an existing name or directory
// apart.
bool OpenFileAtOnce(_DriveState* state, const char* remote, uint32_t mode, const SftpAttributes* creation,
                    uint32_t generation, FileHandle** out, FileInfo* info, DriveStatus* result) {
  uint32_t flags = AccessFlags(mode) | SSH_FXF_CREAT | ((mode & OpenCreate) ? SSH_FXF_EXCL : SSH_FXF_TRUNC);
  FileHandle* handle = TakeHandleFor(state, remote, 0);
  uint32_t status = 0;
  uint32_t statStatus = 0;
  SftpAttributes attributes;
  bool both = SftpOpenAndStat(state->sftp, remote, flags, creation, handle->serverHandle, &status, &attributes,
                              &statStatus);
  if (status != SSH_FX_OK) {
    ReleaseHandle(state, handle);
    // A session that is gone or a server that did not answer in time is
    // not asked again.
    if (IsFinal(status) || IsFinal(statStatus)) {
      *result = MapStatus(IsFinal(status) ? status : statStatus);
      return true;
    }
    // The refused open's STAT already tells what is there, as the long way
    // would: a folder where a file was asked for, or a name that exists
    // where a new one was.
    if (statStatus != SSH_FX_OK) return false;
    bool folder = SftpIsDirectory(&attributes);
    if (folder && (mode & OpenNonDirectory)) {
      *result = FileIsADirectory;
      return true;
    }
    if (mode & OpenCreate) {
      *result = AlreadyExists;
      return true;
    }
    return false;
  }
  if (!both) {
    uint32_t ignored = 0;
    SftpCloseUnanswered(state->sftp, handle->serverHandle, &ignored);
    ReleaseHandle(state, handle);
    *result = MapStatus(statStatus);
    return true;
  }
  FillInfo(info, &attributes);
  handle->generation = generation;
  *out = handle;
  *result = Success;
  return true;
}

// An existing name opened as a file has its OPEN and STAT sent together:
// one round trip instead of a STAT first and the OPEN after. True when that
// settled the open (*result says how); false when the name is a folder that
// may be opened as one, or the server refused in a way the long way tells
// apart.
bool OpenExistingFileAtOnce(_DriveState* state, const char* remote, uint32_t mode, uint32_t generation,
                            FileHandle** out, FileInfo* info, DriveStatus* result) {
  FileHandle* handle = TakeHandleFor(state, remote, 0);
  uint32_t status = 0;
  uint32_t statStatus = 0;
  SftpAttributes attributes;
  bool both = SftpOpenAndStat(state->sftp, remote, AccessFlags(mode), nullptr, handle->serverHandle, &status,
                              &attributes, &statStatus);
  bool folder = statStatus == SSH_FX_OK && SftpIsDirectory(&attributes);
  if (both && !folder) {
    FillInfo(info, &attributes);
    handle->generation = generation;
    *out = handle;
    *result = Success;
    return true;
  }
  // A server that opens a folder as a file gave a handle that is not kept.
  if (status == SSH_FX_OK) {
    uint32_t ignored = 0;
    SftpCloseUnanswered(state->sftp, handle->serverHandle, &ignored);
  }
  ReleaseHandle(state, handle);
  for (uint32_t code : {status, statStatus}) {
    if (IsFinal(code)) {
      *result = MapStatus(code);
      return true;
    }
  }
  if (statStatus == SSH_FX_NO_SUCH_FILE) {
    *result = NoSuchFile;
    return true;
  }
  if (folder && (mode & OpenNonDirectory)) {
    *result = FileIsADirectory;
    return true;
  }
  return false;
}

// An existing folder is opened with its STAT and OPENDIR sent together:
// one round trip instead of two. True when that settled the open (*result
// says how); false when it is not a folder there or the server refused, and
// the caller goes the long way, which tells the cases apart.
bool OpenFolderAtOnce(_DriveState* state, const char* remote, uint32_t generation, FileHandle** out,
                      FileInfo* info, DriveStatus* result) {
  FileHandle* handle = TakeHandleFor(state, remote, 1);
  SftpAttributes attributes;
  uint32_t statStatus = 0;
  uint32_t status = 0;
  bool both = SftpStatAndOpendir(state->sftp, remote, &attributes, &statStatus, handle->serverHandle, &status);
  if (both && SftpIsDirectory(&attributes)) {
    FillInfo(info, &attributes);
    handle->listing = static_cast<GrowableArray*>(PoolTake(state->listingPool));
    ClearArray(handle->listing);
    handle->generation = generation;
    *out = handle;
    *result = Success;
    return true;
  }
  // The server's handle is closed so that it does not stay open there.
  if (status == SSH_FX_OK) {
    uint32_t ignored = 0;
    SftpClose(state->sftp, handle->serverHandle, &ignored);
  }
  ReleaseHandle(state, handle);
  for (uint32_t code : {statStatus, status}) {
    if (code == SSH_FX_CONNECTION_LOST || code == SSH_FX_TIMED_OUT) {
      *result = MapStatus(code);
      return true;
    }
  }
  return false;
}

DriveStatus DriveOpen(_DriveConnection* self, const char* path, uint32_t mode, FileHandle** out, FileInfo* info) {
  _DriveState* state = State(self);
  SftpCallDeadlineT deadline(state->sftp);
  FATAL_UNLESS(path != nullptr && out != nullptr && info != nullptr);
  memset(info, 0, sizeof *info);
  if (!IsAlive(state)) return ConnectionLost;
  uint32_t generation = SftpGeneration(state->sftp);
  SftpAttributes creation;
  CreationAttributes(state, &creation);
  char remote[kRemotePathSize];
  if (!MakeRemotePath(state, path, remote)) return InvalidPath;

  if ((mode & (OpenSupersede | OpenCreate | OpenOverwriteIf)) && !(mode & OpenDirectory)) {
    DriveStatus result = Success;
    if (OpenFileAtOnce(state, remote, mode, &creation, generation, out, info, &result)) return result;
  }
  if ((mode & OpenExisting) && (mode & OpenDirectory)) {
    DriveStatus result = Success;
    if (OpenFolderAtOnce(state, remote, generation, out, info, &result)) return result;
  }
  if ((mode & OpenExisting) && !(mode & OpenDirectory)) {
    DriveStatus result = Success;
    if (OpenExistingFileAtOnce(state, remote, mode, generation, out, info, &result)) return result;
  }

  SftpAttributes attributes;
  uint32_t status = 0;
  bool exists = SftpStat(state->sftp, remote, &attributes, &status);
  if (exists) {
    FillInfo(info, &attributes);
    if ((mode & OpenDirectory) && !info->isDirectory) return NotADirectory;
    if ((mode & OpenNonDirectory) && info->isDirectory) return FileIsADirectory;
  } else if (status == SSH_FX_NO_SUCH_FILE) {
    info->isDirectory = (mode & OpenDirectory) ? 1 : 0;
  } else {
    return MapStatus(status);
  }

  FileHandle* handle = TakeHandleFor(state, remote, info->isDirectory);

  uint32_t flags = AccessFlags(mode);
  if (mode & OpenSupersede) {
    flags |= SSH_FXF_CREAT | SSH_FXF_TRUNC;
  } else if (mode & OpenCreate) {
    flags |= SSH_FXF_CREAT | SSH_FXF_EXCL;
  } else if (mode & OpenExisting) {
  } else if (mode & OpenIf) {
    if (!exists) flags |= SSH_FXF_CREAT;
  } else if (mode & OpenOverwrite) {
    if (!exists) {
      ReleaseHandle(state, handle);
      return NoSuchFile;
    }
    flags |= SSH_FXF_CREAT | SSH_FXF_TRUNC;
  } else if (mode & OpenOverwriteIf) {
    flags |= SSH_FXF_CREAT | SSH_FXF_TRUNC;
  }
  if (exists && (flags & SSH_FXF_EXCL)) {
    ReleaseHandle(state, handle);
    return AlreadyExists;
  }
  if (!exists && !(flags & SSH_FXF_CREAT)) {
    ReleaseHandle(state, handle);
    return NoSuchFile;
  }

  if (handle->isDirectory) {
    if (!exists && !SftpMkdir(state->sftp, remote, &creation, &status)) {
      ReleaseHandle(state, handle);
      return status == SSH_FX_FAILURE ? AlreadyExists : MapStatus(status);
    }
    if (!SftpOpendir(state->sftp, remote, handle->serverHandle, &status)) {
      ReleaseHandle(state, handle);
      return MapStatus(status);
    }
  } else if (!SftpOpen(state->sftp, remote, flags, &creation, handle->serverHandle, &status)) {
    ReleaseHandle(state, handle);
    return (flags & SSH_FXF_EXCL) && status == SSH_FX_FAILURE ? AlreadyExists : MapStatus(status);
  }

  if (!exists || (flags & SSH_FXF_TRUNC)) {
    if (!SftpStat(state->sftp, remote, &attributes, &status)) {
      // The server's handle is closed so that it does not stay open there.
      uint32_t ignored = 0;
      SftpClose(state->sftp, handle->serverHandle, &ignored);
      ReleaseHandle(state, handle);
      return MapStatus(status);
    }
    FillInfo(info, &attributes);
  }
  if (handle->isDirectory) {
    handle->listing = static_cast<GrowableArray*>(PoolTake(state->listingPool));
    ClearArray(handle->listing);
  }
  handle->generation = generation;
  *out = handle;
  return Success;
}

DriveStatus DriveClose(_DriveConnection* self, FileHandle* handle) {
  _DriveState* state = State(self);
  SftpCallDeadlineT deadline(state->sftp);
  FATAL_UNLESS(handle != nullptr);
  DriveStatus result = ConnectionLost;
  uint32_t status = 0;
  // Nothing waits for the CLOSE's reply: what a caller could learn from it
  // was learnt from each write's own reply. Requests made after it still
  // reach the server after it, so a rename or removal of the file never
  // finds it open there.
  if (!IsStale(state, handle))
    result = SftpCloseUnanswered(state->sftp, handle->serverHandle, &status) ? Success : MapStatus(status);
  ReleaseHandle(state, handle);
  return result;
}

uint64_t JoinHalves(uint32_t low, uint32_t high) { return (static_cast<uint64_t>(high) << 32) | low; }

DriveStatus DriveRead(_DriveConnection* self, FileHandle* handle, uint32_t offsetLow, uint32_t offsetHigh,
                      int* length, void* buffer) {
  _DriveState* state = State(self);
  SftpCallDeadlineT deadline(state->sftp);
  FATAL_UNLESS(handle != nullptr && length != nullptr && *length >= 0 && *length <= kDriveMaxIoLength);
  FATAL_UNLESS(buffer != nullptr || *length == 0);
  int32_t wanted = *length;
  *length = 0;
  if (handle->isDirectory) return FileIsADirectory;
  if (IsStale(state, handle)) return ConnectionLost;
  uint32_t status = 0;
  if (!SftpRead(state->sftp, handle->serverHandle, JoinHalves(offsetLow, offsetHigh), &wanted,
                static_cast<uint8_t*>(buffer), &status))
    return MapStatus(status);
  *length = wanted;
  return Success;
}

DriveStatus DriveWrite(_DriveConnection* self, FileHandle* handle, uint32_t offsetLow, uint32_t offsetHigh,
                       int* length, const void* buffer) {
  _DriveState* state = State(self);
  SftpCallDeadlineT deadline(state->sftp);
  FATAL_UNLESS(handle != nullptr && length != nullptr && *length >= 0 && *length <= kDriveMaxIoLength);
  FATAL_UNLESS(buffer != nullptr || *length == 0);
  int32_t wanted = *length;
  *length = 0;
  if (handle->isDirectory) return FileIsADirectory;
  if (IsStale(state, handle)) return ConnectionLost;
  uint32_t status = 0;
  if (!SftpWrite(state->sftp, handle->serverHandle, JoinHalves(offsetLow, offsetHigh), &wanted,
                 static_cast<const uint8_t*>(buffer), &status))
    return MapStatus(status);
  *length = wanted;
  return Success;
}

// Turns the raw entries of one READDIR into listing entries: links show
// their targets' attributes, and links whose targets are missing are left
// out. Fails only when the connection is lost while following a link.
DriveStatus ConvertEntries(_DriveState* state, FileHandle* handle, const SftpNameEntry* raw, int count) {
  for (int i = 0; i < count; ++i) {
    SftpAttributes attributes = raw[i].attributes;
    uint32_t status = SSH_FX_OK;
    if (SftpIsLink(&attributes)) {
      char linkPath[kSftpNameSize];
      char canonical[kSftpNameSize];
      // A link whose path does not fit is listed as the link itself.
      if (FormatString(linkPath, sizeof linkPath, "%s/%s", handle->path, raw[i].fileName) <
          static_cast<int>(sizeof linkPath)) {
        if (!SftpRealpath(state->sftp, linkPath, canonical, &status)) {
          if (status == SSH_FX_CONNECTION_LOST) return ConnectionLost;
        } else {
          SftpAttributes target;
          if (SftpStat(state->sftp, canonical, &target, &status)) attributes = target;
        }
      }
    }
    if (status == SSH_FX_NO_SUCH_FILE) continue;
    // A name that came cut or with a NUL in it would name another file.
    if (raw[i].nameUnusable) {
      DebugLog(1, "listing of %s: a name of %u bytes that cannot be carried is left out\n", handle->path,
               raw[i].nameLength);
      continue;
    }
    DirectoryEntry entry;
    memset(&entry, 0, sizeof entry);
    CopyString(entry.name, raw[i].fileName, sizeof entry.name);
    FillInfo(&entry.info, &attributes);
    ArrayAppend(handle->listing, &entry);
  }
  return Success;
}

DriveStatus DriveReadDirectory(_DriveConnection* self, FileHandle* handle, int* count, GrowableArray* entries) {
  _DriveState* state = State(self);
  SftpCallDeadlineT deadline(state->sftp);
  FATAL_UNLESS(handle != nullptr && count != nullptr && *count >= 0 && entries != nullptr);
  FATAL_UNLESS(entries->recordSize == static_cast<int>(sizeof(DirectoryEntry)));
  int want = *count;
  *count = 0;
  if (!handle->isDirectory) return NotADirectory;
  if (!handle->listing) return NoSuchFile;
  if (IsStale(state, handle)) return ConnectionLost;

  GrowableArray* listing = handle->listing;
  int moved = 0;
  DriveStatus result = Success;
  while (want > 0 && result == Success) {
    int buffered = ArrayCount(listing);
    if (buffered > 0) {
      int n = want < buffered ? want : buffered;
      ArrayAppendRange(entries, listing, 0, n);
      ArrayRemoveRange(listing, 0, n);
      want -= n;
      moved += n;
      continue;
    }
    SftpNameEntry* raw = static_cast<SftpNameEntry*>(PoolTake(state->rawNamePool));
    int n = kReaddirRoom;
    uint32_t status = 0;
    if (SftpReaddir(state->sftp, handle->serverHandle, raw, &n, &status)) {
      // A reply without names ends the listing: asking again could go on
      // for ever.
      result = n == 0 ? NoMoreFiles : ConvertEntries(state, handle, raw, n);
    } else {
      result = status == SSH_FX_EOF ? NoMoreFiles : MapStatus(status);
    }
    PoolGive(state->rawNamePool, raw);
  }
  *count = moved;
  return result;
}

DriveStatus DriveGetAttributes(_DriveConnection* self, const char* path, DirectoryEntry* entry) {
  _DriveState* state = State(self);
  SftpCallDeadlineT deadline(state->sftp);
  FATAL_UNLESS(path != nullptr && entry != nullptr);
  if (!IsAlive(state)) return ConnectionLost;
  char remote[kRemotePathSize];
  if (!MakeRemotePath(state, path, remote)) return InvalidPath;
  SftpAttributes attributes;
  uint32_t status = 0;
  if (!SftpStat(state->sftp, remote, &attributes, &status)) return MapStatus(status);
  CopyString(entry->name, path, sizeof entry->name);
  FillInfo(&entry->info, &attributes);
  return Success;
}

DriveStatus DriveGetOpenAttributes(_DriveConnection* self, FileHandle* handle, FileInfo* info) {
  _DriveState* state = State(self);
  FATAL_UNLESS(handle != nullptr && info != nullptr);
  memset(info, 0, sizeof *info);
  if (IsStale(state, handle)) return ConnectionLost;
  SftpAttributes attributes;
  uint32_t status = 0;
  // FSTAT of a directory handle is refused by OpenSSH's sftp-server: a
  // directory is asked by its path.
  bool ok = handle->isDirectory ? SftpStat(state->sftp, handle->path, &attributes, &status)
                                : SftpFstat(state->sftp, handle->serverHandle, &attributes, &status);
  if (!ok) return MapStatus(status);
  FillInfo(info, &attributes);
  return Success;
}

DriveStatus DriveSetAttributes(_DriveConnection* self, FileHandle* handle, uint32_t sizeLow, uint32_t sizeHigh,
                               uint32_t accessTime, uint32_t modificationTime, uint32_t, uint32_t, uint32_t which) {
  _DriveState* state = State(self);
  SftpCallDeadlineT deadline(state->sftp);
  FATAL_UNLESS(handle != nullptr);
  if (IsStale(state, handle)) return ConnectionLost;
  SftpAttributes attributes;
  memset(&attributes, 0, sizeof attributes);
  if (which & SetSize) {
    attributes.flags |= SSH_FILEXFER_ATTR_SIZE;
    attributes.size = JoinHalves(sizeLow, sizeHigh);
  }
  bool access = (which & SetAccessTime) != 0;
  bool modification = (which & SetModificationTime) != 0;
  if (access || modification) {
    attributes.flags |= SSH_FILEXFER_ATTR_ACMODTIME;
    attributes.atime = access ? accessTime : modificationTime;
    attributes.mtime = modification ? modificationTime : accessTime;
  }
  uint32_t status = 0;
  // A directory handle is for reading the listing: OpenSSH's sftp-server
  // refuses FSETSTAT on one, so a directory's times are set by its path.
  if (handle->isDirectory)
    return SftpSetstat(state->sftp, handle->path, &attributes, &status) ? Success : MapStatus(status);
  return SftpFsetstat(state->sftp, handle->serverHandle, &attributes, &status) ? Success : MapStatus(status);
}

DriveStatus DriveRename(_DriveConnection* self, const char* oldPath, const char* newPath) {
  _DriveState* state = State(self);
  SftpCallDeadlineT deadline(state->sftp);
  FATAL_UNLESS(oldPath != nullptr && newPath != nullptr);
  if (!IsAlive(state)) return ConnectionLost;
  char from[kRemotePathSize];
  char to[kRemotePathSize];
  if (!MakeRemotePath(state, oldPath, from) || !MakeRemotePath(state, newPath, to)) return InvalidPath;
  uint32_t status = 0;
  if (SftpRename(state->sftp, from, to, &status)) return Success;
  if (status != SSH_FX_FAILURE) return MapStatus(status);
  SftpAttributes attributes;
  return SftpStat(state->sftp, to, &attributes, &status) ? AlreadyExists : MapStatus(status);
}

// Whether a folder lists any entry besides "." and "..". A folder that
// cannot be listed counts as empty.
bool HasEntries(_DriveState* state, const char* remote) {
  // A server that answers dots for ever is not asked for ever.
  enum { kMostBatches = 16 };
  _Block* serverHandle = BlockNew();
  uint32_t status = 0;
  bool found = false;
  if (SftpOpendir(state->sftp, remote, serverHandle, &status)) {
    SftpNameEntry* raw = static_cast<SftpNameEntry*>(PoolTake(state->rawNamePool));
    for (int batch = 0; batch < kMostBatches && !found; ++batch) {
      int n = kReaddirRoom;
      if (!SftpReaddir(state->sftp, serverHandle, raw, &n, &status) || n == 0) break;
      for (int i = 0; i < n && !found; ++i)
        found = strcmp(raw[i].fileName, ".") != 0 && strcmp(raw[i].fileName, "..") != 0;
    }
    PoolGive(state->rawNamePool, raw);
    SftpClose(state->sftp, serverHandle, &status);
  }
  BlockFree(serverHandle);
  return found;
}

DriveStatus DriveRemove(_DriveConnection* self, const char* path, uint8_t isDirectory) {
  _DriveState* state = State(self);
  SftpCallDeadlineT deadline(state->sftp);
  FATAL_UNLESS(path != nullptr);
  if (!IsAlive(state)) return ConnectionLost;
  char remote[kRemotePathSize];
  if (!MakeRemotePath(state, path, remote)) return InvalidPath;
  uint32_t status = 0;
  if (isDirectory != 1) return SftpRemove(state->sftp, remote, &status) ? Success : MapStatus(status);
  if (SftpRmdir(state->sftp, remote, &status)) return Success;
  // SFTP version 3 has no code for a folder that is not empty: servers say
  // only "failure". A listing tells that case apart.
  if (status == SSH_FX_FAILURE && HasEntries(state, remote)) return DirectoryNotEmpty;
  return MapStatus(status);
}

DriveStatus DriveResolvePath(_DriveConnection* self, const char* path, char* buffer, int size) {
  _DriveState* state = State(self);
  SftpCallDeadlineT deadline(state->sftp);
  FATAL_UNLESS(path != nullptr && buffer != nullptr && size > 0);
  if (!IsAlive(state)) return ConnectionLost;
  char remote[kRemotePathSize];
  if (!MakeRemotePath(state, path, remote)) return InvalidPath;
  char canonical[kSftpNameSize];
  uint32_t status = 0;
  if (!SftpRealpath(state->sftp, remote, canonical, &status)) return MapStatus(status);
  size_t base = strlen(state->baseDirectory);
  const char* answer = canonical;
  if (base > 0) {
    // Below the base only when the base is followed by a separator: the
    // base /home/u does not contain /home/user2.
    bool below = strlen(canonical) > base && strncmp(canonical, state->baseDirectory, base) == 0 &&
                 canonical[base] == '/';
    answer = below ? canonical + base : "/";
  }
  CopyString(buffer, answer, static_cast<size_t>(size));
  ReplaceChar(buffer, '/', '\\');
  return Success;
}

}  // namespace

extern "C" TARNWICK_API int GetTarnwickConnectDetail(_DriveConnection* connection, char* buffer, int size) {
  _DriveState* state = State(connection);
  FATAL_UNLESS(buffer != nullptr && size > 0);
  CopyString(buffer, state->connectDetail, static_cast<size_t>(size));
  return static_cast<int>(strlen(buffer));
}

extern "C" TARNWICK_API _DriveConnection* CreateTarnwick(UserInterfaceDelegateT* delegate) {
  _DriveState* state = static_cast<_DriveState*>(MemAlloc(sizeof(_DriveState)));
  memset(state, 0, sizeof *state);
  state->delegate = delegate;
  state->sshSession = SessionNew(delegate);
  state->connection = ConnectionNew(state->sshSession);
  state->sftp = SftpNew(state->connection, delegate);
  state->handlePool = CreatePool(sizeof(FileHandle), kHandlePoolInitialCount, true, MakeHandle, DestroyHandle);
  state->listingPool =
      CreatePool(sizeof(GrowableArray*), kListingPoolInitialCount, false, MakeListing, DestroyListing);
  state->rawNamePool = CreatePool(sizeof(void*), kRawNamePoolInitialCount, false, MakeRawNames, DestroyRawNames);
  state->baseDirectory[0] = '\0';

  _DriveConnection* connection = static_cast<_DriveConnection*>(MemAlloc(sizeof(_DriveConnection)));
  connection->context = state;
  connection->Destroy = DriveDestroy;
  connection->Connect = DriveConnect;
  connection->Disconnect = DriveDisconnect;
  connection->CheckConnection = DriveCheckConnection;
  connection->GetOpenFlags = DriveGetOpenFlags;
  connection->GetRelativePath = DriveGetRelativePath;
  connection->Open = DriveOpen;
  connection->Close = DriveClose;
  connection->Read = DriveRead;
  connection->Write = DriveWrite;
  connection->ReadDirectory = DriveReadDirectory;
  connection->GetAttributes = DriveGetAttributes;
  connection->SetAttributes = DriveSetAttributes;
  connection->Rename = DriveRename;
  connection->Remove = DriveRemove;
  connection->ResolvePath = DriveResolvePath;
  connection->GetOpenAttributes = DriveGetOpenAttributes;
  return connection;
}
