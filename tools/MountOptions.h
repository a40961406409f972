// The -o items of quillmere-mount: comma-separated, each one known or the
// whole option refused with the item named.
#pragma once

#include <string>

struct _MountOptions {
  bool readOnly = false;  // ro; rw turns it off again (the last one counts)
};

// Takes one -o value ("ro", "rw", "ro,rw"). False with *why naming the
// first unknown or empty item.
bool ParseMountOptions(const std::string& text, _MountOptions* options, std::string* why);
