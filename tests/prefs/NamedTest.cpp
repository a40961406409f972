// Named mutexes, events and mappings shared between a test process and
// children it forks; each child opens its own handles after the fork.
#include "platform/named.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>

namespace {

const HANDLE kMemoryBacked = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

// A forked child that runs body and exits with its result; it can tell the
// parent it has reached a point by writing one byte to the pipe.
struct ChildT {
  pid_t pid = -1;
  int readyFd = -1;

  explicit ChildT(const std::function<int(int readyFd)>& body) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(fds[0]);
      _exit(body(fds[1]));
    }
    close(fds[1]);
    readyFd = fds[0];
  }
  ~ChildT() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (readyFd >= 0) close(readyFd);
  }
  // True when the child said it is ready (false when it ended first).
  bool AwaitReady() const {
    char byte;
    return read(readyFd, &byte, 1) == 1;
  }
  // The child's exit code, or -1 when it did not exit normally.
  int Join() {
    int status = 0;
    pid_t ended = waitpid(pid, &status, 0);
    pid = -1;
    return ended > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void Kill() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

void SignalReady(int fd) {
  char byte = 1;
  (void)!write(fd, &byte, 1);
}

TEST(NamedMutexTest, OwnershipPassesBetweenProcessesAndComesFreeWhenItsHolderDies) {
  HANDLE mine = CreateMutexA(nullptr, TRUE, "QUILLMERE_TEST_MUTEX");
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  // The owning thread may take it again; every take needs its release.
  EXPECT_EQ(WaitForNamedObject(mine, 0), WAIT_OBJECT_0);

  ChildT child([](int readyFd) {
    HANDLE second = CreateMutexA(nullptr, TRUE, "QUILLMERE_TEST_MUTEX");
    if (!second || GetLastError() != static_cast<DWORD>(ERROR_ALREADY_EXISTS)) return 10;
    if (WaitForNamedObject(second, 0) != WAIT_TIMEOUT) return 11;
    if (ReleaseMutex(second) || GetLastError() != static_cast<DWORD>(ERROR_NOT_OWNER)) return 12;
    SignalReady(readyFd);
    // A normal release by the parent: not abandoned.
    if (WaitForNamedObject(second, 10000) != WAIT_OBJECT_0) return 13;
    SignalReady(readyFd);
    pause();  // holds the mutex until killed
    return 14;
  });
  ASSERT_TRUE(child.AwaitReady());
  EXPECT_TRUE(ReleaseMutex(mine));
  EXPECT_TRUE(ReleaseMutex(mine));
  EXPECT_FALSE(ReleaseMutex(mine));
  ASSERT_TRUE(child.AwaitReady());
  EXPECT_EQ(WaitForNamedObject(mine, 20), WAIT_TIMEOUT);

  // The holder dies: the mutex comes free and reports its abandonment once.
  child.Kill();
  EXPECT_EQ(WaitForNamedObject(mine, 10000), WAIT_ABANDONED);
  EXPECT_TRUE(ReleaseMutex(mine));
  EXPECT_EQ(WaitForNamedObject(mine, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(mine));
  EXPECT_TRUE(CloseHandle(mine));
}

TEST(NamedMutexTest, AnotherThreadOfTheProcessWaitsForTheOwner) {
  HANDLE mutex = CreateMutexA(nullptr, TRUE, "QUILLMERE_TEST_THREADS");
  ASSERT_NE(mutex, nullptr);
  struct Probe {
    HANDLE mutex;
    DWORD result;
  } probe{mutex, 0};
  HANDLE thread = CreateThread(
      [](void* parameter) -> DWORD {
        Probe* p = static_cast<Probe*>(parameter);
        p->result = WaitForNamedObject(p->mutex, 20);
        return 0;
      },
      &probe);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(probe.result, WAIT_TIMEOUT);
  CloseHandle(thread);
  EXPECT_TRUE(ReleaseMutex(mutex));
  CloseHandle(mutex);
}

TEST(NamedObjectTest, OpenFindsOnlyObjectsWithAnOpenHandle) {
  // Nothing open yet, and after the last handle closes, nothing again.
  EXPECT_EQ(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "QUILLMERE_TEST_GONE"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  HANDLE created = CreateMutexA(nullptr, FALSE, "QUILLMERE_TEST_GONE");
  ASSERT_NE(created, nullptr);
  HANDLE opened = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "QUILLMERE_TEST_GONE");
  ASSERT_NE(opened, nullptr);
  CloseHandle(opened);
  CloseHandle(created);
  EXPECT_EQ(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "QUILLMERE_TEST_GONE"), nullptr);
  EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, "QUILLMERE_TEST_GONE"), nullptr);
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "QUILLMERE_TEST_GONE"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  for (const char* bad : {"", "a/b"}) {
    EXPECT_EQ(CreateMutexA(nullptr, FALSE, bad), nullptr) << bad;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << bad;
  }
  EXPECT_EQ(CreateMutexA(nullptr, FALSE, nullptr), nullptr);
  // Handles of another kind are not named objects.
  HANDLE plain = CreateEvent(false, true);
  EXPECT_EQ(WaitForNamedObject(plain, 0), WAIT_FAILED);
  EXPECT_FALSE(SetNamedEvent(plain));
  EXPECT_FALSE(ReleaseMutex(plain));
  CloseHandle(plain);
}

