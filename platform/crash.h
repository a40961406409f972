// Structured-exception stand-in. RaiseException and every fatal signal
// (SEGV, BUS, ILL, FPE, ABRT) reach the one installed unhandled-exception
// filter, on an alternate stack for signals. After the filter the process ends;
// nothing in the system catches these exceptions.
#pragma once

#include "platform/wintypes.h"

enum : DWORD { EXCEPTION_NONCONTINUABLE = 1 };
enum : LONG { EXCEPTION_CONTINUE_SEARCH = 0, EXCEPTION_EXECUTE_HANDLER = 1 };

struct EXCEPTION_RECORD {
  DWORD ExceptionCode;    // the code given to RaiseException; 0 for a signal
  DWORD ExceptionFlags;   // EXCEPTION_NONCONTINUABLE for RaiseException
  void* ExceptionAddress; // faulting address for signals, caller for raises
  int SignalNumber;       // 0 for RaiseException
  long ThreadId;          // kernel thread id of the faulting thread
};

struct EXCEPTION_POINTERS {
  EXCEPTION_RECORD* ExceptionRecord;
  void* ContextRecord;    // the signal's ucontext_t, or null
};

typedef LONG (*LPTOP_LEVEL_EXCEPTION_FILTER)(EXCEPTION_POINTERS* pointers);

// Installs the filter and the fatal-signal handlers; returns the previous filter.
LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter);

// Runs the installed filter (or, with none, reports to standard error) and ends
// the process. Never returns.
[[noreturn]] void RaiseException(DWORD code, DWORD flags);

// Writes a crash report (exception, faulting thread, backtrace, memory map) to
// an open file descriptor. Usable from inside a filter; returns false when the
// report could not be written completely.
bool WriteCrashReport(int fd, const EXCEPTION_POINTERS* pointers);
