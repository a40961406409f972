// The device side of quillmere-fsd: handshake, the one registered client,
// pending fetches, request queues, replies, mount and unmount calls.
#include "driver/Driver.h"

#include <cstdio>
#include <cstring>

#include <errno.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "common/Fatal.h"
#include "driver/Replies.h"
#include "platform/environment.h"

int MapStatusToErrno(uint32_t status) {
  switch (status) {
    case STATUS_OBJECT_NAME_NOT_FOUND:
    case STATUS_NO_SUCH_FILE:
    case STATUS_BAD_NETWORK_PATH: return ENOENT;
    case STATUS_OBJECT_NAME_COLLISION: return EEXIST;
    case STATUS_FILE_IS_A_DIRECTORY: return EISDIR;
    case STATUS_NOT_A_DIRECTORY: return ENOTDIR;
    case STATUS_DIRECTORY_NOT_EMPTY: return ENOTEMPTY;
    case STATUS_ACCESS_DENIED: return EACCES;
    case STATUS_NETWORK_UNREACHABLE: return ENOTCONN;
    default: return EIO;
  }
}

// A device handle shared by its reader thread and by the fetches it left
// pending; the connection is closed when the last of them lets go.
struct _PeerRef {
  _DevicePeer* peer;
  pid_t process;
  explicit _PeerRef(_DevicePeer* p) : peer(p), process(DevicePeerProcess(p)) {}
  ~_PeerRef() { CloseDevicePeer(peer); }
  _PeerRef(const _PeerRef&) = delete;
  _PeerRef& operator=(const _PeerRef&) = delete;
};

namespace {

void CompleteWithValue(const std::shared_ptr<_PeerRef>& peer, const _DeviceCall& call, uint32_t value) {
  uint8_t out[4];
  StoreLe32(out, value);
  CompleteDeviceCall(peer->peer, call.callId, 0, out, std::min<DWORD>(4, call.outputCapacity));
}

}  // namespace

DriverT::DriverT(const _DriverOptions& options) : options_(options) {
  timer_ = std::thread([this] { RunTimeouts(); });
}

DriverT::~DriverT() { Shutdown(); }

void DriverT::ServePeer(_DevicePeer* devicePeer) {
  auto peer = std::make_shared<_PeerRef>(devicePeer);
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (stopping_) return;
    ++handles_[peer->process];
    peers_.push_back(peer);
  }
  _DeviceCall call;
  while (ReceiveDeviceCall(peer->peer, &call)) HandleCall(peer, call);
  DropPeer(peer);
}

void DriverT::DropPeer(const std::shared_ptr<_PeerRef>& peer) {
  bool clientGone = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& queue : fetches_)
      queue.erase(std::remove_if(queue.begin(), queue.end(), [&](const _Fetch& f) { return f.peer == peer; }),
                  queue.end());
    peers_.erase(std::remove(peers_.begin(), peers_.end(), peer), peers_.end());
    if (--handles_[peer->process] == 0) {
      handles_.erase(peer->process);
      clientGone = peer->process == client_;
    }
  }
  if (clientGone) ForgetClient();
}

// The registered process closed its last handle: nothing it asked for
// survives it, and the next process may register.
void DriverT::ForgetClient() {
  std::vector<std::shared_ptr<_PendingRequest>> abandoned;
  {
    std::lock_guard<std::mutex> guard(lock_);
    client_ = 0;
    for (auto& [id, request] : waiting_) abandoned.push_back(std::move(request));
    waiting_.clear();
    for (auto& queue : queued_) queue.clear();
  }
  std::vector<uint8_t> none;
  for (auto& request : abandoned) request->handler(-ENOTCONN, none);
  UnmountAll();
}

bool DriverT::IsClient(pid_t process) {
  std::lock_guard<std::mutex> guard(lock_);
  return client_ != 0 && client_ == process;
}

