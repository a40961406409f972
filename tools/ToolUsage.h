// How the command-line tools speak about their command line: every message
// starts with the program's name and says which argument was wrong; bad
// usage exits 2 with a pointer to --help, a failed operation exits 1, and
// --help (standard output) and --version exit 0.
#pragma once

#include <string>

enum { kToolExitOk = 0, kToolExitFailed = 1, kToolExitUsage = 2 };

// The name messages start with ("quillmere-sftp"); set first thing in main.
void SetToolName(const char* name);
const char* ToolName();

// "NAME: TEXT" and "Try 'NAME --help' for more information." on standard
// error; kToolExitUsage.
int BadUsage(const std::string& text);
// "NAME: TEXT" on standard error; kToolExitFailed.
int Failure(const std::string& text);
// "NAME (Quillmere) VERSION" on standard output; kToolExitOk.
int PrintVersion();
// The version of the build ("1.5").
const char* ToolVersion();

// A quoted argument for a message: control characters and the quote shown
// as escapes, so that whatever the user typed shows as one visible word.
std::string Quoted(const std::string& text);
