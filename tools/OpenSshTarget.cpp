/*
 * Turns a target and the ssh configuration into connection values, and decides host keys by the
 * settings found on the way. ResolveToolTarget stores those settings in a map of the process,
 * under the host's known_hosts name; the three host-key functions look them up there by the name
 * they are passed. A target therefore has to be resolved before its key is checked, or the
 * defaults of SettingsOf apply. CheckOpenSshHostKey comes first, and DecideUnknownHostKey is meant
 * for the keys it leaves undecided.
 */
#include "tools/OpenSshTarget.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "Service/KnownHostsFile.h"
#include "Service/OpenSshConfig.h"
#include "Service/OpenSshHost.h"
#include "connection/DriveConnection.h"
#include "connection/KeyFile.h"
#include "connection/KnownHostName.h"
#include "tools/ToolCommon.h"

namespace {

// What decides a host's key, by the name the connection gives the host.
struct _HostKeySettings {
  std::string checking = "ask";
  std::vector<std::string> userFiles;
  std::vector<std::string> globalFiles;
  bool hash = false;
};

std::map<std::string, _HostKeySettings>& SettingsByHost() {
  static std::map<std::string, _HostKeySettings> settings;
  return settings;
}

// Returns a copy, so resolving the host again does not change settings already in use. A host that
// was not resolved gets "ask", no hashing and the usual user and system files.
_HostKeySettings SettingsOf(const char* host) {
  auto found = SettingsByHost().find(host);
  if (found != SettingsByHost().end()) return found->second;
  _HostKeySettings defaults;
  std::string home = OpenSshHomeDirectory();
  defaults.userFiles = {home + "/.ssh/known_hosts", home + "/.ssh/known_hosts2"};
  defaults.globalFiles = {"/etc/ssh/ssh_known_hosts", "/etc/ssh/ssh_known_hosts2"};
  return defaults;
}

// stat follows links, so a link whose target is gone counts as missing, while a directory counts
// as existing.
bool Exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// The known_hosts name the connection will give the host, for the
// remembered settings.
std::string KnownName(const std::string& host, int port) {
  char name[600];
  FormatKnownHostName(host.c_str(), port, name, sizeof name);
  return name;
}

}  // namespace

void SplitDashOValue(const std::string& value, std::vector<std::string>* sshOptions,
                     std::vector<std::string>* mountOptions) {
  // Tells whether a bare item may continue the one before it. In "Ciphers=a,b,ro,c" the b joins
  // "Ciphers=a", ro goes to the mount options and resets the flag, and c then starts an ssh option
  // of its own.
  bool lastWasSsh = false;
  size_t start = 0;
  // The last item sets start to size() + 1, which ends the loop; an empty value passes through
  // once and adds nothing.
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string::npos) comma = value.size();
    std::string item = value.substr(start, comma - start);
    start = comma + 1;
    if (item == "ro" || item == "rw") {
      mountOptions->push_back(item);
      lastWasSsh = false;
    } else if (item.find('=') == std::string::npos && item.find(' ') == std::string::npos && lastWasSsh) {
      // An empty item after an ssh option also comes here, so "Ciphers=a,,b" keeps both its
      // commas.
      sshOptions->back() += "," + item;  // the rest of a list value
    } else if (!item.empty()) {
      sshOptions->push_back(item);
      lastWasSsh = true;
    }
  }
}

