// The system texts of the Win32 codes the platform layers report.
#include <gtest/gtest.h>

#include <string>

#include "platform/device.h"
#include "platform/errortext.h"

namespace {

// Asks FormatMessageA for system texts by error code, into fixed buffers and into one it
// allocates, and reads GetLastError after the failures. The returned length leaves out the final
// null.
const DWORD kFlags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;

TEST(ErrorTextTest, KnownCodesGiveTheSystemTextUnknownOnesFail) {
  const std::pair<DWORD, const char*> cases[] = {
      {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified.\r\n"},
      {ERROR_ACCESS_DENIED, "Access is denied.\r\n"},
      {ERROR_BROKEN_PIPE, "The pipe has been ended.\r\n"},
      {ERROR_NO_UNICODE_TRANSLATION, "No mapping for the Unicode character exists in the target multi-byte code page.\r\n"},
  };
  for (auto [code, text] : cases) {
    char buffer[256];
    EXPECT_EQ(FormatMessageA(kFlags, nullptr, code, 0, buffer, sizeof buffer, nullptr), strlen(text));
    EXPECT_STREQ(buffer, text);
  }
  char buffer[256];
  EXPECT_EQ(FormatMessageA(kFlags, nullptr, 424242, 0, buffer, sizeof buffer, nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));
  // The text is 17 characters plus the line end, 19 in all, and the null makes 20. A size of 19
  // fails as a whole instead of cutting the text.
  EXPECT_EQ(FormatMessageA(kFlags, nullptr, ERROR_ACCESS_DENIED, 0, buffer, 19, nullptr), 0u);  // needs 20
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(FormatMessageA(kFlags, nullptr, ERROR_ACCESS_DENIED, 0, buffer, 20, nullptr), 19u);
  // Without the system flag no source for the text is named, so even a known code is refused.
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, ERROR_ACCESS_DENIED, 0, buffer, 20, nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(ErrorTextTest, AnAllocatedTextIsFreedWithLocalFree) {
  char* text = nullptr;
  // With the allocate flag the buffer argument is the address of a pointer, hence the cast, and
  // the size of 0 is only a minimum.
  DWORD length = FormatMessageA(kFlags | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, ERROR_IO_PENDING, 0,
                                reinterpret_cast<char*>(&text), 0, nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text, length), "Overlapped I/O operation is in progress.\r\n");
  EXPECT_EQ(LocalFree(text), nullptr);
}

}  // namespace
