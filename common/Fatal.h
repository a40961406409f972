// The fatal internal error: raised for misuse and impossible states. Nothing
// in the system catches it; it ends the process through the crash filter.
#pragma once

[[noreturn]] void FatalError();

// Raises the fatal internal error when the condition does not hold.
#define FATAL_UNLESS(condition) \
  do {                          \
    if (!(condition)) FatalError(); \
  } while (0)