void DriverT::HandleCall(const std::shared_ptr<_PeerRef>& peer, _DeviceCall& call) {
  switch (call.code) {
    case IOCTL_PROBE: CompleteWithValue(peer, call, 0); return;
    case IOCTL_GET_VERSION: CompleteWithValue(peer, call, kDriverProtocolVersion); return;
    case IOCTL_REGISTER_CLIENT: {
      uint32_t refused = 1;
      {
        std::lock_guard<std::mutex> guard(lock_);
        if (client_ == 0 || client_ == peer->process) {
          client_ = peer->process;
          refused = 0;
        }
      }
      CompleteWithValue(peer, call, refused);
      return;
    }
    default: break;
  }
  if (!IsClient(peer->process)) {
    CompleteDeviceCall(peer->peer, call.callId, ERROR_ACCESS_DENIED, nullptr, 0);
    return;
  }
  switch (call.code) {
    case IOCTL_GET_REQUEST: HandleFetch(peer, call, false); return;
    case IOCTL_GET_WRITE_REQUEST: HandleFetch(peer, call, true); return;
    case IOCTL_MOUNT:
    case IOCTL_UNMOUNT: HandleMount(peer, call); return;
    case IOCTL_COMPLETE_CREATE:
    case IOCTL_COMPLETE_ACKNOWLEDGE:
    case IOCTL_COMPLETE_QUERY_INFORMATION:
    case IOCTL_COMPLETE_QUERY_DIRECTORY:
    case IOCTL_COMPLETE_READ:
    case IOCTL_COMPLETE_WRITE:
    case IOCTL_COMPLETE_CLOSE:
    case IOCTL_COMPLETE_DELETE:
    case IOCTL_COMPLETE_RENAME:
    case IOCTL_COMPLETE_SET_INFORMATION: HandleReply(peer, call); return;
    default: CompleteDeviceCall(peer->peer, call.callId, ERROR_NOT_SUPPORTED, nullptr, 0); return;
  }
}

void DriverT::HandleFetch(const std::shared_ptr<_PeerRef>& peer, const _DeviceCall& call, bool writeKind) {
  int kind = writeKind ? 1 : 0;
  _Fetch fetch{peer, call.callId, call.outputCapacity};
  std::shared_ptr<_PendingRequest> request;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (queued_[kind].empty()) {
      fetches_[kind].push_back(std::move(fetch));
      return;
    }
    request = std::move(queued_[kind].front());
    queued_[kind].pop_front();
  }
  Deliver(std::move(fetch), request);
}

// Hands a record to a fetch. A fetch too small for it, or whose handle is
// gone, fails the request rather than losing it silently.
// The record is let go once it is on its way: a write's 128 KiB go back to
// the allocator while the reply is awaited.
void DriverT::Deliver(_Fetch fetch, const std::shared_ptr<_PendingRequest>& request) {
  std::vector<uint8_t> record = std::move(request->record);
  if (record.size() > fetch.capacity) {
    CompleteDeviceCall(fetch.peer->peer, fetch.callId, ERROR_INSUFFICIENT_BUFFER, nullptr, 0);
    FailRequest(request, -ENOTCONN);
    return;
  }
  if (!CompleteDeviceCall(fetch.peer->peer, fetch.callId, 0, record.data(), static_cast<DWORD>(record.size())))
    FailRequest(request, -ENOTCONN);
}

void DriverT::FailRequest(const std::shared_ptr<_PendingRequest>& request, int error) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = waiting_.find(request->id);
    // Whoever takes a request out of the waiting table gives its outcome.
    if (found == waiting_.end() || found->second != request) return;
    waiting_.erase(found);
    for (auto& queue : queued_) queue.erase(std::remove(queue.begin(), queue.end(), request), queue.end());
  }
  std::vector<uint8_t> none;
  request->handler(error, none);
}

void DriverT::HandleReply(const std::shared_ptr<_PeerRef>& peer, _DeviceCall& call) {
  std::shared_ptr<_PendingRequest> taken;
  if (call.input.size() >= kReplyHeaderSize) {
    uint64_t id = LoadLe64(call.input.data() + DriverReply::kId);
    std::lock_guard<std::mutex> guard(lock_);
    auto found = waiting_.find(id);
    // A reply under the wrong code, or for a request nobody waits for any
    // more, is dropped.
    if (found != waiting_.end() && CompletionCode(found->second->opcode) == call.code) {
      taken = std::move(found->second);
      waiting_.erase(found);
    }
  }
  // The client's call completes first: it does not wait for what the reply
  // sets off here.
  CompleteDeviceCall(peer->peer, call.callId, 0, nullptr, 0);
  if (taken) taken->handler(0, call.input);
}

