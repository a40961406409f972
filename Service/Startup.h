// The manager's start-up and shut-down: the program's entry point and its
// console control handler.
#pragma once

#include "platform/ui/ui.h"

// The console control handler of the program: Ctrl+C and close requests
// quit the manager as the tray's Quit does.
BOOL OnConsoleControl(DWORD controlType);

// The program's entry point: -1 when it refuses to run (another instance,
// an autorun start with launch at logon off, no driver), 0 after a normal
// shut-down.
int RunManager(HINSTANCE instance);
