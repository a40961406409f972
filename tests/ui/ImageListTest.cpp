// Image lists and the list view's use of them: which names an image list
// takes, what a list view shows of its small image list, and who destroys
// an image list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ui/icons.h"
#include "platform/ui/imagelist.h"
#include "platform/ui/listview.h"
#include "platform/ui/ui.h"
#include "tests/support/TestSupport.h"

namespace {

// ASCII text as UTF-16.
std::u16string ToWide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// A name is taken if it is the absolute path of a readable file or looks like a theme icon's name.
// A space is allowed in the path but not in a theme name, and a theme name may not begin with a
// dot or a dash.
TEST(ImageListTest, TakesReadableImageFilesAndThemeNamesOnly) {
  std::string folder = testsupport::MakeTempDirectory("image-list");
  std::string picture = folder + "/a picture.png";
  // The content is not a picture at all, yet the name is taken: adding a file does not depend on
  // decoding it.
  testsupport::WriteFileText(picture, "an image file");
  struct Case {
    const char* what;
    const char* name;
    bool taken;
  };
  const Case cases[] = {
      {"a theme icon", "folder-remote", true},
      {"a theme icon with a dot and a plus", "network-server.v2+x", true},
      {"an absolute path of a file", picture.c_str(), true},
      {"a relative path", "icons/a.png", false},
      {"a file that is not there", "/no/such/picture.png", false},
      {"a folder", folder.c_str(), false},
      {"an empty name", "", false},
      {"no name", nullptr, false},
      {"a name with a space", "folder remote", false},
      {"a hidden name", ".folder", false},
      {"an option-like name", "-folder", false},
  };
  HIMAGELIST list = ImageList_Create(16, 16, ILC_COLOR32 | ILC_MASK, 4, 1);
  ASSERT_NE(list, nullptr);
  // Mirrors what the list should hold. A refused name uses up no index, so the next one taken gets
  // the number of names taken before it: the third gets 2.
  std::vector<std::string> kept;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int index = ImageList_AddImageA(list, c.name);
    // The check on its own and the adding must agree on every name, including a null one.
    EXPECT_EQ(IsUsableImageName(c.name), c.taken);
    if (c.taken) {
      EXPECT_EQ(index, static_cast<int>(kept.size()));
      // Reached only for names that are taken, so the null name is never made into a string.
      kept.push_back(c.name);
    } else {
      EXPECT_EQ(index, -1);
    }
  }
  EXPECT_EQ(ImageList_GetImageCount(list), static_cast<int>(kept.size()));
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(GetImageListImage(list, static_cast<int>(i)), kept[i]);
  // One past the end and a negative index both give an empty string instead of reading outside the
  // list.
  EXPECT_EQ(GetImageListImage(list, static_cast<int>(kept.size())), "");
  EXPECT_EQ(GetImageListImage(list, -1), "");
  int cx = 0, cy = 0;
  EXPECT_TRUE(ImageList_GetIconSize(list, &cx, &cy));
  EXPECT_EQ(cx, 16);
  EXPECT_EQ(cy, 16);

  // A destroyed list is no list.
  EXPECT_TRUE(ImageList_Destroy(list));
  // The old handle must still be recognized as dead: a second destroy fails, counting and adding
  // give -1, and lookups give nothing.
  EXPECT_FALSE(ImageList_Destroy(list));
  EXPECT_EQ(ImageList_AddImageA(list, "folder"), -1);
  EXPECT_EQ(ImageList_GetImageCount(list), -1);
  EXPECT_EQ(GetImageListImage(list, 0), "");
  EXPECT_FALSE(ImageList_GetIconSize(list, &cx, &cy));
  EXPECT_EQ(ImageList_Create(0, 16, ILC_COLOR32, 1, 1), nullptr);
}

// What icon number n of a file is, as image lists name images: an image
// file or a theme icon is icon 0 of itself; the system's icon library holds
// the stock icons by number.
TEST(ImageListTest, IconsOfFilesAreImageFilesThemeIconsOrStockIcons) {
  std::string folder = testsupport::MakeTempDirectory("file-icons");
  std::string picture = folder + "/a, picture.png";
  testsupport::WriteFileText(picture, "an image file");
  // The file name and the icon number are separate arguments, so the comma in the picture's name
  // does not split it.
  struct Case {
    const char* what;
    std::string file;
    int index;
    std::string image;  // "" for none
  };
  // The icon library is matched by its bare name in any letter case, and the number then picks a
  // stock icon: 9 gives "folder-remote". Numbers without an icon, past the last or negative give
  // an empty string, and so does the library's name with a path in front.
  const Case cases[] = {
      {"an image file", picture, 0, picture},
      {"a second icon of an image file", picture, 1, ""},
      {"a theme icon", "network-server", 0, "network-server"},
      {"a second icon of a theme icon", "network-server", 2, ""},
      {"the network drive", kSystemIconLibrary, 9, "folder-remote"},
      {"the hard disk, the library's name in lower case", "shell32.dll", 8, "drive-harddisk"},
      {"the computer", "Shell32.Dll", 15, "computer"},
      {"a stock number without an icon", kSystemIconLibrary, 14, ""},
      {"a stock number past the last", kSystemIconLibrary, 99, ""},
      {"a negative number", kSystemIconLibrary, -9, ""},
      {"the library at a path", "C:\\Windows\\System32\\SHELL32.DLL", 9, ""},
      {"a file that is not there", folder + "/gone.png", 0, ""},
      {"a relative path", "icons/a.png", 0, ""},
      {"a folder", folder, 0, ""},
      {"an empty name", "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(GetFileIconImage(ToWide(c.file).c_str(), c.index), c.image);
  }
  EXPECT_EQ(GetFileIconImage(nullptr, 0), "");
  // A name beyond ASCII comes through as UTF-8.
  std::string named = folder + "/\xC3\xBC.png";
  // The two bytes C3 BC are the UTF-8 form of U+00FC. ToWide copies byte by byte and would turn
  // them into two characters, so the wide name has to be written as a literal.
  testsupport::WriteFileText(named, "an image file");
  EXPECT_EQ(GetFileIconImage((ToWide(folder) + u"/\u00FC.png").c_str(), 0), named);
}

// Registers the class before each creation, so no test depends on another having done it. The
// small icon view is the one that draws from the small image list.
HWND MakeList(DWORD style) {
  RegisterListViewClass();
  return CreateWindowExA(0, kListViewClass, "", static_cast<DWORD>(WS_VISIBLE) | LVS_SMALLICON | style, 0, 0, 200, 100, nullptr,
                         nullptr, nullptr, nullptr);
}

// The mask says which fields count: without LVIF_IMAGE the image number is ignored. A failed
// ASSERT leaves only this helper, and the calling test goes on.
void Insert(HWND list, int index, const char* text, int image, UINT mask) {
  LVITEMA item{};
  item.mask = mask;
  item.iItem = index;
  item.iImage = image;
  item.pszText = const_cast<char*>(text);
  ASSERT_EQ(SendMessageA(list, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item)), index);
}

