#include "platform/device.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "platform/byteorder.h"
#include "platform/environment.h"
#include "platform/syscalls.h"

namespace {

// What Internal holds while a call is still pending (STATUS_PENDING).
constexpr uintptr_t kCallPending = 0x103;
constexpr uint32_t kCallHeader = 16;        // id, code, capacity after the length
constexpr uint32_t kCompletionHeader = 12;  // id, result after the length

// Reads exactly size bytes; false on end of stream or error.
bool ReadExact(int fd, void* buffer, size_t size) {
  auto* at = static_cast<uint8_t*>(buffer);
  while (size > 0) {
    ssize_t got = SystemCalls().recv(fd, at, size, 0);
    if (got > 0) {
      at += got;
      size -= static_cast<size_t>(got);
    } else if (got == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

bool DiscardExact(int fd, size_t size) {
  uint8_t scratch[4096];
  while (size > 0) {
    size_t piece = size < sizeof scratch ? size : sizeof scratch;
    if (!ReadExact(fd, scratch, piece)) return false;
    size -= piece;
  }
  return true;
}

// Writes the header and the payload completely; false when the peer is gone.
bool WriteFrame(int fd, const uint8_t* header, size_t headerSize, const void* payload, size_t payloadSize) {
  iovec parts[2] = {{const_cast<uint8_t*>(header), headerSize}, {const_cast<void*>(payload), payloadSize}};
  int first = 0;
  int count = payloadSize > 0 ? 2 : 1;
  while (first < count) {
    msghdr message = {};
    message.msg_iov = parts + first;
    message.msg_iovlen = static_cast<size_t>(count - first);
    ssize_t sent = SystemCalls().sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    size_t left = static_cast<size_t>(sent);
    while (first < count && left >= parts[first].iov_len) {
      left -= parts[first].iov_len;
      ++first;
    }
    if (first < count) {
      parts[first].iov_base = static_cast<uint8_t*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
  return true;
}

// The socket path of "\\.\NAME"; empty for a name that is not a device name
// or when the runtime directory is unusable.
std::string DevicePath(const char* name) {
  if (!name || strncmp(name, "\\\\.\\", 4) != 0) return std::string();
  const char* leaf = name + 4;
  size_t length = strlen(leaf);
  if (length == 0 || length > 64) return std::string();
  for (const char* c = leaf; *c; ++c) {
    bool plain = (*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') || *c == '_' ||
                 *c == '-';
    if (!plain) return std::string();
  }
  std::string directory = GetRuntimeSubdirectory("devices");
  if (directory.empty()) return directory;
  std::string path = directory + "/" + leaf;
  if (path.size() >= sizeof(sockaddr_un::sun_path)) return std::string();
  return path;
}

sockaddr_un SocketAddress(const std::string& path) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

bool PeerCredentials(int fd, ucred* credentials) {
  socklen_t size = sizeof *credentials;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, credentials, &size) == 0;
}

// ---------------------------------------------------------------------------
// The caller's side: one connection per opened handle.

struct _PendingCall {
  void* output;
  DWORD capacity;
  OVERLAPPED* overlapped;  // null for a waiting call
  bool done;
  DWORD result;
  DWORD bytes;
  // A waiting call's own wake-up, so that a completion wakes its caller
  // alone rather than every thread waiting on the handle.
  std::condition_variable* wake;
};

struct _DeviceConnection {
  int fd;
  bool overlapped;
  std::mutex sendLock;
  std::mutex lock;  // guards everything below
  std::condition_variable completed;  // an overlapped call completed
  std::unordered_map<uint64_t, _PendingCall*> pending;
  uint64_t nextCallId;
  bool broken;   // the device closed the connection
  bool closing;  // CloseHandle is ending it
  // Runs for each overlapped call that completes, instead of its event.
  std::atomic<LPOVERLAPPED_COMPLETION_ROUTINE> callback{nullptr};
  std::thread reader;
};

// An overlapped call that completed on a handle with a bound callback: the
// callback runs once the connection's lock is let go.
struct _BoundCompletion {
  LPOVERLAPPED_COMPLETION_ROUTINE callback;
  DWORD result;
  DWORD bytes;
  OVERLAPPED* overlapped;
};

void StoreOverlappedResult(OVERLAPPED* overlapped, DWORD result, DWORD bytes) {
  overlapped->InternalHigh = bytes;
  std::atomic_ref<uintptr_t>(overlapped->Internal).store(result, std::memory_order_release);
}

// Finishes one call. The caller holds the connection's lock, and runs the
// callback that *bound names (when it names one) after letting it go.
void FinishCall(_DeviceConnection* connection, _PendingCall* call, DWORD result, DWORD bytes,
                _BoundCompletion* bound) {
  call->done = true;
  call->result = result;
  call->bytes = bytes;
  if (call->overlapped) {
    StoreOverlappedResult(call->overlapped, result, bytes);
    LPOVERLAPPED_COMPLETION_ROUTINE callback = connection->callback.load();
    if (callback)
      *bound = _BoundCompletion{callback, result, bytes, call->overlapped};
    else if (call->overlapped->hEvent)
      SetEvent(call->overlapped->hEvent);
    delete call;
    // GetOverlappedResult callers that wait for an overlapped call.
    connection->completed.notify_all();
  } else {
    call->wake->notify_one();
  }
}

// Reads completions until the connection ends, writing each output straight
// into its caller's buffer before the call is marked complete.
void ReadCompletions(_DeviceConnection* connection) {
  for (;;) {
    uint8_t header[4 + kCompletionHeader];
    if (!ReadExact(connection->fd, header, sizeof header)) break;
    uint32_t length = LoadLe32(header);
    if (length < kCompletionHeader || length > kDeviceMaxFrame) break;
    uint64_t callId = LoadLe64(header + 4);
    DWORD result = LoadLe32(header + 12);
    uint32_t size = length - kCompletionHeader;

    _PendingCall* call = nullptr;
    {
      std::lock_guard<std::mutex> guard(connection->lock);
      auto found = connection->pending.find(callId);
      if (found != connection->pending.end()) {
        call = found->second;
        connection->pending.erase(found);
      }
    }
    // A call stays owned by this thread from here on; only this thread
    // writes its output.
    DWORD bytes = 0;
    if (!call) {
      if (!DiscardExact(connection->fd, size)) break;
      continue;
    }
    bool fits = size <= call->capacity;
    bool read = fits ? ReadExact(connection->fd, call->output, size) : DiscardExact(connection->fd, size);
    if (fits) bytes = size;
    if (!fits && result == ERROR_SUCCESS) result = ERROR_INSUFFICIENT_BUFFER;
    _BoundCompletion bound = {};
    {
      std::lock_guard<std::mutex> guard(connection->lock);
      FinishCall(connection, call, read ? result : DWORD{ERROR_BROKEN_PIPE}, read ? bytes : 0, &bound);
    }
    if (bound.callback) bound.callback(bound.result, bound.bytes, bound.overlapped);
    if (!read) break;
  }

  std::vector<_BoundCompletion> ended;
  {
    std::lock_guard<std::mutex> guard(connection->lock);
    connection->broken = true;
    DWORD error = connection->closing ? ERROR_OPERATION_ABORTED : ERROR_BROKEN_PIPE;
    for (auto& [id, call] : connection->pending) {
      _BoundCompletion bound = {};
      FinishCall(connection, call, error, 0, &bound);
      if (bound.callback) ended.push_back(bound);
    }
    connection->pending.clear();
  }
  for (const _BoundCompletion& bound : ended) bound.callback(bound.result, bound.bytes, bound.overlapped);
}

void CloseDeviceConnection(void* object) {
  auto* connection = static_cast<_DeviceConnection*>(object);
  {
    std::lock_guard<std::mutex> guard(connection->lock);
    connection->closing = true;
  }
  shutdown(connection->fd, SHUT_RDWR);
  connection->reader.join();
  close(connection->fd);
  delete connection;
}

_DeviceConnection* ConnectionOf(HANDLE device) {
  return static_cast<_DeviceConnection*>(GetExternalHandleObject(device, CloseDeviceConnection));
}

}  // namespace

HANDLE CreateFileA(const char* name, DWORD, DWORD, void*, DWORD disposition, DWORD flags, HANDLE) {
  std::string path = DevicePath(name);
  if (path.empty() || disposition != OPEN_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  int fd = SystemCalls().socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetLastError(ERROR_OUTOFMEMORY);
    return INVALID_HANDLE_VALUE;
  }
  sockaddr_un address = SocketAddress(path);
  int connected;
  do {
    connected = SystemCalls().connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (connected != 0 && errno == EINTR);
  // The device must belong to this user (or to the administrator): a socket
  // that someone else put in its place is not talked to.
  ucred owner = {};
  uint8_t welcome[4];
  DWORD error = ERROR_SUCCESS;
  if (connected != 0)
    error = ERROR_FILE_NOT_FOUND;
  else if (!PeerCredentials(fd, &owner) || (owner.uid != geteuid() && owner.uid != 0))
    error = ERROR_ACCESS_DENIED;
  else if (!ReadExact(fd, welcome, sizeof welcome))
    error = ERROR_FILE_NOT_FOUND;
  else if (LoadLe32(welcome) != ERROR_SUCCESS)
    error = LoadLe32(welcome);
  if (error != ERROR_SUCCESS) {
    close(fd);
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }

  auto* connection = new _DeviceConnection;
  connection->fd = fd;
  connection->overlapped = (flags & FILE_FLAG_OVERLAPPED) != 0;
  connection->nextCallId = 1;
  connection->broken = false;
  connection->closing = false;
  connection->reader = std::thread(ReadCompletions, connection);
  HANDLE handle = MakeExternalHandle(connection, CloseDeviceConnection);
  if (!handle) {
    CloseDeviceConnection(connection);
    SetLastError(ERROR_OUTOFMEMORY);
    return INVALID_HANDLE_VALUE;
  }
  return handle;
}

BOOL DeviceIoControl(HANDLE device, DWORD code, const void* input, DWORD inputSize, void* output, DWORD outputSize,
                     DWORD* bytesReturned, OVERLAPPED* overlapped) {
  _DeviceConnection* connection = ConnectionOf(device);
  if (!connection) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if ((inputSize && !input) || (outputSize && !output) || inputSize > kDeviceMaxFrame - kCallHeader) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  bool waits = !(connection->overlapped && overlapped);

  std::condition_variable wake;
  _PendingCall local = {output, outputSize, nullptr, false, 0, 0, &wake};
  _PendingCall* call = &local;
  uint64_t callId;
  {
    std::lock_guard<std::mutex> guard(connection->lock);
    if (connection->broken) {
      SetLastError(ERROR_BROKEN_PIPE);
      return FALSE;
    }
    if (!waits) {
      call = new _PendingCall(local);
      call->overlapped = overlapped;
      call->wake = nullptr;
      overlapped->InternalHigh = 0;
      std::atomic_ref<uintptr_t>(overlapped->Internal).store(kCallPending, std::memory_order_release);
    }
    callId = connection->nextCallId++;
    connection->pending[callId] = call;
  }

  uint8_t header[4 + kCallHeader];
  StoreLe32(header, kCallHeader + inputSize);
  StoreLe64(header + 4, callId);
  StoreLe32(header + 12, code);
  StoreLe32(header + 16, outputSize);
  bool sent;
  {
    std::lock_guard<std::mutex> guard(connection->sendLock);
    sent = WriteFrame(connection->fd, header, sizeof header, input, inputSize);
  }
  if (!sent) {
    // The device is gone; the reader finishes the call (now or already).
    shutdown(connection->fd, SHUT_RDWR);
  }

  if (!waits) {
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
  }
  std::unique_lock<std::mutex> guard(connection->lock);
  wake.wait(guard, [call] { return call->done; });
  if (bytesReturned) *bytesReturned = call->bytes;
  if (call->result != ERROR_SUCCESS) {
    SetLastError(call->result);
    return FALSE;
  }
  return TRUE;
}

BOOL BindIoCompletionCallback(HANDLE device, LPOVERLAPPED_COMPLETION_ROUTINE callback, ULONG) {
  _DeviceConnection* connection = ConnectionOf(device);
  LPOVERLAPPED_COMPLETION_ROUTINE none = nullptr;
  if (!connection || !connection->overlapped || !callback ||
      !connection->callback.compare_exchange_strong(none, callback)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

BOOL GetOverlappedResult(HANDLE device, OVERLAPPED* overlapped, DWORD* bytesTransferred, BOOL wait) {
  _DeviceConnection* connection = ConnectionOf(device);
  if (!connection || !overlapped) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::atomic_ref<uintptr_t> state(overlapped->Internal);
  if (state.load(std::memory_order_acquire) == kCallPending) {
    if (!wait) {
      SetLastError(ERROR_IO_INCOMPLETE);
      return FALSE;
    }
    std::unique_lock<std::mutex> guard(connection->lock);
    connection->completed.wait(guard, [&state] { return state.load(std::memory_order_acquire) != kCallPending; });
  }
  DWORD result = static_cast<DWORD>(state.load(std::memory_order_acquire));
  if (bytesTransferred) *bytesTransferred = static_cast<DWORD>(overlapped->InternalHigh);
  if (result != ERROR_SUCCESS) {
    SetLastError(result);
    return FALSE;
  }
  return TRUE;
}

// ---------------------------------------------------------------------------
// The device's side.

struct _DevicePeer {
  int fd;
  pid_t process;
  std::mutex sendLock;
  std::mutex lock;
  // Output capacity of every call received and not yet completed.
  std::unordered_map<uint64_t, DWORD> open;
};

int OpenDeviceListener(const char* name) {
  std::string path = DevicePath(name);
  if (path.empty()) {
    errno = EINVAL;
    return -1;
  }
  sockaddr_un address = SocketAddress(path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EADDRINUSE) {
      close(fd);
      return -1;
    }
    // Someone's socket is there: a live owner answers, a dead one's file is
    // replaced.
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool live = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (probe >= 0) close(probe);
    if (live || unlink(path.c_str()) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      errno = EADDRINUSE;
      return -1;
    }
  }
  if (chmod(path.c_str(), 0600) != 0 || listen(fd, 64) != 0) {
    int error = errno;
    unlink(path.c_str());
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

void CloseDeviceListener(const char* name, int listener) {
  std::string path = DevicePath(name);
  if (!path.empty()) unlink(path.c_str());
  if (listener >= 0) close(listener);
}

_DevicePeer* AcceptDevicePeer(int listener) {
  int fd;
  do {
    fd = SystemCalls().accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  ucred peer = {};
  uint8_t welcome[4];
  if (!PeerCredentials(fd, &peer) || peer.uid != geteuid()) {
    StoreLe32(welcome, ERROR_ACCESS_DENIED);
    WriteFrame(fd, welcome, sizeof welcome, nullptr, 0);
    close(fd);
    errno = EACCES;
    return nullptr;
  }
  StoreLe32(welcome, ERROR_SUCCESS);
  if (!WriteFrame(fd, welcome, sizeof welcome, nullptr, 0)) {
    close(fd);
    return nullptr;
  }
  auto* result = new _DevicePeer;
  result->fd = fd;
  result->process = peer.pid;
  return result;
}

pid_t DevicePeerProcess(const _DevicePeer* peer) { return peer->process; }

int DevicePeerDescriptor(const _DevicePeer* peer) { return peer->fd; }

bool ReceiveDeviceCall(_DevicePeer* peer, _DeviceCall* call) {
  uint8_t header[4 + kCallHeader];
  if (!ReadExact(peer->fd, header, sizeof header)) return false;
  uint32_t length = LoadLe32(header);
  if (length < kCallHeader || length > kDeviceMaxFrame) return false;
  call->callId = LoadLe64(header + 4);
  call->code = LoadLe32(header + 12);
  call->outputCapacity = LoadLe32(header + 16);
  call->input.resize(length - kCallHeader);
  if (!call->input.empty() && !ReadExact(peer->fd, call->input.data(), call->input.size())) return false;
  std::lock_guard<std::mutex> guard(peer->lock);
  // A call id used twice while the first is open is a broken caller.
  return peer->open.emplace(call->callId, call->outputCapacity).second;
}

bool CompleteDeviceCall(_DevicePeer* peer, uint64_t callId, DWORD result, const void* output, DWORD size) {
  {
    std::lock_guard<std::mutex> guard(peer->lock);
    auto found = peer->open.find(callId);
    if (found == peer->open.end() || size > found->second || (size && !output)) return false;
    peer->open.erase(found);
  }
  uint8_t header[4 + kCompletionHeader];
  StoreLe32(header, kCompletionHeader + size);
  StoreLe64(header + 4, callId);
  StoreLe32(header + 12, result);
  std::lock_guard<std::mutex> guard(peer->sendLock);
  return WriteFrame(peer->fd, header, sizeof header, output, size);
}

void ShutdownDevicePeer(_DevicePeer* peer) { shutdown(peer->fd, SHUT_RDWR); }

void CloseDevicePeer(_DevicePeer* peer) {
  if (!peer) return;
  close(peer->fd);
  delete peer;
}
