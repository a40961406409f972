// quillmere-sftp's file commands against OpenSSH's sftp-server: what each
// prints and what it changes on the server, directly and through a proxy.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/sftp/DriveTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::CommandResult;
using testsupport::RunCommand;

// Each test starts its own server and runs the tool as a separate process against it. dir_ is the
// served folder as a local path, so a test can prepare or check the remote side straight on disk,
// without going through the tool.
class ToolFileCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tool is given only the name of this variable, so the variable must be set before the
    // first Run.
    setenv("QM_TEST_PASSWORD", testsupport::kSshdTestPassword, 1);
    std::string error;
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a server
    // that did not start.
    ASSERT_TRUE(server_.Start(&error)) << error;
    dir_ = server_.RemoteDirectory();
    local_ = testsupport::MakeTempDirectory("tool");
  }

  std::string Target(const testsupport::SshdFixtureT& server, const char* host) const {
    return std::string(testsupport::kSshdTestUser) + "@" + host + ":" + std::to_string(server.GetPort());
  }

  // Options come first, then the target, then the command with its own arguments. Remote names in
  // the command are taken relative to dir_ because of --dir.
  CommandResult Run(const std::vector<std::string>& command) {
    std::vector<std::string> argv{QUILLMERE_SFTP_TOOL, "--password-env", "QM_TEST_PASSWORD", "--host-key", "any",
                                  "--dir", dir_, Target(server_.Server(), "127.0.0.1")};
    argv.insert(argv.end(), command.begin(), command.end());
    return RunCommand(argv);
  }

  sftptest::DriveServerT server_{false};
  std::string dir_;
  std::string local_;
};

// "N bytes in S seconds" on standard error.
bool ReportsBytes(const std::string& err, size_t bytes) {
  // The start anchor keeps a count from matching the tail of a larger one: without it, 0 would be
  // found in "10 bytes in".
  return std::regex_search(err, std::regex("(^|\\n)" + std::to_string(bytes) + " bytes in [0-9]+\\.[0-9]{3} seconds\\n"));
}

TEST_F(ToolFileCommandsTest, TransfersGoBothWays) {
  // 1573641 bytes, an odd length, so the transfer ends in a partial block for any even block size.
  std::string data = sftptest::RandomText(3 * 524288 + 777);
  testsupport::WriteFileText(local_ + "/up.bin", data);
  // The leading backslash means the top of --dir: the file lands in dir_ itself, and the next put
  // reaches the same file without the backslash.
  CommandResult put = Run({"put", local_ + "/up.bin", "\\sub-up.bin"});
  EXPECT_EQ(put.exitCode, 0) << put.err;
  EXPECT_TRUE(ReportsBytes(put.err, data.size())) << put.err;
  // Compared inside EXPECT_TRUE, so that a mismatch does not print over a megabyte of text.
  EXPECT_TRUE(sftptest::ReadLocalFile(dir_ + "/sub-up.bin") == data);

  // put replaces an existing file's whole content.
  testsupport::WriteFileText(local_ + "/small.txt", "small");
  // Five bytes go over 1573641; were the old content not cut off, its tail would still follow
  // "small".
  EXPECT_EQ(Run({"put", local_ + "/small.txt", "sub-up.bin"}).exitCode, 0);
  EXPECT_EQ(sftptest::ReadLocalFile(dir_ + "/sub-up.bin"), "small");

  sftptest::WriteOwnedFile(dir_ + "/down.bin", data);
  CommandResult get = Run({"get", "down.bin", local_ + "/down.bin"});
  EXPECT_EQ(get.exitCode, 0) << get.err;
  EXPECT_TRUE(ReportsBytes(get.err, data.size())) << get.err;
  EXPECT_TRUE(testsupport::ReadFileText(local_ + "/down.bin") == data);

  sftptest::WriteOwnedFile(dir_ + "/empty", "");
  // With no data to write, the local file must still be created and the count reported as 0.
  get = Run({"get", "empty", local_ + "/empty"});
  EXPECT_EQ(get.exitCode, 0) << get.err;
  EXPECT_TRUE(ReportsBytes(get.err, 0)) << get.err;
  EXPECT_TRUE(testsupport::FileExists(local_ + "/empty"));
}

