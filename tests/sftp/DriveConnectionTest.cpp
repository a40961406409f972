// The drive connection without a server: the operations that make no
// requests, what a connection does before its first Connect, and misuse.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "connection/DriveConnection.h"
#include "connection/DriveConnectionImpl.h"
#include "connection/sftp/SftpEngine.h"
#include "connection/sftp/SftpProtocol.h"

namespace {

// The connection is a table of function pointers that take the object itself, so it is released
// through its own Destroy rather than with delete.
struct DriveDeleter {
  void operator()(_DriveConnection* drive) const { drive->Destroy(drive); }
};
using DrivePtr = std::unique_ptr<_DriveConnection, DriveDeleter>;

// The return value tells whether existing content survives the open, separately from the flags:
// OpenSupersede with write access asks for SSH_FXF_WRITE alone, yet answers false.
TEST(DriveConnectionTest, OpenFlagsFollowAccessAndDisposition) {
  DrivePtr drive(CreateTarnwick(nullptr));
  const struct {
    uint32_t mode;
    uint32_t flags;
    bool keepsContent;
  } cases[] = {
      {OpenExisting | OpenReadAccess, SSH_FXF_READ, true},
      {OpenExisting | OpenReadAccess | OpenWriteAccess, SSH_FXF_READ | SSH_FXF_WRITE, true},
      {OpenIf | OpenWriteAccess, SSH_FXF_WRITE, true},
      {OpenCreate | OpenWriteAccess, SSH_FXF_WRITE | SSH_FXF_CREAT, false},
      {OpenOverwriteIf | OpenWriteAccess, SSH_FXF_WRITE | SSH_FXF_CREAT, false},
      {OpenOverwriteIf | OpenIf, 0, true},  // with OpenIf, OverwriteIf adds no CREAT
      {OpenSupersede | OpenWriteAccess, SSH_FXF_WRITE, false},
      {OpenOverwrite | OpenReadAccess, SSH_FXF_READ, false},
      {OpenExisting | OpenAppendAccess | OpenWriteThrough, 0, true},
      {OpenDirectory | OpenExisting, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // A value no case expects, so a call that leaves the flags unwritten fails, also in the rows
    // that expect 0.
    uint32_t flags = 0xFFFFFFFF;
    EXPECT_EQ(drive->GetOpenFlags(drive.get(), c.mode, &flags), c.keepsContent);
    EXPECT_EQ(flags, c.flags);
  }
}

TEST(DriveConnectionTest, BeforeTheFirstConnectNothingIsSent) {
  DrivePtr drive(CreateTarnwick(nullptr));
  EXPECT_EQ(drive->CheckConnection(drive.get()), ConnectionLost);
  // The engine fails every request at once, without waiting.
  SftpAttributes attributes;
  uint32_t status = 0;
  EXPECT_FALSE(SftpStat(GetDriveState(drive.get())->sftp, "/", &attributes, &status));
  EXPECT_EQ(status, static_cast<uint32_t>(SSH_FX_CONNECTION_LOST));
  char relative[16];
  // An empty base takes nothing away; the answer is cut to the buffer.
  EXPECT_EQ(drive->GetRelativePath(drive.get(), "/home/u/file", relative, sizeof relative), Success);
  EXPECT_STREQ(relative, "/home/u/file");
  // Eight bytes hold the seven characters of "/home/u" and the terminator; the cut still counts as
  // Success.
  EXPECT_EQ(drive->GetRelativePath(drive.get(), "/home/u/a-long-file-name", relative, 8), Success);
  EXPECT_STREQ(relative, "/home/u");
  EXPECT_EQ(drive->Disconnect(drive.get(), 1), Success);
  EXPECT_EQ(drive->CheckConnection(drive.get()), ConnectionLost);
}

TEST(DriveConnectionTest, StatusNames) {
  const char* names[] = {"Success",        "EndOfFile",     "NoSuchFile",       "NoMoreFiles",   "ObjectNameNotFound",
                         "InvalidPath",    "AlreadyExists", "FileIsADirectory", "NotADirectory", "PermissionDenied",
                         "ConnectionLost", "TimedOut",      "GeneralError",     "DirectoryNotEmpty", "MaxStatus"};
  // The loop includes MaxStatus itself, so the array needs a name for each value from 0 up to it,
  // in the order of the enum. A status added in the middle shifts all the names behind it.
  for (int i = 0; i <= MaxStatus; ++i) EXPECT_STREQ(DriveStatusName(i), names[i]);
  EXPECT_STREQ(DriveStatusName(-1), "Unknown");
  EXPECT_STREQ(DriveStatusName(MaxStatus + 1), "Unknown");
}

// Each EXPECT_DEATH runs its call in a child process, so the drive here outlives all of them and
// can be used again in the next line. The empty pattern accepts whatever the dying process prints.
TEST(DriveConnectionDeathTest, MisuseIsFatal) {
  DrivePtr drive(CreateTarnwick(nullptr));
  FileInfo info;
  FileHandle* handle = nullptr;
  char buffer[8];
  EXPECT_DEATH(drive->Open(drive.get(), nullptr, OpenExisting, &handle, &info), "");
  EXPECT_DEATH(drive->Open(drive.get(), "x", OpenExisting, nullptr, &info), "");
  EXPECT_DEATH(drive->GetAttributes(drive.get(), "x", nullptr), "");
  EXPECT_DEATH(drive->Close(drive.get(), nullptr), "");
  EXPECT_DEATH(drive->ResolvePath(drive.get(), ".", nullptr, 8), "");
  EXPECT_DEATH(drive->GetRelativePath(drive.get(), nullptr, buffer, sizeof buffer), "");
  EXPECT_DEATH(drive->GetOpenFlags(drive.get(), OpenExisting, nullptr), "");
  EXPECT_DEATH(drive->Rename(drive.get(), "a", nullptr), "");
}

TEST(DriveConnectionDeathTest, TransfersLongerThanAPipelineAreFatal) {
  // 524288 bytes is the most one Read or Write moves; more is a caller error.
  DrivePtr drive(CreateTarnwick(nullptr));
  _SftpClient* client = GetDriveState(drive.get())->sftp;
  _Block* handle = BlockNew();
  // One byte longer than the limit, so the buffer really covers the length that is passed and the
  // length alone is what the calls object to.
  std::vector<uint8_t> data(kDriveMaxIoLength + 1);
  int32_t length = kDriveMaxIoLength + 1;
  uint32_t status = 0;
  EXPECT_DEATH(SftpRead(client, handle, 0, &length, data.data(), &status), "");
  EXPECT_DEATH(SftpWrite(client, handle, 0, &length, data.data(), &status), "");
  // A negative length is as fatal as one that is too long.
  length = -1;
  EXPECT_DEATH(SftpRead(client, handle, 0, &length, data.data(), &status), "");
  // Within the limit, without a session: status 7 at once.
  length = kDriveMaxIoLength;
  EXPECT_FALSE(SftpRead(client, handle, 0, &length, data.data(), &status));
  EXPECT_EQ(status, static_cast<uint32_t>(SSH_FX_CONNECTION_LOST));
  // The length goes in as the bytes wanted and comes back as the bytes moved, which is 0 on
  // failure.
  EXPECT_EQ(length, 0);
  BlockFree(handle);
}

}  // namespace
