// Services: the registry key a service is, and the daemon a start launches,
// with real daemon scripts as images.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/environment.h"
#include "platform/registry.h"
#include "platform/service.h"
#include "tests/installer/TestDaemon.h"
#include "tests/support/TestSupport.h"

using namespace testsupport;

namespace {

// Holds a manager handle with full access and a temporary directory for daemon images, both made
// anew for each test.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager_, nullptr) << GetLastError();
    directory_ = MakeTempDirectory("service");
  }
  void TearDown() override {
    // Covers the service names under which these tests start daemons; a test that starts another
    // name has to add it here. StopService does nothing for a service that does not exist, so the
    // whole list can be run after each test.
    for (const char* name : {"Daemon", "Broken"}) StopService(name);
    CloseServiceHandle(manager_);
  }

  // Uses the name as display name too. The caller owns the returned handle and finds the reason
  // for a null one in GetLastError().
  SC_HANDLE Create(const char* name, const std::string& image, const char* group = nullptr) {
    return CreateServiceA(manager_, name, name, SERVICE_ALL_ACCESS, SERVICE_FILE_SYSTEM_DRIVER,
                          SERVICE_SYSTEM_START, SERVICE_ERROR_NORMAL, image.c_str(), group, nullptr, nullptr,
                          nullptr, nullptr);
  }
  // The handle needs SERVICE_QUERY_STATUS access. If the query fails, the zeroed status yields 0,
  // which is none of the service states, so the caller's comparison fails as well.
  DWORD StateOf(SC_HANDLE service) {
    SERVICE_STATUS status{};
    EXPECT_TRUE(QueryServiceStatus(service, &status));
    return status.dwCurrentState;
  }

  SC_HANDLE manager_ = nullptr;
  std::string directory_;
};

TEST_F(ServiceTest, CreateStartStopDelete) {
  std::string image = WriteTestDaemon(directory_ + "/daemon", DaemonKindT::Ready);
  SC_HANDLE created = Create("Daemon", image, "Network");
  ASSERT_NE(created, nullptr) << GetLastError();
  CloseServiceHandle(created);

  std::string text;
  DWORD number = 0;
  // The stored data includes the terminator, so "Daemon" is compared as 7 bytes and "Network" as
  // 8.
  EXPECT_TRUE(QueryServiceString("Daemon", "DisplayName", REG_SZ, &text) && text == std::string("Daemon", 7));
  EXPECT_TRUE(QueryServiceString("Daemon", "Group", REG_SZ, &text) && text == std::string("Network", 8));
  EXPECT_TRUE(QueryServiceString("Daemon", "ImagePath", REG_EXPAND_SZ, &text) && text == image + '\0');
  EXPECT_TRUE(QueryServiceDword("Daemon", "ErrorControl", &number) && number == SERVICE_ERROR_NORMAL);
  EXPECT_TRUE(QueryServiceDword("Daemon", "Start", &number) && number == SERVICE_SYSTEM_START);
  EXPECT_TRUE(QueryServiceDword("Daemon", "Type", &number) && number == SERVICE_FILE_SYSTEM_DRIVER);

  EXPECT_EQ(Create("daemon", image), nullptr);  // names compare without case
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_EXISTS));

  // Opened in another case than it was created with. The pid and log are still read below as
  // "Daemon", so the runtime files keep the spelling used at creation.
  SC_HANDLE service = OpenServiceA(manager_, "DAEMON", SERVICE_ALL_ACCESS);
  ASSERT_NE(service, nullptr) << GetLastError();
  EXPECT_EQ(StateOf(service), static_cast<DWORD>(SERVICE_STOPPED));

  // The daemon script prints its arguments with $*, which joins them with spaces. The two
  // arguments therefore appear in the log as "one two words".
  const char* arguments[] = {"one", "two words"};
  ASSERT_TRUE(StartServiceA(service, 2, arguments)) << GetLastError();
  EXPECT_EQ(StateOf(service), static_cast<DWORD>(SERVICE_RUNNING));
  pid_t pid = ReadServicePid("Daemon");
  ASSERT_GT(pid, 0);
  // Signal 0 delivers nothing and only checks that the process exists.
  EXPECT_EQ(kill(pid, 0), 0);
  EXPECT_EQ(getsid(pid), pid);  // a session of its own
  // The script writes this line to its standard error, so finding it here shows that a start sends
  // that stream to the service's log.
  std::string log = ReadFileText(GetRuntimeDirectory() + "/services/Daemon.log");
  EXPECT_NE(log.find("daemon started:one two words\n"), std::string::npos) << log;

  EXPECT_FALSE(StartServiceA(service, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));
  // The refused second start must leave the first daemon in place, so the recorded pid is
  // unchanged.
  EXPECT_EQ(ReadServicePid("Daemon"), pid);

  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(StateOf(service), static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
  // The service is already stopped, yet the error is about the control code and not
  // ERROR_SERVICE_NOT_ACTIVE: the code is checked before the state.
  EXPECT_FALSE(ControlService(service, 0x55, &status));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SERVICE_CONTROL));

  // Started again after a stop, then deleted: the key goes, the daemon stays
  // until it is stopped.
  ASSERT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
  EXPECT_NE(ReadServicePid("Daemon"), pid);
  EXPECT_TRUE(DeleteService(service));
  // The handle is still open after the first delete, so the second one reports a service marked
  // for deletion, not a missing one.
  EXPECT_FALSE(DeleteService(service));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
  // The open handle can still stop the daemon although the service has been deleted.
  EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  EXPECT_TRUE(CloseServiceHandle(service));
  EXPECT_EQ(OpenServiceA(manager_, "Daemon", SERVICE_START), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
}

