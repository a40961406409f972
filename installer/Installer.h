// The installer library's exports, in the installer plug-in calling form:
// (parent window, string size, variables, stack top, extra parameters), no
// result. The probes answer by pushing "true" or "false" onto the
// installer's string stack.
#pragma once

#include "platform/ui/ui.h"

#define QUILLMERE_INSTALLER_EXPORT extern "C" __attribute__((visibility("default")))

// One node of the installer's string stack: the link to the node below and
// the text, string size bytes. A node is allocated zero-filled with calloc
// and freed by the installer with free.
struct _StackEntry {
  _StackEntry* next;
  char text[1];
};

// Creates the driver service (or rewrites its registry values when it
// exists) and starts it.
QUILLMERE_INSTALLER_EXPORT void InstallDriver(HWND parent, int stringSize, char* variables, _StackEntry** stackTop,
                                              void* extra);
// Stops the driver service when it runs and deletes it.
QUILLMERE_INSTALLER_EXPORT void UninstallDriver(HWND parent, int stringSize, char* variables,
                                                _StackEntry** stackTop, void* extra);
// Pushes "true" while the manager's main window exists.
QUILLMERE_INSTALLER_EXPORT void IsQuillmereRunning(HWND parent, int stringSize, char* variables,
                                                   _StackEntry** stackTop, void* extra);
// Pushes "true" while the driver's device exists.
QUILLMERE_INSTALLER_EXPORT void IsDriverLoaded(HWND parent, int stringSize, char* variables,
                                               _StackEntry** stackTop, void* extra);
// Pushes "true" for a 32-bit installer on a 64-bit system; a native library
// always pushes "false".
QUILLMERE_INSTALLER_EXPORT void IsAMD64(HWND parent, int stringSize, char* variables, _StackEntry** stackTop,
                                        void* extra);
