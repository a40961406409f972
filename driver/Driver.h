// quillmere-fsd: the file-system driver stand-in. It owns the device
// "\\.\Quillmere", turns every FUSE call on a mounted letter into request
// records for the registered client's pending fetches, and completes the
// FUSE call when the client's reply arrives.
#pragma once

#include "platform/byteorder.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "driver/NodeTable.h"
#include "driver/protocol/DriverProtocol.h"
#include "platform/device.h"

// The longest path component a FUSE call may name, in UTF-8 bytes.
enum : uint32_t { kMaxNameBytes = 255 };

// The errno for a failed NTSTATUS (never 0 for a failure).
int MapStatusToErrno(uint32_t status);

// What becomes of a request: error 0 with the reply (at least the
// header), or a negative errno when no reply will come (-ENOTCONN: the
// client went away or the letter was unmounted; -EIO: it timed out). It is
// called once, on the thread that took the reply or gave up on it, never
// under the driver's lock.
using _ReplyHandler = std::function<void(int error, std::vector<uint8_t>& reply)>;

// One request record on its way to the client and what to do with its reply.
struct _PendingRequest {
  uint64_t id = 0;
  uint32_t opcode = 0;
  char letter = 0;
  std::vector<uint8_t> record;  // released once it is handed to a fetch
  std::chrono::steady_clock::time_point deadline;
  _ReplyHandler handler;
};

class MountT;
struct _PeerRef;
struct _OpenFolders;
struct fuse_session;

struct _DriverOptions {
  unsigned umask = 022;
  bool writebackCache = false;
  int requestTimeoutSeconds = 60;
};

class DriverT {
 public:
  explicit DriverT(const _DriverOptions& options);
  ~DriverT();

  const _DriverOptions& Options() const { return options_; }

  // Serves one opened handle until it closes; the caller's thread.
  void ServePeer(_DevicePeer* peer);
  // Ends every peer and every mount (daemon shut-down).
  void Shutdown();

  // The FUSE side. A record is built with MakeRecord (request id and letter
  // filled in) and handed over with Submit; handler gets the outcome. With
  // no client registered it is called at once, with -ENOTCONN.
  std::vector<uint8_t> MakeRecord(char letter, uint32_t opcode, uint64_t fileKey, size_t size);
  void Submit(std::vector<uint8_t> record, _ReplyHandler handler);
  // Fails every request of the letter that waits for its reply (its
  // handler gets -ENOTCONN).
  void FailRequestsOfLetter(char letter);
  // Counts bytes read or written; now and then gives the allocator's free
  // memory back to the system (see Driver.cpp).
  void NoteTransfer(size_t bytes);

 private:
  struct _Fetch {
    std::shared_ptr<_PeerRef> peer;
    uint64_t callId;
    uint32_t capacity;
  };

  void HandleCall(const std::shared_ptr<_PeerRef>& peer, _DeviceCall& call);
  bool IsClient(pid_t process);
  void HandleFetch(const std::shared_ptr<_PeerRef>& peer, const _DeviceCall& call, bool writeKind);
  void HandleReply(const std::shared_ptr<_PeerRef>& peer, _DeviceCall& call);
  void HandleMount(const std::shared_ptr<_PeerRef>& peer, const _DeviceCall& call);
  void Deliver(_Fetch fetch, const std::shared_ptr<_PendingRequest>& request);
  // Takes a request out of the waiting table and fails it, unless its
  // outcome was taken already.
  void FailRequest(const std::shared_ptr<_PendingRequest>& request, int error);
  // Fails the requests whose reply is late beyond reason.
  void RunTimeouts();
  void DropPeer(const std::shared_ptr<_PeerRef>& peer);
  void ForgetClient();

  bool Mount(char letter);
  bool Unmount(char letter);
  void UnmountAll();

  _DriverOptions options_;

  std::mutex lock_;
  pid_t client_ = 0;
  std::map<pid_t, int> handles_;  // open handles per process
  std::atomic<uint64_t> nextId_{1};
  std::deque<_Fetch> fetches_[2];  // [0] general, [1] write
  std::deque<std::shared_ptr<_PendingRequest>> queued_[2];
  std::unordered_map<uint64_t, std::shared_ptr<_PendingRequest>> waiting_;
  std::vector<std::shared_ptr<_PeerRef>> peers_;
  bool stopping_ = false;
  std::atomic<uint64_t> untrimmed_{0};  // bytes moved since the last trim
  std::condition_variable timerWake_;
  std::thread timer_;

  std::mutex mountLock_;  // serialises mounting and unmounting
  std::map<char, std::unique_ptr<MountT>> mounts_;
  std::mutex workerLock_;
  std::vector<std::thread> workers_;  // mount and unmount calls
};

// Detaches a mount at the folder whose daemon died (every call on it fails
// with ENOTCONN), so that a letter can be mounted there again.
void DetachDeadMount(const std::string& directory);

// One mounted letter: a FUSE session whose calls become request records
// and whose replies go to the kernel from the thread that takes the
// client's reply (FuseMount.cpp).
class MountT {
 public:
  MountT(DriverT* driver, char letter, std::string directory);
  ~MountT();
  bool Start();
  void Stop();

  DriverT* Driver() const { return driver_; }
  char Letter() const { return letter_; }
  NodeTableT& Nodes() { return nodes_; }
  _OpenFolders& Folders() { return *folders_; }

  // A FUSE call is counted from its arrival to its reply: Stop waits until
  // every call has had its reply before the session goes.
  void BeginCall() { calls_.fetch_add(1, std::memory_order_relaxed); }
  void EndCall();
  // Sends a record of this letter; once the letter is being unmounted the
  // handler gets -ENOTCONN at once.
  void Send(std::vector<uint8_t> record, _ReplyHandler handler);

 private:
  void RunLoop();

  DriverT* driver_;
  char letter_;
  std::string directory_;
  NodeTableT nodes_;
  std::unique_ptr<_OpenFolders> folders_;
  struct fuse_session* session_ = nullptr;
  std::thread loop_;
  std::mutex lock_;
  std::condition_variable ended_;
  bool loopEnded_ = false;
  std::atomic<bool> closing_{false};
  std::atomic<int64_t> calls_{0};
};
