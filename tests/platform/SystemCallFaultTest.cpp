// The platform layers when their system calls fail: events whose eventfd
// cannot be made, set or cleared, waits whose poll fails, device calls whose
// frame cannot be sent (by the caller or by the device), and registry
// changes whose SQLite statements fail at every point of their transaction.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/device.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "tests/support/FaultInjection.h"

namespace {

using testsupport::SystemCallFaultT;

// ---- events and waits ----

TEST(EventFaultTest, EventWithoutDescriptorIsNotMade) {
  SystemCallFaultT<&_SystemCalls::eventfd> fault;
  // Just the first eventfd call fails, so the second CreateEvent, still inside the fault's scope,
  // gets a real descriptor. One failed creation must not spoil the next.
  fault.FailNth(1, EMFILE);
  EXPECT_EQ(CreateEvent(true, false), nullptr);
  HANDLE next = CreateEvent(true, false);
  EXPECT_NE(next, nullptr);
  CloseHandle(next);
}

TEST(EventFaultTest, SetAndResetThatDidNotTakeSaySo) {
  HANDLE event = CreateEvent(true, false);
  ASSERT_NE(event, nullptr);
  {
    SystemCallFaultT<&_SystemCalls::write> fault;
    fault.FailNth(1, EIO);
    EXPECT_FALSE(SetEvent(event));
    EXPECT_EQ(fault.Failed(), 1);
  }
  // The failed write must leave the event clear, matching the FALSE that SetEvent returned.
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  // A signal arriving during the write is no failure.
  {
    SystemCallFaultT<&_SystemCalls::write> fault;
    fault.FailNth(1, EINTR);
    EXPECT_TRUE(SetEvent(event));
  }
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  {
    SystemCallFaultT<&_SystemCalls::read> fault;
    fault.FailNth(1, EIO);
    EXPECT_FALSE(ResetEvent(event));
  }
  // The failed read must leave the event set. It is a manual-reset event, so this wait does not
  // consume the signal and the ResetEvent below still has something to clear.
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ResetEvent(event));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  // Clearing an event that is clear already is no failure.
  EXPECT_TRUE(ResetEvent(event));
  CloseHandle(event);
}

DWORD ReturnSeven(void*) { return 7; }

TEST(EventFaultTest, ThreadWhoseEndCannotBeSignalledAtOnceStillEnds) {
  SystemCallFaultT<&_SystemCalls::write> fault;
  // Armed before the thread exists, because ReturnSeven returns at once and its end could be
  // signalled before a later fault took hold. Writes one to three fail, so the wait below succeeds
  // only if signalling is tried again.
  fault.FailNth(1, EIO, 3);
  HANDLE thread = CreateThread(ReturnSeven, nullptr);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(WaitForSingleObject(thread, 20000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 7u);
  EXPECT_EQ(fault.Failed(), 3);
  CloseHandle(thread);
}

TEST(EventFaultTest, WaitGoesOnWhenThePollIsShortOfMemoryAndFailsOnMisuse) {
  // Auto-reset and set from the start: the first successful wait takes the signal, so the later
  // waits in this test find the event clear.
  HANDLE event = CreateEvent(false, true);
  ASSERT_NE(event, nullptr);
  {
    SystemCallFaultT<&_SystemCalls::poll> fault;
    fault.FailNth(1, ENOMEM, 3);
    // Three polls fail with ENOMEM and the fourth finds the event set. Giving up on the first
    // error would return WAIT_FAILED here.
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(fault.Failed(), 3);
    // Interrupted, or short of memory until the time is up: a time-out.
    fault.FailNth(1, EINTR);
    EXPECT_EQ(WaitForSingleObject(event, 10), WAIT_TIMEOUT);
    // No poll succeeds from here on, so the time-out has to come from the wait's own reckoning of
    // the 20 ms, not from a poll that ran its time.
    fault.FailAll(EAGAIN);
    EXPECT_EQ(WaitForSingleObject(event, 20), WAIT_TIMEOUT);
    // A descriptor the poll refuses is the caller's mistake.
    fault.FailNth(1, EINVAL);
    // The event is clear and the wait has no limit, so treating EINVAL like ENOMEM and polling
    // again would hang here instead of failing.
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_FAILED);
  }
  CloseHandle(event);
}

// ---- devices ----

