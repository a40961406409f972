// The file managers' sidebar bookmarks (GTK's bookmarks file,
// $XDG_CONFIG_HOME/gtk-3.0/bookmarks): one line per place,
// "file:///percent-escaped/path label". A mounted drive adds its line and
// takes it away again; every other line of the file stays as it was, in its
// order, and the file is replaced in one step (a temporary file renamed
// over it), so that a file manager reading it never sees half a file.
#pragma once

#include <string>

// The bookmarks file's path.
std::string GetFileManagerBookmarksPath();

// The line's URI for a folder: "file://" and the absolute path with every
// byte other than letters, digits, "-._~/" percent-escaped.
std::string MakeFolderUri(const std::string& folder);

// Puts a bookmark for the folder under the label: a line of the same folder
// is replaced where it is, else the line goes at the end. Line ends and
// other control characters in the label become spaces. False when the file
// cannot be written (it is then unchanged).
bool AddFileManagerBookmark(const std::string& folder, const std::string& label);
// Takes every bookmark of the folder away; true when none is left (also
// when there was none or no file).
bool RemoveFileManagerBookmark(const std::string& folder);