// Each row makes a service, fails to start it for one reason, checks the error and the stopped
// state, and deletes the service again.
TEST_F(ServiceTest, StartFailures) {
  std::string silent = WriteTestDaemon(directory_ + "/silent", DaemonKindT::Silent);
  // The working image serves the rows for a disabled service and a handle without start access, so
  // the image cannot be what makes those starts fail.
  std::string ready = WriteTestDaemon(directory_ + "/ready", DaemonKindT::Ready);
  std::string notExecutable = directory_ + "/plain";
  // Unlike WriteTestDaemon, no chmod follows, so the script is not made executable.
  WriteFileText(notExecutable, "#!/bin/sh\n");
  struct Case {
    const char* what;
    std::string image;
    DWORD startType;
    DWORD access;
    LONG error;
  } cases[] = {
      {"exits without reporting ready", silent, SERVICE_DEMAND_START, SERVICE_START, ERROR_SERVICE_REQUEST_TIMEOUT},
      {"image missing", directory_ + "/missing", SERVICE_DEMAND_START, SERVICE_START, ERROR_FILE_NOT_FOUND},
      {"image not executable", notExecutable, SERVICE_DEMAND_START, SERVICE_START, ERROR_FILE_NOT_FOUND},
      {"relative image", "daemon", SERVICE_DEMAND_START, SERVICE_START, ERROR_FILE_NOT_FOUND},
      {"not a driver image", "system32\\DRIVERS\\x.dll", SERVICE_DEMAND_START, SERVICE_START, ERROR_FILE_NOT_FOUND},
      {"disabled", ready, SERVICE_DISABLED, SERVICE_START, ERROR_SERVICE_DISABLED},
      {"handle without start access", ready, SERVICE_DEMAND_START, SERVICE_QUERY_STATUS, ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    // This handle has full access and is kept for the query and the delete. The start goes through
    // a second handle that has just the row's access.
    SC_HANDLE created = CreateServiceA(manager_, "Broken", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                       c.startType, SERVICE_ERROR_NORMAL, c.image.c_str(), nullptr, nullptr,
                                       nullptr, nullptr, nullptr);
    ASSERT_NE(created, nullptr) << c.what << ": " << GetLastError();
    SC_HANDLE service = OpenServiceA(manager_, "Broken", c.access);
    ASSERT_NE(service, nullptr) << c.what;
    EXPECT_FALSE(StartServiceA(service, 0, nullptr)) << c.what;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.error)) << c.what;
    SERVICE_STATUS status{};
    EXPECT_TRUE(QueryServiceStatus(created, &status));
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED)) << c.what;
    // Has to happen in each round, because the next row creates "Broken" again and an existing
    // name would be refused with ERROR_SERVICE_EXISTS.
    EXPECT_TRUE(DeleteService(created));
    CloseServiceHandle(service);
    CloseServiceHandle(created);
  }
}

