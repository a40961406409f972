// The shell, shaped like the Win32 calls the system makes: opening a folder
// in the file manager and running a program.
//
// A file named like a drive path ("X:", "X:\\dir\\file") names that place in
// the drive's mount folder, $QUILLMERE_MOUNT_ROOT/X/dir/file.
//
// "explore" and "open" of a folder hand it to xdg-open, and only when a
// desktop is present (DISPLAY or WAYLAND_DISPLAY set); without one nothing is
// run. "open" (or no verb) of an executable file runs it; of any other file
// (a document, a package) hands it to xdg-open, again only on a desktop.
// Programs start with posix_spawn: arguments never pass through a shell, and
// the child inherits
// no descriptors beyond standard input, output and error. Children are reaped
// in the background; the caller does not wait for them.
#pragma once

#include "platform/wintypes.h"

struct _Window;
typedef _Window* HWND;
typedef void* HINSTANCE;

// Failure values of ShellExecuteA, with the Win32 values. Success is any
// value above 32.
enum : int {
  SE_ERR_FNF = 2,            // the file does not exist
  SE_ERR_PNF = 3,            // the working directory does not exist
  SE_ERR_ACCESSDENIED = 5,   // the program may not be run
  SE_ERR_OOM = 8,            // the process could not be made
  SE_ERR_NOASSOC = 31,       // nothing handles this verb for this file here
};

// Runs verb on file. parameters, for a program, is a command line: words
// split at blanks, double quotes group a word (\" is a literal quote).
// directory, when given, is the program's working directory. Returns a value
// above 32 on success, else one of the SE_ERR_* values.
HINSTANCE ShellExecuteA(HWND owner, const char* verb, const char* file, const char* parameters,
                        const char* directory, int show);

// What CreateProcessA started: the child's process id (and, there being no
// separate thread ids here, the same number as its main thread's id).
struct PROCESS_INFORMATION {
  DWORD dwProcessId;
  DWORD dwThreadId;
};

// Starts applicationName (a path, or a name looked up on PATH when it has no
// slash) with the arguments of commandLine (split as ShellExecuteA splits
// parameters; the first word is the program's own name) in currentDirectory
// (null: the caller's). The child is reaped in the background. FALSE with
// the error in GetLastError (ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED,
// ERROR_PATH_NOT_FOUND...) when it cannot be started.
BOOL CreateProcessA(const char* applicationName, const char* commandLine, const char* currentDirectory,
                    PROCESS_INFORMATION* processInformation);