const char kDeviceName[] = "\\\\.\\FaultDevice";

// Plays both ends of a device connection in one process: the tests call through the handle that
// Open returns and act as the device through peer_.
class DeviceFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = OpenDeviceListener(kDeviceName);
    ASSERT_GE(listener_, 0) << strerror(errno);
  }
  void TearDown() override {
    // Comes first so that closing the peer and the listener runs on the real system calls.
    RestoreSystemCalls();
    if (peer_) CloseDevicePeer(peer_);
    CloseDeviceListener(kDeviceName, listener_);
  }
  HANDLE Open(DWORD flags) {
    // Accepting runs on its own thread while this one opens the device, so neither end has to
    // finish before the other starts. The join makes the write to peer_ visible before Open
    // returns.
    std::thread accepter([this] { peer_ = AcceptDevicePeer(listener_); });
    HANDLE handle = CreateFileA(kDeviceName, 0, 0, nullptr, OPEN_EXISTING, flags, nullptr);
    accepter.join();
    return handle;
  }

  int listener_ = -1;
  // Closed by TearDown unless null, so a test that closes the peer itself must also reset this.
  _DevicePeer* peer_ = nullptr;
};

TEST_F(DeviceFaultTest, CallWhoseFrameCannotBeSentFailsAndSoDoesTheNext) {
  for (DWORD flags : {DWORD{0}, DWORD{FILE_FLAG_OVERLAPPED}}) {
    SCOPED_TRACE(flags);
    HANDLE device = Open(flags);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    char output[8];
    DWORD returned = 0;
    {
      SystemCallFaultT<&_SystemCalls::sendmsg> fault;
      fault.FailNth(1, EPIPE);
      if (flags == 0) {
        EXPECT_FALSE(DeviceIoControl(device, 1, "in", 2, output, sizeof output, &returned, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
      } else {
        OVERLAPPED overlapped = {};
        // Manual-reset, so the wait below leaves it set for GetOverlappedResult, which is asked to
        // wait as well.
        overlapped.hEvent = CreateEvent(true, false);
        // An overlapped call reports a failed send in two stages: first ERROR_IO_PENDING as for
        // any pending call, then the broken pipe through the event and GetOverlappedResult.
        EXPECT_FALSE(DeviceIoControl(device, 1, "in", 2, output, sizeof output, &returned, &overlapped));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 20000), WAIT_OBJECT_0);
        EXPECT_FALSE(GetOverlappedResult(device, &overlapped, &returned, TRUE));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
        CloseHandle(overlapped.hEvent);
      }
      EXPECT_EQ(fault.Failed(), 1);
    }
    // The connection is gone for good: no half frame is ever followed by another.
    EXPECT_FALSE(DeviceIoControl(device, 2, "in", 2, output, sizeof output, &returned, nullptr));
    // The fault's scope has ended, so this error comes from the state of the connection and not
    // from an injected failure.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    _DeviceCall call{};
    // Neither call reached the device end, and its receive reports the loss instead of waiting for
    // a frame.
    EXPECT_FALSE(ReceiveDeviceCall(peer_, &call));
    CloseHandle(device);
    CloseDevicePeer(peer_);
    // Keeps TearDown from closing the same peer a second time.
    peer_ = nullptr;
  }
}

TEST_F(DeviceFaultTest, CompletionThatCannotBeSentIsReportedToTheDevice) {
  HANDLE device = Open(0);
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  BOOL ok = TRUE;
  DWORD error = 0;
  // Without an OVERLAPPED the call blocks until the device answers, so it needs its own thread
  // while this one plays the device.
  std::thread caller([&] {
    char output[8];
    DWORD returned = 0;
    ok = DeviceIoControl(device, 1, "in", 2, output, sizeof output, &returned, nullptr);
    // The last error belongs to the calling thread, so it is read here and not after the join.
    error = GetLastError();
  });
  _DeviceCall call{};
  ASSERT_TRUE(ReceiveDeviceCall(peer_, &call));
  {
    // Armed only once the request has arrived: the request is sent with sendmsg too, and an
    // earlier fault would hit that frame instead of the completion.
    SystemCallFaultT<&_SystemCalls::sendmsg> fault;
    fault.FailNth(1, ECONNRESET);
    EXPECT_FALSE(CompleteDeviceCall(peer_, call.callId, 0, "out", 3));
  }
  // The device gives up on the peer; the caller learns the device is gone.
  ShutdownDevicePeer(peer_);
  caller.join();
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
  CloseHandle(device);
}

