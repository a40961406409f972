// The per-drive connection: a table of one context pointer and sixteen
// operations, the records that cross it, the result codes and the connect
// error codes. Slot order is binding: callers use the table positions.
#pragma once

#include <cstdint>

#include "common/Containers.h"
#include "connection/Export.h"

class SessionT;
class UserInterfaceDelegateT;

enum DriveStatus : int32_t {
  Success = 0,
  EndOfFile = 1,
  NoSuchFile = 2,
  NoMoreFiles = 3,
  ObjectNameNotFound = 4,
  InvalidPath = 5,
  AlreadyExists = 6,
  FileIsADirectory = 7,
  NotADirectory = 8,
  PermissionDenied = 9,
  ConnectionLost = 10,
  TimedOut = 11,
  GeneralError = 12,
  DirectoryNotEmpty = 13,
  MaxStatus = 14,
};

// "Success" ... "MaxStatus"; "Unknown" for any other value.
const char* DriveStatusName(int32_t status);

// Connect error codes left by Connect.
enum ConnectError : int32_t {
  ConnectErrorGeneric = 1000,
  ConnectErrorMountFailed = 1002,
  ConnectErrorDriveLetterTaken = 1003,
  ConnectErrorSocket = 10000,
  ConnectErrorHostUnknown = 10001,
  ConnectErrorInvalidAddress = 10002,
  ConnectErrorNetworkUnreachable = 10003,
  ConnectErrorTimedOut = 10004,
  ConnectErrorRefused = 10005,
  // The proxy logged us in but would not open the tunnel: forwarding is
  // not allowed there (or refused for another reason of its own).
  ConnectErrorProxyRefused = 10006,
  // The proxy tried and could not reach the destination (closed port,
  // unknown name, no route from there).
  ConnectErrorProxyUnreachable = 10007,
  ConnectErrorSshVersion = 20000,
  ConnectErrorNoCommonAlgorithms = 20001,
  ConnectErrorKeyExchange = 20002,
  ConnectErrorVersionTimedOut = 20003,
  ConnectErrorKeyExchangeTimedOut = 20004,
  // The server sent DISCONNECT; its description is the connect detail.
  ConnectErrorServerDisconnected = 20005,
  // A received packet failed its MAC (or AEAD tag) check.
  ConnectErrorCorruptedPacket = 20006,
  // The server's signature over the exchange hash did not verify.
  ConnectErrorHostKeySignature = 20007,
  ConnectErrorAuthFailed = 30000,
  ConnectErrorNoPasswordMethod = 30001,
  ConnectErrorAuth30002 = 30002,
  ConnectErrorPasswordCancelled = 30003,
  ConnectErrorPasswordChangeCancelled = 30004,
  ConnectErrorNoKeyboardInteractiveMethod = 30005,
  ConnectErrorKeyboardInteractiveMalformed = 30006,
  ConnectErrorKeyboardInteractiveCancelled = 30007,
  ConnectErrorNoPublicKeyMethod = 30008,
  ConnectErrorPublicKeyFailed = 30009,
  ConnectErrorAuth30010 = 30010,
  ConnectErrorAuthTimedOut = 30011,
  ConnectErrorSftpChannel = 40000,
  ConnectErrorSftpVersion = 40001,
  ConnectErrorSftpTimedOut = 40002,
  // The session's remote directory does not exist on the server.
  ConnectErrorDirectoryNotFound = 40003,
  // The server's SFTP program ended before it answered.
  ConnectErrorSftpServerEnded = 40004,
  // The session's remote directory exists but cannot be used (not a
  // folder, no permission, or the server failed to resolve it).
  ConnectErrorDirectoryUnusable = 40005,
};

// Connect time-out: every stage of a connection (TCP connect, version
// exchange, key exchange, each wait of the login, tunnel open, SFTP start)
// fails with its own code when the server keeps it waiting that long.
enum { kDefaultConnectTimeoutSeconds = 25, kMaxConnectTimeoutSeconds = 3600 };

