/*
 * Holds what the tools share around a login: reading options and targets, asking on the terminal,
 * and filling a session. ParseLoginOption collects _Options; ConfigureDrive turns them into a
 * SessionT by calling Configure for the main target and, if there is one, again for the jump host.
 * The callbacks of MakeTerminalDelegate then serve the running connection, asking through
 * ReadTerminal and reporting to the stream of g_context. Configure has to run before the
 * connection, as OnHostKey relies on the host-key settings that ResolveToolTarget remembers.
 */
#include "tools/ToolCommon.h"

#include <strings.h>
#include <termios.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "Service/ConnectTexts.h"
#include "Service/HostKeys.h"
#include "common/Strings.h"
#include "connection/DriveConnection.h"
#include "connection/KeyFile.h"
#include "connection/PublicKey.h"
#include "connection/transport/Algorithms.h"
#include "platform/console.h"
#include "platform/debugout.h"
#include "tools/OpenSshTarget.h"
#include "tools/ToolUsage.h"

// While this is null, ReportStream falls back on standard output; it is looked up again at each
// report.
_ToolContext* g_context = nullptr;

// Turns the empty text of an unnamed stage into null, so that callers have a single test to make.
const char* StageText(int stage) {
  const char* text = GetProgressStageText(stage);
  return text[0] != '\0' ? text : nullptr;
}

const char* ErrorTitle(int code) { return GetConnectErrorMessage(code).title; }

namespace {

// Not handled: the platform ends the process as the signal would, the
// terminal's echo restored.
BOOL EndNow(DWORD) { return FALSE; }

}  // namespace

void EndAtInterrupt() { SetConsoleCtrlHandler(EndNow, TRUE); }

void PrintConnectPlace(int code, const SessionT* where) {
  {
    // Where the connection went, in the words ssh uses.
    const char* what = nullptr;
    // Codes without a case leave what null and print no line here; an unknown host has its own
    // wording below, without a port.
    switch (code) {
      case ConnectErrorRefused: what = "Connection refused"; break;
      case ConnectErrorTimedOut: what = "Connection timed out"; break;
      case ConnectErrorNetworkUnreachable: what = "Network is unreachable"; break;
      case ConnectErrorInvalidAddress: what = "Invalid address"; break;
      case ConnectErrorSocket: what = "connection failed"; break;
      default: break;
    }
    if (code == ConnectErrorHostUnknown)
      fprintf(stderr, "%s: Could not resolve hostname %s\n", ToolName(), where->GetServer());
    else if (what)
      fprintf(stderr, "%s: connect to host %s port %d: %s\n", ToolName(), where->GetServer(), where->GetPort(), what);
  }
}

void PrintConnectError(FILE* stream, int code, const char* detail, const SessionT* where) {
  _ConnectErrorMessage message = GetConnectErrorMessage(code);
  // The place goes to standard error even when the rest goes to another stream; a null where
  // leaves it out.
  if (where) PrintConnectPlace(code, where);
  fprintf(stream, "error %d: %s\n%s\n", code, message.title, message.text);
  if (detail && detail[0]) fprintf(stream, "reason: %s\n", detail);
  fflush(stream);
}

bool ParsePort(const std::string& text, int* port) {
  char* end = nullptr;
  long value = strtol(text.c_str(), &end, 10);
  // Empty text converts to 0 and is refused as such, "22x" stops at the x, and a number too big
  // for long is clamped by strtol to its limit, above 65535. The port keeps its old value on
  // false.
  if (*end || value <= 0 || value > 65535) return false;
  *port = static_cast<int>(value);
  return true;
}

