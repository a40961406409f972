// The monotonic clock, standing for GetTickCount64: milliseconds since an
// arbitrary start that never goes back. It is read through the system call
// table (platform/syscalls.h), so that tests can move it by hand; every time
// limit of the system is measured on it.
#pragma once

#include "platform/wintypes.h"

ULONGLONG GetTickCount64();