std::vector<uint8_t> DriverT::MakeRecord(char letter, uint32_t opcode, uint64_t fileKey, size_t size) {
  FATAL_UNLESS(size >= kRequestHeaderSize && size <= (opcode == OpWrite ? kWriteRequestSize : kGeneralRequestSize));
  std::vector<uint8_t> record(size, 0);
  uint64_t id = nextId_.fetch_add(1, std::memory_order_relaxed);
  StoreLe64(record.data() + DriverRequest::kId, id);
  record[DriverRequest::kLetter] = static_cast<uint8_t>(letter);
  StoreLe64(record.data() + DriverRequest::kFileKey, fileKey);
  StoreLe32(record.data() + DriverRequest::kOpcode, opcode);
  return record;
}

void DriverT::Submit(std::vector<uint8_t> record, _ReplyHandler handler) {
  auto request = std::make_shared<_PendingRequest>();
  request->handler = std::move(handler);
  request->id = LoadLe64(record.data() + DriverRequest::kId);
  request->opcode = LoadLe32(record.data() + DriverRequest::kOpcode);
  request->letter = static_cast<char>(record[DriverRequest::kLetter]);
  request->deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options_.requestTimeoutSeconds);
  request->record = std::move(record);
  int kind = request->opcode == OpWrite ? 1 : 0;  // writes go to write fetches only
  _Fetch fetch;
  {
    std::unique_lock<std::mutex> guard(lock_);
    if (client_ == 0 || stopping_) {
      guard.unlock();
      std::vector<uint8_t> none;
      request->handler(-ENOTCONN, none);
      return;
    }
    waiting_[request->id] = request;
    if (fetches_[kind].empty()) {
      queued_[kind].push_back(std::move(request));
      return;
    }
    fetch = std::move(fetches_[kind].front());
    fetches_[kind].pop_front();
  }
  Deliver(std::move(fetch), request);
}

// Once a request's deadline has passed without a reply it fails with EIO,
// and a record still queued is taken back so that it is not handed out
// after its caller has gone. The thread sleeps until the earliest deadline
// of the requests waiting when it looked: any request submitted later has a
// later one.
void DriverT::RunTimeouts() {
  std::unique_lock<std::mutex> guard(lock_);
  while (!stopping_) {
    auto now = std::chrono::steady_clock::now();
    auto next = now + std::chrono::seconds(options_.requestTimeoutSeconds);
    std::vector<std::shared_ptr<_PendingRequest>> late;
    for (auto at = waiting_.begin(); at != waiting_.end();) {
      if (at->second->deadline <= now) {
        late.push_back(std::move(at->second));
        at = waiting_.erase(at);
      } else {
        next = std::min(next, at->second->deadline);
        ++at;
      }
    }
    for (auto& request : late)
      for (auto& queue : queued_) queue.erase(std::remove(queue.begin(), queue.end(), request), queue.end());
    if (!late.empty()) {
      guard.unlock();
      std::vector<uint8_t> none;
      for (auto& request : late) {
        fprintf(stderr, "quillmere-fsd: request %llu (opcode %u) had no reply in %d s; it fails\n",
                static_cast<unsigned long long>(request->id), static_cast<unsigned>(request->opcode),
                options_.requestTimeoutSeconds);
        request->handler(-EIO, none);
      }
      guard.lock();
      continue;
    }
    timerWake_.wait_until(guard, next);
  }
}

// Reads and writes move their data through buffers of 128 KiB to 1 MiB
// (the library's, the records' and the replies') that the allocator keeps
// when they are freed, in pages it does not give back by itself. Trimming
// after every kTrimEvery bytes returns them and keeps the resident size
// flat over any number of transfers, at one walk over the free lists per
// 64 MiB.
void DriverT::NoteTransfer(size_t bytes) {
  constexpr uint64_t kTrimEvery = 64u << 20;
  if (untrimmed_.fetch_add(bytes, std::memory_order_relaxed) + bytes < kTrimEvery) return;
  if (untrimmed_.exchange(0, std::memory_order_relaxed) >= kTrimEvery) malloc_trim(0);
}

