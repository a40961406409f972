// What the command-line tools share: their login options, the session they
// build from them, and delegate callbacks that prompt on the terminal.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "connection/Session.h"
#include "connection/UserInterfaceDelegate.h"

struct _Options {
  bool noUtf8 = false;
  uint32_t mask = 0;
  bool maskGiven = false;
  std::string keyFile;
  std::string passwordVariable;
  std::string passphraseVariable;
  std::string hostKey;  // "any", a fingerprint, or empty for the known host keys
  std::string proxy;
  std::string directory;
  bool directoryGiven = false;
  std::string target;
  std::string command;
  std::vector<std::string> arguments;
  SessionAuthOption auth = AuthPassword;
  bool authGiven = false;
  bool verbose = false;
  int connectTimeout = 0;  // seconds; 0: the session's default
  int port = 0;            // -p; 0: the target's port (22 without one)
  // What was wrong with the option ParseLoginOption refused.
  std::string usageError;
  // OpenSSH's client configuration: -F FILE in place of ~/.ssh/config and
  // /etc/ssh/ssh_config, and the -o Key=Value options, first in line.
  std::string sshConfigFile;
  std::vector<std::string> sshOptions;
  // Mount options given with -o (ro, rw), for quillmere-mount.
  std::vector<std::string> mountOptions;
};

struct _ToolContext {
  const _Options* options;
  std::string lastFingerprint;
  std::string lastHostKeyMethod;
  // Where stages and host keys are shown: standard output for login,
  // standard error for the file commands (whose output is their result).
  FILE* report;
  std::string lastSha256Fingerprint;  // as ssh-keygen -l prints it by default
};

extern _ToolContext* g_context;

// SIGINT and SIGTERM end the tool at once, whatever stage it is in (a
// connect waiting on a silent server, a prompt waiting for input), the
// terminal's echo put back first. Call at the start of main, before other
// threads exist.
void EndAtInterrupt();
// Prints a failed connect: "error CODE: TITLE", the message's text, and
// what the server said when there is something (detail may be null). With
// where (the session whose server the connection went to first: the proxy's
// when there is one), a failure to reach it names its host and port on
// standard error first.
void PrintConnectError(FILE* stream, int code, const char* detail, const SessionT* where = nullptr);
// That line alone: "NAME: connect to host H port P: Connection refused",
// "NAME: Could not resolve hostname H"; nothing for other codes.
void PrintConnectPlace(int code, const SessionT* where);
// The text of a progress stage, or null.
const char* StageText(int stage);
// The manager's title for a connect error code.
const char* ErrorTitle(int code);
// A TCP port, 1..65535, in decimal.
bool ParsePort(const std::string& text, int* port);
// user@host[:port], where host is a name, an IPv4 address, an IPv6
// address in brackets ("[::1]", "[::1]:2222"), or a bare IPv6 address
// without a port ("::1"). *why (when given) says what was wrong.
bool ParseTarget(const std::string& text, std::string* user, std::string* host, int* port,
                 std::string* why = nullptr);
// host[:port] alone, by the same rules.
bool ParseHostPort(const std::string& text, std::string* host, int* port, std::string* why = nullptr);
// Whether a target of the command line is well formed: [user@]host[:port]
// or ssh://[user@]host[:port] (a name without a user may be a Host of the
// ssh configuration). False with *why.
bool CheckTargetSyntax(const std::string& target, std::string* why);
// A drive letter, "X" or "X:", in either case; *letter becomes upper case.
bool ParseLetter(const std::string& text, char* letter);
// "password", "keyboard-interactive" or "publickey".
const char* AuthName(SessionAuthOption option);
bool ParseAuth(const std::string& text, SessionAuthOption* option);
// One line from the controlling terminal, without echo when asked.
bool ReadTerminal(const char* prompt, bool echo, char* answer, int size);

// Takes the login option at argv[*i] (and its value): -i, -p, --auth,
// --password-env, --passphrase-env, --host-key, --proxy, --dir, --no-utf8,
// --mask, --timeout, -v, -F, -o. Returns false when argv[*i] is not one of them; *ok becomes
// false for a bad or missing value, with options->usageError saying which.
bool ParseLoginOption(int argc, char** argv, int* i, _Options* options, bool* ok);
// Usage lines of those options.
extern const char kLoginOptionsUsage[];

// Whether a fingerprint given with --host-key names the key: MD5 pairs (in
// either case) against md5, "SHA256:..." against sha256.
bool MatchesGivenFingerprint(const std::string& wanted, const std::string& md5, const std::string& sha256);
// Whether text is a fingerprint --host-key can match: 16 hex pairs (MD5,
// with or without "MD5:") or "SHA256:" and 43 base64 characters.
bool IsFingerprintText(const std::string& text);

// The delegate whose callbacks report on the context's stream and prompt on
// the terminal.
UserInterfaceDelegateT MakeTerminalDelegate(_ToolContext* context);

// Fills a session for one user@host[:port] from the options (user, server,
// port, authentication, password, key).
bool Configure(const _Options& options, const std::string& target, SessionT* settings, int* port);
// Configure for the target, then the remote directory, no-UTF-8, creation
// mask and proxy (owned by the session).
bool ConfigureDrive(const _Options& options, SessionT* settings);
