// The window directory: each published window listens on a Unix socket named
// after its class in the runtime directory. A query is one frame on a fresh
// connection, all numbers little-endian:
//
//   request  u32 length of what follows, u32 kind, the kind's payload
//
//   kWindowQueryTitle  no payload
//                      reply u32 length of what follows, u32 owner pid, title bytes
//   kWindowPostMessage u32 owner pid the sender found, u32 message id,
//                      u64 wParam, u64 lParam
//                      reply u32 length 4, u32 error (0: posted)
//
// A message is posted only when the sender runs as the same user and names
// this process as the owner, so a handle kept from a window that has gone
// never reaches a newer window of the class.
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

#include "platform/byteorder.h"
#include "platform/environment.h"
#include "platform/ui/window.h"

namespace {

enum : uint32_t { kWindowQueryTitle = 1, kWindowPostMessage = 2 };
// 24 bytes. The length field counts the kind as well, so a whole post request carries 4 + 24 = 28
// there, and 32 bytes cross the socket.
const uint32_t kPostPayload = 4 + 4 + 8 + 8;
// Bounds both ends: the answering side cuts its title to fit, and the asking side rejects a larger
// length before it allocates a buffer from that number.
const uint32_t kMaxReply = 4096;
// Applies to each blocking socket call, not to a whole exchange.
const int kPeerTimeoutMs = 1000;
const int kMaxDirectoryEntries = 1024;

// The lock guards both maps. Entries in local are borrowed pointers, put in by StartPublishing and
// taken out by StopPublishing. Records in remote are owned here and are not erased, so a handle to
// another process's window stays a valid address after that window has gone.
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
  // The old size is kept as an offset, not a pointer, because resize may move the buffer.
  size_t at = out->size();
  out->resize(at + 4);
  StoreLe32(out->data() + at, value);
}

void PutU64(std::vector<uint8_t>* out, uint64_t value) {
  size_t at = out->size();
  out->resize(at + 8);
  StoreLe64(out->data() + at, value);
}

std::string WindowSocketPath(const char* className) {
  // A slash would let the class name point outside the windows directory. Every unusable name
  // yields an empty path, which callers take as "no such window" or as an invalid parameter.
  if (!className || !*className || strchr(className, '/')) return "";
  std::string directory = GetRuntimeSubdirectory("windows");
  if (directory.empty()) return "";
  std::string path = directory + "/" + className;
  // Strictly less, to leave room for the terminating zero: with the 108 bytes Linux gives
  // sun_path, the longest path is 107 characters.
  return path.size() < sizeof(sockaddr_un::sun_path) ? path : "";
}

sockaddr_un SocketAddress(const std::string& path) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // Copies the terminating zero too and checks no length, so the path must have passed the size
  // test in WindowSocketPath.
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

