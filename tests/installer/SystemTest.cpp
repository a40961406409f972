// User and machine facts against what the system's own tools report.
#include <gtest/gtest.h>

#include <string>

#include "platform/system.h"
#include "tests/support/TestSupport.h"

using namespace testsupport;

namespace {

// Without a newline, find gives npos and substr returns the whole text.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST(SystemTest, NamesMatchTheSystemTools) {
  char buffer[256];
  DWORD size = sizeof buffer;
  ASSERT_TRUE(GetUserNameA(buffer, &size));
  std::string user = FirstLine(RunCommand({"id", "-un"}).out);
  EXPECT_EQ(buffer, user);
  // The returned user name size counts the terminator, the computer name size below does not:
  // "ann" gives 4 as a user and 3 as a host.
  EXPECT_EQ(size, user.size() + 1);

  size = sizeof buffer;
  ASSERT_TRUE(GetComputerNameA(buffer, &size));
  std::string host = FirstLine(RunCommand({"uname", "-n"}).out);
  EXPECT_EQ(buffer, host);
  EXPECT_EQ(size, host.size());
}

TEST(SystemTest, ShortBuffersReportTheNeededSize) {
  char buffer[256];
  DWORD userSize = sizeof buffer, hostSize = sizeof buffer;
  ASSERT_TRUE(GetUserNameA(buffer, &userSize));
  ASSERT_TRUE(GetComputerNameA(buffer, &hostSize));

  DWORD size = userSize - 1;  // no room for the terminator
  EXPECT_FALSE(GetUserNameA(buffer, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(size, userSize);

  // hostSize leaves out the terminator, so a buffer of just that size is one byte short. The
  // failed call reports the size with the terminator, hence hostSize + 1.
  size = hostSize;
  EXPECT_FALSE(GetComputerNameA(buffer, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
  EXPECT_EQ(size, hostSize + 1);
}

TEST(SystemTest, AdministratorAndWow64) {
  // User id 0 is what counts as administrator.
  EXPECT_EQ(IsUserAnAdmin(), FirstLine(RunCommand({"id", "-u"}).out) == "0" ? TRUE : FALSE);
  BOOL wow64 = TRUE;
  ASSERT_TRUE(IsWow64Process(GetCurrentProcess(), &wow64));
  EXPECT_EQ(wow64, FALSE);
  EXPECT_FALSE(IsWow64Process(nullptr, &wow64));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // GetCurrentProcess returns a pseudo handle, and closing it is expected to fail.
  EXPECT_FALSE(CloseHandle(GetCurrentProcess()));
}

}  // namespace