bool ResolveToolTarget(const _Options& options, const std::string& target, bool jumpHost, _ToolTarget* resolved) {
  // ssh://user@host:port is the form ProxyJump also takes.
  std::string text = target.rfind("ssh://", 0) == 0 ? target.substr(6) : target;
  size_t at = text.rfind('@');
  std::string givenUser = at == std::string::npos ? "" : text.substr(0, at);
  std::string rest = at == std::string::npos ? text : text.substr(at + 1);
  std::string ignoredUser, alias;
  int port = 22;
  if ((at != std::string::npos && givenUser.empty()) || !ParseTarget("x@" + rest, &ignoredUser, &alias, &port)) {
    fprintf(stderr, "invalid target '%s': expected [user@]host[:port] or a Host of the ssh configuration\n",
            target.c_str());
    return false;
  }
  // The text after the user equals the parsed host, bare or in brackets, just when no port was
  // written. So "host:22" counts as having a port and "host" does not, although port is 22 for
  // both.
  bool portGiven = rest != alias && rest != "[" + alias + "]";

  _SshConfigSources sources;
  sources.home = OpenSshHomeDirectory();
  sources.configFile = options.sshConfigFile;
  if (!jumpHost) sources.commandLine = options.sshOptions;
  _SshHost host;
  std::vector<std::string> notes;
  std::string error;
  // Port 0 and an empty user stand for "not given", which leaves room for the configuration's own
  // values.
  bool ok = ResolveSshHost(sources, alias, givenUser, portGiven ? port : 0, &host, &notes, &error);
  // A target is resolved more than once (its jump host looked up, say):
  // each note is said once.
  static std::set<std::string> said;
  // Notes are printed before ok is looked at, so they also appear when the resolution failed.
  for (const std::string& note : notes)
    if (said.insert(note).second) fprintf(stderr, "ssh configuration: %s\n", note.c_str());
  if (!ok) {
    fprintf(stderr, "ssh configuration: %s\n", error.c_str());
    return false;
  }
  resolved->host = host.host;
  resolved->user = host.user;
  resolved->port = host.port;
  resolved->identityFiles = host.identityFiles;
  resolved->identitiesOnly = host.identitiesOnly;
  // Keeps a large ConnectTimeout of the configuration within the limit that --timeout has too.
  resolved->connectTimeout = std::min(host.connectTimeout, int(kMaxConnectTimeoutSeconds));
  resolved->proxyJump = host.proxyJump;

  _HostKeySettings settings;
  settings.checking = host.strictHostKeyChecking;
  settings.hash = host.hashKnownHosts;
  settings.userFiles = host.userKnownHostsFiles;
  settings.globalFiles = host.globalKnownHostsFiles;
  // Keyed by the resolved host and port, not by the alias, since the connection later asks under
  // that name. Resolving the same host and port again replaces the entry.
  SettingsByHost()[KnownName(resolved->host, resolved->port)] = settings;
  return true;
}

namespace {

// Passed through the key loader as its data pointer. The callback sets cancelled, and
// LoadIdentities reads it after a failed load to tell a declined passphrase from a bad file.
struct _IdentityPassphrase {
  const char* path;
  const char* variable;  // the --passphrase-env variable, or null
  bool cancelled;
};

// The passphrase of an encrypted identity: from the variable when it is
// set, else asked on the terminal as ssh asks, naming the file. No
// terminal, end of input or an empty answer cancel: the key is skipped.
int AskIdentityPassphrase(char* buffer, int size, int, void* data) {
  _IdentityPassphrase* ask = static_cast<_IdentityPassphrase*>(data);
  const char* value = ask->variable ? getenv(ask->variable) : nullptr;
  // A variable that is set but empty still counts and gives a passphrase of length 0; the terminal
  // is asked only when the variable is not set.
  if (value) {
    snprintf(buffer, static_cast<size_t>(size), "%s", value);
    // Measured in the buffer, not in the variable, since snprintf cuts a longer value to size - 1
    // characters.
    return static_cast<int>(strlen(buffer));
  }
  std::string prompt = std::string("Enter passphrase for key '") + ask->path + "': ";
  if (!ReadTerminal(prompt.c_str(), false, buffer, size) || !buffer[0]) {
    ask->cancelled = true;
    return -1;
  }
  return static_cast<int>(strlen(buffer));
}

}  // namespace