namespace {

// host[:port] of a target; messages quote the whole target, shown.
bool ParseHostPortOf(const std::string& text, const std::string& shown, std::string* host, int* port,
                     std::string* why) {
  std::string reason;
  // Lets the code below write the reason without testing for null each time.
  if (!why) why = &reason;
  std::string rest = text;
  *port = 22;
  std::string portText;
  // Kept apart from portText, so that "host:" is refused for its empty port while "host" keeps 22.
  bool hasPort = false;
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    if (close == std::string::npos) {
      *why = "missing ']' in " + Quoted(shown);
      return false;
    }
    *host = rest.substr(1, close - 1);
    // What follows the bracket must be empty or start with a colon: "[::1]:2200" leaves ":2200"
    // here and gives port 2200.
    std::string after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') {
        *why = "unexpected " + Quoted(after) + " after ']' in " + Quoted(shown);
        return false;
      }
      portText = after.substr(1);
      hasPort = true;
    }
  } else if (std::count(rest.begin(), rest.end(), ':') > 1) {
    *host = rest;  // a bare IPv6 address, which cannot carry a port
  } else {
    // At most one colon is left at this point, since text with more was taken as an address above.
    size_t colon = rest.rfind(':');
    if (colon != std::string::npos) {
      portText = rest.substr(colon + 1);
      hasPort = true;
      rest = rest.substr(0, colon);
    }
    *host = rest;
  }
  if (hasPort && !ParsePort(portText, port)) {
    *why = "invalid port " + Quoted(portText);
    return false;
  }
  // Tested after all forms, so it covers "", ":22" and "[]" alike.
  if (host->empty()) {
    *why = "missing host name in " + Quoted(shown);
    return false;
  }
  return true;
}

}  // namespace

bool ParseHostPort(const std::string& text, std::string* host, int* port, std::string* why) {
  return ParseHostPortOf(text, text, host, port, why);
}

bool ParseTarget(const std::string& text, std::string* user, std::string* host, int* port, std::string* why) {
  // The last @ divides, so a user name may contain one: "ann@corp@host" gives the user "ann@corp".
  size_t at = text.rfind('@');
  if (at == std::string::npos || at == 0) {
    if (why) *why = "missing user name in " + Quoted(text) + " (user@host[:port])";
    return false;
  }
  *user = text.substr(0, at);
  return ParseHostPortOf(text.substr(at + 1), text, host, port, why);
}

bool CheckTargetSyntax(const std::string& target, std::string* why) {
  std::string text = target.rfind("ssh://", 0) == 0 ? target.substr(6) : target;
  size_t at = text.rfind('@');
  if (at == 0) {
    *why = "missing user name in " + Quoted(target);
    return false;
  }
  std::string host;
  int port = 22;
  return ParseHostPortOf(at == std::string::npos ? text : text.substr(at + 1), target, &host, &port, why);
}

bool ParseLetter(const std::string& text, char* letter) {
  // Both "d" and "d:" give D. Other text keeps its full length and fails the size test below.
  std::string bare = text.size() == 2 && text[1] == ':' ? text.substr(0, 1) : text;
  if (bare.size() != 1 || !isalpha(static_cast<unsigned char>(bare[0]))) return false;
  *letter = static_cast<char>(toupper(static_cast<unsigned char>(bare[0])));
  return true;
}

const char* AuthName(SessionAuthOption option) {
  switch (option) {
    case AuthPassword: return "password";
    case AuthKeyboardInteractive: return "keyboard-interactive";
    case AuthPublicKey: return "publickey";
  }
  return "unknown";
}

bool ParseAuth(const std::string& text, SessionAuthOption* option) {
  // Compares with the names of AuthName, so the spellings stand in one place; a new method needs
  // an entry both there and in this list.
  for (SessionAuthOption candidate : {AuthPassword, AuthKeyboardInteractive, AuthPublicKey}) {
    if (text == AuthName(candidate)) {
      *option = candidate;
      return true;
    }
  }
  return false;
}

// Reads one line from the controlling terminal, without echo when asked.
bool ReadTerminal(const char* prompt, bool echo, char* answer, int size) {
  // Opened by its path, so the question reaches the user even when standard input and output are
  // redirected. Without a controlling terminal the answer is false.
  FILE* tty = fopen("/dev/tty", "r+");
  if (!tty) return false;
  // Unbuffered: the answer goes straight into the caller's buffer (secret
  // memory for passwords), with no copy left in a stdio buffer that is freed
  // unwiped.
  setvbuf(tty, nullptr, _IONBF, 0);
  // Echo goes off before the prompt shows, so that nothing typed after the
  // prompt is echoed or thrown away. A signal that ends the tool meanwhile
  // gives the terminal its echo back.
  bool restore = !echo && TurnConsoleEchoOff(fileno(tty), TCSAFLUSH);
  fprintf(tty, "%s", prompt);
  fflush(tty);
  bool ok = fgets(answer, size, tty) != nullptr;
  // The user's own Enter was not echoed, so a line feed is written to keep later output off the
  // prompt's line.
  if (restore) {
    RestoreConsoleEcho();
    fprintf(tty, "\n");
  }
  fclose(tty);
  // An empty line is a success with an empty answer; only end of input or an error gives false.
  // Callers for which empty means no have to test answer[0] themselves.
  if (ok) answer[strcspn(answer, "\r\n")] = '\0';
  return ok;
}

