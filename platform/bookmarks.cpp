#include "platform/bookmarks.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/environment.h"

namespace {

// The threads of one process take turns with the file.
std::mutex gBookmarksLock;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The folder a bookmark line names (its URI unescaped), or "" for a line
// that is not a file: URI.
std::string FolderOfLine(const std::string& line) {
  std::string uri = line.substr(0, line.find(' '));
  if (!uri.empty() && uri.back() == '\r') uri.pop_back();
  const std::string scheme = "file://";
  if (uri.compare(0, scheme.size(), scheme) != 0) return std::string();
  std::string path;
  for (size_t i = scheme.size(); i < uri.size(); ++i) {
    int high = uri[i] == '%' && i + 2 < uri.size() ? HexValue(uri[i + 1]) : -1;
    int low = high >= 0 ? HexValue(uri[i + 2]) : -1;
    if (low >= 0) {
      path.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      path.push_back(uri[i]);
    }
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string WithoutTrailingSlash(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

// The file's lines, without their line ends; false when it exists and
// cannot be read.
bool ReadLines(const std::string& path, std::vector<std::string>* lines) {
  if (access(path.c_str(), F_OK) != 0) return errno == ENOENT;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) lines->push_back(line);
  return !in.bad();
}

// Where the file really is: a bookmarks file that is a symbolic link (kept
// in a dotfiles folder, say) is written where it points.
std::string ResolvedPath(const std::string& path) {
  struct stat status;
  if (lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
  char real[PATH_MAX];
  return realpath(path.c_str(), real) ? std::string(real) : path;
}

// Writes the lines to a temporary file beside path and renames it over
// path, keeping the old file's permissions.
bool ReplaceFile(const std::string& path, const std::vector<std::string>& lines) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || !EnsureDirectory(path.substr(0, slash), 0700)) return false;
  std::string temporary = path + ".quillmere-XXXXXX";
  int fd = mkstemp(temporary.data());
  if (fd < 0) return false;
  struct stat status;
  mode_t mode = stat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0600;
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  bool written = fchmod(fd, mode) == 0;
  for (size_t done = 0; written && done < text.size();) {
    ssize_t wrote = write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    written = wrote > 0;
    if (written) done += static_cast<size_t>(wrote);
  }
  written = written && fsync(fd) == 0;
  written = close(fd) == 0 && written;
  if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

std::string CleanLabel(const std::string& label) {
  std::string clean = label;
  for (char& c : clean) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return clean;
}

}  // namespace

std::string GetFileManagerBookmarksPath() { return GetXdgConfigDirectory() + "/gtk-3.0/bookmarks"; }

std::string MakeFolderUri(const std::string& folder) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (char c : WithoutTrailingSlash(folder)) {
    auto byte = static_cast<unsigned char>(c);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      uri.push_back(c);
    } else {
      uri.push_back('%');
      uri.push_back(kHex[byte >> 4]);
      uri.push_back(kHex[byte & 0xF]);
    }
  }
  return uri;
}

bool AddFileManagerBookmark(const std::string& folder, const std::string& label) {
  std::lock_guard<std::mutex> guard(gBookmarksLock);
  std::string path = ResolvedPath(GetFileManagerBookmarksPath());
  std::vector<std::string> lines;
  if (!ReadLines(path, &lines)) return false;
  std::string wanted = WithoutTrailingSlash(folder);
  std::string clean = CleanLabel(label);
  std::string line = MakeFolderUri(folder) + (clean.empty() ? "" : " " + clean);
  bool placed = false;
  std::vector<std::string> kept;
  for (const std::string& old : lines) {
    if (FolderOfLine(old) != wanted) {
      kept.push_back(old);
    } else if (!placed) {
      kept.push_back(line);
      placed = true;
    }
  }
  if (!placed) kept.push_back(line);
  if (kept == lines) return true;
  return ReplaceFile(path, kept);
}

bool RemoveFileManagerBookmark(const std::string& folder) {
  std::lock_guard<std::mutex> guard(gBookmarksLock);
  std::string path = ResolvedPath(GetFileManagerBookmarksPath());
  std::vector<std::string> lines;
  if (!ReadLines(path, &lines)) return false;
  std::string wanted = WithoutTrailingSlash(folder);
  std::vector<std::string> kept;
  for (const std::string& old : lines) {
    if (FolderOfLine(old) != wanted) kept.push_back(old);
  }
  if (kept.size() == lines.size()) return true;
  return ReplaceFile(path, kept);
}
