// Writing names that may hold anything (tabs, line feeds, escapes, bytes
// that are not UTF-8) so that each stays one field of the output.
#pragma once

#include <string>

// For a tab-separated line: backslash as "\\", tab "\t", line feed "\n",
// carriage return "\r", every other control byte "\xNN".
std::string EscapeField(const std::string& text);
// A JSON string with its quotes; control characters as \uXXXX (or the
// short escapes), and each byte that is not part of valid UTF-8 as U+FFFD.
std::string JsonString(const std::string& text);
