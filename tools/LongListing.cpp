/*
 * Formats entries as text in two passes over its own sorted copy: the first finds the width of the
 * size column, the second writes one line for each entry, with FormatTime choosing the form of the
 * date.
 */
#include "tools/LongListing.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tools/TextEscapes.h"

namespace {

// ls's rule: a time more than six months old or in the future shows its year.
const time_t kHalfYear = (365 * 24 * 60 * 60) / 2;

std::string FormatTime(time_t when, time_t now) {
  struct tm local;
  localtime_r(&when, &local);
  char text[32];
  // The first test keeps the subtraction from going negative; a time exactly kHalfYear old already
  // shows its year.
  bool recent = when <= now && now - when < kHalfYear;
  strftime(text, sizeof text, recent ? "%b %e %H:%M" : "%b %e  %Y", &local);
  return text;
}

}  // namespace

std::string FormatLongListing(std::vector<DirectoryEntry> entries, time_t now) {
  std::sort(entries.begin(), entries.end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return strcmp(a.name, b.name) < 0; });
  // Sizes 5 and 1200 give width 4, so the 5 gets three spaces before it.
  size_t width = 1;
  for (const DirectoryEntry& entry : entries)
    width = std::max(width, std::to_string(static_cast<unsigned long long>(entry.info.size)).size());
  std::string out;
  for (const DirectoryEntry& entry : entries) {
    char line[128];
    snprintf(line, sizeof line, "%c %*llu %s ", entry.info.isDirectory ? 'd' : '-', static_cast<int>(width),
             static_cast<unsigned long long>(entry.info.size),
             FormatTime(static_cast<time_t>(entry.info.modificationTime), now).c_str());
    out += line + EscapeField(entry.name) + "\n";
  }
  return out;
}
