#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/codepage.h"
#include "tests/support/TestSupport.h"

namespace {

// Converts with the counting call first and then into exactly that room.
std::u16string ToWide(UINT codePage, DWORD flags, const std::string& bytes, DWORD* error = nullptr) {
  SetLastError(0);
  int needed = MultiByteToWideChar(codePage, flags, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  if (error) *error = GetLastError();
  if (needed == 0) return u"<failed>";
  std::u16string wide(static_cast<size_t>(needed), u'\0');
  EXPECT_EQ(needed, MultiByteToWideChar(codePage, flags, bytes.data(), static_cast<int>(bytes.size()), wide.data(), needed));
  return wide;
}

std::string ToBytes(UINT codePage, DWORD flags, const std::u16string& wide, DWORD* error = nullptr,
                    const char* defaultChar = nullptr, BOOL* usedDefault = nullptr) {
  SetLastError(0);
  int needed = WideCharToMultiByte(codePage, flags, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                   defaultChar, usedDefault);
  if (error) *error = GetLastError();
  if (needed == 0) return "<failed>";
  std::string bytes(static_cast<size_t>(needed), '\0');
  EXPECT_EQ(needed, WideCharToMultiByte(codePage, flags, wide.data(), static_cast<int>(wide.size()), bytes.data(),
                                        needed, defaultChar, usedDefault));
  return bytes;
}

struct _Utf8Case {
  const char* bytes;
  std::u16string wide;
};

const _Utf8Case kUtf8Cases[] = {
    {"plain name.txt", u"plain name.txt"},
    {"caf\xC3\xA9", u"caf\u00E9"},
    {"\xE2\x82\xAC 5", u"\u20AC 5"},
    {"\xF0\x9F\x98\x80", u"\U0001F600"},                      // outside the BMP: a surrogate pair
    {"a\xF0\x90\x80\x80z\xF4\x8F\xBF\xBF", u"a\U00010000z\U0010FFFF"},  // the ends of the supplementary planes
};

TEST(CodepageTest, Utf8AndUtf16RoundTrip) {
  for (const _Utf8Case& c : kUtf8Cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(c.wide, ToWide(CP_UTF8, 0, c.bytes));
    EXPECT_EQ(c.bytes, ToBytes(CP_UTF8, 0, c.wide));
    EXPECT_EQ(c.wide, ToWide(CP_UTF8, MB_ERR_INVALID_CHARS, c.bytes));
    EXPECT_EQ(c.bytes, ToBytes(CP_UTF8, WC_ERR_INVALID_CHARS, c.wide));
  }
}

TEST(CodepageTest, TerminatedInputCountsTheTerminator) {
  char16_t wide[8];
  ASSERT_EQ(4, MultiByteToWideChar(CP_UTF8, 0, "a\xF0\x9F\x98\x80", -1, wide, 8));
  EXPECT_EQ(std::u16string(u"a\U0001F600", 4), std::u16string(wide, 4));
  char bytes[8];
  ASSERT_EQ(6, WideCharToMultiByte(CP_UTF8, 0, u"a\U0001F600", -1, bytes, 8));
  EXPECT_EQ(std::string("a\xF0\x9F\x98\x80", 6), std::string(bytes, 6));
}

TEST(CodepageTest, RoomTooSmallIsInsufficientBuffer) {
  char16_t wide[2];
  SetLastError(0);
  EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, 0, "ab\xF0\x9F\x98\x80", 6, wide, 3 - 1));
  EXPECT_EQ(DWORD(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  // A surrogate pair does not fit in the one unit left after "a".
  EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, 0, "a\xF0\x9F\x98\x80", 5, wide, 2));
  EXPECT_EQ(DWORD(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  char bytes[4];
  SetLastError(0);
  EXPECT_EQ(0, WideCharToMultiByte(CP_UTF8, 0, u"\U0001F600", 2, bytes, 3));
  EXPECT_EQ(DWORD(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  EXPECT_EQ(4, WideCharToMultiByte(CP_UTF8, 0, u"\U0001F600", 2, bytes, 4));
}

TEST(CodepageTest, InvalidUtf8IsReplacedOrRefused) {
  const _Utf8Case cases[] = {
      {"a\x80z", u"a\uFFFDz"},                      // a stray continuation byte
      {"\xFF", u"\uFFFD"},                          // never valid in UTF-8
      {"\xC0\xAF", u"\uFFFD\uFFFD"},                // an overlong '/'
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},      // an encoded surrogate
      {"ok\xE2\x82", u"ok\uFFFD"},                  // a sequence cut off at the end
      {"\xF0\x9F\x98\x80\x80", u"\U0001F600\uFFFD"},
  };
  for (const _Utf8Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(c.wide, ToWide(CP_UTF8, 0, c.bytes));
    DWORD error = 0;
    EXPECT_EQ(u"<failed>", ToWide(CP_UTF8, MB_ERR_INVALID_CHARS, c.bytes, &error));
    EXPECT_EQ(DWORD(ERROR_NO_UNICODE_TRANSLATION), error);
  }
}

TEST(CodepageTest, UnpairedSurrogatesAreReplacedOrRefused) {
  const struct {
    std::u16string wide;
    std::string bytes;
  } cases[] = {
      {std::u16string{u'a', char16_t(0xD800), u'z'}, "a\xEF\xBF\xBDz"},
      {std::u16string{char16_t(0xDC00)}, "\xEF\xBF\xBD"},
      {std::u16string{u'a', char16_t(0xD83D)}, "a\xEF\xBF\xBD"},  // a high surrogate at the end
      {std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // a pair in the wrong order
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(c.bytes, ToBytes(CP_UTF8, 0, c.wide));
    DWORD error = 0;
    EXPECT_EQ("<failed>", ToBytes(CP_UTF8, WC_ERR_INVALID_CHARS, c.wide, &error));
    EXPECT_EQ(DWORD(ERROR_NO_UNICODE_TRANSLATION), error);
  }
}

TEST(CodepageTest, BadArgumentsFail) {
  static char16_t wide[4];
  static char bytes[4];
  static BOOL used;
  const struct {
    const char* what;
    int (*call)();
    DWORD error;
  } cases[] = {
      {"zero length", [] { return MultiByteToWideChar(CP_UTF8, 0, "a", 0, wide, 4); }, ERROR_INVALID_PARAMETER},
      {"negative length", [] { return MultiByteToWideChar(CP_UTF8, 0, "a", -2, wide, 4); }, ERROR_INVALID_PARAMETER},
      {"no source", [] { return MultiByteToWideChar(CP_UTF8, 0, nullptr, 1, wide, 4); }, ERROR_INVALID_PARAMETER},
      {"no output", [] { return MultiByteToWideChar(CP_UTF8, 0, "a", 1, nullptr, 4); }, ERROR_INVALID_PARAMETER},
      {"unknown code page", [] { return MultiByteToWideChar(437, 0, "a", 1, wide, 4); }, ERROR_INVALID_PARAMETER},
      {"precomposed with UTF-8", [] { return MultiByteToWideChar(CP_UTF8, MB_PRECOMPOSED, "a", 1, wide, 4); },
       ERROR_INVALID_FLAGS},
      {"composite check with UTF-8", [] { return WideCharToMultiByte(CP_UTF8, WC_COMPOSITECHECK, u"a", 1, bytes, 4); },
       ERROR_INVALID_FLAGS},
      {"default character with UTF-8", [] { return WideCharToMultiByte(CP_UTF8, 0, u"a", 1, bytes, 4, "?", &used); },
       ERROR_INVALID_PARAMETER},
      {"zero wide length", [] { return WideCharToMultiByte(CP_UTF8, 0, u"a", 0, bytes, 4); }, ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetLastError(0);
    EXPECT_EQ(0, c.call());
    EXPECT_EQ(c.error, GetLastError());
  }
}

// Restores the process's character-type locale when a test ends.
class AnsiCodePageTest : public ::testing::Test {
 protected:
  void TearDown() override { setlocale(LC_CTYPE, "C"); }
};

TEST_F(AnsiCodePageTest, FollowsTheLocaleCharacterSet) {
  // The C locale's character set is ASCII: anything else is the default character.
  ASSERT_TRUE(setlocale(LC_CTYPE, "C"));
  BOOL used = FALSE;
  EXPECT_EQ("caf?", ToBytes(CP_ACP, WC_COMPOSITECHECK, u"caf\u00E9", nullptr, nullptr, &used));
  EXPECT_TRUE(used);
  EXPECT_EQ("ascii", ToBytes(CP_ACP, WC_COMPOSITECHECK, u"ascii", nullptr, nullptr, &used));
  EXPECT_FALSE(used);

  // A UTF-8 locale makes the ANSI code page UTF-8.
  ASSERT_TRUE(setlocale(LC_CTYPE, "C.UTF-8"));
  EXPECT_EQ("\xF0\x9F\x98\x80", ToBytes(CP_ACP, WC_COMPOSITECHECK, u"\U0001F600"));
  EXPECT_EQ(u"\U0001F600", ToWide(CP_ACP, MB_PRECOMPOSED, "\xF0\x9F\x98\x80"));
}

TEST_F(AnsiCodePageTest, Latin1Locale) {
  // Build a Latin-1 locale of our own with Debian's localedef.
  std::string dir = testsupport::MakeTempDirectory("locales");
  testsupport::RunCommand({"localedef", "-i", "en_US", "-f", "ISO-8859-1", dir + "/en_US.ISO-8859-1"});
  setenv("LOCPATH", dir.c_str(), 1);
  bool haveLocale = setlocale(LC_CTYPE, "en_US.ISO-8859-1") != nullptr;
  unsetenv("LOCPATH");
  if (!haveLocale) GTEST_SKIP() << "no Latin-1 locale could be made";

  EXPECT_EQ(u"\u00E9t\u00E9 \u00FF", ToWide(CP_ACP, MB_PRECOMPOSED, "\xE9t\xE9 \xFF"));
  BOOL used = FALSE;
  EXPECT_EQ("\xE9t\xE9", ToBytes(CP_ACP, WC_COMPOSITECHECK, u"\u00E9t\u00E9", nullptr, nullptr, &used));
  EXPECT_FALSE(used);
  // The euro sign and a character outside the BMP have no Latin-1 form: one
  // default character each.
  EXPECT_EQ("#5#", ToBytes(CP_ACP, 0, u"\u20AC5\U0001F600", nullptr, "#", &used));
  EXPECT_TRUE(used);
}

TEST(CodepageTest, ThreadsConvertAtOnce) {
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t, &mismatches] {
      for (int i = 0; i < 500; ++i) {
        const _Utf8Case& c = kUtf8Cases[(t + i) % std::size(kUtf8Cases)];
        if (ToWide(CP_UTF8, 0, c.bytes) != c.wide || ToBytes(CP_UTF8, 0, c.wide) != c.bytes) ++mismatches[t];
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(std::vector<int>(4, 0), mismatches);
}

}  // namespace
