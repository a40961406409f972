// The settings options of quillmere-drives add and edit: parsed with a
// message naming what was wrong, and applied to a saved drive. Edit applies
// only what was given, so the stored password and key stay unless replaced.
#pragma once

#include <string>

#include "connection/Session.h"

struct _DriveOptions {
  std::string server, user, directory, keyFile, passwordVariable, proxy;
  bool serverGiven = false, userGiven = false, directoryGiven = false, proxyGiven = false;
  int port = 0;     // 0: not given
  int timeout = 0;  // seconds; 0: not given
  char letter = 0;  // 0: not given
  SessionAuthOption auth = AuthPassword;
  bool authGiven = false;
  int reconnect = -1;  // -1 not given, 0 --no-reconnect-at-logon, 1 --reconnect-at-logon
  bool noProxy = false;
  int agent = -1;  // -1 not given, 0 --no-agent, 1 --agent (the keys of ssh-agent)
  // -1 not given, 0 --no-ssh-config, 1 --ssh-config: the ssh configuration
  // read again for openSshHost before each connect.
  int sshConfig = -1;
  std::string openSshHost;
};

// Parses argv[first..argc). False with *why saying which argument was wrong.
bool ParseDriveOptions(int argc, char** argv, int first, _DriveOptions* options, std::string* why);

// For add: what the options leave open (user, port, key file, proxy) from
// the ssh configuration's Host block of the server's name, as ssh would
// connect to it. False (the reason on standard error) for a configuration
// ssh would refuse.
bool ApplySshConfigToAdd(_DriveOptions* options);

// Whether name can name a saved drive: not empty, short enough, no control
// characters. False with *why.
bool IsValidDriveName(const std::string& name, std::string* why);

// Reads what the options name from outside (the password's variable, the
// key file): false with *why for a failure, which is not bad usage.
struct _DriveSecrets {
  const char* password = nullptr;  // from the environment; not owned
  PublicKeyT* key = nullptr;       // owned by the caller
};
bool LoadDriveSecrets(const _DriveOptions& options, _DriveSecrets* secrets, std::string* why);

// Applies the given options to session (a new drive or a saved one); the
// password and key only when secrets hold them. The proxy, when given, is
// made anew with the drive's login.
void ApplyDriveOptions(const _DriveOptions& options, const _DriveSecrets& secrets, SessionT* session);
