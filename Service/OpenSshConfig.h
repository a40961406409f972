// OpenSSH's client configuration (~/.ssh/config, /etc/ssh/ssh_config and
// `-o Key=Value` options), read the way `ssh` reads it: the lines of every
// "Host" block whose patterns match the name given on the command line
// apply, and for each keyword the first value obtained wins, the command
// line's options first, then the user's file, then the system's. Keywords
// this client has no use for are ignored, as are "Match" blocks, whose
// criteria are not evaluated (a note says so).
#pragma once

#include <string>
#include <vector>

// The values one host name resolves to. Empty strings and -1 mean "not set".
struct _SshConfig {
  std::string hostName;
  std::string user;
  int port = -1;
  // Every IdentityFile line, in order, as written (see ExpandSshPath).
  std::vector<std::string> identityFiles;
  int identitiesOnly = -1;  // 0 or 1
  std::string proxyJump;    // "none" is kept as written
  int connectTimeout = -1;  // seconds
  int serverAliveInterval = -1;
  std::string strictHostKeyChecking;  // "yes", "no", "ask", "accept-new" ("off" reads as "no")
  std::vector<std::string> userKnownHostsFiles;
  std::vector<std::string> globalKnownHostsFiles;
  int hashKnownHosts = -1;  // 0 or 1
};

struct _SshConfigSources {
  // Lines given on the command line with -o, each "Key=Value" or "Key Value".
  std::vector<std::string> commandLine;
  // -F FILE: read instead of the user's and the system's files.
  std::string configFile;
  // The user's home directory (for ~ and the default user file).
  std::string home;
  // The system's file; read only when configFile is empty.
  std::string systemFile = "/etc/ssh/ssh_config";
};

// Reads the sources for the host name as given on the command line. False
// with the reason in *error for a line ssh would refuse too (a bad value of
// a keyword this client uses, an unreadable -F file, a user's file or one
// it includes that another user may write, Include nested too deep); *notes collects what was ignored that a user should hear about.
bool ResolveSshConfig(const _SshConfigSources& sources, const std::string& host, _SshConfig* config,
                      std::vector<std::string>* notes, std::string* error);

// One OpenSSH pattern: '*' any run of characters, '?' any one, compared
// without regard to case.
bool MatchSshPattern(const std::string& name, const std::string& pattern);
// A pattern list ("Host" arguments, or a known_hosts host field split at
// commas): 1 when a pattern matches and no negated ("!pattern") one does,
// -1 when a negated one matches, 0 when none does.
int MatchSshPatternList(const std::string& name, const std::vector<std::string>& patterns);

// What the %-tokens of a path stand for.
struct _SshTokens {
  std::string home;        // %d
  std::string localUser;   // %u
  std::string host;        // %h: the host name connected to (after HostName)
  std::string remoteUser;  // %r
  std::string alias;       // %n: the name as given on the command line
  int port = 22;           // %p
  std::string uid;         // %i
  std::string localHost;   // %l
};

// A path from the configuration with its leading "~" or "~/" (the home
// directory) and its tokens %d %u %h %r %n %p %i %l %% replaced. False for
// an unknown token or "~user", which *error names.
bool ExpandSshPath(const std::string& text, const _SshTokens& tokens, std::string* path, std::string* error);

// Splits one configuration line into its keyword and arguments: "Key
// value...", "Key=value" or "Key = value", arguments separated by white
// space or grouped in double quotes. False for an unterminated quote; an
// empty or comment line gives an empty keyword.
bool SplitSshConfigLine(const std::string& line, std::string* keyword, std::vector<std::string>* arguments);