TEST_F(ToolFileCommandsTest, ListingStatAndChanges) {
  sftptest::MakeOwnedDirectory(dir_ + "/d");
  sftptest::WriteOwnedFile(dir_ + "/d/file.txt", "0123456789");
  // The link's target is relative and resolves inside d; the next one points at a name that does
  // not exist, which the listing is expected to leave out.
  sftptest::MakeOwnedSymlink("file.txt", dir_ + "/d/link");
  sftptest::MakeOwnedSymlink("gone", dir_ + "/d/dangling");
  sftptest::WriteOwnedFile(dir_ + "/d/other", "o");
  // A time past 2038: SFTP carries unsigned 32-bit times.
  const timespec times[2] = {{2208988800, 0}, {2208988800, 0}};  // 2040-01-01
  // Set after the content is written, as a later write would move the time back to now.
  ASSERT_EQ(utimensat(AT_FDCWD, (dir_ + "/d/file.txt").c_str(), times, 0), 0);
  std::string mtime = "2208988800";

  sftptest::WriteOwnedFile(dir_ + "/d/two\nlines", "");

  // In the form of ls -l, sorted by name, the time in the zone of TZ, a
  // line feed in a name escaped so that the entry stays one line.
  setenv("TZ", "UTC", 1);
  CommandResult ls = Run({"ls", "d"});
  unsetenv("TZ");
  EXPECT_EQ(ls.exitCode, 0) << ls.err;
  // Splits at raw line feeds, so an unescaped one in "two\nlines" would give seven lines instead
  // of six.
  std::vector<std::string> lines;
  for (size_t at = 0; at < ls.out.size();) {
    size_t end = ls.out.find('\n', at);
    lines.push_back(ls.out.substr(at, end - at));
    at = end + 1;
  }
  // Fatal on a mismatch, because the checks below index lines[0] to lines[5].
  ASSERT_EQ(lines.size(), 6u) << ls.out;  // ., .., file.txt, link, other, two\nlines; not dangling
  // The length is compared first: for a line shorter than the tail, the unsigned subtraction would
  // wrap around.
  auto ends = [](const std::string& line, const std::string& tail) {
    return line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
  };
  EXPECT_EQ(lines[0][0], 'd') << ls.out;
  EXPECT_TRUE(ends(lines[0], " .")) << ls.out;
  EXPECT_TRUE(ends(lines[1], " ..")) << ls.out;
  // rfind with position 0 matches only at the very start, so the line must begin with a lone "-"
  // followed by a blank.
  EXPECT_EQ(lines[2].rfind("- ", 0), 0u) << ls.out;
  EXPECT_TRUE(ends(lines[2], " 10 Jan  1  2040 file.txt")) << ls.out;
  // The same size and time as file.txt, although the link itself was made just now: the entry
  // describes the link's target.
  EXPECT_TRUE(ends(lines[3], " 10 Jan  1  2040 link")) << ls.out;
  // Written just now: the clock time instead of the year.
  EXPECT_TRUE(ends(lines[4], " other")) << ls.out;
  // In "HH:MM other" the name and its blank take six characters and the minutes two, which puts
  // the colon ninth from the end.
  EXPECT_EQ(lines[4][lines[4].size() - 9], ':') << ls.out;
  EXPECT_TRUE(ends(lines[5], " two\\nlines")) << ls.out;
  // Columns line up: every name starts at the same place.
  EXPECT_EQ(lines[2].size() - std::string("file.txt").size(), lines[3].size() - std::string("link").size());
  // The stages go to standard error, not into the listing.
  EXPECT_EQ(ls.out.find("stage"), std::string::npos);

  // A backslash separates folders in remote names just as a slash does. The time is printed as
  // plain seconds, so TZ plays no part here.
  CommandResult info = Run({"stat", "d\\file.txt"});
  EXPECT_EQ(info.exitCode, 0) << info.err;
  EXPECT_NE(info.out.find("size: 10\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("modification time: " + mtime + "\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("directory: 0\n"), std::string::npos) << info.out;

  CommandResult real = Run({"realpath", "d/../d"});
  EXPECT_EQ(real.exitCode, 0) << real.err;
  // The answer is rooted at --dir and written with backslashes; the server's own path does not
  // appear.
  EXPECT_EQ(real.out, "\\d\n");

  // The steps run in order and build on each other. The refused mv onto d/other must leave
  // made/moved.txt in place, or the rm after it would fail, and made must be empty again before
  // its rmdir. At the end d still holds other entries, so its rmdir is refused.
  const struct {
    std::vector<std::string> command;
    int exitCode;
    const char* error;  // in standard error when it fails
  } steps[] = {
      {{"mkdir", "made"}, 0, ""},
      {{"mkdir", "made"}, 1, "AlreadyExists"},
      {{"mv", "d/file.txt", "made/moved.txt"}, 0, ""},
      {{"mv", "made/moved.txt", "d/other"}, 1, "AlreadyExists"},
      {{"rm", "made/moved.txt"}, 0, ""},
      {{"rm", "made/moved.txt"}, 1, "NoSuchFile"},
      {{"rmdir", "made"}, 0, ""},
      {{"get", "no-such-file", "/dev/null"}, 1, "NoSuchFile"},
      {{"ls", "d/other"}, 1, "NotADirectory"},
      {{"rmdir", "d"}, 1, "DirectoryNotEmpty"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.command[0] + " " + step.command[1]);
    CommandResult result = Run(step.command);
    EXPECT_EQ(result.exitCode, step.exitCode) << result.err;
    // An empty error text is found in any output, so for the steps that succeed only the exit code
    // decides.
    EXPECT_NE(result.err.find(step.error), std::string::npos) << result.err;
  }
  EXPECT_FALSE(testsupport::FileExists(dir_ + "/made"));
  EXPECT_FALSE(testsupport::FileExists(dir_ + "/d/file.txt"));
}

TEST_F(ToolFileCommandsTest, UsageAndConnectErrors) {
  const std::vector<std::vector<std::string>> misuse = {
      {"ls"}, {"get", "only-one"}, {"mv", "a", "b", "c"}, {"frobnicate", "x"}, {"login", "extra"}};
  // Misuse ends with 2, apart from the 1 of a command that was understood but failed.
  for (const auto& command : misuse) EXPECT_EQ(Run(command).exitCode, 2) << command[0];
  // Built by hand because Run always passes --password-env.
  std::vector<std::string> argv{QUILLMERE_SFTP_TOOL, "--host-key", "any", "--dir", dir_,
                                Target(server_.Server(), "127.0.0.1"), "ls", "."};
  CommandResult result = RunCommand(argv);  // no password: the prompt has no terminal
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.err.find("error 30003: Password Authentication Cancelled"), std::string::npos) << result.err;
}

