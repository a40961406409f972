// Device I/O over the runtime directory's sockets: waiting and overlapped
// calls, completions in any order, and what closing either side does to
// calls still pending.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/device.h"
#include "platform/environment.h"

namespace {

const char kName[] = "\\\\.\\TestDevice";

// A device that accepts one handle and hands its calls to the test.
class DeviceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = OpenDeviceListener(kName);
    ASSERT_GE(listener_, 0) << strerror(errno);
  }
  void TearDown() override {
    if (peer_) CloseDevicePeer(peer_);
    CloseDeviceListener(kName, listener_);
  }

  HANDLE Open(DWORD flags) {
    std::thread accepter([this] { peer_ = AcceptDevicePeer(listener_); });
    HANDLE handle = CreateFileA(kName, 0, 0, nullptr, OPEN_EXISTING, flags, nullptr);
    accepter.join();
    return handle;
  }

  _DeviceCall Receive() {
    _DeviceCall call{};
    EXPECT_TRUE(ReceiveDeviceCall(peer_, &call));
    return call;
  }

  int listener_ = -1;
  _DevicePeer* peer_ = nullptr;
};

TEST_F(DeviceFixture, WaitingCallsCompleteInAnyOrderAcrossThreads) {
  HANDLE device = Open(0);
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  EXPECT_EQ(DevicePeerProcess(peer_), getpid());

  // Two threads call at once; the device answers the second first, each
  // with its input reversed, so a crossed reply would show.
  std::string results[2];
  std::thread callers[2];
  for (int i = 0; i < 2; ++i) {
    callers[i] = std::thread([&, i] {
      std::string input = i == 0 ? "first" : "second";
      char output[16] = {};
      DWORD returned = 99;
      BOOL ok = DeviceIoControl(device, 0x222000 + i, input.data(), static_cast<DWORD>(input.size()), output,
                                sizeof output, &returned, nullptr);
      results[i] = ok ? std::string(output, returned) : "failed";
    });
  }
  _DeviceCall a = Receive();
  _DeviceCall b = Receive();
  for (_DeviceCall* call : {&b, &a}) {
    EXPECT_EQ(call->outputCapacity, 16u);
    std::string reply(call->input.rbegin(), call->input.rend());
    ASSERT_TRUE(CompleteDeviceCall(peer_, call->callId, 0, reply.data(), static_cast<DWORD>(reply.size())));
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(results[0], "tsrif");
  EXPECT_EQ(results[1], "dnoces");
  EXPECT_EQ(a.code + b.code, 2u * 0x222000 + 1);

  // A device error reaches the caller as the last error, with no output.
  std::thread failing([&] {
    _DeviceCall call = Receive();
    CompleteDeviceCall(peer_, call.callId, ERROR_ACCESS_DENIED, nullptr, 0);
  });
  DWORD word = 0, returned = 7;
  EXPECT_FALSE(DeviceIoControl(device, 1, &word, 4, &word, 4, &returned, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(returned, 0u);
  failing.join();
  CloseHandle(device);
}

TEST_F(DeviceFixture, OverlappedCallStaysPendingUntilTheDeviceCompletesIt) {
  HANDLE device = Open(FILE_FLAG_OVERLAPPED);
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  HANDLE event = CreateEvent(false, false);
  OVERLAPPED overlapped = {};
  overlapped.hEvent = event;
  uint8_t serial[8] = {1};
  std::vector<uint8_t> buffer(1088, 0xEE);
  EXPECT_FALSE(DeviceIoControl(device, 0x222000, serial, 8, buffer.data(), 1088, nullptr, &overlapped));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));

  DWORD bytes = 0;
  EXPECT_FALSE(GetOverlappedResult(device, &overlapped, &bytes, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
  EXPECT_EQ(WaitForSingleObject(event, 50), WAIT_TIMEOUT);

  _DeviceCall call = Receive();
  EXPECT_EQ(call.input, std::vector<uint8_t>(serial, serial + 8));
  // More than the caller can hold is refused on the device's side.
  std::vector<uint8_t> record(1089, 0x42);
  EXPECT_FALSE(CompleteDeviceCall(peer_, call.callId, 0, record.data(), 1089));
  ASSERT_TRUE(CompleteDeviceCall(peer_, call.callId, 0, record.data(), 40));
  EXPECT_FALSE(CompleteDeviceCall(peer_, call.callId, 0, record.data(), 40)) << "completed twice";

  EXPECT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
  // The event was consumed by the wait; the result is still there.
  EXPECT_TRUE(GetOverlappedResult(device, &overlapped, &bytes, TRUE));
  EXPECT_EQ(bytes, 40u);
  EXPECT_EQ(buffer[39], 0x42);
  EXPECT_EQ(buffer[40], 0xEE);
  CloseHandle(device);
  CloseHandle(event);
}

TEST_F(DeviceFixture, ClosingEitherSideFinishesPendingCalls) {
  // Closing the handle aborts its fetches; afterwards nothing is written
  // into their buffers, so they can be freed.
  HANDLE device = Open(FILE_FLAG_OVERLAPPED);
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  OVERLAPPED overlapped[3] = {};
  HANDLE events[3];
  std::vector<std::vector<uint8_t>> buffers(3, std::vector<uint8_t>(64, 0));
  for (int i = 0; i < 3; ++i) {
    events[i] = CreateEvent(false, false);
    overlapped[i].hEvent = events[i];
    DeviceIoControl(device, 0x222000, nullptr, 0, buffers[i].data(), 64, nullptr, &overlapped[i]);
  }
  for (int i = 0; i < 3; ++i) Receive();
  CloseHandle(device);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(WaitForSingleObject(events[i], 0), WAIT_OBJECT_0);
    EXPECT_EQ(overlapped[i].Internal, static_cast<uintptr_t>(ERROR_OPERATION_ABORTED));
    CloseHandle(events[i]);
  }
  _DeviceCall after{};
  EXPECT_FALSE(ReceiveDeviceCall(peer_, &after)) << "the device sees the handle closed";
  CloseDevicePeer(peer_);

  // The device going away breaks a waiting call and every later one.
  device = Open(0);
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  std::thread closer([&] {
    Receive();
    ShutdownDevicePeer(peer_);
  });
  DWORD word = 0;
  EXPECT_FALSE(DeviceIoControl(device, 1, &word, 4, &word, 4, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  closer.join();
  EXPECT_FALSE(DeviceIoControl(device, 1, &word, 4, &word, 4, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  CloseHandle(device);
}

// An overlapped call and what its bound completion callback saw.
struct _BoundCall {
  OVERLAPPED overlapped;
  std::atomic<int> calls;
  std::atomic<DWORD> error;
  std::atomic<DWORD> bytes;
};

void RecordCompletion(DWORD error, DWORD bytes, OVERLAPPED* overlapped) {
  _BoundCall* call = reinterpret_cast<_BoundCall*>(overlapped);
  call->error = error;
  call->bytes = bytes;
  ++call->calls;
}

void OtherCompletion(DWORD, DWORD, OVERLAPPED*) {}

TEST_F(DeviceFixture, ABoundCallbackRunsInsteadOfTheEventAndForTheCallsCloseEnds) {
  HANDLE waiting = Open(0);
  ASSERT_NE(waiting, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(BindIoCompletionCallback(waiting, RecordCompletion, 0)) << "a waiting handle has nothing to call back";
  CloseHandle(waiting);
  CloseDevicePeer(peer_);

  HANDLE device = Open(FILE_FLAG_OVERLAPPED);
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(BindIoCompletionCallback(device, RecordCompletion, 0));
  EXPECT_FALSE(BindIoCompletionCallback(device, OtherCompletion, 0)) << "bound once";

  HANDLE event = CreateEvent(false, false);
  _BoundCall calls[3];
  std::vector<std::vector<uint8_t>> buffers(3, std::vector<uint8_t>(64, 0xEE));
  for (int i = 0; i < 3; ++i) {
    calls[i].overlapped = OVERLAPPED{};
    calls[i].overlapped.hEvent = event;
    calls[i].calls = 0;
    EXPECT_FALSE(DeviceIoControl(device, 0x222000, nullptr, 0, buffers[i].data(), 64, nullptr, &calls[i].overlapped));
  }
  _DeviceCall first = Receive();
  Receive();
  Receive();
  std::vector<uint8_t> record(40, 0x42);
  ASSERT_TRUE(CompleteDeviceCall(peer_, first.callId, 0, record.data(), 40));
  for (int i = 0; i < 10000 && calls[0].calls == 0; ++i) Sleep(1);
  ASSERT_EQ(calls[0].calls, 1);
  EXPECT_EQ(calls[0].error, 0u);
  EXPECT_EQ(calls[0].bytes, 40u);
  EXPECT_EQ(buffers[0][39], 0x42);
  EXPECT_EQ(buffers[0][40], 0xEE);
  DWORD bytes = 0;
  EXPECT_TRUE(GetOverlappedResult(device, &calls[0].overlapped, &bytes, FALSE));
  EXPECT_EQ(bytes, 40u);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << "the callback takes the event's place";

  // The calls still pending when the handle closes are called back before
  // CloseHandle returns.
  CloseHandle(device);
  for (int i = 1; i < 3; ++i) {
    EXPECT_EQ(calls[i].calls, 1);
    EXPECT_EQ(calls[i].error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  }
  EXPECT_EQ(calls[0].calls, 1);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  CloseHandle(event);
}

TEST(DeviceNames, MissingStaleAndLiveDevices) {
  HANDLE device = CreateFileA(kName, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(device, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  for (const char* bad : {"Quillmere", "\\\\.\\", "\\\\.\\a/b", "\\\\.\\..", "C:\\x"}) {
    EXPECT_EQ(CreateFileA(bad, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE) << bad;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << bad;
  }

  // A socket file left by an owner that died is taken over; a live owner
  // keeps its device.
  std::string path = GetRuntimeSubdirectory("devices") + "/TestDevice";
  int stale = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(stale);
  int listener = OpenDeviceListener(kName);
  ASSERT_GE(listener, 0);
  EXPECT_EQ(OpenDeviceListener(kName), -1);
  EXPECT_EQ(errno, EADDRINUSE);
  CloseDeviceListener(kName, listener);
  EXPECT_EQ(access(path.c_str(), F_OK), -1);
}

}  // namespace
