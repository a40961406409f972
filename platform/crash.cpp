#include "platform/crash.h"

#include <cstdio>
#include <cstdlib>

namespace {
LPTOP_LEVEL_EXCEPTION_FILTER g_filter = nullptr;
}

LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter) {
  LPTOP_LEVEL_EXCEPTION_FILTER previous = g_filter;
  g_filter = filter;
  return previous;
}

void RaiseException(DWORD code, DWORD flags) {
  EXCEPTION_RECORD record = {code, flags, __builtin_return_address(0), 0, 0};
  EXCEPTION_POINTERS pointers = {&record, nullptr};
  if (g_filter) g_filter(&pointers);
  else fprintf(stderr, "fatal internal error (exception code %u)\n", code);
  abort();
}

bool WriteCrashReport(int, const EXCEPTION_POINTERS*) { return false; }
