// quillmere-fsd: the file-system driver stand-in. It owns the device
// "\\.\Quillmere", turns every FUSE call on a mounted letter into request
// records for the registered client's pending fetches, and completes the
// FUSE call when the client's reply arrives.
#pragma once

#include "platform/byteorder.h"

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "driver/protocol/DriverProtocol.h"
#include "platform/device.h"

// The longest path component a FUSE call may name, in UTF-8 bytes.
enum : uint32_t { kMaxNameBytes = 255 };

// The errno for a failed NTSTATUS (never 0 for a failure).
int MapStatusToErrno(uint32_t status);

// One request record on its way to the client and the reply it waits for.
struct _PendingRequest {
  uint64_t id = 0;
  uint32_t opcode = 0;
  std::vector<uint8_t> record;
  bool done = false;
  bool failed = false;  // no reply will come: the client went away
  std::vector<uint8_t> reply;
  std::condition_variable replied;
  // A read's data: copied from the reply straight into the caller's buffer
  // (at most sinkCapacity bytes), so the reply keeps only its header, with
  // the byte count saying what was copied.
  uint8_t* sink = nullptr;
  size_t sinkCapacity = 0;
  // Its reply is being handed over (taken out of the waiting table): it
  // completes shortly and can no longer time out or fail. Under the lock.
  bool claimed = false;
};

class MountT;
struct _PeerRef;
struct _OpenNames;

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
  // filled in), handed over with Submit and waited for with Wait. Submit
  // returns null when no client is registered.
  std::vector<uint8_t> MakeRecord(char letter, uint32_t opcode, uint64_t fileKey, size_t size);
  std::shared_ptr<_PendingRequest> Submit(std::vector<uint8_t> record, uint8_t* sink = nullptr,
                                          size_t sinkCapacity = 0);
  // 0 with the reply (at least the header), or a negative errno when the
  // reply did not come (client gone, time-out).
  int Wait(const std::shared_ptr<_PendingRequest>& request, std::vector<uint8_t>* reply);
  // Submit and Wait in one.
  int Transact(std::vector<uint8_t> record, std::vector<uint8_t>* reply);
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
  void FailRequest(const std::shared_ptr<_PendingRequest>& request);
  // Fails every call of the letter that waits for its reply.
  void FailRequestsOfLetter(char letter);
  void DropPeer(const std::shared_ptr<_PeerRef>& peer);
  void ForgetClient();

  bool Mount(char letter);
  bool Unmount(char letter);
  void UnmountAll();

  _DriverOptions options_;

  std::mutex lock_;
  pid_t client_ = 0;
  std::map<pid_t, int> handles_;  // open handles per process
  uint64_t nextId_ = 1;
  std::deque<_Fetch> fetches_[2];  // [0] general, [1] write
  std::deque<std::shared_ptr<_PendingRequest>> queued_[2];
  std::unordered_map<uint64_t, std::shared_ptr<_PendingRequest>> waiting_;
  std::vector<std::shared_ptr<_PeerRef>> peers_;
  bool stopping_ = false;
  std::atomic<uint64_t> untrimmed_{0};  // bytes moved since the last trim

  std::mutex mountLock_;  // serialises mounting and unmounting
  std::map<char, std::unique_ptr<MountT>> mounts_;
  std::mutex workerLock_;
  std::vector<std::thread> workers_;  // mount and unmount calls
};

// Detaches a mount at the folder whose daemon died (every call on it fails
// with ENOTCONN), so that a letter can be mounted there again.
void DetachDeadMount(const std::string& directory);

// One mounted letter: a FUSE file system served by a multithreaded loop.
class MountT {
 public:
  MountT(DriverT* driver, char letter, std::string directory);
  ~MountT();
  bool Start();
  void Stop();

  DriverT* Driver() const { return driver_; }
  char Letter() const { return letter_; }
  // The paths of the letter's open files, and the names the library gives
  // open files that were removed (FuseMount.cpp).
  _OpenNames& Names() { return *names_; }

 private:
  void RunLoop();

  DriverT* driver_;
  char letter_;
  std::string directory_;
  std::unique_ptr<_OpenNames> names_;
  struct fuse* fuse_ = nullptr;
  std::thread loop_;
  std::mutex lock_;
  std::condition_variable ended_;
  bool loopEnded_ = false;
};