bool MatchesGivenFingerprint(const std::string& wanted, const std::string& md5, const std::string& sha256) {
  // Base64 depends on case, so this form must match exactly, while the hex pairs below are
  // compared without regard to case. A key without a SHA-256 text matches no fingerprint of this
  // form.
  if (wanted.rfind("SHA256:", 0) == 0) return !sha256.empty() && wanted == sha256;
  std::string pairs = strncasecmp(wanted.c_str(), "MD5:", 4) == 0 ? wanted.substr(4) : wanted;
  return strcasecmp(pairs.c_str(), md5.c_str()) == 0;
}

bool IsFingerprintText(const std::string& text) {
  if (text.rfind("SHA256:", 0) == 0) {
    std::string digest = text.substr(7);
    // 32 bytes in base64 without padding.
    if (digest.size() != 43) return false;
    for (unsigned char c : digest)
      if (!isalnum(c) && c != '+' && c != '/') return false;
    return true;
  }
  std::string pairs = strncasecmp(text.c_str(), "MD5:", 4) == 0 ? text.substr(4) : text;
  // Sixteen bytes as hex pairs take 32 digits and 15 colons, 47 characters in all.
  if (pairs.size() != 47) return false;
  for (size_t i = 0; i < pairs.size(); ++i) {
    // Positions 2, 5 and so on up to 44 must be colons, the others hex digits.
    bool colon = i % 3 == 2;
    if (colon ? pairs[i] != ':' : !isxdigit(static_cast<unsigned char>(pairs[i]))) return false;
  }
  return true;
}

