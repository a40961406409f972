// The drive connection and quillmere-sftp against Paramiko's SFTP server
// with hostile answers: a DATA reply of no bytes before the end of a file
// fails the read (never an empty file reported as copied), and an entry of
// an absurd size is shown at the largest size there is without failing its
// folder; a server that answers every read with a third of the bytes asked
// for still gives the whole file, through the library and the tool.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "connection/DriveConnection.h"
#include "connection/Session.h"
#include "tests/fixtures/ParamikoServer.h"
#include "tests/sftp/DriveTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::CommandResult;
using testsupport::ParamikoServerT;

const char kUser[] = "quillmere-test";
const char kPassword[] = "Hostile-Sftp-Pw-4711";

class HostileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testsupport::MakeTempDirectory("hostile-root");
    testsupport::WriteFileText(root_ + "/plain.txt", "plain\n");
    server_ = std::make_unique<ParamikoServerT>(
        std::vector<std::string>{"--sftp-root", root_, "--scenario", "zero-data", "--scenario", "absurd-size",
                                 "--scenario", "short-reads", "--connections", "4", "--time-limit", "120"},
        std::vector<std::string>{std::string("PARAMIKO_SERVER_PASSWORD=") + kPassword});
    ASSERT_TRUE(server_->Start()) << server_->GetLogText();
  }

  sftptest::DrivePtr Connect() {
    session_.SetServer("127.0.0.1");
    session_.SetPort(server_->GetPort());
    session_.SetUsername(kUser);
    session_.SetPassword(kPassword);
    session_.SetAuthOption(AuthPassword);
    sftptest::DrivePtr drive(CreateTarnwick(delegate_.Get()));
    int error = 0;
    EXPECT_EQ(drive->Connect(drive.get(), &session_, &error), Success) << error << "\n" << server_->GetLogText();
    return drive;
  }

  CommandResult RunTool(const std::vector<std::string>& command) {
    setenv("QM_TEST_PASSWORD", kPassword, 1);
    std::vector<std::string> argv{QUILLMERE_SFTP_TOOL, "--password-env", "QM_TEST_PASSWORD", "--host-key", "any",
                                  std::string(kUser) + "@127.0.0.1:" + std::to_string(server_->GetPort())};
    argv.insert(argv.end(), command.begin(), command.end());
    return testsupport::RunCommand(argv);
  }

  std::string root_;
  std::unique_ptr<ParamikoServerT> server_;
  testsupport::RecordingDelegateT delegate_;
  SessionT session_;
};

TEST_F(HostileServerTest, ZeroLengthDataFailsTheRead) {
  sftptest::DrivePtr drive = Connect();
  ASSERT_TRUE(drive);
  FileHandle* handle = nullptr;
  FileInfo info;
  ASSERT_EQ(drive->Open(drive.get(), "zero-data", OpenExisting | OpenReadAccess, &handle, &info), Success);
  EXPECT_EQ(info.size, 100000u);
  // One request and a pipelined read of several: neither is the end of the
  // file, nor a success without bytes.
  for (int wanted : {4096, 100000}) {
    SCOPED_TRACE(wanted);
    std::vector<char> buffer(static_cast<size_t>(wanted));
    int n = wanted;
    DriveStatus status = drive->Read(drive.get(), handle, 0, 0, &n, buffer.data());
    EXPECT_EQ(status, GeneralError) << DriveStatusName(status);
    EXPECT_EQ(n, 0);
  }
  EXPECT_EQ(drive->Close(drive.get(), handle), Success);
  // The session goes on.
  ASSERT_EQ(drive->Open(drive.get(), "plain.txt", OpenExisting | OpenReadAccess, &handle, &info), Success);
  char text[16];
  int n = sizeof text;
  EXPECT_EQ(drive->Read(drive.get(), handle, 0, 0, &n, text), Success);
  EXPECT_EQ(std::string(text, static_cast<size_t>(n)), "plain\n");
  EXPECT_EQ(drive->Close(drive.get(), handle), Success);
  drive->Disconnect(drive.get(), 0);

  // The tool fails the copy and says so.
  std::string local = testsupport::MakeTempDirectory("hostile-local") + "/copy";
  CommandResult get = RunTool({"get", "zero-data", local});
  EXPECT_NE(get.exitCode, 0) << get.out << get.err;
  EXPECT_NE(get.err.find("GeneralError"), std::string::npos) << get.err;
}

