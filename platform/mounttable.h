// The mount table of this process's view: whether a folder is a mount point,
// which is how a shell tool notices that its drive's folder was unmounted
// behind its back (fusermount3 -u, umount).
#pragma once

#include <string>

bool IsFolderMounted(const std::string& folder);