// ---- the registry ----

// Values of one key as (name, data) pairs.
std::vector<std::pair<std::string, std::string>> ValuesOf(const char* path) {
  std::vector<std::pair<std::string, std::string>> values;
  HKEY key = nullptr;
  // A key that cannot be opened gives an empty list, which is how the rename test sees that a key
  // has gone.
  if (RegOpenKeyEx(HKEY_CURRENT_USER, path, KEY_READ, &key) != ERROR_SUCCESS) return values;
  for (const char* name : {"one", "two", "three"}) {
    char data[64];
    DWORD size = sizeof data;
    if (RegQueryValueExA(key, name, nullptr, data, &size) == ERROR_SUCCESS) values.emplace_back(name, std::string(data, size));
  }
  RegCloseKey(key);
  return values;
}

// A failed ASSERT leaves only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
// as well.
void PutValues(const char* path, const char* text) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, path, KEY_ALL_ACCESS, &key, nullptr), ERROR_SUCCESS);
  for (const char* name : {"one", "two", "three"}) {
    ASSERT_EQ(RegSetValueExA(key, name, REG_SZ, text, static_cast<DWORD>(strlen(text))), ERROR_SUCCESS);
  }
  RegCloseKey(key);
}

// Fails the first, second, ... SQLite call of one kind that change makes,
// until the change goes through untouched; after every failure the change
// has reported an error and left the hive as it was.
template <auto Entry>
void SweepFailures(const char* what, int error, const std::function<LONG()>& change,
                   const std::function<void()>& expectUnchanged) {
  SCOPED_TRACE(what);
  int failures = 0;
  // If the change makes five such calls, rounds 1 to 5 each fail one and round 6 finds no sixth
  // call to fail, so it ends the sweep. The limit turns a change that keeps failing into a test
  // failure.
  for (int nth = 1; nth <= 200; ++nth) {
    SCOPED_TRACE(nth);
    LONG result;
    int failed;
    {
      // The fault must end before expectUnchanged runs, since that check reads the registry
      // through SQLite as well.
      SystemCallFaultT<Entry> fault;
      fault.FailNth(nth, error);
      result = change();
      failed = fault.Failed();
    }
    if (failed == 0) {
      EXPECT_EQ(result, ERROR_SUCCESS);
      // Without at least one failure the change never used this entry, and the sweep would have
      // proved nothing.
      EXPECT_GT(failures, 0);
      return;
    }
    ++failures;
    EXPECT_NE(result, ERROR_SUCCESS);
    expectUnchanged();
  }
  ADD_FAILURE() << "the change never went through";
}

TEST(RegistryFaultTest, FailedStatementsLeaveValuesAsTheyWere) {
  const char kPath[] = "Software\\Faults\\Values";
  ASSERT_NO_FATAL_FAILURE(PutValues(kPath, "old"));
  auto old = ValuesOf(kPath);
  ASSERT_EQ(old.size(), 3u);
  auto overwrite = [&] {
    HKEY key = nullptr;
    LONG rc = RegOpenKeyEx(HKEY_CURRENT_USER, kPath, KEY_ALL_ACCESS, &key);
    if (rc != ERROR_SUCCESS) return rc;
    rc = RegSetValueExA(key, "two", REG_SZ, "new", 3);
    RegCloseKey(key);
    return rc;
  };
  auto unchanged = [&] { EXPECT_EQ(ValuesOf(kPath), old); };
  SweepFailures<&_SystemCalls::sqlite3_step>("step", SQLITE_IOERR, overwrite, unchanged);
  // The sweep ends with a change that went through, so "two" now holds "new". Without putting
  // "old" back, the next sweep's first check would fail.
  ASSERT_NO_FATAL_FAILURE(PutValues(kPath, "old"));
  SweepFailures<&_SystemCalls::sqlite3_prepare_v2>("prepare", SQLITE_NOMEM, overwrite, unchanged);
  ASSERT_NO_FATAL_FAILURE(PutValues(kPath, "old"));
  SweepFailures<&_SystemCalls::sqlite3_exec>("exec", SQLITE_FULL, overwrite, unchanged);
}

