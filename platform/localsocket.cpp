#include "platform/localsocket.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/environment.h"

namespace {

bool MakeAddress(const char* name, sockaddr_un* address) {
  std::string directory = GetRuntimeDirectory();
  if (directory.empty() || !name || !*name || strchr(name, '/')) return false;
  std::string path = directory + "/" + name + ".sock";
  memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  if (path.size() >= sizeof address->sun_path) return false;
  memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

int ListenLocalChannel(const char* name) {
  sockaddr_un address;
  if (!MakeAddress(name, &address)) return kNoLocalSocket;
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return kNoLocalSocket;
  unlink(address.sun_path);
  // Made 0600 before it listens, so no one can connect while it is wider
  // (umask is the whole process's and is left alone).
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      chmod(address.sun_path, 0600) != 0 || listen(listener, 16) != 0) {
    close(listener);
    return kNoLocalSocket;
  }
  return listener;
}

void RemoveLocalChannel(const char* name) {
  sockaddr_un address;
  if (MakeAddress(name, &address)) unlink(address.sun_path);
}

int AcceptLocalConnection(int listener, bool* refused) {
  *refused = false;
  int connection;
  do {
    connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  } while (connection < 0 && errno == EINTR);
  if (connection < 0) return kNoLocalSocket;
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer ||
      peer.uid != geteuid()) {
    close(connection);
    *refused = true;
    return kNoLocalSocket;
  }
  return connection;
}

int ConnectLocalChannel(const char* name) {
  sockaddr_un address;
  if (!MakeAddress(name, &address)) return kNoLocalSocket;
  int connection = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connection < 0) return kNoLocalSocket;
  int rc;
  do {
    rc = connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    close(connection);
    return kNoLocalSocket;
  }
  return connection;
}

void CloseLocalSocket(int socket) {
  if (socket >= 0) close(socket);
}

HANDLE CreateLocalSocketEvent(int socket) {
  HANDLE event = CreateEvent(true, false);
  if (event) BindEventDescriptor(event, socket, POLLIN);
  return event;
}

bool SendLocal(int socket, const void* data, size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t sent = send(socket, at, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    at += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

bool ReceiveLocal(int socket, void* data, size_t size) {
  char* at = static_cast<char*>(data);
  while (size > 0) {
    ssize_t got = recv(socket, at, size, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}
