// Image lists: numbered images that a list view shows beside its items
// (LVM_SETIMAGELIST, an item's iImage). An image is named the way a menu
// item's is (SetMenuItemImageA): an image file by its absolute path, or an
// icon of the desktop's icon theme by its name; the backend draws it at the
// list's size.
#pragma once

#include <string>

#include "platform/ui/ui.h"

struct _ImageList;
typedef _ImageList* HIMAGELIST;

enum : UINT { ILC_MASK = 0x1, ILC_COLOR32 = 0x20 };

// A list of cx x cy images; the colour flags, initial size and growth change
// nothing. Null (ERROR_INVALID_PARAMETER) for a size that is not positive.
HIMAGELIST ImageList_Create(int cx, int cy, UINT flags, int initial, int grow);
// Whether a name can stand for an image: the absolute path of a file the
// user can read, or a theme icon's name (letters, digits and "-_.+", as
// icon file names are).
bool IsUsableImageName(const char* image);
// Appends an image; its index, or -1 for a list that is not live or a name
// that is not usable.
int ImageList_AddImageA(HIMAGELIST list, const char* image);
// -1 for a list that is not live (none for a null list either).
int ImageList_GetImageCount(HIMAGELIST list);
BOOL ImageList_GetIconSize(HIMAGELIST list, int* cx, int* cy);
// FALSE for a list that is not live.
BOOL ImageList_Destroy(HIMAGELIST list);

// The name of image index of the list, "" when the list is not live or has
// no such image; any thread.
std::string GetImageListImage(HIMAGELIST list, int index);
