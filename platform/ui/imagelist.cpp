// Image lists: the process's live lists, each its size and image names,
// kept under one lock so that a backend may read them from its own thread.
#include "platform/ui/imagelist.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

struct _ImageList {
  int cx = 0;
  int cy = 0;
  std::vector<std::string> images;
};

namespace {

struct ImageListsT {
  std::mutex lock;
  std::map<_ImageList*, std::unique_ptr<_ImageList>> lists;
};

ImageListsT& Lists() {
  static ImageListsT* lists = new ImageListsT;  // used until the last thread ends
  return *lists;
}

// The live list of a handle, null for none; the caller holds the lock.
_ImageList* FindList(HIMAGELIST list) {
  auto found = Lists().lists.find(list);
  return found == Lists().lists.end() ? nullptr : found->second.get();
}

bool IsReadableFile(const char* path) {
  struct stat status;
  return stat(path, &status) == 0 && S_ISREG(status.st_mode) && access(path, R_OK) == 0;
}

// A theme icon's name is an icon file's name less its suffix.
bool IsIconName(const char* name) {
  if (!name[0] || name[0] == '.' || name[0] == '-') return false;
  for (const char* c = name; *c; ++c) {
    bool plain = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9');
    if (!plain && !strchr("-_.+", *c)) return false;
  }
  return true;
}

}  // namespace

bool IsUsableImageName(const char* image) {
  if (!image || !image[0]) return false;
  return image[0] == '/' ? IsReadableFile(image) : IsIconName(image);
}

HIMAGELIST ImageList_Create(int cx, int cy, UINT, int, int) {
  if (cx <= 0 || cy <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto made = std::make_unique<_ImageList>();
  made->cx = cx;
  made->cy = cy;
  HIMAGELIST handle = made.get();
  std::lock_guard<std::mutex> guard(Lists().lock);
  Lists().lists.emplace(handle, std::move(made));
  return handle;
}

int ImageList_AddImageA(HIMAGELIST list, const char* image) {
  // The file is looked at before the lock is taken.
  if (!IsUsableImageName(image)) return -1;
  std::lock_guard<std::mutex> guard(Lists().lock);
  _ImageList* found = FindList(list);
  if (!found) return -1;
  found->images.emplace_back(image);
  return static_cast<int>(found->images.size()) - 1;
}

int ImageList_GetImageCount(HIMAGELIST list) {
  std::lock_guard<std::mutex> guard(Lists().lock);
  _ImageList* found = FindList(list);
  return found ? static_cast<int>(found->images.size()) : -1;
}

BOOL ImageList_GetIconSize(HIMAGELIST list, int* cx, int* cy) {
  std::lock_guard<std::mutex> guard(Lists().lock);
  _ImageList* found = FindList(list);
  if (!found || !cx || !cy) return FALSE;
  *cx = found->cx;
  *cy = found->cy;
  return TRUE;
}

BOOL ImageList_Destroy(HIMAGELIST list) {
  std::lock_guard<std::mutex> guard(Lists().lock);
  return Lists().lists.erase(list) != 0;
}

std::string GetImageListImage(HIMAGELIST list, int index) {
  std::lock_guard<std::mutex> guard(Lists().lock);
  _ImageList* found = FindList(list);
  if (!found || index < 0 || index >= static_cast<int>(found->images.size())) return "";
  return found->images[static_cast<size_t>(index)];
}