void DriverT::HandleMount(const std::shared_ptr<_PeerRef>& peer, const _DeviceCall& call) {
  uint32_t letter = call.input.size() >= 4 ? LoadLe32(call.input.data()) : 0;
  bool mount = call.code == IOCTL_MOUNT;
  if (letter < 'A' || letter > 'Z') {
    CompleteDeviceCall(peer->peer, call.callId, ERROR_INVALID_PARAMETER, nullptr, 0);
    return;
  }
  // Mounting and unmounting run on their own thread: unmounting waits for
  // FUSE calls in progress, whose replies arrive on this very handle.
  DWORD capacity = call.outputCapacity;
  uint64_t callId = call.callId;
  std::lock_guard<std::mutex> guard(workerLock_);
  workers_.emplace_back([this, peer, mount, letter, capacity, callId] {
    bool ok = mount ? Mount(static_cast<char>(letter)) : Unmount(static_cast<char>(letter));
    uint8_t out[4];
    StoreLe32(out, ok ? 0 : 1);
    CompleteDeviceCall(peer->peer, callId, ok ? 0 : ERROR_GEN_FAILURE, out, std::min<DWORD>(4, capacity));
  });
}

bool DriverT::Mount(char letter) {
  std::lock_guard<std::mutex> guard(mountLock_);
  {
    std::lock_guard<std::mutex> state(lock_);
    if (stopping_ || client_ == 0) return false;
  }
  if (mounts_.count(letter)) return false;
  std::string root = GetMountRootDirectory();
  if (root.empty() || !EnsureDirectory(root, 0755)) {
    fprintf(stderr, "quillmere-fsd: cannot mount %c: the mount root \"%s\" is not a folder\n", letter, root.c_str());
    return false;
  }
  std::string directory = root + "/" + letter;
  DetachDeadMount(directory);
  if (!EnsureDirectory(directory, 0755)) {
    fprintf(stderr, "quillmere-fsd: cannot mount %c: \"%s\" is not a folder\n", letter, directory.c_str());
    return false;
  }
  auto mount = std::make_unique<MountT>(this, letter, directory);
  if (!mount->Start()) {
    fprintf(stderr, "quillmere-fsd: cannot mount %c at \"%s\"\n", letter, directory.c_str());
    return false;
  }
  mounts_[letter] = std::move(mount);
  return true;
}

bool DriverT::Unmount(char letter) {
  std::unique_ptr<MountT> mount;
  std::lock_guard<std::mutex> guard(mountLock_);
  auto found = mounts_.find(letter);
  if (found == mounts_.end()) return false;
  mount = std::move(found->second);
  mounts_.erase(found);
  // The client unmounts as it stops serving: calls of the letter still
  // waiting for it fail now, or stopping the mount would wait for them to
  // time out.
  FailRequestsOfLetter(letter);
  mount->Stop();
  return true;
}

void DriverT::FailRequestsOfLetter(char letter) {
  std::vector<std::shared_ptr<_PendingRequest>> failed;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto at = waiting_.begin(); at != waiting_.end();) {
      if (at->second->letter != letter) {
        ++at;
        continue;
      }
      failed.push_back(std::move(at->second));
      at = waiting_.erase(at);
    }
    for (auto& request : failed)
      for (auto& queue : queued_) queue.erase(std::remove(queue.begin(), queue.end(), request), queue.end());
  }
  std::vector<uint8_t> none;
  for (auto& request : failed) request->handler(-ENOTCONN, none);
}

void DriverT::UnmountAll() {
  std::lock_guard<std::mutex> guard(mountLock_);
  for (auto& [letter, mount] : mounts_) mount->Stop();
  mounts_.clear();
}

void DriverT::Shutdown() {
  std::vector<std::shared_ptr<_PeerRef>> peers;
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
    peers = peers_;
    timerWake_.notify_all();
  }
  ForgetClient();
  for (auto& peer : peers) ShutdownDevicePeer(peer->peer);
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> guard(workerLock_);
    workers.swap(workers_);
  }
  for (auto& worker : workers) worker.join();
  UnmountAll();
  timerWake_.notify_all();
  if (timer_.joinable()) timer_.join();
}
