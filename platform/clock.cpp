#include "platform/clock.h"

#include "platform/syscalls.h"

ULONGLONG GetTickCount64() { return static_cast<ULONGLONG>(SystemCalls().monotonicMs()); }