std::vector<PublicKeyT*> LoadIdentities(const std::vector<std::string>& files, const char* passphraseVariable) {
  std::vector<PublicKeyT*> keys;
  std::set<std::string> seen;
  for (const std::string& file : files) {
    // The existence test comes first, so a missing file is not entered in seen. Duplicates are
    // found by the text of the path: two spellings of one file are two files here.
    if (!Exists(file) || !seen.insert(file).second) continue;
    PublicKeyT* key = new PublicKeyT();
    _KeyFileResult loaded;
    _IdentityPassphrase ask = {file.c_str(), passphraseVariable, false};
    if (LoadPrivateKeyFile(key, file.c_str(), true, AskIdentityPassphrase, &ask, nullptr, 0, &loaded)) {
      // From here the caller of LoadIdentities owns the key; a key that failed to load is deleted
      // below.
      keys.push_back(key);
      continue;
    }
    delete key;
    // A passphrase the user declined to give is no fault of the file's.
    if (!ask.cancelled) fputs(DescribeKeyFileError(file.c_str(), loaded).c_str(), stderr);
    fflush(stderr);
  }
  return keys;
}

bool GetProxyTarget(const _Options& options, std::string* proxy) {
  // A --proxy on the command line wins without the configuration being read at all.
  if (!options.proxy.empty()) {
    *proxy = options.proxy;
    return true;
  }
  _ToolTarget target;
  if (!ResolveToolTarget(options, options.target, false, &target)) return false;
  if (target.proxyJump.find(',') != std::string::npos) {
    fprintf(stderr, "ProxyJump %s: only one jump host is supported\n", target.proxyJump.c_str());
    return false;
  }
  *proxy = target.proxyJump;
  // True with an empty proxy means that the target needs no jump host.
  return true;
}

OpenSshHostKeyDecision CheckOpenSshHostKey(const char* host, const uint8_t* key, int keyLength,
                                           const char* sha256) {
  _HostKeySettings settings = SettingsOf(host);
  // User files go before the global ones, so CheckKnownHosts is given them in that order.
  std::vector<std::string> files = settings.userFiles;
  files.insert(files.end(), settings.globalFiles.begin(), settings.globalFiles.end());
  _KnownHostsResult result = CheckKnownHosts(files, host, key, keyLength);
  for (const std::string& note : result.notes) fprintf(stderr, "known hosts: %s\n", note.c_str());
  std::string type = KeyTypeDisplayName(KeyBlobType(key, keyLength));
  switch (result.verdict) {
    case KnownHostsMatch:
      return OpenSshHostKeyAccepted;
    case KnownHostsRevoked:
      fprintf(stderr,
              "@@@ REVOKED HOST KEY @@@\n"
              "The %s key %s that %s presented is marked @revoked in %s line %d.\n"
              "host key for %s is revoked; not connecting\n",
              type.c_str(), sha256, host, result.file.c_str(), result.line, host);
      return OpenSshHostKeyRefused;
    case KnownHostsChanged:
      fprintf(stderr,
              "@@@ WARNING: THE HOST KEY HAS CHANGED @@@\n"
              "The %s key that %s presented is not the one known for it: someone may be\n"
              "intercepting this connection, or the server's key was replaced.\n"
              "Presented key: %s\n"
              "Known key: %s line %d\n"
              "If the new key is right, remove the old one (ssh-keygen -R '%s') and connect again.\n"
              "host key for %s does not match\n",
              type.c_str(), host, sha256, result.file.c_str(), result.line, host, host);
      return OpenSshHostKeyRefused;
    case KnownHostsUnknown:
      // Nothing is printed for an unknown key, because the caller still has the manager's store
      // and the user to ask.
      break;
  }
  return OpenSshHostKeyUndecided;
}

