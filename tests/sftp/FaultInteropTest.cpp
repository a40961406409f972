// A drive connected to OpenSSH's sftp-server whose socket calls fail on
// demand (tests/support/FaultInjection.h): a send that fails half-way
// through a packet, a receive that fails while a reply is awaited. Each
// ends the connection with a network failure at once, never a wait for the
// reply time-out, and the drive connects again afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>

#include "connection/DriveConnection.h"
#include "connection/Session.h"
#include "connection/sftp/SftpEngine.h"
#include "tests/sftp/DriveTestSupport.h"
#include "tests/support/FaultInjection.h"

namespace {

using sftptest::DrivePtr;
using sftptest::DriveServerT;
using testsupport::RecordingDelegateT;
using testsupport::SystemCallFaultT;

// Far beyond what a failing call needs, far below a hang's length.
constexpr auto kBound = std::chrono::seconds(20);

// The first send from now writes half its bytes; every send after it fails.
std::atomic<int> g_sends{0};

ssize_t SendHalfThenFail(int fd, const void* buffer, size_t length, int flags) {
  if (++g_sends == 1 && length > 1) return DefaultSystemCalls().send(fd, buffer, length / 2, flags);
  errno = ECONNRESET;
  return -1;
}

class DriveFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<DriveServerT>(false);
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    server_->Configure(&session_, server_->RemoteDirectory());
    std::string why;
    drive_ = sftptest::ConnectDrive(server_.get(), &delegate_, &session_, &why);
    ASSERT_TRUE(drive_) << why;
    ASSERT_EQ(drive_->Open(drive_.get(), "file.bin", OpenCreate | OpenWriteAccess | OpenReadAccess, &handle_, &info_),
              Success);
  }

  void TearDown() override {
    RestoreSystemCalls();
    if (drive_) drive_->Disconnect(drive_.get(), 0);
  }

  // After the fault: the connection is lost, every call says so, and a new
  // connect with the real calls serves again.
  void ExpectLostThenReconnect() {
    EXPECT_EQ(drive_->CheckConnection(drive_.get()), ConnectionLost);
    DirectoryEntry entry;
    EXPECT_EQ(drive_->GetAttributes(drive_.get(), "file.bin", &entry), ConnectionLost);
    EXPECT_EQ(drive_->Close(drive_.get(), handle_), ConnectionLost);
    RestoreSystemCalls();
    EXPECT_EQ(drive_->Disconnect(drive_.get(), 1), Success);
    int code = 0;
    ASSERT_EQ(drive_->Connect(drive_.get(), &session_, &code), Success) << code;
    EXPECT_EQ(drive_->GetAttributes(drive_.get(), "file.bin", &entry), Success);
  }

  std::unique_ptr<DriveServerT> server_;
  RecordingDelegateT delegate_;
  SessionT session_;
  DrivePtr drive_;
  FileHandle* handle_ = nullptr;
  FileInfo info_;
};

TEST_F(DriveFaultTest, SendFailingMidPacketEndsTheConnection) {
  std::string data(60000, 'w');
  g_sends = 0;
  SetSystemCall(&_SystemCalls::send, SendHalfThenFail);
  auto start = std::chrono::steady_clock::now();
  int n = static_cast<int>(data.size());
  DriveStatus status = drive_->Write(drive_.get(), handle_, 0, 0, &n, data.data());
  EXPECT_LT(std::chrono::steady_clock::now() - start, kBound);
  EXPECT_EQ(status, ConnectionLost) << DriveStatusName(status);
  EXPECT_GE(g_sends.load(), 2);
  ExpectLostThenReconnect();
}

TEST_F(DriveFaultTest, ReceiveFailingWhileAReplyIsAwaitedEndsTheConnection) {
  SystemCallFaultT<&_SystemCalls::recv> fault;
  fault.FailAll(ECONNRESET);
  auto start = std::chrono::steady_clock::now();
  DirectoryEntry entry;
  DriveStatus status = drive_->GetAttributes(drive_.get(), "file.bin", &entry);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kBound);
  EXPECT_EQ(status, ConnectionLost) << DriveStatusName(status);
  EXPECT_GE(fault.Failed(), 1);
  ExpectLostThenReconnect();
}

}  // namespace
