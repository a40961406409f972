// The manager's start-up creation and start of the driver service.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "Service/DriverService.h"
#include "platform/environment.h"
#include "platform/registry.h"
#include "tests/installer/TestDaemon.h"
#include "tests/support/TestSupport.h"

using namespace testsupport;

extern char** environ;

namespace {

class DriverServiceTest : public ::testing::Test {
 protected:
  void TearDown() override { StopService(kDriverServiceName); }

  // Makes the driver service with the test's own daemon as its image.
  void CreateWithImage(DaemonKindT kind) {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    SC_HANDLE service = CreateDriverService(manager);
    ASSERT_NE(service, nullptr) << GetLastError();
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    SetServiceImagePath(kDriverServiceName, WriteTestDaemon(MakeTempDirectory("image") + "/daemon", kind));
  }
};

TEST_F(DriverServiceTest, StartsAnExistingServiceOnce) {
  CreateWithImage(DaemonKindT::Ready);
  EXPECT_EQ(EnsureDriverService(), 1);
  EXPECT_TRUE(IsServiceRunning(kDriverServiceName));
  EXPECT_EQ(EnsureDriverService(), 0);  // already running
  EXPECT_TRUE(IsServiceRunning(kDriverServiceName));
}

TEST_F(DriverServiceTest, AServiceThatCannotStartGivesZero) {
  CreateWithImage(DaemonKindT::Silent);
  EXPECT_EQ(EnsureDriverService(), 0);
  EXPECT_FALSE(IsServiceRunning(kDriverServiceName));
}

TEST_F(DriverServiceTest, CreatesAMissingServiceWhenTheMachineHiveIsWritable) {
  int result = EnsureDriverService();
  std::string image;
  DWORD type = 0;
  EXPECT_TRUE(QueryServiceString(kDriverServiceName, "ImagePath", REG_EXPAND_SZ, &image));
  EXPECT_EQ(image, std::string(kDriverServiceImage, sizeof kDriverServiceImage));
  EXPECT_TRUE(QueryServiceDword(kDriverServiceName, "Type", &type));
  EXPECT_EQ(type, static_cast<DWORD>(SERVICE_FILE_SYSTEM_DRIVER));
#ifdef QUILLMERE_FSD_PATH
  EXPECT_EQ(result, 1);  // the driver stand-in beside the libraries started
  EXPECT_TRUE(IsServiceRunning(kDriverServiceName));
#else
  EXPECT_EQ(result, 0);  // created, but no driver stand-in is built to start
#endif
}

TEST_F(DriverServiceTest, WithoutTheRightToCreateNothingIsMade) {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);  // makes the hive file
  ASSERT_NE(manager, nullptr);
  CloseServiceHandle(manager);
  std::string hive = GetMachineHomeDirectory() + "/machine.db";
  ASSERT_EQ(chmod(hive.c_str(), 0444), 0);
  EXPECT_EQ(EnsureDriverService(), 0);
  ASSERT_EQ(chmod(hive.c_str(), 0600), 0);
  std::string image;
  EXPECT_FALSE(QueryServiceString(kDriverServiceName, "ImagePath", REG_EXPAND_SZ, &image));
}

// A test that starts the driver service and forgets to stop it: the test
// program ends the daemon on its way out, so that it does not outlive the
// run holding the runtime directory.
class ForgottenDaemonChild : public DriverServiceTest {
 protected:
  void TearDown() override {}
};

const char kForgottenRole[] = "forgotten-daemon";

// Whether the process is gone: no such pid, a zombie waiting for init, or a
// pid taken since by a process that does not run in root.
bool IsGoneFrom(pid_t pid, const std::string& root) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  size_t close = line.rfind(')');
  if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string environment((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return environment.find(root + "/") == std::string::npos;
}

TEST(ForgottenDaemonTest, EndsWithTheTestProgramThatStartedIt) {
  const std::string report = ScratchDirectory() + "/forgotten-daemon";
  setenv("QUILLMERE_TEST_CHILD", kForgottenRole, 1);
  setenv("QUILLMERE_TEST_REPORT", report.c_str(), 1);
  std::string program = "/proc/self/exe";
  std::string filter = "--gtest_filter=ForgottenDaemonChild.Run";
  char* argv[] = {program.data(), filter.data(), nullptr};
  pid_t child = -1;
  int spawned = posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ);
  unsetenv("QUILLMERE_TEST_CHILD");
  unsetenv("QUILLMERE_TEST_REPORT");
  ASSERT_EQ(spawned, 0);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(FileExists(report)) << "the child did not start the service";
  std::istringstream in(ReadFileText(report));
  long pid = 0;
  std::string root;
  in >> pid >> root;
  ASSERT_GT(pid, 1);
  ASSERT_FALSE(root.empty());
  bool gone = false;
  for (int tick = 0; tick < 100 && !gone; ++tick) {  // up to 10 s for init to reap it
    gone = IsGoneFrom(static_cast<pid_t>(pid), root);
    if (!gone) usleep(100 * 1000);
  }
  if (!gone) kill(static_cast<pid_t>(pid), SIGKILL);
  EXPECT_TRUE(gone) << "the driver daemon " << pid << " outlived the test program that started it";
}

// The child of the test above: starts the driver service, leaves it running
// and reports the daemon's pid and the child's scratch directory.
TEST_F(ForgottenDaemonChild, Run) {
  const char* role = getenv("QUILLMERE_TEST_CHILD");
  if (!role || strcmp(role, kForgottenRole) != 0) GTEST_SKIP() << "runs only as a child of ForgottenDaemonTest";
  CreateWithImage(DaemonKindT::Ready);
  ASSERT_EQ(EnsureDriverService(), 1);
  pid_t pid = ReadServicePid(kDriverServiceName);
  ASSERT_GT(pid, 0);
  WriteFileText(getenv("QUILLMERE_TEST_REPORT"), std::to_string(pid) + "\n" + ScratchDirectory() + "\n");
}

}  // namespace