OpenSshHostKeyDecision DecideUnknownHostKey(const char* host, const uint8_t* key, int keyLength,
                                            const char* sha256, bool storeKnowsOther) {
  _HostKeySettings settings = SettingsOf(host);
  // This must come before any refusal or recording: under "ask" the terminal question decides,
  // even when the store holds other keys.
  if (settings.checking == "ask") return OpenSshHostKeyUndecided;
  std::string type = KeyTypeDisplayName(KeyBlobType(key, keyLength));
  if (settings.checking == "yes") {
    fprintf(stderr, "No %s host key is known for %s (%s) and StrictHostKeyChecking is yes; not connecting\n",
            type.c_str(), host, sha256);
    return OpenSshHostKeyRefused;
  }
  // Every setting other than "ask" and "yes" arrives here, so "accept-new" and "no" are treated
  // alike: a host with other stored keys is refused under both.
  if (storeKnowsOther) {
    fprintf(stderr,
            "@@@ WARNING: THE HOST KEY HAS CHANGED @@@\n"
            "The %s key %s that %s presented is not one of the keys stored for it.\n"
            "host key for %s does not match\n",
            type.c_str(), sha256, host, host);
    return OpenSshHostKeyRefused;
  }
  // The key is accepted even if it cannot be written down; RecordOpenSshHostKey then only prints
  // the reason.
  RecordOpenSshHostKey(host, key, keyLength);
  return OpenSshHostKeyAccepted;
}

void RecordOpenSshHostKey(const char* host, const uint8_t* key, int keyLength) {
  _HostKeySettings settings = SettingsOf(host);
  // With no user file configured nothing is written and nothing is said.
  if (settings.userFiles.empty()) return;
  std::string error;
  std::string type = KeyTypeDisplayName(KeyBlobType(key, keyLength));
  if (AppendKnownHost(settings.userFiles[0], host, key, keyLength, settings.hash, &error))
    fprintf(stderr, "Permanently added '%s' (%s) to %s\n", host, type.c_str(), settings.userFiles[0].c_str());
  else
    fprintf(stderr, "could not record the host key of %s: %s\n", host, error.c_str());
}

bool ApplySshConfigToDrive(std::string* server, std::string* user, int* port, std::string* keyFile,
                           std::string* proxy) {
  // Carries no -o options and no other configuration file, so a saved drive takes its values from
  // the user's standard setup alone.
  _Options none;
  none.target = *server;
  _ToolTarget resolved;
  if (!ResolveToolTarget(none, *server, false, &resolved)) return false;
  // What the configuration itself says: resolved falls back on the local
  // user and the default identities, which a saved drive does not take
  // unasked.
  _SshConfigSources sources;
  sources.home = OpenSshHomeDirectory();
  _SshHost host;
  std::vector<std::string> notes;
  std::string error;
  // The second resolution keeps the whole _SshHost, whose userNamed and identitiesNamed tell
  // configured values from defaults. The arguments are filled step by step after it, so a caller
  // should use them only when the result is true.
  if (!ResolveSshHost(sources, *server, "", 0, &host, &notes, &error)) return false;
  *server = host.host;
  if (user->empty() && host.userNamed) *user = host.user;
  if (*port == 0) *port = host.port;
  if (keyFile->empty() && host.identitiesNamed) {
    for (const std::string& file : host.identityFiles) {
      if (Exists(file)) {
        *keyFile = file;
        break;
      }
    }
  }
  if (proxy->empty() && !host.proxyJump.empty()) {
    if (host.proxyJump.find(',') != std::string::npos) {
      fprintf(stderr, "ProxyJump %s: only one jump host is supported\n", host.proxyJump.c_str());
      return false;
    }
    _ToolTarget jump;
    // The jump host is stored fully resolved, because the saved text has to work without its
    // alias. An alias with user ann, host fe80::1 and port 2200 becomes "ann@[fe80::1]:2200";
    // without the brackets the port would read as part of the address.
    if (!ResolveToolTarget(none, host.proxyJump, true, &jump)) return false;
    std::string name = jump.host.find(':') != std::string::npos ? "[" + jump.host + "]" : jump.host;
    *proxy = jump.user + "@" + name + ":" + std::to_string(jump.port);
  }
  return true;
}
