// The manager's start-up creation and start of the driver service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "Service/DriverService.h"
#include "platform/environment.h"
#include "platform/registry.h"
#include "tests/installer/TestDaemon.h"
#include "tests/support/TestSupport.h"

using namespace testsupport;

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

}  // namespace