// OpenMode bits: one disposition per call, access, and directory demands.
enum OpenMode : uint32_t {
  OpenSupersede = 0x01,
  OpenOverwrite = 0x02,
  OpenCreate = 0x04,
  OpenExisting = 0x08,
  OpenIf = 0x10,
  OpenOverwriteIf = 0x20,
  OpenDispositionMask = 0x3F,
  OpenReadAccess = 0x100,
  OpenWriteAccess = 0x200,
  OpenAppendAccess = 0x400,
  OpenDirectory = 0x1000,
  OpenNonDirectory = 0x2000,
  OpenWriteThrough = 0x10000,
  OpenNoBuffering = 0x30000,
};

enum {
  // A drive path: what the driver's 260 UTF-16 units become in UTF-8 (up to
  // 3 bytes a unit) and the terminator.
  kDrivePathSize = 3 * 260 + 1,
  // A name in a listing: 260 bytes and the terminator.
  kDriveNameSize = 261,
  kDriveMaxIoLength = 524288,
};

struct FileInfo {
  uint64_t size;
  uint32_t accessTime;
  uint32_t modificationTime;
  uint8_t isDirectory;
};

struct DirectoryEntry {
  char name[kDriveNameSize];
  FileInfo info;
};

// One open file or directory; owned by the connection and opaque to callers.
struct FileHandle;

// SetAttributes selector bits.
enum : uint32_t { SetModificationTime = 1, SetAccessTime = 2, SetSize = 4 };

struct _DriveConnection {
  void* context;
  void (*Destroy)(_DriveConnection* self);
  DriveStatus (*Connect)(_DriveConnection* self, SessionT* session, int* error);
  DriveStatus (*Disconnect)(_DriveConnection* self, int alreadyLost);
  DriveStatus (*CheckConnection)(_DriveConnection* self);
  bool (*GetOpenFlags)(_DriveConnection* self, uint32_t mode, uint32_t* flags);
  DriveStatus (*GetRelativePath)(_DriveConnection* self, const char* remotePath, char* buffer, int size);
  DriveStatus (*Open)(_DriveConnection* self, const char* path, uint32_t mode, FileHandle** handle, FileInfo* info);
  DriveStatus (*Close)(_DriveConnection* self, FileHandle* handle);
  DriveStatus (*Read)(_DriveConnection* self, FileHandle* handle, uint32_t offsetLow, uint32_t offsetHigh,
                      int* length, void* buffer);
  DriveStatus (*Write)(_DriveConnection* self, FileHandle* handle, uint32_t offsetLow, uint32_t offsetHigh,
                       int* length, const void* buffer);
  DriveStatus (*ReadDirectory)(_DriveConnection* self, FileHandle* handle, int* count, GrowableArray* entries);
  DriveStatus (*GetAttributes)(_DriveConnection* self, const char* path, DirectoryEntry* entry);
  DriveStatus (*SetAttributes)(_DriveConnection* self, FileHandle* handle, uint32_t sizeLow, uint32_t sizeHigh,
                               uint32_t accessTime, uint32_t modificationTime, uint32_t reserved1,
                               uint32_t reserved2, uint32_t which);
  DriveStatus (*Rename)(_DriveConnection* self, const char* oldPath, const char* newPath);
  DriveStatus (*Remove)(_DriveConnection* self, const char* path, uint8_t isDirectory);
  DriveStatus (*ResolvePath)(_DriveConnection* self, const char* path, char* buffer, int size);
  // The attributes of an open file or directory, found through its handle,
  // so that they stay available after its name was removed or replaced.
  DriveStatus (*GetOpenAttributes)(_DriveConnection* self, FileHandle* handle, FileInfo* info);
};

// The library's factory: a new connection for one drive. The delegate must
// outlive the connection.
extern "C" TARNWICK_API _DriveConnection* CreateTarnwick(UserInterfaceDelegateT* delegate);

// What the server said about the last failed Connect, for showing beside
// the error code's message: the server's DISCONNECT description, a refused
// tunnel's reason, or the failed check (MAC, host-key signature). Copies it
// (cut to size - 1 bytes) and returns its length; 0 with an empty text when
// there is none.
extern "C" TARNWICK_API int GetTarnwickConnectDetail(_DriveConnection* connection, char* buffer, int size);
