// The private state behind a _DriveConnection (its slot 0) and the open
// file record. Only the connection library and its white-box tests see it.
#pragma once

#include <cstdint>

#include "common/Containers.h"
#include "connection/DriveConnection.h"
#include "connection/Session.h"

class SessionT;
class UserInterfaceDelegateT;
struct _SshSession;
struct _ConnectionLayer;
struct _Channel;
struct _SftpClient;
struct _Block;

enum {
  // A remote path: the base directory (at most 260 bytes), a separator and
  // a drive path, and the terminator.
  kRemotePathSize = static_cast<int>(kSessionPathSize) + static_cast<int>(kDrivePathSize),
  kHandlePoolInitialCount = 128,
  kListingPoolInitialCount = 4,
  kListingRoom = 128,
  // Raw NAME entries that one READDIR reads.
  kReaddirRoom = 128,
  kRawNamePoolInitialCount = 2,
};

struct _DriveState {
  UserInterfaceDelegateT* delegate;
  SessionT* session;
  _SshSession* proxySession;
  _ConnectionLayer* proxyConnection;
  _Channel* proxyChannel;
  _SshSession* sshSession;
  _ConnectionLayer* connection;
  _SftpClient* sftp;
  LockedPool* handlePool;
  LockedPool* listingPool;
  LockedPool* rawNamePool;
  char baseDirectory[kSessionPathSize];
  // What the server said about the last failed Connect (GetTarnwickConnectDetail).
  char connectDetail[kDrivePathSize];
};

struct FileHandle {
  char path[kRemotePathSize];
  _Block* serverHandle;
  uint8_t isDirectory;
  GrowableArray* listing;  // directories only
  // The SFTP session the server handle belongs to.
  uint32_t generation;
};

inline _DriveState* GetDriveState(_DriveConnection* connection) {
  return static_cast<_DriveState*>(connection->context);
}
