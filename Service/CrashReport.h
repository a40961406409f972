// The crash report: every unhandled exception of the manager, and so every
// fatal internal error, ends in CrashFilter. It tells the user the program
// closed and, after OK, writes the crash report "report.dmp" into the
// installation directory (HKLM "SOFTWARE\Quillmere" "Install_Dir"). Without
// an installation directory it shows and writes nothing. The process then
// ends.
#pragma once

#include "platform/crash.h"

// Where the message asks users to report crashes.
extern const char kSupportContact[];

// Makes CrashFilter the process's unhandled-exception filter. Start-up calls
// it before anything else.
void InstallCrashHandler();

// Returns EXCEPTION_EXECUTE_HANDLER: the process ends.
LONG CrashFilter(EXCEPTION_POINTERS* pointers);
