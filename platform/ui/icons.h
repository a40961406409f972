// Icons held in files, each named the way image lists and menus name images
// (imagelist.h): what ExtractIconEx finds in a file. An image file (by its
// absolute path) or a theme icon's name holds one icon, number 0; the
// system's icon library holds the desktop's stock icons by their numbers.
#pragma once

#include <string>

// The system's icon library as drives and the machine's settings name it;
// case does not matter.
inline constexpr char kSystemIconLibrary[] = "SHELL32.DLL";

// The image of icon number index of file (UTF-16, as a drive keeps its icon
// path): the file itself for a usable image name and number 0, the theme
// icon that stands for a stock icon of the system's icon library; "" when
// the file holds no such icon.
std::string GetFileIconImage(const char16_t* file, int index);
