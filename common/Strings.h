// Bounded string helpers: results are always terminated and cut to fit.
#pragma once

#include <cstdarg>
#include <cstddef>

void CopyString(char* destination, const char* source, size_t size);
int FormatString(char* destination, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int FormatStringV(char* destination, size_t size, const char* format, va_list arguments);
void ReplaceChar(char* text, char from, char to);
const char* FindTextNoCase(const char* text, const char* pattern);
