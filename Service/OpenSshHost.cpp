/*
 * Turns the raw settings of ResolveSshConfig into a complete _SshHost. For user and port, what the
 * caller gives outranks the configuration, which outranks the default. The order of steps matters:
 * HostName is expanded first, with %h as the name given, and only then do the tokens take on the
 * final host, user and port that the key and known-hosts paths are expanded with.
 */
#include "Service/OpenSshHost.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace {

// Empty when the user id has no account entry, since getpwuid then returns null.
std::string LocalUserName() {
  struct passwd* account = getpwuid(getuid());
  return account ? account->pw_name : "";
}

// Stops at the first path that fails, leaving in *out those expanded before it.
bool ExpandAll(const std::vector<std::string>& paths, const _SshTokens& tokens, std::vector<std::string>* out,
               std::string* error) {
  out->clear();
  for (const std::string& path : paths) {
    std::string expanded;
    if (!ExpandSshPath(path, tokens, &expanded, error)) return false;
    out->push_back(expanded);
  }
  return true;
}

// A file list where "none" alone turns the list off.
std::vector<std::string> FilesOrDefault(const std::vector<std::string>& files, std::vector<std::string> defaults) {
  if (files.size() == 1 && files[0] == "none") return {};
  return files.empty() ? defaults : files;
}

}  // namespace

// An empty HOME counts as unset. The result can be empty, and ResolveSshConfig then skips the
// user's file.
std::string OpenSshHomeDirectory() {
  const char* home = getenv("HOME");
  if (home && *home) return home;
  struct passwd* account = getpwuid(getuid());
  return account && account->pw_dir ? account->pw_dir : "";
}

bool ResolveSshHost(const _SshConfigSources& sources, const std::string& name, const std::string& givenUser,
                    int givenPort, _SshHost* host, std::vector<std::string>* notes, std::string* error) {
  _SshConfig config;
  if (!ResolveSshConfig(sources, name, &config, notes, error)) return false;
  *host = _SshHost();

  _SshTokens tokens;
  tokens.home = sources.home;
  tokens.localUser = LocalUserName();
  tokens.alias = name;
  // Provisional, for HostName alone: under the name "db", "HostName %h.lan" gives "db.lan".
  tokens.host = name;
  tokens.uid = std::to_string(getuid());
  char localHost[256] = {};
  // One byte is held back from the zeroed buffer, so the name ends in a NUL even if it was cut.
  gethostname(localHost, sizeof localHost - 1);
  tokens.localHost = localHost;
  host->host = name;
  // HostName may name the alias with %h.
  if (!config.hostName.empty() && !ExpandSshPath(config.hostName, tokens, &host->host, error)) {
    *error = "HostName " + *error;
    return false;
  }
  host->userNamed = givenUser.empty() && !config.user.empty();
  host->user = !givenUser.empty() ? givenUser : !config.user.empty() ? config.user : tokens.localUser;
  // True only when the configuration decided: with Port 2222 and no given port it is true, with a
  // given port it is false, even if both agree.
  host->portNamed = givenPort <= 0 && config.port > 0;
  host->port = givenPort > 0 ? givenPort : config.port > 0 ? config.port : 22;
  host->identitiesOnly = config.identitiesOnly == 1;
  // Turns the configuration's -1 for "not set" into the 0 this struct uses.
  host->connectTimeout = config.connectTimeout > 0 ? config.connectTimeout : 0;
  host->proxyJump = config.proxyJump == "none" ? "" : config.proxyJump;
  if (!config.strictHostKeyChecking.empty()) host->strictHostKeyChecking = config.strictHostKeyChecking;
  host->hashKnownHosts = config.hashKnownHosts == 1;

  // From here on the tokens describe the resolved connection, so %h in a key path is the real host
  // and no longer the alias, which stays available as %n.
  tokens.host = host->host;
  tokens.remoteUser = host->user;
  tokens.port = host->port;
  host->identitiesNamed = !config.identityFiles.empty();
  std::vector<std::string> identities = host->identitiesNamed
                                            ? config.identityFiles
                                            : std::vector<std::string>{"~/.ssh/id_rsa", "~/.ssh/id_ecdsa",
                                                                       "~/.ssh/id_ed25519"};
  return ExpandAll(identities, tokens, &host->identityFiles, error) &&
         ExpandAll(FilesOrDefault(config.userKnownHostsFiles, {"~/.ssh/known_hosts", "~/.ssh/known_hosts2"}),
                   tokens, &host->userKnownHostsFiles, error) &&
         ExpandAll(FilesOrDefault(config.globalKnownHostsFiles,
                                  {"/etc/ssh/ssh_known_hosts", "/etc/ssh/ssh_known_hosts2"}),
                   tokens, &host->globalKnownHostsFiles, error);
}