namespace {

FILE* ReportStream() { return g_context ? g_context->report : stdout; }

void OnProgress(void*, int stage) {
  if (const char* text = StageText(stage)) fprintf(ReportStream(), "stage %d: %s\n", stage, text);
  // Flushed even when the stage has no text, so that a reader of a pipe sees earlier lines without
  // delay.
  fflush(ReportStream());
}

void OnBanner(void*, const char* text, SessionT*) { fprintf(stderr, "%s", text); }

// The host key questions of the manager's store, put on the terminal: the
// message the dialog would show, then the answers. Only the words offered
// accept; anything else, an empty line included, refuses, which is also
// the answer without a terminal.
// What the terminal's answer was about: whether the key is to be kept, and
// whether the question was the warning of a changed key.
struct _HostKeyAnswer {
  bool kept = false;
  bool changed = false;
};

HostKeyChoice AskHostKeyOnTerminal(void* promptData, const _HostKeyQuestion* question) {
  // Other keys stored for the host turn the question into a warning, and this choice fixes which
  // words are accepted below.
  bool changed = question->otherKeysOfHost > 0;
  static_cast<_HostKeyAnswer*>(promptData)->changed = changed;
  std::string text = changed ? "\n@@@ Host Key Changed @@@\n" : "\nUnknown Host Key\n";
  // Carriage returns are dropped, leaving plain line feeds for the terminal.
  for (const char* at = question->message; *at; ++at)
    if (*at != '\r') text += *at;
  text += changed ? "\nReplace the stored keys, connect once, or cancel? (replace/once/cancel) [cancel] "
                  : "\nAccept this host key always, once, or cancel? (always/once/cancel) [cancel] ";
  // Longer than any word offered, so an answer cut off at 15 characters cannot equal one of them
  // and is refused.
  char answer[16];
  if (!ReadTerminal(text.c_str(), true, answer, sizeof answer)) return HostKeyCancel;
  bool* kept = &static_cast<_HostKeyAnswer*>(promptData)->kept;
  // The words belong to their question: "always" typed at a changed key falls through to cancel.
  // The comma sets kept before the choice is returned.
  if (changed && strcmp(answer, "replace") == 0) return *kept = true, HostKeyReplace;
  if (!changed && strcmp(answer, "always") == 0) return *kept = true, HostKeyAcceptAlways;
  if (strcmp(answer, "once") == 0) return HostKeyAcceptOnce;
  return HostKeyCancel;
}

// With --host-key the key is checked against it alone and nothing is
// stored; otherwise OpenSSH's known_hosts files decide what they know,
// then the manager's store of the user, then the host's
// StrictHostKeyChecking, asking on the terminal under "ask". A key kept
// always is written to known_hosts as well.
bool OnHostKey(void* userData, const char* host, _HostKeyMethod* method, const uint8_t* key, int keyLength,
               const uint8_t* digest, int digestLength) {
  _ToolContext* context = static_cast<_ToolContext*>(userData);
  char md5[kHostKeyFingerprintSize];
  FormatFingerprint(digest, digestLength, md5, sizeof md5);
  // Stays empty for a key without a blob; the mismatch message then shows the MD5 form instead.
  char sha256[kFingerprintSha256Size] = {};
  if (keyLength > 0) FormatBlobFingerprintSha256(key, keyLength, sha256, sizeof sha256);
  // Stored before anything is decided, so the context holds the fingerprint of a refused key too.
  context->lastFingerprint = md5;
  context->lastHostKeyMethod = method->name;
  context->lastSha256Fingerprint = sha256;
  fprintf(ReportStream(), "host key for %s: %s %s %s\n", host, method->name, md5, sha256);
  fflush(ReportStream());
  const std::string& wanted = context->options->hostKey;
  // Returns before any file or store is read; a key let in by "any" is not recorded.
  if (wanted == "any") return true;
  if (!wanted.empty()) {
    if (MatchesGivenFingerprint(wanted, md5, sha256)) return true;
    fprintf(stderr, "%s: host key for %s does not match %s (the server's is %s %s)\n", ToolName(), host,
            wanted.c_str(), method->name, sha256[0] ? sha256 : md5);
    return false;
  }
  OpenSshHostKeyDecision decision = CheckOpenSshHostKey(host, key, keyLength, sha256);
  // A verdict of known_hosts is final: a key that is revoked or changed there is refused even if
  // the manager's store holds it.
  if (decision != OpenSshHostKeyUndecided) return decision == OpenSshHostKeyAccepted;
  HostKeyListT known;
  known.LoadHostKeys();
  // A negative index means that the store lacks this key. A key it does hold skips the
  // StrictHostKeyChecking step and goes on to VerifyHostKey.
  if (known.FindHostKey(host, key, keyLength) < 0) {
    decision = DecideUnknownHostKey(host, key, keyLength, sha256, known.CountHostKeys(host) > 0);
    if (decision != OpenSshHostKeyUndecided) return decision == OpenSshHostKeyAccepted;
  }
  // The prompt writes through this pointer, so answer has to live until VerifyHostKey returns and
  // is read only after that. If no question is asked, both flags stay false.
  _HostKeyAnswer answer;
  known.SetHostKeyPrompt(AskHostKeyOnTerminal, &answer);
  bool accepted = VerifyHostKey(&known, host, method, key, keyLength, digest, digestLength);
  // An answer of "once" leaves kept false, so the key is accepted for this connection without a
  // line in known_hosts.
  if (accepted && answer.kept) RecordOpenSshHostKey(host, key, keyLength);
  if (!accepted && answer.changed)
    fprintf(stderr, "%s: host key for %s does not match the stored key; refused\n", ToolName(), host);
  else if (!accepted)
    fprintf(stderr, "%s: host key for %s is not known and was not accepted\n", ToolName(), host);
  return accepted;
}

bool OnPassword(void*, const char* host, char* username, int, char* password, int passwordSize, bool* save) {
  *save = false;
  // Asks in the words ssh uses, for example "ann@host's password: ".
  std::string prompt = std::string(username) + "@" + host + "'s password: ";
  return ReadTerminal(prompt.c_str(), false, password, passwordSize);
}

bool OnKeyboardInteractive(void*, const char*, const char*, const char* name, const char* instruction,
                           const char* prompt, bool echo, char* answer, int size) {
  if (name && *name) fprintf(stderr, "%s\n", name);
  if (instruction && *instruction) fprintf(stderr, "%s\n", instruction);
  // A request without a prompt only brings text to show, so it counts as answered.
  if (!prompt) return true;
  return ReadTerminal(prompt, echo, answer, size);
}

bool OnPasswordChange(void*, const char* prompt, const char*, const char*, char* oldPassword, char* newPassword,
                      int size, bool) {
  fprintf(stderr, "%s\n", prompt);
  // If the old password cannot be read, the new one is not asked for.
  return ReadTerminal("Old password: ", false, oldPassword, size) &&
         ReadTerminal("New password: ", false, newPassword, size);
}

int PassphraseFromEnvironment(char* buffer, int size, int, void* data) {
  const char* variable = static_cast<const char*>(data);
  const char* value = variable ? getenv(variable) : nullptr;
  if (value) {
    CopyString(buffer, value, static_cast<size_t>(size));
    return static_cast<int>(strlen(buffer));
  }
  // The result is the length, or -1 when nothing could be read. An empty line gives 0 here,
  // whereas AskIdentityPassphrase takes it as declining the key.
  return ReadTerminal("Key passphrase: ", false, buffer, size) ? static_cast<int>(strlen(buffer)) : -1;
}

void DebugToStderr(const char* text, void*) { fputs(text, stderr); }

}  // namespace

