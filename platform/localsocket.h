// Local channels between processes of one user: stream sockets named in the
// per-user runtime directory ($QUILLMERE_RUNTIME/<name>.sock), standing for
// a named pipe of the user's session.
//
// The runtime directory is 0700 and the socket file 0600, and on top of that
// every accepted connection is checked: its peer's user id (SO_PEERCRED)
// must be the listener's own, so a connection that reached the socket some
// other way (a file mode changed, a descriptor passed on) is still refused.
#pragma once

#include <cstddef>

#include "platform/sync.h"

enum : int { kNoLocalSocket = -1 };

// Listens on the channel of that name, replacing a socket file that no one
// listens on any more (the caller has made sure it is the only listener).
// kNoLocalSocket when it cannot.
int ListenLocalChannel(const char* name);
// Removes the channel's socket file (after closing the listener).
void RemoveLocalChannel(const char* name);
// The next connection; kNoLocalSocket on failure. A connection from another
// user is closed at once, *refused set (and kNoLocalSocket returned).
int AcceptLocalConnection(int listener, bool* refused);
// kNoLocalSocket when nobody listens on the channel.
int ConnectLocalChannel(const char* name);
void CloseLocalSocket(int socket);

// An event that counts as signalled while the socket is readable or closed
// by its peer (never consumed by a wait); close it with CloseHandle before
// the socket.
HANDLE CreateLocalSocketEvent(int socket);

// The whole buffer, or false (peer gone, error).
bool SendLocal(int socket, const void* data, size_t size);
bool ReceiveLocal(int socket, void* data, size_t size);