// Uses two servers, the destination and a proxy that forwards to it. The destination starts first,
// since its port goes into the proxy's permitOpen.
TEST(ToolFileCommandsProxyTest, TransfersThroughAProxy) {
  setenv("QM_TEST_PASSWORD", testsupport::kSshdTestPassword, 1);
  sftptest::DriveServerT server(false);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  testsupport::_SshdOptions proxyOptions = sftptest::LegacyServerOptions();
  proxyOptions.allowTcpForwarding = true;
  // OpenSSH compares the requested host name as text, without looking it up, so the target below
  // has to say localhost too and not 127.0.0.1.
  proxyOptions.permitOpen = "localhost:" + std::to_string(server.Server().GetPort());
  testsupport::SshdFixtureT proxy(proxyOptions);
  ASSERT_TRUE(proxy.Start()) << proxy.GetError();
  std::string local = testsupport::MakeTempDirectory("proxied");
  std::string data = sftptest::RandomText(1000000);
  testsupport::WriteFileText(local + "/in.bin", data);
  // Like the fixture's Run, with --proxy added; the one password variable serves both logins.
  auto run = [&](const std::vector<std::string>& command) {
    std::vector<std::string> argv{QUILLMERE_SFTP_TOOL, "--password-env", "QM_TEST_PASSWORD", "--host-key", "any",
                                  "--dir", server.RemoteDirectory(), "--proxy",
                                  std::string(testsupport::kSshdTestUser) + "@127.0.0.1:" +
                                      std::to_string(proxy.GetPort()),
                                  std::string(testsupport::kSshdTestUser) + "@localhost:" +
                                      std::to_string(server.Server().GetPort())};
    argv.insert(argv.end(), command.begin(), command.end());
    return RunCommand(argv);
  };
  CommandResult put = run({"put", local + "/in.bin", "through.bin"});
  EXPECT_EQ(put.exitCode, 0) << put.err;
  // The destination can also be reached directly from here, so a finished transfer alone would not
  // show that the proxy was used.
  EXPECT_NE(put.err.find("stage 13: Proxy connected to destination."), std::string::npos) << put.err;
  CommandResult get = run({"get", "through.bin", local + "/out.bin"});
  EXPECT_EQ(get.exitCode, 0) << get.err;
  EXPECT_TRUE(ReportsBytes(get.err, data.size())) << get.err;
  EXPECT_TRUE(testsupport::ReadFileText(local + "/out.bin") == data);
}

}  // namespace
