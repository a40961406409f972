/*
 * Keeps one program name for the whole process, which the usage, failure and version messages all
 * start with.
 */
#include "tools/ToolUsage.h"

#include <cstdio>

namespace {

const char* g_name = "quillmere";

}  // namespace

// Only the pointer is stored, so the string must outlive every later message, as a literal does.
void SetToolName(const char* name) { g_name = name; }

const char* ToolName() { return g_name; }

int BadUsage(const std::string& text) {
  fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", g_name, text.c_str(), g_name);
  return kToolExitUsage;
}

int Failure(const std::string& text) {
  fprintf(stderr, "%s: %s\n", g_name, text.c_str());
  return kToolExitFailed;
}

const char* ToolVersion() { return QUILLMERE_VERSION; }

int PrintVersion() {
  printf("%s (Quillmere) %s\n", g_name, QUILLMERE_VERSION);
  return kToolExitOk;
}

std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (unsigned char c : text) {
    // The backslash is escaped too: a typed \x0a prints as \\x0a, apart from a real newline.
    if (c == '\'' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char escape[8];
      snprintf(escape, sizeof escape, "\\x%02x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "'";
}
