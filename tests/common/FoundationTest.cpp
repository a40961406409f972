// The fatal-error convention, the allocator's limits, the debug log and the
// bounded string helpers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/DebugLog.h"
#include "common/Fatal.h"
#include "common/Memory.h"
#include "common/Strings.h"
#include "platform/debugout.h"

namespace {

// With no filter installed the fatal internal error reports itself on
// standard error before the process aborts.
const char kFatalReport[] = "fatal internal error \\(exception code 0x00000000";

TEST(CopyStringTest, AlwaysTerminatesAndCutsToSizeMinusOne) {
  struct Case {
    const char* source;
    size_t size;
    const char* expected;
  } cases[] = {
      {"abcd", 4, "abc"},      // exactly size characters: the last one gives way to the terminator
      {"abc", 4, "abc"},       // fits with its terminator
      {"abcdefgh", 4, "abc"},  // longer source
      {"abc", 1, ""},          // room for the terminator only
      {"", 4, ""},
  };
  for (const Case& c : cases) {
    char destination[8];
    memset(destination, 'X', sizeof destination);
    CopyString(destination, c.source, c.size);
    EXPECT_STREQ(c.expected, destination) << c.source << " / " << c.size;
    // Nothing is written past size bytes.
    EXPECT_EQ('X', destination[c.size]) << c.source << " / " << c.size;
  }
}

TEST(FormatStringTest, CutsTerminatesAndReturnsTheFormatterResult) {
  char destination[8];
  memset(destination, 'X', sizeof destination);
  EXPECT_EQ(11, FormatString(destination, 6, "%s-%d", "abcdef", 1234));
  EXPECT_STREQ("abcde", destination);
  EXPECT_EQ('X', destination[6]);

  EXPECT_EQ(3, FormatString(destination, sizeof destination, "%d", 42 * 10));
  EXPECT_STREQ("420", destination);
}

TEST(ReplaceCharTest, ReplacesEveryByteUpToTheTerminator) {
  char text[] = "a/b/c\0/d";
  ReplaceChar(text, '/', '\\');
  EXPECT_STREQ("a\\b\\c", text);
  EXPECT_EQ('/', text[6]);
}

TEST(FindTextNoCaseTest, FindsTheFirstCaseInsensitiveMatch) {
  const char* commandLine = "C:\\Program Files\\Quillmere\\quillmere.exe /autorun /silent";
  struct Case {
    const char* text;
    const char* pattern;
    long offset;  // -1: not found
  } cases[] = {
      {commandLine, "/AUTORUN", 41},
      {commandLine, "/SILENT", 50},
      {commandLine, "/UPDATE", -1},
      {"abc", "", 0},         // an empty pattern matches at the start
      {"", "", 0},
      {"abc", "abcd", -1},    // pattern longer than the text
      {"xxAbC", "aBc", 2},    // match ends at the end of the text
      {"aaab", "AAB", 1},     // the first position is tried before later ones
  };
  for (const Case& c : cases) {
    const char* found = FindTextNoCase(c.text, c.pattern);
    if (c.offset < 0) {
      EXPECT_EQ(nullptr, found) << c.text << " / " << c.pattern;
    } else {
      EXPECT_EQ(c.text + c.offset, found) << c.text << " / " << c.pattern;
    }
  }
}

TEST(MemoryTest, LargestBlockIsAllowed) {
  unsigned char* block = static_cast<unsigned char*>(MemAlloc(kMaxAllocation));
  block[0] = 1;
  block[kMaxAllocation - 1] = 2;
  block = static_cast<unsigned char*>(MemRealloc(block, kMaxAllocation / 2));
  EXPECT_EQ(1, block[0]);
  MemFree(block);

  char* copy = MemStrDup("quillmere");
  EXPECT_STREQ("quillmere", copy);
  MemFree(copy);
}

TEST(MemoryDeathTest, OverLargeRequestsAreFatal) {
  EXPECT_DEATH(MemAlloc(kMaxAllocation + 1), kFatalReport);
  void* block = MemAlloc(16);
  EXPECT_DEATH(MemRealloc(block, kMaxAllocation + 1), kFatalReport);
  MemFree(block);
}

void SinkToStandardError(const char* text, void*) {
  ssize_t ignored = write(STDERR_FILENO, text, strlen(text));
  (void)ignored;
}

TEST(MemoryDeathTest, FreeOfNullIsLoggedAndFatal) {
  EXPECT_DEATH(
      {
        SetDebugOutputSink(SinkToStandardError, nullptr);
        MemFree(nullptr);
      },
      "ERROR: Free of a null pointer\\.\nfatal internal error");
}

class DebugLogTest : public ::testing::Test {
 protected:
  void SetUp() override { SetDebugOutputSink(Capture, &texts_); }
  void TearDown() override { SetDebugOutputSink(nullptr, nullptr); }

  static void Capture(const char* text, void* context) {
    static_cast<std::vector<std::string>*>(context)->push_back(text);
  }

  std::vector<std::string> texts_;
};

TEST_F(DebugLogTest, WritesOnlyLevelsInTheMask) {
  struct Case {
    int level;
    bool written;
  } cases[] = {{1, true}, {4, true}, {0x10, true}, {0x15, true}, {0x03, true},
               {0, false}, {2, false}, {8, false}, {0x20, false}, {0x6a, false}};
  for (const Case& c : cases) {
    texts_.clear();
    DebugLog(c.level, "level %d", c.level);
    if (c.written) {
      ASSERT_EQ(1u, texts_.size()) << c.level;
      EXPECT_EQ("level " + std::to_string(c.level), texts_[0]);
    } else {
      EXPECT_TRUE(texts_.empty()) << c.level;
    }
  }
}

TEST_F(DebugLogTest, CutsLongMessagesAt511Characters) {
  std::string longText(600, 'x');
  longText[510] = 'y';
  longText[511] = 'z';
  DebugLog(1, "%s", longText.c_str());
  ASSERT_EQ(1u, texts_.size());
  EXPECT_EQ(longText.substr(0, 511), texts_[0]);
}

}  // namespace
