// A directory listing in the form of ls -l, from what a drive reports of
// each entry: its type, size, modification time and name. Entries sorted
// by name; times within half a year shown with the clock time, older or
// future ones with the year; control characters in names escaped.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "connection/DriveConnection.h"

// The lines for entries, relative to now (for the choice of time or year).
std::string FormatLongListing(std::vector<DirectoryEntry> entries, time_t now);
