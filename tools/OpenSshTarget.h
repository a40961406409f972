// The command-line tools' use of OpenSSH's user files: a target (an alias
// of ~/.ssh/config, "user@host[:port]" or "host[:port]") resolved through
// ssh_config and -o options into the host, user, port, keys, jump host and
// time-out to connect with; and the host key decided against known_hosts
// with the host's StrictHostKeyChecking.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Service/OpenSshHost.h"
#include "connection/PublicKey.h"

struct _Options;

struct _ToolTarget {
  std::string user;
  std::string host;  // what to connect to (HostName applied)
  int port = 22;
  // Key files to try in order, expanded: IdentityFile lines, or the default
  // identities ~/.ssh/id_rsa, id_ecdsa, id_ed25519 when there are none.
  std::vector<std::string> identityFiles;
  bool identitiesOnly = false;
  std::string proxyJump;  // one "[user@]host[:port]", or empty
  int connectTimeout = 0;  // seconds; 0: not set
};

// Resolves a target. The command line's -o options apply to the main target
// only, as ssh passes none of them to the jump host's connection
// (jumpHost). False with the reason on standard error for a bad target,
// configuration or option. Remembers the host's host-key settings for
// CheckOpenSshHostKey.
bool ResolveToolTarget(const _Options& options, const std::string& target, bool jumpHost, _ToolTarget* resolved);

// For a saved drive (quillmere-drives add): fills what is empty (port 0)
// from the ssh configuration's values for the server's name: the server
// (HostName), user (only a User line: no local user name unasked), port, key file (the first IdentityFile line that names
// an existing file; the default identities are not stored with a drive) and
// proxy (ProxyJump). False (reason on standard error) for a configuration
// ssh would refuse, or a ProxyJump of several hops.
bool ApplySshConfigToDrive(std::string* server, std::string* user, int* port, std::string* keyFile,
                           std::string* proxy);

// Every key file that exists and loads, in order, each file once (the
// caller owns the keys). Missing files are skipped without a word (the
// default identities are only candidates); one that exists but does not
// load is named on standard error with ssh's reason and skipped. An
// encrypted key's passphrase comes from the variable when it is set, else
// from the terminal; a passphrase not given skips the key quietly.
std::vector<PublicKeyT*> LoadIdentities(const std::vector<std::string>& files, const char* passphraseVariable);

// The jump host to connect through: --proxy when given, else the target's
// ProxyJump. False (reason on standard error) for a chain of several hops,
// which the proxy connection does not carry.
bool GetProxyTarget(const _Options& options, std::string* proxy);

// Splits the value of -o: comma-separated items, "ro" and "rw" mount
// options, the rest ssh options "Key=Value" (a comma inside such a value, as
// in "Ciphers=a,b", stays with its item).
void SplitDashOValue(const std::string& value, std::vector<std::string>* sshOptions,
                     std::vector<std::string>* mountOptions);

enum OpenSshHostKeyDecision {
  OpenSshHostKeyAccepted,   // known_hosts has it, or the checking setting accepted and recorded it
  OpenSshHostKeyRefused,    // revoked, changed, or unknown under "yes" (the reason on standard error)
  OpenSshHostKeyUndecided,  // unknown to known_hosts: the manager's store and the user decide
};

// The presented key of a host, named as the connection names it ("host" or
// "[host]:port"), against the known_hosts files of its settings.
OpenSshHostKeyDecision CheckOpenSshHostKey(const char* host, const uint8_t* key, int keyLength,
                                           const char* sha256);
// For a key known_hosts does not know: the host's StrictHostKeyChecking
// without a question ("yes" refuses, "accept-new" and "no" accept a key of
// a host the store knows nothing of and record it); Undecided for "ask".
// storeKnowsOther: the manager's store holds other keys of the host.
OpenSshHostKeyDecision DecideUnknownHostKey(const char* host, const uint8_t* key, int keyLength,
                                            const char* sha256, bool storeKnowsOther);
// Appends an accepted key to the host's first user known_hosts file (hashed
// under HashKnownHosts yes) and says so on standard error.
void RecordOpenSshHostKey(const char* host, const uint8_t* key, int keyLength);
