// Parallel transfers while the server re-keys again and again: OpenSSH's
// sshd with a small RekeyLimit (directly, and through a proxy that re-keys
// too) for several cipher families, and Paramiko, whose server drops a
// connection that sends anything but the exchange's own messages after its
// KEXINIT. Each thread writes a file of its own and reads it back while the
// others do; every byte must arrive and the connection must stay up. The
// same load against Dropbear (which re-keys only after a gigabyte) keeps
// every sender waiting for its small channel window again and again.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "connection/DriveConnection.h"
#include "connection/Session.h"
#include "tests/fixtures/DropbearFixture.h"
#include "tests/fixtures/ParamikoServer.h"
#include "tests/sftp/DriveTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using sftptest::DrivePtr;
using testsupport::RecordingDelegateT;

// Writes and reads back contents[t] as file "rekey-t" on threads of their
// own, all at once; each thread's failure ("" for none) and what it read.
struct _LoadResult {
  std::vector<std::string> failures;
  std::vector<std::string> readBack;
};

_LoadResult RunParallelTransfers(_DriveConnection* drive, const std::vector<std::string>& contents) {
  size_t n = contents.size();
  _LoadResult result{std::vector<std::string>(n), std::vector<std::string>(n)};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < n; ++t) {
    threads.emplace_back([&, t] {
      std::string& failure = result.failures[t];
      std::string name = "rekey-" + std::to_string(t);
      FileHandle* handle = nullptr;
      FileInfo info;
      DriveStatus status =
          drive->Open(drive, name.c_str(), OpenCreate | OpenWriteAccess | OpenReadAccess, &handle, &info);
      if (status != Success) {
        failure = std::string("open: ") + DriveStatusName(status);
        return;
      }
      const std::string& data = contents[t];
      for (size_t done = 0; done < data.size() && failure.empty();) {
        int piece = static_cast<int>(std::min<size_t>(kDriveMaxIoLength, data.size() - done));
        status = drive->Write(drive, handle, static_cast<uint32_t>(done), 0, &piece, data.data() + done);
        if (status != Success) failure = std::string("write: ") + DriveStatusName(status);
        done += static_cast<size_t>(piece);
      }
      std::vector<char> buffer(kDriveMaxIoLength);
      std::string& got = result.readBack[t];
      for (int guard = 0; guard < 100000 && failure.empty(); ++guard) {
        int piece = kDriveMaxIoLength;
        status = drive->Read(drive, handle, static_cast<uint32_t>(got.size()), 0, &piece, buffer.data());
        if (status == EndOfFile) break;
        if (status != Success) failure = std::string("read: ") + DriveStatusName(status);
        else got.append(buffer.data(), static_cast<size_t>(piece));
      }
      status = drive->Close(drive, handle);
      if (status != Success && failure.empty()) failure = std::string("close: ") + DriveStatusName(status);
    });
  }
  for (auto& thread : threads) thread.join();
  return result;
}

std::vector<std::string> MakeContents(int threads, size_t size) {
  std::vector<std::string> contents;
  for (int i = 0; i < threads; ++i) contents.push_back(sftptest::RandomText(size + 4099 * static_cast<size_t>(i)));
  return contents;
}

// Every thread moved its file both ways, and the server holds it.
void ExpectEveryByte(const _LoadResult& result, const std::vector<std::string>& contents, const std::string& dir) {
  for (size_t t = 0; t < contents.size(); ++t) {
    EXPECT_EQ(result.failures[t], "") << "thread " << t;
    EXPECT_TRUE(result.readBack[t] == contents[t]) << "thread " << t << " read " << result.readBack[t].size();
    EXPECT_TRUE(sftptest::ReadLocalFile(dir + "/rekey-" + std::to_string(t)) == contents[t]) << "thread " << t;
  }
}