// The accepted options are the branches of ParseLoginOption; a change there needs its line here.
const char kLoginOptionsUsage[] =
    "  -p PORT                 the server's SSH port (instead of :port in the target)\n"
    "  -i KEYFILE              private key for public-key login\n"
    "  --auth METHOD           password, keyboard-interactive or publickey\n"
    "  --password-env VAR      password from that environment variable\n"
    "  --passphrase-env VAR    passphrase of the private key from that variable\n"
    "  --host-key any|FINGERPRINT  accept any host key, or only this one (MD5 pairs or SHA256:...),\n"
    "                          instead of the known host keys\n"
    "  --proxy user@host[:port]    connect through this SSH server\n"
    "  --dir REMOTE            the remote directory shown as the drive's root\n"
    "  --no-utf8               names in the locale's character set instead of UTF-8\n"
    "  --mask OCTAL            permissions of every file and directory created\n"
    "  --timeout SECONDS       limit of each connect stage and operation (default 25)\n"
    "  -v                      debug log to standard error\n"
    "  -F FILE                 ssh configuration file instead of ~/.ssh/config and /etc/ssh/ssh_config\n"
    "  -o KEY=VALUE            an ssh_config option (HostName, User, Port, IdentityFile, ProxyJump,\n"
    "                          StrictHostKeyChecking, UserKnownHostsFile...), first in line\n";

