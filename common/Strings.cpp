#include "common/Strings.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "common/Fatal.h"

void CopyString(char* destination, const char* source, size_t size) {
  if (!destination || !source || size == 0) FatalError();
  strncpy(destination, source, size);
  destination[size - 1] = '\0';
}

int FormatStringV(char* destination, size_t size, const char* format, va_list arguments) {
  if (!destination || !format || size == 0) FatalError();
  int result = vsnprintf(destination, size, format, arguments);
  destination[size - 1] = '\0';
  return result;
}

int FormatString(char* destination, size_t size, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int result = FormatStringV(destination, size, format, arguments);
  va_end(arguments);
  return result;
}

void ReplaceChar(char* text, char from, char to) {
  if (!text) FatalError();
  for (; *text; ++text)
    if (*text == from) *text = to;
}

const char* FindTextNoCase(const char* text, const char* pattern) {
  if (!text || !pattern) FatalError();
  size_t textLength = strlen(text);
  size_t patternLength = strlen(pattern);
  if (patternLength > textLength) return nullptr;
  for (size_t start = 0; start + patternLength <= textLength; ++start) {
    if (strncasecmp(text + start, pattern, patternLength) == 0) return text + start;
  }
  return nullptr;
}
