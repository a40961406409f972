// quillmere-fsd: the file-system driver stand-in. It owns the device
// "\\.\Quillmere", turns every FUSE call on a mounted letter into request
// records for the registered client's pending fetches, and completes the
// FUSE call when the client's reply arrives.
#pragma once

#include "platform/byteorder.h"

#include <sys/types.h>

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

#include "platform/device.h"

// Control codes of the device.
enum : uint32_t {
  IOCTL_GET_REQUEST = 0x222000,
  IOCTL_GET_WRITE_REQUEST = 0x222004,
  IOCTL_COMPLETE_CREATE = 0x222008,
  IOCTL_COMPLETE_ACKNOWLEDGE = 0x22200C,
  IOCTL_COMPLETE_QUERY_INFORMATION = 0x222010,
  IOCTL_COMPLETE_QUERY_DIRECTORY = 0x222014,
  IOCTL_COMPLETE_READ = 0x222018,
  IOCTL_COMPLETE_WRITE = 0x22201C,
  IOCTL_COMPLETE_CLOSE = 0x222020,
  IOCTL_MOUNT = 0x222024,
  IOCTL_COMPLETE_DELETE = 0x22202C,
  IOCTL_COMPLETE_RENAME = 0x222030,
  IOCTL_UNMOUNT = 0x222034,
  IOCTL_COMPLETE_SET_INFORMATION = 0x222038,
  IOCTL_REGISTER_CLIENT = 0x22203C,
  IOCTL_GET_VERSION = 0x222040,
  IOCTL_PROBE = 0x222400,
};

enum : uint32_t {
  OpCreate = 1,
  OpAcknowledge = 2,
  OpQueryInformation = 3,
  OpSetInformation = 4,
  OpQueryDirectory = 5,
  OpRead = 6,
  OpWrite = 7,
  OpClose = 8,
  OpDelete = 9,
  OpRename = 10,
};

enum : uint32_t {
  kDriverVersion = 8,
  kRequestHeaderSize = 32,
  kGeneralRequestMax = 1088,
  kWriteRequestMax = 132160,
  kWriteDataOffset = 44,
  kReplyHeaderSize = 136,
  kDirectoryEntrySize = 616,
  kEntryNameOffset = 104,
  kMaxEntryNameUnits = 255,
  kMaxNameUnits = 260,
  kMaxNameBytes = 255,  // one path component, in UTF-8
  kMaxIoPiece = 131072,
  kMaxListingBatch = 50,
};

// NTSTATUS values the client sends back.
enum : uint32_t {
  STATUS_SUCCESS = 0,
  STATUS_NO_MORE_FILES = 0x80000006,
  STATUS_NO_SUCH_FILE = 0xC000000F,
  STATUS_END_OF_FILE = 0xC0000011,
  STATUS_ACCESS_DENIED = 0xC0000022,
  STATUS_OBJECT_NAME_NOT_FOUND = 0xC0000034,
  STATUS_OBJECT_NAME_COLLISION = 0xC0000035,
  STATUS_FILE_INVALID = 0xC0000098,
  STATUS_FILE_IS_A_DIRECTORY = 0xC00000BA,
  STATUS_BAD_NETWORK_PATH = 0xC00000BE,
  STATUS_DIRECTORY_NOT_EMPTY = 0xC0000101,
  STATUS_NOT_A_DIRECTORY = 0xC0000103,
  STATUS_NETWORK_UNREACHABLE = 0xC000023C,
};

// The completion code that carries the reply of an opcode; 0 for none.
uint32_t CompletionCode(uint32_t opcode);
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
  std::shared_ptr<_PendingRequest> Submit(std::vector<uint8_t> record);
  // 0 with the reply (at least the header), or a negative errno when the
  // reply did not come (client gone, time-out).
  int Wait(const std::shared_ptr<_PendingRequest>& request, std::vector<uint8_t>* reply);
  // Submit and Wait in one.
  int Transact(std::vector<uint8_t> record, std::vector<uint8_t>* reply);

 private:
  struct _Fetch {
    std::shared_ptr<_PeerRef> peer;
    uint64_t callId;
    uint32_t capacity;
  };

  void HandleCall(const std::shared_ptr<_PeerRef>& peer, _DeviceCall& call);
  bool IsClient(pid_t process);
  void HandleFetch(const std::shared_ptr<_PeerRef>& peer, const _DeviceCall& call, bool writeKind);
  void HandleReply(const std::shared_ptr<_PeerRef>& peer, const _DeviceCall& call);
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
