#include "platform/mounttable.h"

#include <limits.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace {

// Mount points in /proc/self/mountinfo escape space, tab, newline and
// backslash as three octal digits.
std::string Unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      int value = 0;
      bool octal = true;
      for (size_t j = 1; j <= 3; ++j) {
        char c = field[i + j];
        if (c < '0' || c > '7') octal = false;
        else value = value * 8 + (c - '0');
      }
      if (octal) {
        out += static_cast<char>(value);
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

}  // namespace

bool IsFolderMounted(const std::string& folder) {
  // The table holds the path the kernel resolved: through symbolic links
  // (a home folder under a linked /home, say), without "." or "..". Only
  // the parent is resolved: looking at the folder itself would ask the file
  // system mounted there, which may be slow to answer.
  std::string path = folder;
  size_t slash = folder.find_last_of('/');
  char resolved[PATH_MAX];
  if (slash != std::string::npos && slash > 0 && realpath(folder.substr(0, slash).c_str(), resolved))
    path = std::string(resolved) + folder.substr(slash);
  std::ifstream mounts("/proc/self/mountinfo");
  std::string entry;
  while (std::getline(mounts, entry)) {
    std::istringstream fields(entry);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    if (Unescape(point) == path) return true;
  }
  return false;
}
