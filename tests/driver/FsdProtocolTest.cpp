// quillmere-fsd as a real daemon, with the test as its client: a small
// manager that serves request records from a map of files.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/byteorder.h"
#include "platform/device.h"
#include "platform/environment.h"
#include "platform/sync.h"
#include "tests/support/TestSupport.h"

// Runs the daemon in a child process and plays both of its neighbours: the client that answers its
// requests and the programs that use its mounts. A system call on a mounted path becomes a binary
// record, which a manager thread fetches, logs, answers from an in-memory file map and completes
// on a second handle. Tests compare what the system call returned with the logged records and the
// map. The order is fixed: the daemon reports ready, the manager opens and registers, its threads
// start, then a letter is mounted. Teardown stops the manager before the daemon.
extern char** environ;

namespace {

const char kDevice[] = "\\\\.\\Quillmere";

enum : DWORD {
  kGetRequest = 0x222000,
  kGetWriteRequest = 0x222004,
  kMount = 0x222024,
  kUnmount = 0x222034,
  kRegister = 0x22203C,
  kVersion = 0x222040,
  kProbe = 0x222400,
};

// Completion code by opcode 1..10.
const DWORD kCompletion[11] = {0,        0x222008, 0x22200C, 0x222010, 0x222038, 0x222014,
                               0x222018, 0x22201C, 0x222020, 0x22202C, 0x222030};

// Shifts Unix seconds by 11644473600 and scales them to ten million ticks a second, so 0 becomes
// 116444736000000000. The cast to 64 bits comes first, because the sum no longer fits in 32.
uint64_t FileTime(uint32_t seconds) { return (static_cast<uint64_t>(seconds) + 11644473600ull) * 10000000ull; }

// Reads a count of UTF-16 units at lengthOffset, then that many little-endian units from
// nameOffset. A count over 260 is cut to 260 without an error, and a count of 0 gives an empty
// name. The record must reach far enough to hold the units, since no size is passed in.
std::u16string Name(const uint8_t* record, size_t lengthOffset, size_t nameOffset) {
  std::u16string name;
  uint32_t units = LoadLe32(record + lengthOffset);
  for (uint32_t i = 0; i < units && i < 260; ++i)
    name.push_back(static_cast<char16_t>(record[nameOffset + 2 * i] | record[nameOffset + 2 * i + 1] << 8));
  return name;
}

// Tests fill this by position, as in {true, "", 50, 60}, so the order of the fields matters. A
// file made through the mount starts with the default times 1000 and 2000 until a request sets
// them.
struct _File {
  bool directory = false;
  std::string data;
  uint32_t accessTime = 1000;
  uint32_t modificationTime = 2000;
};

// Keeps the raw bytes of a request together with the kind of fetch that delivered it, so that a
// test can check both the fields and the route.
struct _Seen {
  bool onWriteFetch;
  std::vector<uint8_t> record;
};

// The client side: both handles, the handshake, and threads that keep
// fetches pending and answer them from `files`.
class FakeManagerT {
 public:
  ~FakeManagerT() { Stop(); }