// The result and *ok answer two questions. False means that arg is no login option and the caller
// may try its own; true with *ok false means that it was one but its value was missing or refused,
// with the reason in usageError.
bool ParseLoginOption(int argc, char** argv, int* i, _Options* options, bool* ok) {
  std::string arg = argv[*i];
  std::string given;  // the value taken, for the message when it is refused
  auto value = [&](std::string* out) {
    // On success *i is left on the value, so the caller's loop still has to step on to the next
    // argument. At the end of argv it does not move.
    if (*i + 1 >= argc) {
      options->usageError = "option " + Quoted(arg) + " needs a value";
      return false;
    }
    *out = argv[++*i];
    given = *out;
    return true;
  };
  auto refuse = [&](const std::string& what, const std::string& hint) {
    // The first message is kept, so a later refusal does not cover the original reason.
    if (options->usageError.empty())
      options->usageError = "invalid " + what + " " + Quoted(given) + (hint.empty() ? "" : " (" + hint + ")");
    *ok = false;
  };
  *ok = true;
  if (arg == "-i") *ok = value(&options->keyFile);
  else if (arg == "--password-env") *ok = value(&options->passwordVariable);
  else if (arg == "--passphrase-env") *ok = value(&options->passphraseVariable);
  else if (arg == "--host-key") {
    *ok = value(&options->hostKey);
    // Checked while parsing, so a mistyped fingerprint is reported before any connection is made.
    if (*ok && options->hostKey != "any" && !IsFingerprintText(options->hostKey))
      refuse("host key fingerprint", "any, MD5 pairs or SHA256:...");
  } else if (arg == "--proxy") {
    *ok = value(&options->proxy);
    std::string why;
    if (*ok && !CheckTargetSyntax(options->proxy, &why)) {
      options->usageError = "--proxy: " + why;
      *ok = false;
    }
  } else if (arg == "--dir") *ok = options->directoryGiven = value(&options->directory);
  else if (arg == "--no-utf8") options->noUtf8 = true;
  else if (arg == "-F") *ok = value(&options->sshConfigFile);
  else if (arg.size() > 2 && arg.rfind("-F", 0) == 0) options->sshConfigFile = arg.substr(2);
  else if (arg.size() > 2 && arg.rfind("-o", 0) == 0)  // -oKey=Value, as ssh takes it
    SplitDashOValue(arg.substr(2), &options->sshOptions, &options->mountOptions);
  else if (arg == "-o") {
    std::string items;
    *ok = value(&items);
    if (*ok) SplitDashOValue(items, &options->sshOptions, &options->mountOptions);
  }
  else if (arg == "-v") {
    options->verbose = true;
    // Takes effect during parsing, so it also covers what is logged while later options are read.
    SetDebugOutputSink(DebugToStderr, nullptr);
  } else if (arg == "-p") {
    std::string text;
    if (!(*ok = value(&text))) return true;
    if (!ParsePort(text, &options->port)) refuse("port", "");
  } else if (arg == "--mask") {
    std::string text;
    char* end = nullptr;
    if (!(*ok = value(&text))) return true;
    // Read in base 8, so "755" is 493. A digit 8 or 9 stops the conversion and is refused through
    // *end.
    unsigned long mask = strtoul(text.c_str(), &end, 8);
    if (text.empty() || *end != '\0' || mask > 07777) refuse("mask", "octal, at most 7777");
    options->mask = static_cast<uint32_t>(mask);
    options->maskGiven = true;
  } else if (arg == "--timeout") {
    std::string text;
    char* end = nullptr;
    if (!(*ok = value(&text))) return true;
    long seconds = strtol(text.c_str(), &end, 10);
    // The empty text needs its own test, because strtol leaves *end at the terminator for it as
    // for a good number.
    bool good = !text.empty() && *end == '\0' && seconds >= 1 && seconds <= kMaxConnectTimeoutSeconds;
    if (!good) refuse("time-out", "seconds, 1 to " + std::to_string(kMaxConnectTimeoutSeconds));
    options->connectTimeout = good ? static_cast<int>(seconds) : 0;
  } else if (arg == "--auth") {
    std::string method;
    if ((*ok = value(&method)) && !ParseAuth(method, &options->auth))
      refuse("authentication method", "password, keyboard-interactive or publickey");
    options->authGiven = true;
  } else {
    return false;
  }
  // Runs after each option, which makes the order of -i and --auth irrelevant: a key file implies
  // public-key login, but an --auth given before or after it wins.
  if (!options->keyFile.empty() && !options->authGiven) options->auth = AuthPublicKey;
  return true;
}

// The context comes back as the first argument of the callbacks, and OnHostKey writes fingerprints
// into it, so it has to outlive the connection that uses the delegate.
UserInterfaceDelegateT MakeTerminalDelegate(_ToolContext* context) {
  return UserInterfaceDelegateT{context, OnBanner, OnProgress, OnPassword, OnKeyboardInteractive, OnHostKey,
                                OnPasswordChange};
}