TEST(ImageListTest, ListViewShowsItsItemsImagesFromTheSmallList) {
  HWND list = MakeList(0);
  ASSERT_NE(list, nullptr);
  // Items may be given image numbers before there is an image list. The number is only looked up
  // when the list is described, so item 0 with image 1 later shows the second image,
  // "folder-remote", and number 5 in a list of two shows nothing.
  Insert(list, 0, "first", 1, LVIF_TEXT | LVIF_IMAGE);
  Insert(list, 1, "second", 0, LVIF_TEXT | LVIF_IMAGE);
  Insert(list, 2, "no image", 0, LVIF_TEXT);
  Insert(list, 3, "past the end", 5, LVIF_TEXT | LVIF_IMAGE);
  // No image list yet: nothing to show.
  _ListViewState shown = DescribeListView(list);
  EXPECT_EQ(shown.images, (std::vector<std::string>{"", "", "", ""}));
  EXPECT_EQ(shown.imageSize, 0);

  HIMAGELIST small = ImageList_Create(16, 16, ILC_COLOR32 | ILC_MASK, 2, 1);
  HIMAGELIST large = ImageList_Create(32, 32, ILC_COLOR32 | ILC_MASK, 2, 1);
  ImageList_AddImageA(small, "drive-harddisk");
  ImageList_AddImageA(small, "folder-remote");
  ImageList_AddImageA(large, "user-home");
  // Setting an image list returns the one it replaces, and 0 here because there was none. The
  // large list is set too, to show that its image and its size of 32 do not get into the small
  // icon view.
  EXPECT_EQ(SendMessageA(list, LVM_SETIMAGELIST, LVSIL_NORMAL, reinterpret_cast<LPARAM>(large)), 0);
  EXPECT_EQ(SendMessageA(list, LVM_SETIMAGELIST, LVSIL_SMALL, reinterpret_cast<LPARAM>(small)), 0);
  shown = DescribeListView(list);
  EXPECT_EQ(shown.images, (std::vector<std::string>{"folder-remote", "drive-harddisk", "", ""}));
  EXPECT_EQ(shown.imageSize, 16);
  LVITEMA item{};
  item.mask = LVIF_IMAGE;
  item.iItem = 0;
  // The item still reports the number it was given; showing the image does not change it.
  ASSERT_TRUE(SendMessageA(list, LVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&item)));
  EXPECT_EQ(item.iImage, 1);
  EXPECT_EQ(SendMessageA(list, LVM_GETIMAGELIST, LVSIL_SMALL, 0), reinterpret_cast<LRESULT>(small));

  // The list it replaces is the caller's; the ones it holds go with it.
  HIMAGELIST next = ImageList_Create(16, 16, ILC_COLOR32 | ILC_MASK, 1, 1);
  ImageList_AddImageA(next, "folder");
  // The old list comes back intact, still with its two images, and the caller now has to destroy
  // it. Item 1 keeps its number 0 and so shows the new list's first image, "folder".
  EXPECT_EQ(SendMessageA(list, LVM_SETIMAGELIST, LVSIL_SMALL, reinterpret_cast<LPARAM>(next)),
            reinterpret_cast<LRESULT>(small));
  EXPECT_EQ(ImageList_GetImageCount(small), 2);
  EXPECT_EQ(DescribeListView(list).images[1], "folder");
  EXPECT_TRUE(ImageList_Destroy(small));
  DestroyWindow(list);
  // A count of -1 is the answer for a destroyed list, so both the small and the large list went
  // with the window.
  EXPECT_EQ(ImageList_GetImageCount(next), -1);
  EXPECT_EQ(ImageList_GetImageCount(large), -1);

  // Unless the lists were lent to it.
  HWND sharing = MakeList(LVS_SHAREIMAGELISTS);
  HIMAGELIST lent = ImageList_Create(16, 16, ILC_COLOR32 | ILC_MASK, 1, 1);
  SendMessageA(sharing, LVM_SETIMAGELIST, LVSIL_SMALL, reinterpret_cast<LPARAM>(lent));
  DestroyWindow(sharing);
  EXPECT_EQ(ImageList_GetImageCount(lent), 0);
  EXPECT_TRUE(ImageList_Destroy(lent));
}

}  // namespace