  // Opens both handles and runs the handshake; the register result.
  uint32_t Open() {
    // The synchronous handle carries control calls and completions, the overlapped one only the
    // pending fetches. If either cannot be opened the result is 0xFFFFFFFF, the same value a
    // failed Call gives, so callers need only compare with 0.
    sync_ = CreateFileA(kDevice, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    overlapped_ = CreateFileA(kDevice, 0, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (sync_ == INVALID_HANDLE_VALUE || overlapped_ == INVALID_HANDLE_VALUE) return 0xFFFFFFFF;
    // The probe's result is dropped. The version is kept for the handshake test, and only the
    // register result decides whether Open succeeded.
    Call(kProbe);
    version = Call(kVersion);
    return Call(kRegister);
  }

  // A 4-byte control call on the synchronous handle; its output value.
  uint32_t Call(DWORD code, uint32_t input = 0, DWORD* error = nullptr) {
    // The output starts as all ones, and a failed call or one that returns other than 4 bytes also
    // gives 0xFFFFFFFF. A caller that must tell failure from such an output passes error, which is
    // 0 on success. No handleLock_ is taken here, so this must not run at the same time as Stop.
    uint8_t in[4], out[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    StoreLe32(in, input);
    DWORD got = 0;
    BOOL ok = DeviceIoControl(sync_, code, in, 4, out, 4, &got, nullptr);
    if (error) *error = ok ? 0 : GetLastError();
    return ok && got == 4 ? LoadLe32(out) : 0xFFFFFFFF;
  }

  // Starts two threads on the write fetch and four on the ordinary one. Open must have succeeded
  // before, because the threads use both handles at once.
  void Serve() {
    for (int i = 0; i < 6; ++i) threads_.emplace_back([this, i] { ServeLoop(i < 2); });
  }

  // Closes both handles (the client goes away) and ends the threads.
  void Stop() {
    {
      // The exclusive lock waits until no thread is inside a device call that uses the handles,
      // and later rounds see closed_ before they touch them. A second Stop returns here, which
      // lets a test, TearDown and the destructor each call it.
      std::unique_lock<std::shared_mutex> guard(handleLock_);
      if (closed_) return;
      if (overlapped_ != INVALID_HANDLE_VALUE) CloseHandle(overlapped_);
      if (sync_ != INVALID_HANDLE_VALUE) CloseHandle(sync_);
      closed_ = true;
    }
    // Joining happens after the lock is released: a thread still needs the shared lock to find
    // closed_ set, and would otherwise wait for this one forever.
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  // Returns a copy, so that a test can walk the records while the threads go on adding more.
  std::vector<_Seen> Seen() {
    std::lock_guard<std::mutex> guard(lock);
    return seen;
  }

  // Guards files, removed, failures, unanswered, seen and open_ once Serve has run; before that a
  // test may fill them freely. It is not recursive and Answer runs under it, so a test must
  // release it before calling SeenOf or making a system call that needs an answer from the
  // manager. Otherwise both sides wait for each other.
  std::mutex lock;
  // Keys are full paths with backslashes, and the root is there from the start, since queries for
  // it are answered like those for other paths.
  std::map<std::u16string, _File> files = {{u"\\", {true}}};
  // Files removed while open keys name them: those keys still reach them,
  // as server handles do.
  std::map<std::u16string, _File> removed;
  std::map<std::u16string, uint32_t> failures;  // path → status of its queries
  std::set<std::u16string> unanswered;          // queries never answered
  std::vector<_Seen> seen;
  uint32_t version = 0;

 private:
  // The state behind an open key. The path is rewritten when a rename moves the file, and listed
  // counts the directory entries already handed out, so that the next batch goes on from there.
  struct _Open {
    std::u16string path;
    size_t listed = 0;
  };

  // One thread's cycle: post a fetch, wait for it to complete, log the record, work out the reply
  // and send it. The cycle ends when the handles are closed or a fetch does not go as expected.
  void ServeLoop(bool writeFetch) {
    HANDLE event = CreateEvent(false, false);
    // A write record is a 44-byte header plus at most 131072 bytes of data, 131116 in all, which
    // fits in 132160. The longest name field read from an ordinary record is the rename target:
    // 564 + 2 * 260 = 1084, within 1088.
    std::vector<uint8_t> buffer(writeFetch ? 132160 : 1088);
    for (;;) {
      OVERLAPPED ov{};
      ov.hEvent = event;
      {
        std::shared_lock<std::shared_mutex> guard(handleLock_);
        if (closed_) break;
        uint8_t serial[8] = {};
        DWORD got = 0;
        // The cycle goes on only with a fetch that is pending. Immediate success ends the thread
        // just as an error does.
        if (DeviceIoControl(overlapped_, writeFetch ? kGetWriteRequest : kGetRequest, serial, 8, buffer.data(),
                            static_cast<DWORD>(buffer.size()), &got, &ov) ||
            GetLastError() != ERROR_IO_PENDING)
          break;
      }
      // The wait is cut into 50 ms steps so that closed_ is looked at even if no completion
      // arrives after the handles were closed.
      while (WaitForSingleObject(event, 50) == WAIT_TIMEOUT && !closed_) {
      }
      // Internal holds the final status of the fetch and InternalHigh the number of bytes
      // delivered. The record is cut to that length, and tests rely on its size.
      if (closed_ || ov.Internal != 0) break;
      std::vector<uint8_t> record(buffer.begin(), buffer.begin() + ov.InternalHigh);
      std::vector<uint8_t> reply;
      uint32_t opcode = record.size() >= 32 ? LoadLe32(record.data() + 24) : 0;
      {
        std::lock_guard<std::mutex> guard(lock);
        // Logged before it is answered. A system call that waited for its reply therefore finds
        // its record in seen when it returns, and a query left unanswered shows up as well, which
        // StatUnanswered needs.
        seen.push_back({writeFetch, record});
        // An unanswered record gets no completion at all, and the thread simply fetches the next
        // one.
        if (!Answer(record, &reply)) continue;
      }
      // The data lock is already released here, so the two locks are never held together and a
      // slow completion does not block a test that reads the map.
      std::shared_lock<std::shared_mutex> guard(handleLock_);
      if (closed_) break;
      DWORD got = 0;
      // The opcode picks the completion code from the table: a query, opcode 3, is completed with
      // 0x222010. Opcodes over 10 fall back to 0, which keeps the index inside the array.
      DeviceIoControl(sync_, opcode <= 10 ? kCompletion[opcode] : 0, reply.data(), static_cast<DWORD>(reply.size()),
                      nullptr, 0, &got, nullptr);
    }
    CloseHandle(event);
  }

  // Writes the attribute block that create and query replies share. Of the four time slots only
  // the second takes the access time; the others repeat the modification time, because _File keeps
  // no more than two. Both size slots get the full data size. The reply must be zeroed beforehand
  // and at least 78 bytes long.
  static void FillInfo(const _File& f, uint8_t* r) {
    StoreLe64(r + 16, FileTime(f.modificationTime));
    StoreLe64(r + 24, FileTime(f.accessTime));
    StoreLe64(r + 32, FileTime(f.modificationTime));
    StoreLe64(r + 40, FileTime(f.modificationTime));
    StoreLe32(r + 48, f.directory ? 0x10 : 0x80);
    StoreLe64(r + 56, f.data.size());
    StoreLe64(r + 64, f.data.size());
    StoreLe32(r + 72, 1);
    r[77] = f.directory ? 1 : 0;
  }

  // The file an open key reaches: by its path, or the removed file it
  // named.
  _File& OpenedFile(uint64_t key) {
    const std::u16string& path = open_.at(key).path;
    if (!files.count(path) && removed.count(path)) return removed[path];
    return files[path];
  }

  // The parent of "\\a\\b" is "\\a", and that of "\\a" is the root "\\". The root would count as
  // its own parent, so the directory listing leaves it out by name.
  static std::u16string Parent(const std::u16string& path) {
    size_t slash = path.rfind(u'\\');
    return slash == 0 ? u"\\" : path.substr(0, slash);
  }

  // Serves one record under the lock; false to leave it unanswered.
  bool Answer(const std::vector<uint8_t>& q, std::vector<uint8_t>* reply) {
    // Starts with 136 zeroed bytes and copies the first 8 of the request, its identifier, into the
    // reply. Cases that resize the reply must fetch r again, because the storage may move.
    reply->assign(136, 0);
    uint8_t* r = reply->data();
    memcpy(r, q.data(), 8);
    uint32_t status = 0;
    uint64_t key = LoadLe64(q.data() + 16);
    uint32_t opcode = LoadLe32(q.data() + 24);
    // A key that was closed (or never opened) is no handle, as on a server.
    if ((opcode == 4 || opcode == 5 || opcode == 6 || opcode == 7) && !open_.count(key)) {
      // These opcodes look the key up with at(), so an unknown one has to be turned away here. The
      // request is still answered, with a failing status, and its caller does not hang.
      StoreLe32(r + 8, 0xC0000008);
      return true;
    }
    switch (opcode) {
      case 1: {  // create
        std::u16string path = Name(q.data(), 32, 36);
        // Disposition 2 demands a new name, 1 and 4 demand an existing one, and the remaining
        // values accept either. With 3, for example, a missing file is made and an existing one is
        // opened with its data intact, while 5 also empties it.
        uint32_t disposition = LoadLe32(q.data() + 556), options = LoadLe32(q.data() + 564);
        auto it = files.find(path);
        bool exists = it != files.end();
        if (exists && disposition == 2) status = 0xC0000035;
        else if (!exists && (disposition == 1 || disposition == 4)) status = 0xC0000034;
        else if (exists && it->second.directory && (options & 0x40)) status = 0xC00000BA;
        else {
          _File& f = files[path];
          if (!exists) f.directory = (options & 0x01) != 0;
          if (disposition >= 4) f.data.clear();
          FillInfo(f, r);
          // The create request's own identifier becomes the key of the open file. Later requests
          // carry it at offset 16, and tests read it from the start of the create record.
          open_[LoadLe64(q.data())] = {path};
        }
        break;
      }
      case 3: {  // query information: of an open file by its key, or of a path
        // A key that is zero or no longer open falls back to the name in the record. A query by a
        // live key ignores that name, which may be empty.
        bool byKey = key != 0 && open_.count(key);
        std::u16string path = byKey ? open_.at(key).path : Name(q.data(), 32, 36);
        if (unanswered.count(path)) return false;
        auto it = files.find(path);
        // The name of an open file may have been deleted, in which case its kept copy answers. A
        // miss there is turned back into the end of files, the one mark of "not found" that the
        // checks below use.
        if (it == files.end() && byKey) {
          it = removed.find(path);
          if (it == removed.end()) it = files.end();
        }
        // A status planted by a test comes before the lookup, so it applies whether or not the
        // path exists.
        if (failures.count(path)) {
          status = failures[path];
        } else if (it == files.end()) {
          status = 0xC000000F;
        }
        // Query replies have this fixed size even when they carry a failure. The resize keeps the
        // identifier already copied and fills the rest with zeros.
        reply->resize(131208);
        r = reply->data();
        if (status == 0 && it != files.end()) FillInfo(it->second, r);
        break;
      }
      case 4: {  // set information
        _File& f = OpenedFile(key);
        // Each bit selects one field: 4 the size, 2 the access time, 1 the modification time.
        // Fields whose bit is clear are left alone, so a change of one time keeps the other.
        // Growing the size pads with zero bytes.
        uint32_t selector = LoadLe32(q.data() + 48);
        if (selector & 4) f.data.resize(LoadLe64(q.data() + 32));
        if (selector & 2) f.accessTime = LoadLe32(q.data() + 40);
        if (selector & 1) f.modificationTime = LoadLe32(q.data() + 44);
        break;
      }
      case 5: {  // query directory
        _Open& o = open_.at(key);
        // The list is built anew for each batch from the sorted map, and o.listed is a position in
        // it. Names added or removed between two batches would shift that position.
        std::vector<std::pair<std::u16string, _File>> entries;
        for (auto& [path, f] : files)
          if (path != u"\\" && Parent(path) == o.path) entries.emplace_back(path.substr(path.rfind(u'\\') + 1), f);
        uint32_t wanted = LoadLe32(q.data() + 32), count = 0;
        // Room for 50 entries of 616 bytes, the batch size the listing test expects in each
        // request. The unused part is cut off again once the count is known.
        reply->resize(136 + 616 * 50);
        r = reply->data();
        for (; count < wanted && o.listed < entries.size(); ++count, ++o.listed) {
          uint8_t* e = r + 24 + 616 * count;
          const auto& [name, f] = entries[o.listed];
          StoreLe64(e + 16, FileTime(f.accessTime));
          StoreLe64(e + 24, FileTime(f.modificationTime));
          StoreLe64(e + 40, f.data.size());
          StoreLe32(e + 56, f.directory ? 0x10 : 0x80);
          // The length of an entry's name is given in bytes, while names in requests are counted
          // in units. The name starts at offset 104, so 255 units take 510 of the 512 bytes left
          // in an entry.
          StoreLe32(e + 60, static_cast<uint32_t>(name.size() * 2));
          for (size_t k = 0; k < name.size(); ++k) {
            e[104 + 2 * k] = static_cast<uint8_t>(name[k]);
            e[104 + 2 * k + 1] = static_cast<uint8_t>(name[k] >> 8);
          }
        }
        // The end is reported along with the last entries and not in an extra empty batch: 120
        // files go out as 50, 50 and 20, and the third reply carries the end status. An empty
        // folder ends at once with a count of 0.
        bool end = o.listed == entries.size();
        if (end) status = 0x80000006;
        r[16] = end ? 1 : 0;
        StoreLe32(r + 20, count);
        reply->resize(136 + 616 * count);
        break;
      }
      case 6: {  // read
        const std::string& data = OpenedFile(key).data;
        uint64_t offset = LoadLe64(q.data() + 32);
        uint32_t count = LoadLe32(q.data() + 40);
        // A read at or past the end gets a status instead of zero bytes, and that includes any
        // read of an empty file. This check also keeps the subtraction below from wrapping around.
        if (offset >= data.size()) {
          status = 0xC0000011;
          break;
        }
        // A read that crosses the end is shortened. With 307200 bytes of data, a request for
        // 131072 at offset 262144 returns 45056.
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, data.size() - offset));
        reply->resize(136 + n);
        r = reply->data();
        StoreLe32(r + 16, n);
        memcpy(r + 20, data.data() + offset, n);
        break;
      }
      case 7: {  // write
        std::string& data = OpenedFile(key).data;
        uint64_t offset = LoadLe64(q.data() + 32);
        uint32_t count = LoadLe32(q.data() + 40);
        // A write past the end grows the file first, with zeros in the gap. A write inside it
        // leaves the size as it is.
        if (data.size() < offset + count) data.resize(offset + count);
        memcpy(data.data() + offset, q.data() + 44, count);
        StoreLe32(r + 16, count);
        break;
      }
      // Closing a key that is not open does nothing and still reports success.
      case 8: open_.erase(key); break;
      case 9: {  // delete
        // The file is found by name, not by key. If an open key names the path, a copy moves to
        // removed before the entry goes, so that OpenedFile and queries by key can still reach the
        // data.
        auto it = files.find(Name(q.data(), 32, 36));
        if (it == files.end()) {
          status = 0xC000000F;
          break;
        }
        for (auto& [k, o] : open_)
          if (o.path == it->first) removed[it->first] = it->second;
        files.erase(it);
        break;
      }
      case 10: {  // rename
        // Both names and the replace flag at byte 32 come from the record. Without the flag an
        // existing target refuses the rename; with it the moved file takes the target's place.
        std::u16string from = Name(q.data(), 36, 40), to = Name(q.data(), 560, 564);
        if (!files.count(from)) status = 0xC000000F;
        else if (files.count(to) && !q[32]) status = 0xC0000035;
        else {
          // A folder takes what is below it along; open handles follow
          // their files, as a server's do.
          auto moved = [&](const std::u16string& path) {
            // The backslash check keeps siblings apart: renaming "\\tree\\d3" moves
            // "\\tree\\d3\\f17" but not "\\tree\\d30".
            return path == from || (path.size() > from.size() && path.compare(0, from.size(), from) == 0 &&
                                    path[from.size()] == u'\\');
          };
          // Moved entries are gathered aside and put back after the walk, so the loop never meets
          // a name it has just written.
          std::map<std::u16string, _File> taken;
          for (auto it = files.begin(); it != files.end();) {
            if (!moved(it->first)) {
              ++it;
              continue;
            }
            taken[to + it->first.substr(from.size())] = it->second;
            it = files.erase(it);
          }
          for (auto& [path, f] : taken) files[path] = f;
          // Open keys hold paths, so they must be rewritten too; otherwise a later read or write
          // by key would look under the old name.
          for (auto& [k, o] : open_)
            if (moved(o.path)) o.path = to + o.path.substr(from.size());
        }
        break;
      }
      default: break;
    }
    // The cases that break out of the switch share this status field at offset 8, and 0 means
    // success.
    StoreLe32(r + 8, status);
    return true;
  }

  HANDLE sync_ = INVALID_HANDLE_VALUE;
  HANDLE overlapped_ = INVALID_HANDLE_VALUE;
  // Held shared around device calls by the serving threads and exclusively by Stop, so that no
  // handle is closed while one of them is using it.
  std::shared_mutex handleLock_;
  // Atomic because the wait in ServeLoop reads it without a lock.
  std::atomic<bool> closed_{false};
  std::vector<std::thread> threads_;
  // Touched only from Answer, and so guarded by lock.
  std::map<uint64_t, _Open> open_;
};

// Mount points below the mount root that the process's mount table holds.
std::vector<std::string> MountsBelowRoot() {
  std::vector<std::string> found;
  // The trailing slash keeps the root itself, and directories whose names merely begin like it,
  // out of the result.
  std::string root = GetMountRootDirectory() + "/";
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line)) {
    char point[4096];
    // The mount point is the fifth field of a mountinfo line, so the ones before it are read and
    // dropped. The width 4095 leaves room for the terminator in point.
    if (sscanf(line.c_str(), "%*u %*u %*u:%*u %*s %4095s", point) == 1 && std::string(point).rfind(root, 0) == 0)
      found.push_back(point);
  }
  return found;
}

// Polls the mount table until the mount root holds nothing (at most ~10 s).
bool WaitForNoMounts() {
  // Needed where unmounting follows from the client going away: no call reports back then, so the
  // table has to be watched.
  for (int i = 0; i < 200; ++i) {
    if (MountsBelowRoot().empty()) return true;
    usleep(50000);
  }
  return false;
}

// Gives each test a fresh daemon and an unopened manager. A test that needs a mount calls
// MountServed; the handshake and letter tests open the manager themselves.
class FsdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    // Set before the fork so that the child inherits it, and cleared in the parent afterwards. The
    // number must match the descriptor that the child's dup2 creates.
    setenv("QUILLMERE_SERVICE_READY_FD", "9", 1);
    logPath_ = testsupport::MakeTempDirectory("fsd") + "/fsd.err";
    daemon_ = fork();
    ASSERT_GE(daemon_, 0);
    if (daemon_ == 0) {
      // The daemon ends with the test, even when the test dies.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      // The copy made by dup2 lacks the close-on-exec flag, so descriptor 9 survives execv while
      // the original pipe ends are closed by it.
      dup2(ready[1], 9);
      int log = open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (log >= 0) dup2(log, 2);
      const char* argv[] = {QUILLMERE_FSD, "--timeout=10", nullptr};
      execv(QUILLMERE_FSD, const_cast<char**>(argv));
      // Reached only if execv fails. _exit skips the exit handlers and buffered output copied from
      // the test process.
      _exit(127);
    }
    unsetenv("QUILLMERE_SERVICE_READY_FD");
    // The parent must drop its own write end. Only then does a daemon that dies early produce end
    // of file, which makes the read return 0 and the test fail at once instead of after 30
    // seconds.
    close(ready[1]);
    pollfd pfd = {ready[0], POLLIN, 0};
    char byte = 0;
    bool signalled = poll(&pfd, 1, 30000) == 1 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    ASSERT_TRUE(signalled) << "the daemon did not report its device ready";
    mountRoot_ = GetMountRootDirectory();
  }

  void TearDown() override {
    manager_.Stop();
    // After a failed pipe or fork there is no daemon to signal, and kill with 0 or -1 would reach
    // far more than one process.
    if (daemon_ <= 0) return;
    kill(daemon_, SIGTERM);
    int status = -1;
    pid_t done = 0;
    // Allows 300 steps of 50 ms, about 15 seconds, for an orderly exit. After that SIGKILL ends
    // the daemon, and the check of the exit status below reports the failure.
    for (int i = 0; i < 300 && done == 0; ++i) {
      done = waitpid(daemon_, &status, WNOHANG);
      if (done == 0) usleep(50000);
    }
    if (done == 0) {
      kill(daemon_, SIGKILL);
      waitpid(daemon_, &status, 0);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    // An orderly exit also has to leave no mount and no device entry behind.
    EXPECT_TRUE(MountsBelowRoot().empty());
    EXPECT_FALSE(testsupport::FileExists(GetRuntimeDirectory() + "/devices/Quillmere"));
  }

  // Serving starts before the mount call, so that requests caused by the mount itself find a fetch
  // waiting. A failed ASSERT ends only this helper, not the test that called it.
  void MountServed(char letter) {
    ASSERT_EQ(manager_.Open(), 0u);
    manager_.Serve();
    DWORD error = 1;
    manager_.Call(kMount, static_cast<uint32_t>(letter), &error);
    ASSERT_EQ(error, 0u);
  }

  // The letter X is built in, so tests that use this path must mount 'X'.
  std::string Path(const std::string& rest) { return mountRoot_ + "/X" + rest; }

  // Records of one opcode seen so far.
  std::vector<_Seen> SeenOf(uint32_t opcode) {
    std::vector<_Seen> out;
    for (auto& s : manager_.Seen())
      if (LoadLe32(s.record.data() + 24) == opcode) out.push_back(s);
    return out;
  }

  // Stats a path of the mount on a thread of its own (the result: 0 or the
  // errno) and returns once the query for name has reached the manager.
  std::thread StatUnanswered(const char* path, const std::u16string& name, std::atomic<int>* result) {
    // The thread uses the fixture, the path pointer and the result, so the caller must join it
    // before any of them goes away.
    std::thread waiter([this, path, result] {
      struct stat st;
      *result = stat(Path(path).c_str(), &st) == 0 ? 0 : errno;
    });
    bool asked = false;
    for (int i = 0; i < 200 && !asked; ++i) {
      for (auto& seen : SeenOf(3)) asked |= Name(seen.record.data(), 32, 36) == name;
      if (!asked) usleep(20000);
    }
    // Not an ASSERT: GoogleTest allows those only in functions returning void, and the running
    // thread must reach the caller to be joined.
    EXPECT_TRUE(asked);
    return waiter;
  }

  pid_t daemon_ = 0;
  std::string mountRoot_;
  std::string logPath_;  // the daemon's standard error
  FakeManagerT manager_;
};