void SetPeerTimeouts(int descriptor) {
  // Splits milliseconds into seconds and microseconds: 1000 gives 1 s and 0 us, 1500 would give 1
  // s and 500000 us.
  timeval timeout = {kPeerTimeoutMs / 1000, (kPeerTimeoutMs % 1000) * 1000};
  setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

bool SendAll(int descriptor, const std::vector<uint8_t>& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // A stream socket may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a peer
    // that has hung up into an error return; otherwise SIGPIPE would by default end the process.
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
    // Zero means the peer closed before the full size arrived, and a timeout comes back as a
    // negative result; both count as failure. A request for zero bytes succeeds without reading,
    // which is how an empty title gets through.
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// Connects to a window's socket; -1 when nobody listens there.
int ConnectWindow(const std::string& path) {
  int descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0) return -1;
  // Set before connecting, since on Linux the send timeout also limits how long connect waits on a
  // listener whose queue is full.
  SetPeerTimeouts(descriptor);
  sockaddr_un address = SocketAddress(path);
  if (connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(descriptor);
    return -1;
  }
  return descriptor;
}

// Sends a request frame and reads the reply's header: its length (at least 4,
// at most kMaxReply) and first number. -1 when the window does not answer.
int ExchangeFrame(const std::string& path, const std::vector<uint8_t>& request, uint32_t* length,
                  uint32_t* first) {
  // On success the descriptor passes to the caller, who reads the remaining length - 4 bytes, if
  // any, and closes it. On failure it is closed here, and first keeps the caller's value.
  int descriptor = ConnectWindow(path);
  if (descriptor < 0) return -1;
  uint8_t header[8];
  bool ok = SendAll(descriptor, request) && ReceiveAll(descriptor, header, 4);
  *length = ok ? LoadLe32(header) : 0;
  // The lower bound matters to QueryWindow, which subtracts 4 from this unsigned length; a smaller
  // value would wrap to a huge size.
  ok = ok && *length >= 4 && *length <= kMaxReply && ReceiveAll(descriptor, header + 4, 4);
  if (!ok) {
    close(descriptor);
    return -1;
  }
  *first = LoadLe32(header + 4);
  return descriptor;
}

// Asks the window at path for its owner and title.
bool QueryWindow(const std::string& path, pid_t* owner, std::string* title) {
  std::vector<uint8_t> request;
  PutU32(&request, 4);
  PutU32(&request, kWindowQueryTitle);
  uint32_t length = 0, pid = 0;
  int descriptor = ExchangeFrame(path, request, &length, &pid);
  if (descriptor < 0) return false;
  // The pid is already consumed, so only the title is left: a reply length of 9 means a title of 5
  // bytes.
  std::vector<uint8_t> text(length - 4);
  bool ok = ReceiveAll(descriptor, text.data(), text.size());
  *owner = static_cast<pid_t>(pid);
  title->assign(text.begin(), text.end());
  close(descriptor);
  return ok;
}

bool PeerIsThisUser(int peer) {
  ucred credentials = {};
  socklen_t size = sizeof credentials;
  // The kernel supplies these credentials for the connection, so they do not depend on anything
  // the sender wrote in its frame.
  return getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 && credentials.uid == getuid();
}

void AnswerTitle(HWND window, int peer) {
  std::string title;
  {
    // The title is copied under the lock and sent after its release, so a slow peer cannot block
    // threads that need the record.
    std::lock_guard<std::mutex> guard(window->lock);
    title = window->title.substr(0, kMaxReply - 4);
  }
  std::vector<uint8_t> reply;
  PutU32(&reply, static_cast<uint32_t>(4 + title.size()));
  PutU32(&reply, static_cast<uint32_t>(getpid()));
  reply.insert(reply.end(), title.begin(), title.end());
  SendAll(peer, reply);
}

void AnswerPost(HWND window, int peer, const uint8_t* payload) {
  // This error stands when the pid in the payload is not ours, and also when PostMessageA fails
  // without setting an error of its own.
  DWORD error = ERROR_INVALID_WINDOW_HANDLE;
  if (!PeerIsThisUser(peer)) {
    error = ERROR_ACCESS_DENIED;
  } else if (LoadLe32(payload) == static_cast<uint32_t>(getpid())) {
    // Cleared first so that an error left on this thread by an earlier request is not reported as
    // the result of this post.
    SetLastError(ERROR_SUCCESS);
    // Payload offsets: 0 owner pid, 4 message id, 8 wParam, 16 lParam.
    if (PostMessageA(window, LoadLe32(payload + 4), static_cast<WPARAM>(LoadLe64(payload + 8)),
                     static_cast<LPARAM>(LoadLe64(payload + 16)))) {
      error = ERROR_SUCCESS;
    } else if (GetLastError() != ERROR_SUCCESS) {
      error = GetLastError();
    }
  }
  std::vector<uint8_t> reply;
  PutU32(&reply, 4);
  PutU32(&reply, error);
  SendAll(peer, reply);
}

// Answers one connection's request.
void AnswerWindowPeer(HWND window, int peer) {
  SetPeerTimeouts(peer);
  uint8_t header[8];
  uint8_t payload[kPostPayload];
  // A short, unknown or wrongly sized request gets no reply. The connection is just closed, and
  // the sender sees its read fail.
  if (!ReceiveAll(peer, header, 8)) return;
  uint32_t length = LoadLe32(header), kind = LoadLe32(header + 4);
  if (kind == kWindowQueryTitle && length == 4) {
    AnswerTitle(window, peer);
  } else if (kind == kWindowPostMessage && length == 4 + kPostPayload && ReceiveAll(peer, payload, kPostPayload)) {
    AnswerPost(window, peer, payload);
  }
}

// Body of the window's server thread. It handles one connection at a time, so a slow peer delays
// the next one, and it runs until the wake pipe becomes readable.
void ServeWindow(HWND window) {
  for (;;) {
    pollfd waits[2] = {{window->listener, POLLIN, 0}, {window->wakeRead, POLLIN, 0}};
    int rc = poll(waits, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    // The wake pipe is checked before the listener, so connections still waiting do not hold up
    // the end of the thread. The byte need not be read, as the pipe is closed after the join.
    if (rc < 0 || waits[1].revents) return;
    int peer = accept4(window->listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) continue;
    AnswerWindowPeer(window, peer);
    close(peer);
  }
}

// Binds a listener at path, replacing a socket nobody listens on any more.
int ListenAt(const std::string& path, LONG* error) {
  // A successful connect proves that somebody is listening. The probe sends nothing, so the server
  // at the other end reads end of stream and drops it.
  int probe = ConnectWindow(path);
  if (probe >= 0) {
    close(probe);
    *error = ERROR_ALREADY_EXISTS;
    return -1;
  }
  // bind fails on an existing path even when its listener is dead, so the leftover file has to go
  // first.
  unlink(path.c_str());
  int descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = SocketAddress(path);
  // If another process binds the path after the unlink, bind reports EADDRINUSE and the caller
  // learns that the class is taken.
  if (descriptor < 0 || bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(descriptor, 16) != 0) {
    *error = errno == EADDRINUSE ? ERROR_ALREADY_EXISTS : ERROR_ACCESS_DENIED;
    if (descriptor >= 0) close(descriptor);
    return -1;
  }
  return descriptor;
}

// Skips slots still at -1, so it also serves a half-finished start. It leaves the fields alone;
// both callers reset them to -1 afterwards, so that no stale number is closed twice.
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
  // The lookup inserts an empty pointer for a new path, which is filled just below. Later finds of
  // the same path return the same record, so handles compare equal.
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
  // A null title matches any window, while an empty string matches only a window with an empty
  // title.
  if (title && shownTitle != title) return nullptr;
  HWND window = HandleForFoundWindow(path, className, owner);
  // A local record already holds the real title; a remote one holds a snapshot, renewed on each
  // find. The directory lock has been released by now, so the two locks are not nested.
  if (window->place == _Window::PlaceT::Remote) {
    std::lock_guard<std::mutex> guard(window->lock);
    window->title = shownTitle;
    window->owner = owner;
  }
  return window;
}

// Returns file names only, which may include sockets whose process has gone. FindWindowAt sorts
// those out, because they do not answer.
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

bool StartPublishing(HWND window) {
  std::string path = WindowSocketPath(window->className.c_str());
  if (path.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  LONG error = ERROR_SUCCESS;
  window->socketPath = path;
  window->listener = ListenAt(path, &error);
  int wake[2];
  if (window->listener >= 0 && pipe2(wake, O_CLOEXEC) == 0) {
    window->wakeRead = wake[0];
    window->wakeWrite = wake[1];
  } else if (window->listener >= 0) {
    error = ERROR_OUTOFMEMORY;
  }
  struct stat st;
  // wakeRead is still -1 if either the listener or the pipe failed. The file is unlinked only when
  // the listener is ours, so a start refused because the class exists leaves the other window's
  // socket in place.
  if (window->wakeRead < 0 || stat(path.c_str(), &st) != 0) {
    if (window->listener >= 0) unlink(path.c_str());
    CloseWindowDescriptors(window);
    window->listener = window->wakeRead = window->wakeWrite = -1;
    // error is still ERROR_SUCCESS here only when stat was the step that failed.
    SetLastError(error == ERROR_SUCCESS ? ERROR_ACCESS_DENIED : error);
    return false;
  }
  // Device and inode identify the file itself rather than its name, so StopPublishing can tell
  // whether the path has since been taken over by another socket.
  window->socketDevice = st.st_dev;
  window->socketInode = st.st_ino;
  {
    WindowDirectoryT& directory = Directory();
    std::lock_guard<std::mutex> guard(directory.lock);
    directory.local[window->className] = window;
  }
  window->published = true;
  // Started last, because the thread reads listener and wakeRead without a lock; they must be set
  // before it runs and stay unchanged until it is joined.
  window->server = std::thread(ServeWindow, window);
  return true;
}

void StopPublishing(HWND window) {
  // Makes a second call, or a call for a window that was not published, do nothing.
  if (!window->published) return;
  {
    // Taken out of the directory first, so lookups in this process stop returning the window
    // before its server ends.
    WindowDirectoryT& directory = Directory();
    std::lock_guard<std::mutex> guard(directory.lock);
    auto entry = directory.local.find(window->className);
    if (entry != directory.local.end() && entry->second == window) directory.local.erase(entry);
  }
  char byte = 0;
  while (write(window->wakeWrite, &byte, 1) < 0 && errno == EINTR) {
  }
  // Waits for a request in progress to finish. The descriptors are closed only after this;
  // otherwise the thread could poll a closed number or one reused for another file. The server
  // thread must not call this itself, as it cannot join itself.
  window->server.join();
  // The socket file is removed only while it is still this window's.
  struct stat st;
  if (stat(window->socketPath.c_str(), &st) == 0 && st.st_dev == window->socketDevice &&
      st.st_ino == window->socketInode) {
    unlink(window->socketPath.c_str());
  }
  CloseWindowDescriptors(window);
  window->listener = window->wakeRead = window->wakeWrite = -1;
  window->published = false;
}

bool IsRemoteWindowHandle(HWND window) {
  if (!window) return false;
  WindowDirectoryT& directory = Directory();
  std::lock_guard<std::mutex> guard(directory.lock);
  // The map is keyed by path, so finding a handle takes a scan. The argument is only compared, not
  // dereferenced, so any pointer value may be asked about.
  for (const auto& [path, found] : directory.remote) {
    if (found.get() == window) return true;
  }
  return false;
}

bool IsRemoteWindowAlive(HWND window) {
  pid_t owner = 0;
  std::string title;
  if (!QueryWindow(window->socketPath, &owner, &title)) return false;
  std::lock_guard<std::mutex> guard(window->lock);
  // Another process may now serve the same path. Its pid differs from the recorded one, so the old
  // window counts as gone until a new find updates the record.
  return owner == window->owner;
}

BOOL PostRemoteMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  pid_t owner;
  {
    // The owner is copied so that the lock is not held during the exchange, which may wait for
    // timeouts.
    std::lock_guard<std::mutex> guard(window->lock);
    owner = window->owner;
  }
  std::vector<uint8_t> request;
  PutU32(&request, 4 + kPostPayload);
  PutU32(&request, kWindowPostMessage);
  PutU32(&request, static_cast<uint32_t>(owner));
  PutU32(&request, message);
  PutU64(&request, static_cast<uint64_t>(wParam));
  PutU64(&request, static_cast<uint64_t>(lParam));
  uint32_t length = 0, error = ERROR_INVALID_WINDOW_HANDLE;
  int descriptor = ExchangeFrame(window->socketPath, request, &length, &error);
  if (descriptor >= 0) close(descriptor);
  // Covers no answer and a reply of the wrong size, whose first number cannot be taken as an error
  // code.
  if (descriptor < 0 || length != 4) error = ERROR_INVALID_WINDOW_HANDLE;
  // On success the caller's last error is left as it was.
  if (error != ERROR_SUCCESS) SetLastError(error);
  return error == ERROR_SUCCESS;
}

HWND PublishWindow(const char* className, const char* title) {
  // StartPublishing refuses the other names that make no socket path.
  if (!className) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto window = std::make_unique<_Window>();
  window->place = _Window::PlaceT::Local;
  window->className = className;
  window->title = title ? title : "";
  // On failure StartPublishing has closed its descriptors and started no thread, so the record can
  // simply be freed here.
  if (!StartPublishing(window.get())) return nullptr;
  // Ownership leaves the smart pointer: the record now lives until WithdrawWindow retires it.
  return window.release();
}

void WithdrawWindow(HWND window) {
  if (!window || window->place != _Window::PlaceT::Local || !window->published) return;
  {
    WindowDirectoryT& directory = Directory();
    std::lock_guard<std::mutex> guard(directory.lock);
    // Goes on only if the directory still lists this very record under its class, not another
    // window of the same name.
    auto entry = directory.local.find(window->className);
    if (entry == directory.local.end() || entry->second != window) return;
  }
  StopPublishing(window);
  // A window made by CreateWindowExA stays; DestroyWindow frees it.
  if (!window->procedure) RetireWindowRecord(window);
}

HWND FindWindowA(const char* className, const char* title) {
  if (className) {
    std::string path = WindowSocketPath(className);
    return path.empty() ? nullptr : FindWindowAt(path, className, title);
  }
  // With no class given, every listed name is queried in directory order, which is unspecified,
  // and the first match wins. Each candidate costs a connection, so one that hangs delays the
  // search by its timeout.
  for (const std::string& published : ListPublishedClasses()) {
    if (HWND window = FindWindowAt(WindowSocketPath(published.c_str()), published, title)) return window;
  }
  return nullptr;
}
