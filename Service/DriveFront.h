// The front of a drive that another process serves (DriveHandoff.h): a
// quillmere-mount started while the manager or another quillmere-mount is
// the driver's client. It sends its drive over, answers the connection's
// questions with its own delegate (so host keys and passwords are asked in
// its terminal), prints the folder once the drive is mounted and then waits:
// for its stop event (SIGINT, SIGTERM), for the folder to be unmounted
// behind its back (fusermount3 -u), or for the server to end the drive.
#pragma once

#include <atomic>
#include <cstdio>
#include <string>

#include "connection/UserInterfaceDelegate.h"
#include "platform/sync.h"

class SessionT;

enum : int {
  // RunDriveFront's result when the server went before it took the drive:
  // the front may look for a server again, or serve the drive itself.
  kFrontServerGone = -1,
};

// Connects to the process that serves handed drives and reads its
// greeting; -1 when no process serves them.
int ConnectDriveServer();

// Hands the drive for the letter over and fronts it until it ends. Stages,
// questions and the folder go through the delegate and to out; the outcome
// to standard error. Closes the socket. The exit status for the tool: 0 after
// the drive was unmounted as asked, 1 when it could not be served or the
// server ended it, or kFrontServerGone. A failed connect leaves its connect
// error code in *connectError (0 otherwise) and the server's reason in
// *detail, for the caller to print.
// *serving becomes true once the drive is mounted: from then on the stop
// event ends it in order.
int RunDriveFront(int socket, const SessionT& settings, char letter, const UserInterfaceDelegateT& delegate,
                  HANDLE stop, std::atomic<bool>* serving, FILE* out, int* connectError, std::string* detail);
