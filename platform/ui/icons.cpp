// Icons held in files: image files and theme icons hold one icon each; the
// system's icon library's numbered stock icons are the freedesktop theme
// icons that show the same things.
#include "platform/ui/icons.h"

#include <strings.h>

#include "platform/codepage.h"
#include "platform/ui/imagelist.h"

namespace {

struct _StockIcon {
  int number;
  const char* image;
};
// The stock icons that have a counterpart every freedesktop theme carries;
// the other numbers hold none here.
const _StockIcon kStockIcons[] = {
    {1, "text-x-generic"},
    {2, "application-x-executable"},
    {3, "folder"},
    {4, "folder-open"},
    {5, "media-floppy"},
    {6, "media-floppy"},
    {7, "drive-removable-media"},
    {8, "drive-harddisk"},
    {9, "folder-remote"},
    {10, "network-offline"},
    {11, "media-optical"},
    {13, "network-workgroup"},
    {15, "computer"},
    {16, "printer"},
    {17, "network-workgroup"},
    {18, "network-workgroup"},
};

enum : int { kPathRoom = 4 * 261 };

}  // namespace

std::string GetFileIconImage(const char16_t* file, int index) {
  if (!file || !file[0] || index < 0) return "";
  char path[kPathRoom];
  if (WideCharToMultiByte(CP_UTF8, 0, file, -1, path, sizeof path) <= 0) return "";
  if (strcasecmp(path, kSystemIconLibrary) == 0) {
    for (const _StockIcon& stock : kStockIcons)
      if (stock.number == index) return stock.image;
    return "";
  }
  if (index != 0 || !IsUsableImageName(path)) return "";
  return path;
}