// Registering twice from one process succeeds, while another process is turned away. The test must
// go on holding its registration while the child runs.
TEST_F(FsdTest, HandshakeRegistersOneProcessAndRefusesAnother) {
  ASSERT_EQ(manager_.Open(), 0u);
  EXPECT_EQ(manager_.version, 8u);
  EXPECT_EQ(manager_.Call(kRegister), 0u) << "the registered process may register again";

  // A second process, started afresh (a fork of this threaded process could
  // inherit a lock another thread held): it is refused as client, and its
  // fetches and mounts too.
  setenv("QUILLMERE_TEST_CHILD", "second-client", 1);
  // The runtime directory travels under a second name, and the child copies it back to
  // QUILLMERE_RUNTIME so that both processes look for the device in the same place.
  setenv("QUILLMERE_TEST_RUNTIME", getenv("QUILLMERE_RUNTIME"), 1);
  // Resolved in the spawned process before it loads the program, when the link still leads to this
  // test binary.
  std::string program = "/proc/self/exe";
  std::string filter = "--gtest_filter=FsdSecondClient.Run";
  char* argv[] = {program.data(), filter.data(), nullptr};
  pid_t child = -1;
  ASSERT_EQ(posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ), 0);
  unsetenv("QUILLMERE_TEST_CHILD");
  unsetenv("QUILLMERE_TEST_RUNTIME");
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The exit code alone proves little, because a skipped test also ends with 0. The marker file
  // shows that the child got through its checks.
  EXPECT_TRUE(testsupport::FileExists(std::string(getenv("QUILLMERE_RUNTIME")) + "/second-client-ran"));
  EXPECT_TRUE(MountsBelowRoot().empty());
}