// The server's short-reads file: its name repeated, 3 MiB and 4321 bytes.
std::string ShortReadsContent() {
  const std::string name = "short-reads";
  std::string content(3 * 1048576 + 4321, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = name[i % name.size()];
  return content;
}

TEST_F(HostileServerTest, ShortDataRepliesAreAskedAgainAndTheFileComesWhole) {
  const std::string expected = ShortReadsContent();
  sftptest::DrivePtr drive = Connect();
  ASSERT_TRUE(drive);
  FileHandle* handle = nullptr;
  FileInfo info;
  ASSERT_EQ(drive->Open(drive.get(), "short-reads", OpenExisting | OpenReadAccess, &handle, &info), Success);
  ASSERT_EQ(info.size, expected.size());
  // Reads of several sizes, each starting where the last ended: every one
  // gives all it asked for until the end of the file, and nothing after.
  std::string content;
  const int sizes[] = {kDriveMaxIoLength, 4096, 100000, 16384, 1};
  for (int round = 0; round < 64 && content.size() < expected.size(); ++round) {
    int wanted = sizes[round % 5];
    std::vector<char> buffer(static_cast<size_t>(wanted));
    int n = wanted;
    uint64_t at = content.size();
    DriveStatus status = drive->Read(drive.get(), handle, static_cast<uint32_t>(at), 0, &n, buffer.data());
    ASSERT_EQ(status, Success) << DriveStatusName(status) << " at " << at;
    ASSERT_EQ(static_cast<uint64_t>(n), std::min<uint64_t>(static_cast<uint64_t>(wanted), expected.size() - at))
        << " at " << at;
    content.append(buffer.data(), static_cast<size_t>(n));
  }
  EXPECT_TRUE(content == expected) << content.size();
  char byte = 0;
  int n = 1;
  EXPECT_EQ(drive->Read(drive.get(), handle, static_cast<uint32_t>(expected.size()), 0, &n, &byte), EndOfFile);
  EXPECT_EQ(drive->Close(drive.get(), handle), Success);
  drive->Disconnect(drive.get(), 0);

  std::string local = testsupport::MakeTempDirectory("hostile-local") + "/copy";
  CommandResult get = RunTool({"get", "short-reads", local});
  ASSERT_EQ(get.exitCode, 0) << get.out << get.err;
  EXPECT_TRUE(testsupport::ReadFileText(local) == expected);
}

TEST_F(HostileServerTest, AbsurdSizeIsShownAtTheLargestSizeAndTheFolderStillLists) {
  sftptest::DrivePtr drive = Connect();
  ASSERT_TRUE(drive);
  const uint64_t kLargest = static_cast<uint64_t>(INT64_MAX);
  DirectoryEntry entry;
  ASSERT_EQ(drive->GetAttributes(drive.get(), "absurd-size", &entry), Success);
  EXPECT_EQ(entry.info.size, kLargest);
  ASSERT_EQ(drive->GetAttributes(drive.get(), "", &entry), Success);
  EXPECT_TRUE(entry.info.isDirectory);

  FileHandle* folder = nullptr;
  FileInfo info;
  ASSERT_EQ(drive->Open(drive.get(), "", OpenExisting | OpenDirectory, &folder, &info), Success);
  sftptest::EntriesPtr entries = sftptest::NewEntries();
  DriveStatus status = Success;
  for (int guard = 0; guard < 16 && status == Success; ++guard) {
    int count = 64;
    status = drive->ReadDirectory(drive.get(), folder, &count, entries.get());
  }
  EXPECT_EQ(status, NoMoreFiles);
  const DirectoryEntry* absurd = sftptest::FindEntry(entries.get(), "absurd-size");
  ASSERT_NE(absurd, nullptr);
  EXPECT_EQ(absurd->info.size, kLargest);
  const DirectoryEntry* plain = sftptest::FindEntry(entries.get(), "plain.txt");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->info.size, 6u);
  EXPECT_EQ(drive->Close(drive.get(), folder), Success);
  drive->Disconnect(drive.get(), 0);

  CommandResult stat = RunTool({"stat", "absurd-size"});
  EXPECT_EQ(stat.exitCode, 0) << stat.err;
  EXPECT_NE(stat.out.find("size: " + std::to_string(kLargest) + "\n"), std::string::npos) << stat.out;
}

}  // namespace
