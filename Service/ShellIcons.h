// The shell's numbered small icons (number 9: a network drive), which the
// machine may replace one by one under HKLM "...\Explorer\Shell Icons".
#pragma once

#include <cstddef>

// The image (as image lists and menus name images) of shell icon number:
// the machine's replacement, the value named by the number (a path, a comma
// and an icon index, split at the last comma), when it gives an icon; else
// that number's icon of the system's icon library. False for a number above
// 48 (or below 0), when neither gives an icon, or when the image's name does
// not fit.
bool GetShellIconImage(int number, char* image, size_t size);

enum : int { kNetworkDriveShellIcon = 9 };