TEST(RegistryFaultTest, FailedTreeDeletionDeletesNothing) {
  const char kParent[] = "Software\\Faults\\Tree";
  // Several keys, one of them nested, so a deletion that stopped halfway would show up as a key
  // with missing values.
  auto build = [&] {
    ASSERT_NO_FATAL_FAILURE(PutValues("Software\\Faults\\Tree\\A", "a"));
    ASSERT_NO_FATAL_FAILURE(PutValues("Software\\Faults\\Tree\\A\\Deep", "deep"));
    ASSERT_NO_FATAL_FAILURE(PutValues("Software\\Faults\\Tree\\B", "b"));
  };
  ASSERT_NO_FATAL_FAILURE(build());
  auto whole = [&] {
    EXPECT_EQ(ValuesOf("Software\\Faults\\Tree\\A").size(), 3u);
    EXPECT_EQ(ValuesOf("Software\\Faults\\Tree\\A\\Deep").size(), 3u);
    EXPECT_EQ(ValuesOf("Software\\Faults\\Tree\\B").size(), 3u);
  };
  auto remove = [&] { return RegDeleteTree(HKEY_CURRENT_USER, kParent); };
  SweepFailures<&_SystemCalls::sqlite3_step>("step", SQLITE_IOERR, remove, whole);
  HKEY gone = nullptr;
  EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, kParent, KEY_READ, &gone), ERROR_FILE_NOT_FOUND);
  // The last round of the sweep really deleted the tree, so the next one needs it built again.
  ASSERT_NO_FATAL_FAILURE(build());
  SweepFailures<&_SystemCalls::sqlite3_exec>("exec", SQLITE_IOERR, remove, whole);
}

TEST(RegistryFaultTest, FlushReportsAFailedWriteThroughTheHandle) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\Faults\\Flush", KEY_ALL_ACCESS, &key, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExA(key, "kept", REG_SZ, "x", 1), ERROR_SUCCESS);
  {
    SystemCallFaultT<&_SystemCalls::sqlite3_step> fault;
    fault.FailAll(SQLITE_FULL);
    EXPECT_EQ(RegSetValueExA(key, "lost", REG_SZ, "y", 1), ERROR_CANTWRITE);
  }
  EXPECT_EQ(RegSetValueExA(key, "later", REG_SZ, "z", 1), ERROR_SUCCESS);
  // The successful write of "later" does not wipe out the failure of "lost": the handle remembers
  // it until a flush reports it.
  EXPECT_EQ(RegFlushKey(key), ERROR_CANTWRITE);
  EXPECT_EQ(RegFlushKey(key), ERROR_SUCCESS);  // reported once
  RegCloseKey(key);
}

TEST(RegistryFaultTest, RenameMovesTheTreeAndRefusesATakenName) {
  ASSERT_NO_FATAL_FAILURE(PutValues("Software\\Faults\\Rename\\From\\Below", "v"));
  ASSERT_NO_FATAL_FAILURE(PutValues("Software\\Faults\\Rename\\Taken", "t"));
  // "taken" collides with "Taken" because key names are compared without regard to case.
  EXPECT_EQ(RegRenameKey(HKEY_CURRENT_USER, "Software\\Faults\\Rename\\From", "taken"), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(RegRenameKey(HKEY_CURRENT_USER, "Software\\Faults\\Rename\\Missing", "To"), ERROR_FILE_NOT_FOUND);
  // The new name is a single path component, so a separator in it is refused.
  EXPECT_EQ(RegRenameKey(HKEY_CURRENT_USER, "Software\\Faults\\Rename\\From", "a\\b"), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegRenameKey(HKEY_CURRENT_USER, "Software\\Faults\\Rename\\From", "To"), ERROR_SUCCESS);
  EXPECT_EQ(ValuesOf("Software\\Faults\\Rename\\To\\Below").size(), 3u);
  EXPECT_TRUE(ValuesOf("Software\\Faults\\Rename\\From\\Below").empty());
  // Only the spelling changes.
  EXPECT_EQ(RegRenameKey(HKEY_CURRENT_USER, "Software\\Faults\\Rename\\To", "TO"), ERROR_SUCCESS);
  EXPECT_EQ(ValuesOf("Software\\Faults\\Rename\\to\\Below").size(), 3u);
}

}  // namespace
