/*
 * Reads the items from left to right and sets the flag at once, so items before a refused one have
 * already taken effect.
 */
#include "tools/MountOptions.h"

#include "tools/ToolUsage.h"

bool ParseMountOptions(const std::string& text, _MountOptions* options, std::string* why) {
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (item == "ro") options->readOnly = true;
    else if (item == "rw") options->readOnly = false;
    else {
      *why = item.empty() ? "empty item in mount option " + Quoted(text) : "unknown mount option " + Quoted(item);
      return false;
    }
    // A trailing comma, as in "ro,", causes one more round with an empty item, which is refused.
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}