TEST_F(ServiceTest, CreationNeedsAWritableMachineHive) {
  std::string image = WriteTestDaemon(directory_ + "/daemon", DaemonKindT::Ready);
  // Created while the hive can still be written, so that there is a service to open and start once
  // it is read-only.
  SC_HANDLE created = Create("Daemon", image);
  ASSERT_NE(created, nullptr);
  CloseServiceHandle(created);

  std::string hive = GetMachineHomeDirectory() + "/machine.db";
  ASSERT_EQ(chmod(hive.c_str(), 0444), 0);
  EXPECT_EQ(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE), nullptr);
  // The full access granted to manager_ earlier does not help: creation checks the hive again when
  // it writes.
  EXPECT_EQ(Create("Other", image), nullptr);  // a manager handle from before the change
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  // Connecting only reads, so it still succeeds with the read-only hive.
  SC_HANDLE connected = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(connected, nullptr);
  EXPECT_EQ(CreateServiceA(connected, "Other", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                           SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr, nullptr,
                           nullptr, nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // Deleting would change the hive, so the right is refused when the service is opened, before any
  // DeleteService call.
  EXPECT_EQ(OpenServiceA(connected, "Daemon", DELETE), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  SC_HANDLE service = OpenServiceA(connected, "Daemon", SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS);
  ASSERT_NE(service, nullptr);
  EXPECT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();  // starting needs no write access
  EXPECT_EQ(StateOf(service), static_cast<DWORD>(SERVICE_RUNNING));
  CloseServiceHandle(service);
  CloseServiceHandle(connected);
  // Makes the hive writable again for whatever uses the same machine directory next.
  ASSERT_EQ(chmod(hive.c_str(), 0600), 0);
}

TEST_F(ServiceTest, DriverImageNamesTheProgramBesideTheLibraries) {
  // "System32\drivers\QmTest<pid>.SYS" names bin/qmtest<pid>-fsd beside the
  // directory of the platform library.
  std::string name = "QmTest" + std::to_string(getpid());
  // The program name is the lower-case form of the image's base name: with pid 4242,
  // "QmTest4242.SYS" leads to "qmtest4242-fsd". The pid keeps test processes that run at the same
  // time from sharing a file.
  std::string lower = "qmtest" + std::to_string(getpid());
  std::string program = std::string(PLATFORM_LIBRARY_DIR) + "/../bin/" + lower + "-fsd";
  WriteTestDaemon(program, DaemonKindT::Ready);
  SC_HANDLE service = Create("Daemon", "System32\\drivers\\" + name + ".SYS");
  ASSERT_NE(service, nullptr);
  EXPECT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
  // The program lies outside the temporary directory and is removed here by hand. Unlinking does
  // not disturb the running daemon, as the next check confirms.
  unlink(program.c_str());
  EXPECT_EQ(StateOf(service), static_cast<DWORD>(SERVICE_RUNNING));
  CloseServiceHandle(service);
}

TEST_F(ServiceTest, BadNamesAndHandles) {
  // A service name is one component of a registry path and the stem of its lock and log file
  // names, so it may neither be empty nor contain a separator.
  for (const char* name : {"", "a/b", "a\\b"}) {
    EXPECT_EQ(Create(name, "/bin/true"), nullptr) << name;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME)) << name;
  }
  EXPECT_EQ(OpenServiceA(manager_, "Missing", SERVICE_START), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  // Naming another machine is refused even for plain connect access.
  EXPECT_EQ(OpenSCManagerA("otherhost", nullptr, SC_MANAGER_CONNECT), nullptr);
  EXPECT_FALSE(StartServiceA(manager_, 0, nullptr));  // a manager handle is not a service
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(CloseServiceHandle(nullptr));
}

}  // namespace
