// The window directory: each published window listens on a Unix socket named
// after its class in the runtime directory. A query is one frame on a fresh
// connection, all numbers little-endian:
//
//   request  u32 length of what follows, u32 kind
//   reply    u32 length of what follows, u32 owner pid, title bytes
//
// The one kind today is kWindowQueryTitle; kinds added later carry their own
// payload after the kind.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "platform/environment.h"
#include "platform/ui/window.h"

namespace {

enum : uint32_t { kWindowQueryTitle = 1 };
const uint32_t kMaxReply = 4096;
const int kPeerTimeoutMs = 1000;
const int kMaxDirectoryEntries = 1024;

struct WindowDirectoryT {
  std::mutex lock;
  std::map<std::string, HWND> local;                    // published here, by class
  std::map<std::string, std::unique_ptr<_Window>> remote;  // found elsewhere, by socket path
};

WindowDirectoryT& Directory() {
  static WindowDirectoryT* directory = new WindowDirectoryT;  // outlives every thread
  return *directory;
}

void PutU32(std::vector<uint8_t>* out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out->push_back(static_cast<uint8_t>(value >> shift));
}

uint32_t GetU32(const uint8_t* in) {
  return in[0] | in[1] << 8 | in[2] << 16 | static_cast<uint32_t>(in[3]) << 24;
}

std::string WindowSocketPath(const char* className) {
  if (!className || !*className || strchr(className, '/')) return "";
  std::string directory = GetRuntimeSubdirectory("windows");
  if (directory.empty()) return "";
  std::string path = directory + "/" + className;
  return path.size() < sizeof(sockaddr_un::sun_path) ? path : "";
}

sockaddr_un SocketAddress(const std::string& path) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

void SetPeerTimeouts(int descriptor) {
  timeval timeout = {kPeerTimeoutMs / 1000, (kPeerTimeoutMs % 1000) * 1000};
  setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

bool SendAll(int descriptor, const std::vector<uint8_t>& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = send(descriptor, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool ReceiveAll(int descriptor, uint8_t* bytes, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = recv(descriptor, bytes + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// Connects to a window's socket; -1 when nobody listens there.
int ConnectWindow(const std::string& path) {
  int descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0) return -1;
  SetPeerTimeouts(descriptor);
  sockaddr_un address = SocketAddress(path);
  if (connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(descriptor);
    return -1;
  }
  return descriptor;
}

// Asks the window at path for its owner and title.
bool QueryWindow(const std::string& path, pid_t* owner, std::string* title) {
  int descriptor = ConnectWindow(path);
  if (descriptor < 0) return false;
  std::vector<uint8_t> request;
  PutU32(&request, 4);
  PutU32(&request, kWindowQueryTitle);
  uint8_t header[8];
  bool ok = SendAll(descriptor, request) && ReceiveAll(descriptor, header, 4);
  uint32_t length = ok ? GetU32(header) : 0;
  ok = ok && length >= 4 && length <= kMaxReply && ReceiveAll(descriptor, header + 4, 4);
  if (ok) {
    std::vector<uint8_t> text(length - 4);
    ok = ReceiveAll(descriptor, text.data(), text.size());
    *owner = static_cast<pid_t>(GetU32(header + 4));
    title->assign(text.begin(), text.end());
  }
  close(descriptor);
  return ok;
}

// Answers one connection's request.
void AnswerWindowPeer(HWND window, int peer) {
  SetPeerTimeouts(peer);
  uint8_t header[8];
  if (!ReceiveAll(peer, header, 8) || GetU32(header) != 4 || GetU32(header + 4) != kWindowQueryTitle) return;
  std::string title;
  {
    std::lock_guard<std::mutex> guard(window->lock);
    title = window->title.substr(0, kMaxReply - 4);
  }
  std::vector<uint8_t> reply;
  PutU32(&reply, static_cast<uint32_t>(4 + title.size()));
  PutU32(&reply, static_cast<uint32_t>(getpid()));
  reply.insert(reply.end(), title.begin(), title.end());
  SendAll(peer, reply);
}

void ServeWindow(HWND window) {
  for (;;) {
    pollfd waits[2] = {{window->listener, POLLIN, 0}, {window->wakeRead, POLLIN, 0}};
    int rc = poll(waits, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || waits[1].revents) return;
    int peer = accept4(window->listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) continue;
    AnswerWindowPeer(window, peer);
    close(peer);
  }
}

// Binds a listener at path, replacing a socket nobody listens on any more.
int ListenAt(const std::string& path, LONG* error) {
  int probe = ConnectWindow(path);
  if (probe >= 0) {
    close(probe);
    *error = ERROR_ALREADY_EXISTS;
    return -1;
  }
  unlink(path.c_str());
  int descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = SocketAddress(path);
  if (descriptor < 0 || bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(descriptor, 16) != 0) {
    *error = errno == EADDRINUSE ? ERROR_ALREADY_EXISTS : ERROR_ACCESS_DENIED;
    if (descriptor >= 0) close(descriptor);
    return -1;
  }
  return descriptor;
}

void CloseWindowDescriptors(HWND window) {
  for (int descriptor : {window->listener, window->wakeRead, window->wakeWrite}) {
    if (descriptor >= 0) close(descriptor);
  }
}

// The handle of a window found at path: this process's own window, or the
// one record kept for that socket.
HWND HandleForFoundWindow(const std::string& path, const std::string& className, pid_t owner) {
  WindowDirectoryT& directory = Directory();
  std::lock_guard<std::mutex> guard(directory.lock);
  if (owner == getpid()) {
    auto local = directory.local.find(className);
    if (local != directory.local.end()) return local->second;
  }
  std::unique_ptr<_Window>& found = directory.remote[path];
  if (!found) {
    found = std::make_unique<_Window>();
    found->place = _Window::PlaceT::Remote;
    found->className = className;
    found->socketPath = path;
  }
  return found.get();
}

HWND FindWindowAt(const std::string& path, const std::string& className, const char* title) {
  pid_t owner = 0;
  std::string shownTitle;
  if (!QueryWindow(path, &owner, &shownTitle)) return nullptr;
  if (title && shownTitle != title) return nullptr;
  HWND window = HandleForFoundWindow(path, className, owner);
  std::lock_guard<std::mutex> guard(window->lock);
  window->title = shownTitle;
  return window;
}

std::vector<std::string> ListPublishedClasses() {
  std::vector<std::string> classes;
  std::string path = GetRuntimeSubdirectory("windows");
  DIR* directory = path.empty() ? nullptr : opendir(path.c_str());
  if (!directory) return classes;
  while (dirent* entry = readdir(directory)) {
    if (entry->d_name[0] == '.') continue;
    classes.push_back(entry->d_name);
    if (classes.size() >= kMaxDirectoryEntries) break;
  }
  closedir(directory);
  return classes;
}

}  // namespace

HWND PublishWindow(const char* className, const char* title) {
  std::string path = WindowSocketPath(className);
  if (path.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  LONG error = ERROR_SUCCESS;
  auto window = std::make_unique<_Window>();
  window->place = _Window::PlaceT::Local;
  window->className = className;
  window->socketPath = path;
  window->title = title ? title : "";
  window->listener = ListenAt(path, &error);
  int wake[2];
  if (window->listener >= 0 && pipe2(wake, O_CLOEXEC) == 0) {
    window->wakeRead = wake[0];
    window->wakeWrite = wake[1];
  } else if (window->listener >= 0) {
    error = ERROR_OUTOFMEMORY;
  }
  struct stat st;
  if (window->wakeRead < 0 || stat(path.c_str(), &st) != 0) {
    if (window->listener >= 0) unlink(path.c_str());
    CloseWindowDescriptors(window.get());
    SetLastError(error == ERROR_SUCCESS ? ERROR_ACCESS_DENIED : error);
    return nullptr;
  }
  window->socketDevice = st.st_dev;
  window->socketInode = st.st_ino;
  HWND published = window.release();
  {
    WindowDirectoryT& directory = Directory();
    std::lock_guard<std::mutex> guard(directory.lock);
    directory.local[published->className] = published;
  }
  published->server = std::thread(ServeWindow, published);
  return published;
}

void WithdrawWindow(HWND window) {
  if (!window || window->place != _Window::PlaceT::Local) return;
  {
    WindowDirectoryT& directory = Directory();
    std::lock_guard<std::mutex> guard(directory.lock);
    auto entry = directory.local.find(window->className);
    if (entry == directory.local.end() || entry->second != window) return;
    directory.local.erase(entry);
  }
  char byte = 0;
  while (write(window->wakeWrite, &byte, 1) < 0 && errno == EINTR) {
  }
  window->server.join();
  // The socket file is removed only while it is still this window's.
  struct stat st;
  if (stat(window->socketPath.c_str(), &st) == 0 && st.st_dev == window->socketDevice &&
      st.st_ino == window->socketInode) {
    unlink(window->socketPath.c_str());
  }
  CloseWindowDescriptors(window);
  delete window;
}

HWND FindWindowA(const char* className, const char* title) {
  if (className) {
    std::string path = WindowSocketPath(className);
    return path.empty() ? nullptr : FindWindowAt(path, className, title);
  }
  for (const std::string& published : ListPublishedClasses()) {
    if (HWND window = FindWindowAt(WindowSocketPath(published.c_str()), published, title)) return window;
  }
  return nullptr;
}
