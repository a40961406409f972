// The system calls the socket, event, device and registry layers make, as
// one table of function pointers that the layers always call through, and
// the monotonic clock they read. The real calls fill the table; a test can
// put a replacement in one entry (to fail its Nth call, to stand a manual
// clock in for the real one) and put the real calls back afterwards.
//
// An entry keeps the signature and the failure convention of the call it
// stands for: -1 with errno for the POSIX calls, an SQLite result code for
// the SQLite calls. Replacing an entry publishes a new table at once; calls
// already under way finish with the entry they started with.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>

struct sqlite3;
struct sqlite3_stmt;

struct _SystemCalls {
  // Sockets (platform/net, platform/device)
  int (*socket)(int family, int type, int protocol);
  int (*connect)(int fd, const sockaddr* address, socklen_t length);
  int (*accept4)(int fd, sockaddr* address, socklen_t* length, int flags);
  ssize_t (*recv)(int fd, void* buffer, size_t length, int flags);
  ssize_t (*send)(int fd, const void* buffer, size_t length, int flags);
  ssize_t (*sendmsg)(int fd, const msghdr* message, int flags);
  int (*poll)(pollfd* fds, nfds_t count, int timeoutMs);
  // Events (platform/sync): the eventfd and its counter
  int (*eventfd)(unsigned int initial, int flags);
  ssize_t (*read)(int fd, void* buffer, size_t length);
  ssize_t (*write)(int fd, const void* buffer, size_t length);
  // The registry's database (platform/registry)
  int (*sqlite3_open_v2)(const char* path, sqlite3** db, int flags, const char* vfs);
  int (*sqlite3_prepare_v2)(sqlite3* db, const char* sql, int length, sqlite3_stmt** statement, const char** tail);
  int (*sqlite3_step)(sqlite3_stmt* statement);
  int (*sqlite3_exec)(sqlite3* db, const char* sql, int (*callback)(void*, int, char**, char**), void* context,
                      char** error);
  // The monotonic clock in milliseconds (platform/clock)
  int64_t (*monotonicMs)();
  // A descriptor that poll() finds readable once the clock has moved by
  // other means than the passing of real time (a test's manual clock), so
  // that timed waits look at it again; -1 for the real clock.
  int (*clockChanged)();
};

// The table in force.
const _SystemCalls& SystemCalls();
// The real calls.
const _SystemCalls& DefaultSystemCalls();
// Puts a whole table in force (every entry must be set).
void SetSystemCalls(const _SystemCalls& calls);
// Puts the real calls back in force.
void RestoreSystemCalls();

// Replaces one entry of the table in force:
//   SetSystemCall(&_SystemCalls::send, FailingSend);
template <typename Function>
void SetSystemCall(Function _SystemCalls::*entry, Function replacement) {
  _SystemCalls calls = SystemCalls();
  calls.*entry = replacement;
  SetSystemCalls(calls);
}
