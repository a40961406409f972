// One host as ssh would connect to it: the name given (an alias of the ssh
// configuration, or a host name) resolved through the configuration's
// sources into the host, user, port, key files, jump host, time-out and
// host-key settings. Shared by the command-line tools and the manager.
#pragma once

#include <string>
#include <vector>

#include "Service/OpenSshConfig.h"

struct _SshHost {
  std::string host;  // HostName applied (with %h), else the name given
  std::string user;  // the given user, else User, else the local user
  int port = 22;     // the given port, else Port, else 22
  // Expanded key files: the IdentityFile lines, or (identitiesNamed false)
  // the default identities ~/.ssh/id_rsa, id_ecdsa, id_ed25519 (ssh's order).
  std::vector<std::string> identityFiles;
  bool identitiesNamed = false;
  bool identitiesOnly = false;
  bool userNamed = false;  // the user came from a User line
  bool portNamed = false;  // the port came from a Port line
  std::string proxyJump;   // as written, "" for none
  int connectTimeout = 0;  // seconds; 0: not set
  std::string strictHostKeyChecking = "ask";
  std::vector<std::string> userKnownHostsFiles;    // expanded; empty under "none"
  std::vector<std::string> globalKnownHostsFiles;  // expanded; empty under "none"
  bool hashKnownHosts = false;
};

// The home directory whose ~/.ssh is read: $HOME, else the account's.
std::string OpenSshHomeDirectory();

// Resolves the name. givenUser empty and givenPort 0 stand for "not given".
// False with the reason in *error for a configuration ssh refuses or a
// path with a bad token; *notes as ResolveSshConfig gives them.
bool ResolveSshHost(const _SshConfigSources& sources, const std::string& name, const std::string& givenUser,
                    int givenPort, _SshHost* host, std::vector<std::string>* notes, std::string* error);