TEST(NamedEventTest, SetInOneProcessWakesAWaitInAnother) {
  HANDLE ready = CreateEventA(nullptr, FALSE, FALSE, "QUILLMERE_TEST_READY");
  HANDLE done = CreateEventA(nullptr, TRUE, FALSE, "QUILLMERE_TEST_DONE");
  ASSERT_NE(ready, nullptr);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(WaitForNamedObject(done, 20), WAIT_TIMEOUT);

  ChildT child([](int readyFd) {
    HANDLE childReady = OpenEventA(EVENT_ALL_ACCESS, FALSE, "QUILLMERE_TEST_READY");
    HANDLE childDone = CreateEventA(nullptr, TRUE, FALSE, "QUILLMERE_TEST_DONE");
    if (!childReady || !childDone || GetLastError() != static_cast<DWORD>(ERROR_ALREADY_EXISTS)) return 10;
    SignalReady(readyFd);
    if (WaitForNamedObject(childReady, 10000) != WAIT_OBJECT_0) return 11;
    // Auto-reset: that wait took the signal.
    if (WaitForNamedObject(childReady, 20) != WAIT_TIMEOUT) return 12;
    if (!SetNamedEvent(childDone)) return 13;
    return 0;
  });
  ASSERT_TRUE(child.AwaitReady());
  EXPECT_TRUE(SetNamedEvent(ready));
  EXPECT_EQ(WaitForNamedObject(done, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(child.Join(), 0);

  // Manual reset: stays set for every wait until reset.
  EXPECT_EQ(WaitForNamedObject(done, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForNamedObject(done, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ResetNamedEvent(done));
  EXPECT_EQ(WaitForNamedObject(done, 0), WAIT_TIMEOUT);
  CloseHandle(ready);
  CloseHandle(done);
}

TEST(NamedEventTest, WaitsTogetherWithOtherObjectsThroughItsDescriptor) {
  HANDLE ready = CreateEventA(nullptr, FALSE, FALSE, "QUILLMERE_TEST_POLLED");
  ASSERT_NE(ready, nullptr);
  ASSERT_GE(GetNamedEventDescriptor(ready), 0);
  HANDLE plain = CreateEvent(false, false);
  EXPECT_EQ(GetNamedEventDescriptor(plain), -1);
  HANDLE readyWait = CreateEvent(true, false);
  BindEventDescriptor(readyWait, GetNamedEventDescriptor(ready), POLLIN);
  HANDLE stop = CreateEvent(false, false);
  HANDLE both[] = {stop, readyWait};
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 20), WAIT_TIMEOUT);

  ChildT child([](int) {
    HANDLE childReady = OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, "QUILLMERE_TEST_POLLED");
    return childReady && SetNamedEvent(childReady) ? 0 : 10;
  });
  EXPECT_EQ(child.Join(), 0);
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 10000), WAIT_OBJECT_0 + 1);
  // That wait did not take it; the named wait does, and the level drops.
  EXPECT_EQ(WaitForNamedObject(ready, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT);
  // Set and reset by hand move the level too.
  EXPECT_TRUE(SetNamedEvent(ready));
  EXPECT_TRUE(SetNamedEvent(ready));
  EXPECT_EQ(WaitForSingleObject(readyWait, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ResetNamedEvent(ready));
  EXPECT_EQ(WaitForSingleObject(readyWait, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForNamedObject(ready, 0), WAIT_TIMEOUT);
  // An event made set starts with the level up.
  HANDLE initiallySet = CreateEventA(nullptr, TRUE, TRUE, "QUILLMERE_TEST_INITIALLY_SET");
  ASSERT_NE(initiallySet, nullptr);
  BindEventDescriptor(readyWait, GetNamedEventDescriptor(initiallySet), POLLIN);
  EXPECT_EQ(WaitForSingleObject(readyWait, 0), WAIT_OBJECT_0);
  CloseHandle(initiallySet);
  BindEventDescriptor(readyWait, -1, 0);
  for (HANDLE handle : {ready, plain, readyWait, stop}) CloseHandle(handle);
}

TEST(NamedMappingTest, BytesWrittenByOneProcessAreReadByAnother) {
  HANDLE mapping = CreateFileMappingA(kMemoryBacked, nullptr, PAGE_READWRITE, 0, 1048,
                                      "QUILLMERE_TEST_SHARED");
  ASSERT_NE(mapping, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  unsigned char* view = static_cast<unsigned char*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view[0], 0);
  EXPECT_EQ(view[1047], 0);

  ChildT child([](int) {
    HANDLE opened = OpenFileMappingA(FILE_MAP_WRITE, FALSE, "QUILLMERE_TEST_SHARED");
    if (!opened) return 10;
    unsigned char* childView = static_cast<unsigned char*>(MapViewOfFile(opened, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (!childView) return 11;
    for (int i = 0; i < 1048; ++i) childView[i] = static_cast<unsigned char>(i * 7);
    return UnmapViewOfFile(childView) ? 0 : 12;
  });
  EXPECT_EQ(child.Join(), 0);
  for (int i = 0; i < 1048; ++i) ASSERT_EQ(view[i], static_cast<unsigned char>(i * 7)) << i;

  // A second create finds the existing mapping with its size and contents.
  HANDLE again = CreateFileMappingA(kMemoryBacked, nullptr, PAGE_READWRITE, 0, 16,
                                    "QUILLMERE_TEST_SHARED");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(MapViewOfFile(again, FILE_MAP_ALL_ACCESS, 0, 0, 1049), nullptr);
  unsigned char* whole = static_cast<unsigned char*>(MapViewOfFile(again, FILE_MAP_READ, 0, 0, 1048));
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(whole[1047], static_cast<unsigned char>(1047 * 7));
  EXPECT_TRUE(UnmapViewOfFile(whole));
  EXPECT_FALSE(UnmapViewOfFile(whole));
  EXPECT_TRUE(UnmapViewOfFile(view));
  CloseHandle(again);
  CloseHandle(mapping);
}

}  // namespace

namespace {

TEST(NamedEventTest, TheOrdinaryWaitsAndEventCallsTakeNamedObjects) {
  HANDLE named = CreateEventA(nullptr, FALSE, FALSE, "QUILLMERE_TEST_ORDINARY");
  HANDLE mutex = CreateMutexA(nullptr, FALSE, "QUILLMERE_TEST_ORDINARY_MUTEX");
  ASSERT_NE(named, nullptr);
  ASSERT_NE(mutex, nullptr);
  HANDLE stop = CreateEvent(false, false);
  HANDLE both[] = {stop, named};
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 20), WAIT_TIMEOUT);

  // Set from another process with the ordinary call: the wait among other
  // objects returns its index and takes the auto-reset event.
  ChildT child([](int) {
    HANDLE childEvent = OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, "QUILLMERE_TEST_ORDINARY");
    return childEvent && SetEvent(childEvent) ? 0 : 10;
  });
  EXPECT_EQ(child.Join(), 0);
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 10000), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForSingleObject(named, 0), WAIT_TIMEOUT) << "the wait took the event";
  EXPECT_TRUE(SetEvent(named));
  EXPECT_TRUE(ResetEvent(named));
  EXPECT_EQ(WaitForSingleObject(named, 0), WAIT_TIMEOUT);
  // A plain event ahead of it still wins when both are set.
  SetEvent(named);
  SetEvent(stop);
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(named, 0), WAIT_OBJECT_0);

  // A mutex is waited for alone; it has no descriptor to wait among others.
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(mutex));
  HANDLE withMutex[] = {stop, mutex};
  EXPECT_EQ(WaitForMultipleObjects(2, withMutex, FALSE, 0), WAIT_FAILED);
  EXPECT_FALSE(SetEvent(mutex));
  CloseHandle(stop);
  CloseHandle(mutex);
  CloseHandle(named);
}

}  // namespace
