// The shell's numbered small icons and the machine's replacements for them.
#include "Service/ShellIcons.h"

#include <cstdio>
#include <string>

#include "platform/registry.h"
#include "platform/ui/icons.h"

namespace {

const char kShellIconsKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Icons";

enum : int {
  kLastShellIcon = 48,
  kValueChars = 4 * 261,  // a path, a comma and an index, with room to spare
  kIndexDigits = 9,       // keeps the index within an int
};

// The icon the machine's replacement value names, "" when it has none or
// names no icon.
std::string ReadReplacement(int number) {
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kShellIconsKey, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return "";
  char name[16];
  snprintf(name, sizeof name, "%d", number);
  char16_t value[kValueChars + 1] = {};
  DWORD size = sizeof value - sizeof value[0];  // the terminator stays
  DWORD type = REG_NONE;
  LONG read = RegQueryValueExW(key, name, &type, value, &size);
  RegCloseKey(key);
  if (read != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return "";

  // The path may hold commas of its own; the index follows the last one.
  std::u16string text(value);
  size_t comma = text.rfind(u',');
  if (comma == std::u16string::npos) return "";
  std::u16string digits = text.substr(comma + 1);
  if (digits.empty() || digits.size() > kIndexDigits) return "";
  int index = 0;
  for (char16_t c : digits) {
    if (c < u'0' || c > u'9') return "";
    index = index * 10 + (c - u'0');
  }
  return GetFileIconImage(text.substr(0, comma).c_str(), index);
}

}  // namespace

bool GetShellIconImage(int number, char* image, size_t size) {
  if (number < 0 || number > kLastShellIcon || size == 0) return false;
  std::string found = ReadReplacement(number);
  if (found.empty()) {
    std::u16string library(kSystemIconLibrary, kSystemIconLibrary + sizeof kSystemIconLibrary - 1);
    found = GetFileIconImage(library.c_str(), number);
  }
  if (found.empty() || found.size() >= size) return false;
  snprintf(image, size, "%s", found.c_str());
  return true;
}