// The second process of the handshake test.
TEST(FsdSecondClient, Run) {
  const char* role = getenv("QUILLMERE_TEST_CHILD");
  // In a normal run of the whole program the variable is unset, and the test skips itself.
  if (!role || strcmp(role, "second-client") != 0) GTEST_SKIP() << "runs only as a child of the handshake test";
  setenv("QUILLMERE_RUNTIME", getenv("QUILLMERE_TEST_RUNTIME"), 1);
  HANDLE h = CreateFileA(kDevice, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  uint8_t in[8] = {}, out[1088];
  DWORD got = 0;
  // A refused registration is a successful call with a nonzero output value. The fetch and the
  // mount below fail as calls instead.
  ASSERT_TRUE(DeviceIoControl(h, kRegister, in, 4, out, 4, &got, nullptr));
  ASSERT_EQ(got, 4u);
  EXPECT_NE(LoadLe32(out), 0u) << "a second process is refused as client";
  EXPECT_FALSE(DeviceIoControl(h, kGetRequest, in, 8, out, sizeof out, &got, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  StoreLe32(in, 'Q');
  EXPECT_FALSE(DeviceIoControl(h, kMount, in, 4, out, 4, &got, nullptr));
  CloseHandle(h);
  // Tells the parent that the checks ran (a skipped child exits 0 too).
  testsupport::WriteFileText(std::string(getenv("QUILLMERE_TEST_RUNTIME")) + "/second-client-ran", "ran");
}

TEST_F(FsdTest, MountRefusesLettersOutsideAToZ) {
  ASSERT_EQ(manager_.Open(), 0u);
  // '@' and '[' are the characters just before 'A' and just after 'Z'. 0x100 + 'X' has 'X' in its
  // low byte, so a check that looked at one byte only would accept it.
  for (uint32_t letter : {uint32_t{'a'}, uint32_t{'@'}, uint32_t{'['}, 0x100u + 'X'}) {
    DWORD error = 0;
    manager_.Call(kMount, letter, &error);
    EXPECT_NE(error, 0u) << letter;
  }
  EXPECT_TRUE(MountsBelowRoot().empty());
}

// Follows a stat in both directions: the fields of the query record on the way out, and size,
// times and type on the way back.
TEST_F(FsdTest, StatBecomesQueryRecordAndRepliesBecomeAttributes) {
  {
    std::lock_guard<std::mutex> guard(manager_.lock);
    manager_.files[u"\\dir"] = {true, "", 50, 60};
    manager_.files[u"\\dir\\gr\u00fc\u00dfe.txt"] = {false, std::string(12345, 'a'), 1700000000, 1600000000};
  }
  MountServed('X');
  auto mounts = MountsBelowRoot();
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(mounts[0], Path(""));

  struct stat st;
  // The literal is split because "\x9f" followed directly by "e" would be read as one longer hex
  // escape.
  ASSERT_EQ(stat(Path("/dir/gr\xc3\xbc\xc3\x9f" "e.txt").c_str(), &st), 0) << strerror(errno);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 12345);
  EXPECT_EQ(st.st_mtime, 1600000000);
  EXPECT_EQ(st.st_atime, 1700000000);
  EXPECT_EQ(st.st_uid, getuid());
  ASSERT_EQ(stat(Path("/dir").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mtime, 60);
  errno = 0;
  EXPECT_NE(stat(Path("/missing").c_str(), &st), 0);
  EXPECT_EQ(errno, ENOENT);

  bool found = false;
  for (auto& s : SeenOf(3)) {
    const uint8_t* q = s.record.data();
    EXPECT_FALSE(s.onWriteFetch);
    EXPECT_EQ(q[8], 'X');
    if (Name(q, 32, 36) == u"\\dir\\gr\u00fc\u00dfe.txt") {
      found = true;
      // The length counts UTF-16 units: 5 for "\\dir\\" and 9 for the file name make 14, although
      // the same path takes 16 bytes in UTF-8.
      EXPECT_EQ(LoadLe32(q + 32), 14u);
    }
  }
  EXPECT_TRUE(found) << "no OpQueryInformation for the file";
  ASSERT_EQ(stat(Path("").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  bool rootQueried = false;
  for (auto& s : SeenOf(3)) rootQueried |= Name(s.record.data(), 32, 36) == u"\\" && LoadLe32(s.record.data() + 32) == 1;
  EXPECT_TRUE(rootQueried) << "the root is named by one backslash";

  DWORD error = 1;
  manager_.Call(kUnmount, 'X', &error);
  EXPECT_EQ(error, 0u);
  EXPECT_TRUE(MountsBelowRoot().empty());
}

// An open file whose name was removed: its stat goes by its key with no
// name, nothing but the removal reaches the client (no rename to a hidden
// name), and its close closes the key.
TEST_F(FsdTest, AnOpenFileWhoseNameGoesIsAskedByItsKey) {
  MountServed('X');
  int fd = open(Path("/open.txt").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_EQ(write(fd, "abc", 3), 3);
  ASSERT_EQ(unlink(Path("/open.txt").c_str()), 0) << strerror(errno);
  {
    // The client removed it: only the open key still names it there.
    std::lock_guard<std::mutex> guard(manager_.lock);
    EXPECT_EQ(manager_.files.count(u"\\open.txt"), 0u);
  }
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0) << strerror(errno);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(close(fd), 0);

  uint64_t key = 0;
  // The manager uses the create request's identifier as the key, so the key is found at the start
  // of that record.
  for (auto& s : SeenOf(1))
    if (Name(s.record.data(), 32, 36) == u"\\open.txt") key = LoadLe64(s.record.data());
  ASSERT_NE(key, 0u);
  bool byKey = false;
  for (auto& s : SeenOf(3))
    byKey |= LoadLe64(s.record.data() + 16) == key && LoadLe32(s.record.data() + 32) == 0;
  EXPECT_TRUE(byKey) << "no OpQueryInformation by the open key";
  EXPECT_TRUE(SeenOf(10).empty()) << "a rename reached the client";
  ASSERT_EQ(SeenOf(9).size(), 1u);
  EXPECT_EQ(Name(SeenOf(9)[0].record.data(), 32, 36), u"\\open.txt");
  bool closed = false;
  // The kernel releases a file after close has returned, so the record may come late and has to be
  // waited for, here about 2 seconds at most.
  for (int i = 0; i < 100 && !closed; ++i) {
    for (auto& s : SeenOf(8)) closed |= LoadLe64(s.record.data() + 16) == key;
    if (!closed) usleep(20 * 1000);
  }
  EXPECT_TRUE(closed);
}

TEST_F(FsdTest, ErrorStatusesBecomeErrnos) {
  const struct {
    const char16_t* name;
    const char* path;
    uint32_t status;
    int error;
  } cases[] = {
      {u"\\a", "/a", 0xC0000022, EACCES},   {u"\\b", "/b", 0xC0000103, ENOTDIR},
      {u"\\c", "/c", 0xC0000034, ENOENT},   {u"\\d", "/d", 0xC000023C, ENOTCONN},
      {u"\\e", "/e", 0xC0000098, EIO},      {u"\\f", "/f", 0xC00000BE, ENOENT},
  };
  // No lock is needed, because the serving threads start only in MountServed.
  for (auto& c : cases) manager_.failures[c.name] = c.status;
  MountServed('X');
  for (auto& c : cases) {
    struct stat st;
    errno = 0;
    EXPECT_NE(stat(Path(c.path).c_str(), &st), 0);
    EXPECT_EQ(errno, c.error) << c.path;
  }
  std::string tooLong(261, 'n');
  errno = 0;
  struct stat st;
  EXPECT_NE(stat(Path("/" + tooLong.substr(0, 255)).c_str(), &st), 0);
  EXPECT_EQ(errno, ENOENT) << "255 units fit";
  // The folder must exist, so that the lookup below gets as far as the second component.
  EXPECT_NE(mkdir(Path("/" + std::string(200, 'd')).c_str(), 0755), -1);
  errno = 0;
  // 1 + 200 + 1 + 70 makes 272 units, over the 260 a record's name can hold, although each
  // component alone is short enough.
  EXPECT_NE(stat(Path("/" + std::string(200, 'd') + "/" + std::string(70, 'e')).c_str(), &st), 0);
  EXPECT_EQ(errno, ENAMETOOLONG) << "272 units do not";
}

TEST_F(FsdTest, ReadsAndWritesTravelInPiecesOnTheirOwnFetches) {
  std::string content(300 * 1024, 0);
  // i * 7 repeats every 256 bytes, so the added block number makes each block of 4096 differ.
  // Pieces that were swapped or read from the wrong offset would then show.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
  {
    std::lock_guard<std::mutex> guard(manager_.lock);
    manager_.files[u"\\in.bin"] = {false, content};
  }
  MountServed('X');

  EXPECT_EQ(testsupport::ReadFileText(Path("/in.bin")), content);
  auto reads = SeenOf(6);
  // 307200 bytes in pieces of at most 131072 need three requests or more.
  ASSERT_GE(reads.size(), 3u);
  for (auto& s : reads) {
    EXPECT_LE(LoadLe32(s.record.data() + 40), 131072u);
    EXPECT_FALSE(s.onWriteFetch);
  }

  std::string written(content.rbegin(), content.rend());
  testsupport::WriteFileText(Path("/out.bin"), written);
  {
    std::lock_guard<std::mutex> guard(manager_.lock);
    ASSERT_TRUE(manager_.files.count(u"\\out.bin"));
    EXPECT_EQ(manager_.files[u"\\out.bin"].data, written);
  }
  auto writes = SeenOf(7);
  ASSERT_GE(writes.size(), 3u);
  for (auto& s : writes) {
    EXPECT_TRUE(s.onWriteFetch);
    EXPECT_LE(LoadLe32(s.record.data() + 40), 131072u);
    // The data follows the 44-byte header directly, and the record ends with it.
    EXPECT_EQ(s.record.size(), 44 + LoadLe32(s.record.data() + 40));
  }
  for (auto& s : manager_.Seen()) EXPECT_TRUE(!s.onWriteFetch || LoadLe32(s.record.data() + 24) == 7u);

  // An existing file opened with O_TRUNC is overwritten, O_APPEND adds.
  int fd = open(Path("/out.bin").c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "abc", 3), 3);
  close(fd);
  fd = open(Path("/out.bin").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "de", 2), 2);
  close(fd);
  std::lock_guard<std::mutex> guard(manager_.lock);
  EXPECT_EQ(manager_.files[u"\\out.bin"].data, "abcde");
}

TEST_F(FsdTest, ListingsAndNamespaceChanges) {
  {
    std::lock_guard<std::mutex> guard(manager_.lock);
    manager_.files[u"\\many"] = {true};
    for (int i = 0; i < 120; ++i) {
      std::string name = "f" + std::to_string(i);
      manager_.files[u"\\many\\" + std::u16string(name.begin(), name.end())] = {false, std::string(i, 'x')};
    }
  }
  MountServed('X');

  std::set<std::string> names;
  DIR* dir = opendir(Path("/many").c_str());
  ASSERT_NE(dir, nullptr);
  // The bound keeps a listing that never ends from hanging the test.
  for (int i = 0; i < 1000; ++i) {
    dirent* entry = readdir(dir);
    if (!entry) break;
    names.insert(entry->d_name);
  }
  closedir(dir);
  // Exactly 120 names also means that neither "." nor ".." is listed.
  EXPECT_EQ(names.size(), 120u);
  EXPECT_TRUE(names.count("f0") && names.count("f119"));
  auto batches = SeenOf(5);
  ASSERT_GE(batches.size(), 3u);
  for (auto& s : batches) EXPECT_EQ(LoadLe32(s.record.data() + 32), 50u);
  struct stat st;
  ASSERT_EQ(stat(Path("/many/f77").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 77);

  ASSERT_EQ(mkdir(Path("/new").c_str(), 0755), 0);
  testsupport::WriteFileText(Path("/new/a"), "A");
  testsupport::WriteFileText(Path("/new/b"), "B");
  ASSERT_EQ(rename(Path("/new/a").c_str(), Path("/new/c").c_str()), 0);
  ASSERT_EQ(rename(Path("/new/b").c_str(), Path("/new/c").c_str()), 0) << "onto an existing file";
  ASSERT_EQ(truncate(Path("/new/c").c_str(), 5), 0);
  struct utimbuf times = {111, 222};
  ASSERT_EQ(utime(Path("/new/c").c_str(), &times), 0);
  errno = 0;
  EXPECT_NE(symlink("c", Path("/new/link").c_str()), 0);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(chmod(Path("/new/c").c_str(), 0600), 0);
  {
    std::lock_guard<std::mutex> guard(manager_.lock);
    EXPECT_TRUE(manager_.files[u"\\new"].directory);
    EXPECT_FALSE(manager_.files.count(u"\\new\\a") || manager_.files.count(u"\\new\\b"));
    // After the second rename "c" holds the one byte "B", and the truncate to 5 pads it with
    // zeros. The explicit length is needed because the literal would otherwise end at its first
    // zero.
    EXPECT_EQ(manager_.files[u"\\new\\c"].data, std::string("B\0\0\0\0", 5));
    EXPECT_EQ(manager_.files[u"\\new\\c"].accessTime, 111u);
    EXPECT_EQ(manager_.files[u"\\new\\c"].modificationTime, 222u);
  }
  for (auto& s : SeenOf(10)) EXPECT_EQ(s.record[32], 1) << "rename may replace";
  ASSERT_EQ(unlink(Path("/new/c").c_str()), 0);
  ASSERT_EQ(rmdir(Path("/new").c_str()), 0);
  auto deletes = SeenOf(9);
  // Only the unlink and the rmdir count here, so renaming onto an existing file sent no delete of
  // its own. Byte 556 tells the two apart: 0 for a file, 1 for a folder.
  ASSERT_EQ(deletes.size(), 2u);
  EXPECT_EQ(deletes[0].record[556], 0);
  EXPECT_EQ(deletes[1].record[556], 1);
  std::lock_guard<std::mutex> guard(manager_.lock);
  EXPECT_FALSE(manager_.files.count(u"\\new"));
}

// Entries carry names of up to 255 units whole; a name that cannot be a
// name here is left out of the listing, and a name over 255 bytes is
// refused before it reaches the client.
TEST_F(FsdTest, ListingEntriesCarryWholeNamesAndLeaveOutUnusableOnes) {
  const std::u16string longest(255, u'n');
  const std::u16string twin(254, u'n');
  {
    // At the root, so that "\\" and 255 units stay within a path's 260.
    std::lock_guard<std::mutex> guard(manager_.lock);
    // 85 of the Han characters take 255 bytes in UTF-8 and still fit, while 86 take 258. The name
    // with a zero inside and the one ending in half a surrogate pair have no usable form as a file
    // name here. The twin is one unit shorter than the longest name, and their contents differ, so
    // a lost last unit would be noticed.
    for (const std::u16string& name :
         {longest, twin, std::u16string(85, u'\u6f22'), std::u16string(86, u'\u6f22'), std::u16string(u"nul\0x", 5),
          std::u16string{u'a', static_cast<char16_t>(0xD800)}})
      manager_.files[u"\\" + name] = {false, name == longest ? "longest" : "x"};
  }
  MountServed('X');
  std::set<std::string> names;
  DIR* dir = opendir(Path("").c_str());
  ASSERT_NE(dir, nullptr);
  for (int i = 0; i < 100; ++i) {
    dirent* entry = readdir(dir);
    if (!entry) break;
    names.insert(entry->d_name);
  }
  closedir(dir);
  std::string han;
  for (int i = 0; i < 85; ++i) han += "\xe6\xbc\xa2";
  // 86 of them are 258 bytes: too long for a name here.
  EXPECT_EQ(names, (std::set<std::string>{std::string(255, 'n'), std::string(254, 'n'), han}));
  EXPECT_EQ(testsupport::ReadFileText(Path("/" + std::string(255, 'n'))), "longest");
  EXPECT_EQ(testsupport::ReadFileText(Path("/" + std::string(254, 'n'))), "x");

  // Counts queries and creates before the call; an equal count afterwards shows that the name was
  // refused without asking the client.
  size_t asked = SeenOf(3).size() + SeenOf(1).size();
  struct stat st;
  errno = 0;
  EXPECT_NE(stat(Path("/" + std::string(256, 'n')).c_str(), &st), 0);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_EQ(SeenOf(3).size() + SeenOf(1).size(), asked) << "a name over 255 bytes reached the client";
}

TEST_F(FsdTest, ClientLeavingUnmountsAndFailsWaitingCalls) {
  manager_.unanswered.insert(u"\\hang");
  manager_.files[u"\\held"] = {false, "held open"};
  MountServed('X');
  // A file still open in the mount does not keep it alive.
  int held = open(Path("/held").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  DWORD error = 1;
  // A second letter shows that the client's departure clears its other mounts too, not just the
  // one in use.
  manager_.Call(kMount, 'Y', &error);
  ASSERT_EQ(error, 0u);
  ASSERT_EQ(MountsBelowRoot().size(), 2u);

  std::atomic<int> result{1};
  std::thread waiter = StatUnanswered("/hang", u"\\hang", &result);
  manager_.Stop();
  waiter.join();
  EXPECT_NE(result.load(), 0) << "the waiting stat fails once the client is gone";
  EXPECT_TRUE(WaitForNoMounts());
  char byte;
  EXPECT_LT(read(held, &byte, 1), 0);
  close(held);

  // This manager only registers and never serves. It is destroyed at the end of the test, before
  // TearDown ends the daemon.
  FakeManagerT next;
  EXPECT_EQ(next.Open(), 0u) << "a new client may register";
}

// The client unmounts a letter as it stops serving it: a call still waiting
// for its reply fails then, instead of holding the unmount until it times
// out.
TEST_F(FsdTest, UnmountFailsTheWaitingCallsOfItsLetter) {
  manager_.unanswered.insert(u"\\hang");
  MountServed('X');
  std::atomic<int> result{1};
  std::thread waiter = StatUnanswered("/hang", u"\\hang", &result);
  DWORD error = 1;
  // Sent while the stat is still hanging, so the unmount has to end that call instead of waiting
  // for it.
  manager_.Call(kUnmount, 'X', &error);
  EXPECT_EQ(error, 0u);
  waiter.join();
  EXPECT_NE(result.load(), 0);
  EXPECT_TRUE(WaitForNoMounts());
  std::string log = testsupport::ReadFileText(logPath_);
  // Shows how the call ended: the daemon's error output must not report a request that ran out of
  // time.
  EXPECT_EQ(log.find("had no reply"), std::string::npos) << log;
}

// The kernel names objects by inode: every request must still carry the
// right path after many lookups, after the kernel forgot them (when it can
// be made to, by dropping its caches) and after a folder above them was
// renamed.
TEST_F(FsdTest, PathsHoldAcrossManyLookupsForgetsAndRenames) {
  constexpr int kFolders = 8, kFiles = 40;
  auto name16 = [](const std::string& s) { return std::u16string(s.begin(), s.end()); };
  {
    std::lock_guard<std::mutex> guard(manager_.lock);
    manager_.files[u"\\tree"] = {true};
    for (int d = 0; d < kFolders; ++d) {
      std::string folder = "\\tree\\d" + std::to_string(d);
      manager_.files[name16(folder)] = {true};
      for (int f = 0; f < kFiles; ++f)
        manager_.files[name16(folder + "\\f" + std::to_string(f))] = {false, std::to_string(d * 1000 + f)};
    }
  }
  MountServed('X');
  auto queriesOf = [&](const std::u16string& name) {
    size_t count = 0;
    for (auto& seen : SeenOf(3)) count += Name(seen.record.data(), 32, 36) == name;
    return count;
  };
  // Each file holds its own number as text, so its size is the count of digits: d3/f17 holds
  // "3017", 4 bytes, and d0/f5 holds "5", 1 byte.
  auto statAll = [&] {
    for (int d = 0; d < kFolders; ++d)
      for (int f = 0; f < kFiles; ++f) {
        struct stat st;
        std::string path = "/tree/d" + std::to_string(d) + "/f" + std::to_string(f);
        ASSERT_EQ(stat(Path(path).c_str(), &st), 0) << path << ": " << strerror(errno);
        EXPECT_EQ(st.st_size, static_cast<off_t>(std::to_string(d * 1000 + f).size())) << path;
      }
  };
  statAll();
  // One stat costs exactly one query, so the lookup and the attributes come from the same reply.
  EXPECT_EQ(queriesOf(u"\\tree\\d3\\f17"), 1u);

  // Forgotten names are looked up afresh, by their own paths.
  sync();
  // Writing "2" asks Linux to free its cached directory entries and inodes, and sync comes first
  // because dirty objects cannot be freed. This takes privileges; without them the second round is
  // skipped.
  FILE* drop = fopen("/proc/sys/vm/drop_caches", "w");
  bool dropped = drop && fputs("2", drop) >= 0;
  // The text is buffered, so a refused write may show up only when fclose flushes it.
  if (drop) dropped = fclose(drop) == 0 && dropped;
  if (dropped) {
    statAll();
    EXPECT_GE(queriesOf(u"\\tree\\d3\\f17"), 2u) << "the kernel kept its names";
  }

  // A renamed folder takes the names below it along: the open goes to the
  // new path, the old one is gone.
  ASSERT_EQ(rename(Path("/tree/d3").c_str(), Path("/tree/moved").c_str()), 0) << strerror(errno);
  EXPECT_EQ(testsupport::ReadFileText(Path("/tree/moved/f17")), "3017");
  bool openedByNewPath = false;
  for (auto& seen : SeenOf(1)) openedByNewPath |= Name(seen.record.data(), 32, 36) == u"\\tree\\moved\\f17";
  EXPECT_TRUE(openedByNewPath);
  struct stat st;
  errno = 0;
  EXPECT_NE(stat(Path("/tree/d3/f17").c_str(), &st), 0);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(testsupport::ReadFileText(Path("/tree/d4/f5")), "4005");
}

// An open file keeps working through its key when it is renamed, and when
// its name is removed: reads, writes, fstat and ftruncate all reach the
// file the descriptor opened, and nothing opens it again by name.
TEST_F(FsdTest, AnOpenFileRenamedOrRemovedKeepsServingItsDescriptor) {
  MountServed('X');
  // The same steps run twice, first with the name changed and then with it gone. The results must
  // be equal, because the descriptor works through its key.
  for (bool removeIt : {false, true}) {
    SCOPED_TRACE(removeIt ? "removed" : "renamed");
    std::string name = removeIt ? "/gone.txt" : "/first.txt";
    int fd = open(Path(name).c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(pwrite(fd, "abc", 3, 0), 3);
    if (removeIt) ASSERT_EQ(unlink(Path(name).c_str()), 0) << strerror(errno);
    else ASSERT_EQ(rename(Path(name).c_str(), Path("/second.txt").c_str()), 0) << strerror(errno);
    // Taken after the file was opened, so any further create record would mean that the daemon
    // went back to the name.
    size_t opens = SeenOf(1).size();
    ASSERT_EQ(pwrite(fd, "defgh", 5, 3), 5) << strerror(errno);
    char buffer[16] = {};
    ASSERT_EQ(pread(fd, buffer, sizeof buffer, 0), 8) << strerror(errno);
    EXPECT_EQ(std::string(buffer, 8), "abcdefgh");
    ASSERT_EQ(ftruncate(fd, 4), 0) << strerror(errno);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0) << strerror(errno);
    EXPECT_EQ(st.st_size, 4);
    ASSERT_EQ(pread(fd, buffer, sizeof buffer, 0), 4);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(SeenOf(1).size(), opens) << "the file was opened again by name";
    std::lock_guard<std::mutex> guard(manager_.lock);
    if (removeIt) {
      EXPECT_EQ(manager_.files.count(u"\\gone.txt"), 0u);
      // The manager keeps the data under the old name because the key was still open when the
      // delete arrived.
      EXPECT_EQ(manager_.removed[u"\\gone.txt"].data, "abcd");
    } else {
      EXPECT_EQ(manager_.files.count(u"\\first.txt"), 0u);
      EXPECT_EQ(manager_.files[u"\\second.txt"].data, "abcd");
    }
  }
  // Counts both rounds together: removing an open file must not turn into a rename.
  EXPECT_TRUE(SeenOf(10).size() == 1u) << "only the rename of the test reached the client";
}

// The kernel takes the attributes a change replies with whole, its size
// too: after a file was written and closed, a change of its times or mode
// must not bring back the size it had when it was made.
TEST_F(FsdTest, AChangeRepliesWithTheServersAttributes) {
  MountServed('X');
  const struct {
    const char* name;
    std::function<int(const std::string&)> change;
    uint32_t accessTime, modificationTime;  // 0: as the client keeps it
  } cases[] = {
      {"/both-times", [](const std::string& p) { struct utimbuf t = {111, 222}; return utime(p.c_str(), &t); }, 111,
       222},
      {"/one-time",
       [](const std::string& p) {
         struct timespec t[2] = {{0, UTIME_OMIT}, {333, 0}};
         return utimensat(AT_FDCWD, p.c_str(), t, 0);
       },
       0, 333},
      {"/mode", [](const std::string& p) { return chmod(p.c_str(), 0600); }, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is created empty and then grows to 5 bytes, so a stale size in the reply would make
    // the stat below give 0.
    testsupport::WriteFileText(Path(c.name), "12345");
    ASSERT_EQ(c.change(Path(c.name)), 0) << strerror(errno);
    struct stat st;
    ASSERT_EQ(stat(Path(c.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 5);
    std::lock_guard<std::mutex> guard(manager_.lock);
    std::u16string name = u"\\" + std::u16string(c.name + 1, c.name + strlen(c.name));
    ASSERT_EQ(manager_.files.count(name), 1u);
    const _File& f = manager_.files[name];
    EXPECT_EQ(f.data, "12345");
    // A 0 in the table stands for a time the change did not set; the value the manager holds is
    // expected then.
    EXPECT_EQ(st.st_atime, c.accessTime ? c.accessTime : f.accessTime);
    EXPECT_EQ(st.st_mtime, c.modificationTime ? c.modificationTime : f.modificationTime);
  }
}

// A file is closed and its times set at once (rsync and tar do so): the
// kernel releases the file after close returns, so the change may arrive
// while that release is on its way, and must not go on the key it closes.
TEST_F(FsdTest, TimesSetRightAfterCloseDoNotRaceTheRelease) {
  MountServed('X');
  for (int i = 0; i < 200; ++i) {
    std::string name = "/closed-" + std::to_string(i);
    int fd = open(Path(name).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(close(fd), 0);
    struct utimbuf times = {1000 + i, 2000 + i};
    // If the change went out on a key already closed, Answer would refuse it and utime would fail.
    // Two hundred rounds give the late release many chances to collide.
    ASSERT_EQ(utime(Path(name).c_str(), &times), 0) << name << ": " << strerror(errno);
  }
  std::lock_guard<std::mutex> guard(manager_.lock);
  EXPECT_EQ(manager_.files[u"\\closed-199"].modificationTime, 2199u);
}

}  // namespace
