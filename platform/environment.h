// Where the per-user and per-machine state of the platform layers lives.
#pragma once

#include <string>

// $QUILLMERE_HOME, else $XDG_CONFIG_HOME/quillmere, else ~/.config/quillmere.
std::string GetUserHomeDirectory();
// $QUILLMERE_MACHINE_HOME, else /etc/quillmere.
std::string GetMachineHomeDirectory();
// Creates the directory and its missing parents with the given mode.
bool EnsureDirectory(const std::string& path, unsigned mode);