int CountOccurrences(const std::string& text, const std::string& what) {
  int count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

struct _RekeyCase {
  const char* name;
  bool proxy;
  const char* cipher;
  const char* mac;  // "" for an AEAD cipher
};

class SshdRekeyTest : public ::testing::TestWithParam<_RekeyCase> {};

TEST_P(SshdRekeyTest, ParallelTransfersSurviveRekeysEveryMegabyte) {
  const _RekeyCase c = GetParam();
  testsupport::_SshdOptions options = sftptest::LegacyServerOptions();
  options.rekeyLimit = "1M";
  options.logLevel = "DEBUG1";
  options.ciphers = c.cipher;
  if (*c.mac) options.macs = c.mac;
  sftptest::DriveServerT server(c.proxy, options);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  const std::string dir = server.RemoteDirectory();
  RecordingDelegateT delegate;
  SessionT session;
  server.Configure(&session, dir);
  std::string why;
  DrivePtr drive = sftptest::ConnectDrive(&server, &delegate, &session, &why);
  ASSERT_TRUE(drive) << why;

  std::vector<std::string> contents = MakeContents(8, 3 * 1048576);
  _LoadResult result = RunParallelTransfers(drive.get(), contents);
  EXPECT_EQ(drive->CheckConnection(drive.get()), Success);
  drive->Disconnect(drive.get(), 0);
  ExpectEveryByte(result, contents, dir);
  // About 48 MiB each way went through a server that re-keys after each MiB.
  std::string log = server.Server().GetLogText();
  EXPECT_GE(CountOccurrences(log, "SSH2_MSG_NEWKEYS received"), 10) << log.substr(0, 4000);
}

const _RekeyCase kSshdCases[] = {
    {"Gcm", false, "aes128-gcm@openssh.com", ""},
    {"Chacha20", false, "chacha20-poly1305@openssh.com", ""},
    {"CtrEtm", false, "aes128-ctr", "hmac-sha2-256-etm@openssh.com"},
    {"CbcSha1", false, "aes128-cbc", "hmac-sha1"},
    {"GcmThroughRekeyingProxy", true, "aes128-gcm@openssh.com", ""},
};

INSTANTIATE_TEST_SUITE_P(Ciphers, SshdRekeyTest, ::testing::ValuesIn(kSshdCases),
                         [](const ::testing::TestParamInfo<_RekeyCase>& param) { return param.param.name; });

TEST(ParamikoRekeyTest, NothingButTheExchangeIsSentDuringARekey) {
  const char kUser[] = "quillmere-test";
  const char kPassword[] = "Rekey-Sftp-Pw-4711";
  std::string root = testsupport::MakeTempDirectory("rekey-root");
  testsupport::ParamikoServerT server(
      {"--sftp-root", root, "--rekey-every", "40", "--time-limit", "120"},
      {std::string("PARAMIKO_SERVER_PASSWORD=") + kPassword});
  ASSERT_TRUE(server.Start()) << server.GetLogText();
  SessionT session;
  session.SetServer("127.0.0.1");
  session.SetPort(server.GetPort());
  session.SetUsername(kUser);
  session.SetPassword(kPassword);
  session.SetAuthOption(AuthPassword);
  RecordingDelegateT delegate;
  DrivePtr drive(CreateTarnwick(delegate.Get()));
  int code = 0;
  ASSERT_EQ(drive->Connect(drive.get(), &session, &code), Success) << code << "\n" << server.GetLogText();

  std::vector<std::string> contents = MakeContents(4, 1048576);
  _LoadResult result = RunParallelTransfers(drive.get(), contents);
  EXPECT_EQ(drive->CheckConnection(drive.get()), Success);
  drive->Disconnect(drive.get(), 0);
  ExpectEveryByte(result, contents, root);
  std::string report = server.Finish();
  EXPECT_EQ(report.find("error"), std::string::npos) << report << "\n" << server.GetLogText();
  EXPECT_NE(report.find("rekeys"), std::string::npos) << report;
  EXPECT_EQ(report.find("rekeys 0\n"), std::string::npos) << report;
}

TEST(DropbearLoadTest, ParallelTransfersThroughItsSmallWindow) {
  testsupport::DropbearFixtureT server;
  ASSERT_TRUE(server.Start()) << server.GetError() << server.GetLogText();
  const std::string dir = server.GetRemoteDirectory();
  SessionT session;
  session.SetServer("127.0.0.1");
  session.SetPort(server.GetPort());
  session.SetUsername(server.GetUser().c_str());
  session.SetPassword(testsupport::kSshdTestPassword);
  session.SetAuthOption(AuthPassword);
  session.SetDirectory(dir.c_str());
  RecordingDelegateT delegate;
  DrivePtr drive(CreateTarnwick(delegate.Get()));
  int code = 0;
  ASSERT_EQ(drive->Connect(drive.get(), &session, &code), Success) << code << "\n" << server.GetLogText();

  std::vector<std::string> contents = MakeContents(8, 1048576);
  _LoadResult result = RunParallelTransfers(drive.get(), contents);
  EXPECT_EQ(drive->CheckConnection(drive.get()), Success);
  drive->Disconnect(drive.get(), 0);
  ExpectEveryByte(result, contents, dir);
}

}  // namespace
