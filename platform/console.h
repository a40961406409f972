// Console control events, shaped like SetConsoleCtrlHandler: Ctrl+C
// (SIGINT) and a request to close (SIGTERM, as a service manager or `kill`
// sends it) reach a handler on a thread of their own instead of ending the
// process.
#pragma once

#include "platform/wintypes.h"

enum : DWORD { CTRL_C_EVENT = 0, CTRL_CLOSE_EVENT = 2 };

typedef BOOL (*PHANDLER_ROUTINE)(DWORD controlType);

// Installs the handler (one per process; a later call replaces it). Call it
// before the process starts other threads: the signals are then blocked in
// every thread and taken only by the handler's thread. A handler that
// returns FALSE lets the signal end the process as it would have.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);

// Echo of a terminal, as ENABLE_ECHO_INPUT of the console mode: a prompt
// for a secret turns it off on the terminal descriptor (when is TCSANOW or
// TCSAFLUSH) and puts it back afterwards. When a control signal ends the
// process meanwhile (a handler returning FALSE, or none installed) the
// terminal gets its echo back first. False when fd is no terminal.
bool TurnConsoleEchoOff(int fd, int when);
// Puts back what TurnConsoleEchoOff changed; nothing when nothing is off.
// Safe to call from any thread (not from a signal handler: it locks).
void RestoreConsoleEcho();
