// Where the per-user and per-machine state of the platform layers lives.
#pragma once

#include <string>

// $QUILLMERE_HOME, else $XDG_CONFIG_HOME/quillmere, else ~/.config/quillmere.
std::string GetUserHomeDirectory();
// The user's configuration base: $XDG_CONFIG_HOME when it is an absolute
// path, else ~/.config.
std::string GetXdgConfigDirectory();
// $QUILLMERE_MACHINE_HOME, else /etc/quillmere.
std::string GetMachineHomeDirectory();
// Creates the directory and its missing parents with the given mode.
bool EnsureDirectory(const std::string& path, unsigned mode);

// The per-user runtime directory: $QUILLMERE_RUNTIME, else
// $XDG_RUNTIME_DIR/quillmere, else /tmp/quillmere-<uid>. Made 0700 when
// missing; empty when it cannot be made or another user owns it.
std::string GetRuntimeDirectory();
// A 0700 subdirectory of the runtime directory ("devices", "dosdevices", ...);
// empty on the same failures.
std::string GetRuntimeSubdirectory(const char* name);
// Where mounted letters appear: $QUILLMERE_MOUNT_ROOT, else ~/Quillmere.
// Not created here.
std::string GetMountRootDirectory();

// The running program's file (from /proc/self/exe) and the folder holding
// it; empty when they cannot be read.
std::string GetProgramPath();
std::string GetProgramDirectory();