namespace {

// The target with its port replaced: what -p does to the main target, so
// that the port counts as given (over the configuration's Port) and the
// host keys are looked up under it.
std::string WithPort(const std::string& target, int port) {
  size_t at = target.rfind('@');
  std::string user = at == std::string::npos ? "" : target.substr(0, at + 1);
  std::string ignored, host;
  int oldPort = 22;
  // As in ResolveToolTarget, "x@" stands in for the user that ParseTarget demands. A target that
  // does not parse goes back unchanged, which leaves the error message to ResolveToolTarget.
  if (!ParseTarget("x@" + target.substr(at == std::string::npos ? 0 : at + 1), &ignored, &host, &oldPort))
    return target;
  // The brackets return around an IPv6 host: "ann@[::1]:22" with port 2200 becomes
  // "ann@[::1]:2200".
  return user + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

bool Configure(const _Options& options, const std::string& target, SessionT* settings, int* port) {
  _ToolTarget resolved;
  // Told apart by the text of the target. The port of -p and the -o options go to the main target;
  // the jump host is resolved without them.
  bool main = target == options.target;
  if (!ResolveToolTarget(options, main && options.port > 0 ? WithPort(target, options.port) : target, !main,
                         &resolved))
    return false;
  *port = resolved.port;
  settings->SetUsername(resolved.user.c_str());
  settings->SetServer(resolved.host.c_str());
  settings->SetPort(*port);
  // A first choice only: further down, an agent or a loaded key switches it to public key unless
  // --auth was given.
  settings->SetAuthOption(options.auth);
  // As ssh: the agent's keys are offered after the key file, and without
  // an --auth of its own a login with an agent starts with public keys.
  // IdentitiesOnly keeps the agent out (ssh would still take the agent's
  // copies of the identity files, which are offered from their files here).
  const char* agent = getenv("SSH_AUTH_SOCK");
  if (agent && agent[0] && !resolved.identitiesOnly) {
    settings->SetUseAgent(true);
    if (!options.authGiven) settings->SetAuthOption(AuthPublicKey);
  }
  // The --timeout value goes before the configuration's ConnectTimeout. With neither, the session
  // keeps its own default.
  if (options.connectTimeout > 0) settings->SetConnectTimeout(options.connectTimeout);
  else if (resolved.connectTimeout > 0) settings->SetConnectTimeout(resolved.connectTimeout);
  if (!options.passwordVariable.empty()) {
    const char* password = getenv(options.passwordVariable.c_str());
    // A variable that is not set leaves the session's password alone, while one set to nothing
    // gives an empty password.
    if (password) settings->SetPassword(password);
  }
  if (!options.keyFile.empty()) {
    PublicKeyT* key = new PublicKeyT();
    // The cast only fits the callback's void pointer; PassphraseFromEnvironment turns it back into
    // a const name and does not write to it.
    void* data = options.passphraseVariable.empty() ? nullptr : const_cast<char*>(options.passphraseVariable.c_str());
    _KeyFileResult loaded;
    // As ssh: a key that does not load is named with the reason and left
    // out; the login goes on with what else there is (the agent, a password).
    if (LoadPrivateKeyFile(key, options.keyFile.c_str(), true, PassphraseFromEnvironment, data, nullptr, 0,
                           &loaded)) {
      // The session receives the key on this path, so it is deleted only on the other one.
      settings->SetPublicKey(key);
    } else {
      fputs(DescribeKeyFileError(options.keyFile.c_str(), loaded).c_str(), stderr);
      fflush(stderr);
      delete key;
    }
  } else if (!options.authGiven || options.auth == AuthPublicKey) {
    // The configuration's IdentityFile keys, or the default identities:
    // every one that loads is offered, in order, before the agent's.
    std::vector<PublicKeyT*> keys =
        LoadIdentities(resolved.identityFiles,
                       options.passphraseVariable.empty() ? nullptr : options.passphraseVariable.c_str());
    // Order matters: the first key goes in as the session's main key and the rest are added behind
    // it, which keeps the sequence of the IdentityFile lines.
    for (size_t i = 0; i < keys.size(); ++i) {
      if (i == 0) settings->SetPublicKey(keys[i]);
      else settings->AddIdentityKey(keys[i]);
    }
    // With no key loaded the method stays as chosen above, so a password login remains possible.
    if (!keys.empty() && !options.authGiven) settings->SetAuthOption(AuthPublicKey);
  }
  return true;
}

// Sets up the main session and then its jump host. Both go through Configure with the same
// options, so --auth, the password variable, the key file and the time-out count for the jump host
// too.
bool ConfigureDrive(const _Options& options, SessionT* settings) {
  int port = 22;
  if (!Configure(options, options.target, settings, &port)) return false;
  if (options.directoryGiven) settings->SetDirectory(options.directory.c_str());
  if (options.noUtf8) settings->SetNoUTF8(true);
  if (options.maskGiven) settings->SetFileCreationMask(options.mask, true);
  std::string jump;
  // Resolves the main target a second time to find its ProxyJump; notes already printed are not
  // repeated, as ResolveToolTarget remembers them.
  if (!GetProxyTarget(options, &jump)) return false;
  if (!jump.empty()) {
    SessionT* proxy = new SessionT();
    // Attached before it is configured, so that when Configure fails below, the proxy goes with
    // its session and needs no delete here.
    settings->SetProxy(proxy);  // owned by the session from here on
    int proxyPort = 22;
    if (!Configure(options, jump, proxy, &proxyPort)) return false;
  }
  return true;
}
