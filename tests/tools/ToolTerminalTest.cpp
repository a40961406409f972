// quillmere-sftp's copies as a user sees them: on a terminal a progress
// line with the name, the share done, the bytes and the rate; into a pipe
// or a file nothing but the result.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "tests/fixtures/SshdFixture.h"
#include "tests/support/Terminal.h"
#include "tests/support/TestSupport.h"
#include "tools/TransferProgress.h"

namespace {

using testsupport::CommandResult;
using testsupport::RunCommand;

TEST(ToolTerminalTest, CopiesShowAProgressLineOnlyOnATerminal) {
  testsupport::_SshdOptions options;
  options.hostKeyTypes = {"ed25519"};
  testsupport::SshdFixtureT server(options);
  ASSERT_TRUE(server.Start()) << server.GetError();
  setenv("QM_TEST_PASSWORD", testsupport::kSshdTestPassword, 1);
  const std::string local = testsupport::MakeTempDirectory("progress");
  std::string data(3 * 1024 * 1024 + 5, 'q');
  testsupport::WriteFileText(local + "/big.bin", data);
  const std::vector<std::string> login = {"--password-env", "QM_TEST_PASSWORD", "--host-key", "any", "--dir",
                                          server.GetRemoteDirectory(),
                                          server.GetUser() + "@127.0.0.1:" + std::to_string(server.GetPort())};
  auto with = [&](std::vector<std::string> command) {
    std::vector<std::string> argv = login;
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
  };
  // The finished line: name, 100%, the size, a rate, the time taken.
  const std::regex finished("\\rup\\.bin +100% +3072KB +[0-9]+(B|KB|MB|GB)/s +[0-9]{2}:[0-9]{2} *\\r?\\n");

  testsupport::_TerminalRun put =
      testsupport::RunOnTerminal(QUILLMERE_SFTP_TOOL, with({"put", local + "/big.bin", "up.bin"}), {});
  EXPECT_EQ(put.exitCode, 0) << put.shown;
  // The local name for put, as sftp shows it.
  const std::regex putLine("\\r[^\\r\\n]*/big\\.bin +100% +3072KB +[0-9]+(B|KB|MB|GB)/s +[0-9]{2}:[0-9]{2} *\\r?\\n");
  EXPECT_TRUE(std::regex_search(put.shown, putLine)) << put.shown;

  testsupport::_TerminalRun get =
      testsupport::RunOnTerminal(QUILLMERE_SFTP_TOOL, with({"get", "up.bin", local + "/back.bin"}), {});
  EXPECT_EQ(get.exitCode, 0) << get.shown;
  EXPECT_TRUE(std::regex_search(get.shown, finished)) << get.shown;
  EXPECT_TRUE(testsupport::ReadFileText(local + "/back.bin") == data);

  // Not a terminal: standard output stays empty.
  std::vector<std::string> argv = with({"get", "up.bin", local + "/again.bin"});
  argv.insert(argv.begin(), QUILLMERE_SFTP_TOOL);
  CommandResult piped = RunCommand(argv);
  EXPECT_EQ(piped.exitCode, 0) << piped.err;
  EXPECT_EQ(piped.out, "");
  EXPECT_EQ(piped.err.find('%'), std::string::npos) << piped.err;
}

TEST(ToolTerminalTest, TheProgressLineFitsTheTerminalAndEstimatesTheTimeLeft) {
  const struct {
    const char* name;
    uint64_t done, total;
    double seconds;
    bool finished;
    int width;
    const char* line;
  } cases[] = {
      // A quarter in 2 seconds: 6 more to go.
      {"a.bin", 1024 * 1024, 4 * 1024 * 1024, 2, false, 60,
       "a.bin                      25%  1024KB    512KB/s 00:06 ETA"},
      {"a.bin", 4 * 1024 * 1024, 4 * 1024 * 1024, 8, true, 60,
       "a.bin                     100%  4096KB    512KB/s 00:08    "},
      // Nothing moved yet: no estimate.
      {"a.bin", 0, 100, 0, false, 60, "a.bin                       0%      0B       0B/s --:-- ETA"},
      // A long name is cut to the room left, a control character shown as '?'.
      {"very-long-name\n-of-a-file.bin", 50, 100, 1, false, 50, "very-long-name?  50%     50B      50B/s 00:01 ETA"},
  };
  for (const auto& c : cases) {
    std::string line = TransferProgressT::FormatLine(c.name, c.done, c.total, c.seconds, c.finished, c.width);
    EXPECT_EQ(line, c.line) << c.name;
    EXPECT_LT(static_cast<int>(line.size()), c.width) << c.name;
  }
}

}  // namespace
