// The manager's preferences: launch at logon (the Run value "Quillmere" in
// either hive, with the user's "Override Autorun"), "Explorer Launch
// Disabled" and "Hide Directory Option", and the command-line switches.
//
// Every registry failure is silent: a value that cannot be read counts as not
// set, and a write that fails leaves the preference as it was. A key that
// cannot be opened for full access (HKLM for a user who may not write the
// machine hive) counts as holding no value.
//
// On a desktop, logon start-up goes through an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/quillmere.desktop (default ~/.config/autostart),
// which is written and removed together with the user's Run value.
#pragma once

#include <string>

#include "platform/registry.h"

// The manager's command line: the program's path and its arguments, joined by
// spaces (a part with a space in it is quoted). The switches are looked for
// in it and the Run value is made from it. Unless set, it is the running
// program's own (/proc/self/exe with the process's arguments).
void SetManagerCommandLine(const char* commandLine);
const char* GetManagerCommandLine();

// True when the switch ("/AUTORUN", "/SILENT") occurs anywhere in the
// command line, compared without regard to case.
bool HasSwitch(const char* commandSwitch);

// True when that hive's Run value "Quillmere" is a string of at most 260
// characters that contains "/AUTORUN" and starts the manager.
bool RunEntryPresent(HKEY hive);
// "Override Autorun" not set and a Run entry present in either hive.
bool LaunchAtLogonInEffect();
void TurnLaunchAtLogonOn();
void TurnLaunchAtLogonOff();

// The value set (a non-zero 32-bit number) in HKLM or in HKCU.
bool DirectoryOptionHidden();
bool ExplorerLaunchDisabled();
// Writes 0 or 1 into HKCU "Software\Quillmere", which must exist already.
void SetUserPreference(const char* valueName, DWORD value);

// The tray menu's toggles of the three preferences.
void ToggleLaunchAtLogon();
void ToggleExplorerLaunch();
void ToggleDirectoryOption();

// Where the autostart entry lives.
std::string GetAutostartEntryPath();
