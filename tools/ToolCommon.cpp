#include "tools/ToolCommon.h"

#include <strings.h>
#include <termios.h>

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

_ToolContext* g_context = nullptr;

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

void PrintConnectError(FILE* stream, int code, const char* detail) {
  _ConnectErrorMessage message = GetConnectErrorMessage(code);
  fprintf(stream, "error %d: %s\n%s\n", code, message.title, message.text);
  if (detail && detail[0]) fprintf(stream, "reason: %s\n", detail);
  fflush(stream);
}

bool ParsePort(const std::string& text, int* port) {
  char* end = nullptr;
  long value = strtol(text.c_str(), &end, 10);
  if (*end || value <= 0 || value > 65535) return false;
  *port = static_cast<int>(value);
  return true;
}

bool ParseTarget(const std::string& text, std::string* user, std::string* host, int* port) {
  size_t at = text.rfind('@');
  if (at == std::string::npos || at == 0) return false;
  *user = text.substr(0, at);
  std::string rest = text.substr(at + 1);
  *port = 22;
  size_t colon = rest.rfind(':');
  if (colon != std::string::npos) {
    if (!ParsePort(rest.substr(colon + 1), port)) return false;
    rest = rest.substr(0, colon);
  }
  *host = rest;
  return !host->empty();
}

bool ParseLetter(const std::string& text, char* letter) {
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
  if (restore) {
    RestoreConsoleEcho();
    fprintf(tty, "\n");
  }
  fclose(tty);
  if (ok) answer[strcspn(answer, "\r\n")] = '\0';
  return ok;
}

bool MatchesGivenFingerprint(const std::string& wanted, const std::string& md5, const std::string& sha256) {
  if (wanted.rfind("SHA256:", 0) == 0) return !sha256.empty() && wanted == sha256;
  return strcasecmp(wanted.c_str(), md5.c_str()) == 0;
}

namespace {

FILE* ReportStream() { return g_context ? g_context->report : stdout; }

void OnProgress(void*, int stage) {
  if (const char* text = StageText(stage)) fprintf(ReportStream(), "stage %d: %s\n", stage, text);
  fflush(ReportStream());
}

void OnBanner(void*, const char* text, SessionT*) { fprintf(stderr, "%s", text); }

// The host key questions of the manager's store, put on the terminal: the
// message the dialog would show, then the answers. Only the words offered
// accept; anything else, an empty line included, refuses, which is also
// the answer without a terminal.
HostKeyChoice AskHostKeyOnTerminal(void* promptData, const _HostKeyQuestion* question) {
  bool changed = question->otherKeysOfHost > 0;
  std::string text = changed ? "\n@@@ Host Key Changed @@@\n" : "\nUnknown Host Key\n";
  for (const char* at = question->message; *at; ++at)
    if (*at != '\r') text += *at;
  text += changed ? "\nReplace the stored keys, connect once, or cancel? (replace/once/cancel) [cancel] "
                  : "\nAccept this host key always, once, or cancel? (always/once/cancel) [cancel] ";
  char answer[16];
  if (!ReadTerminal(text.c_str(), true, answer, sizeof answer)) return HostKeyCancel;
  bool* kept = static_cast<bool*>(promptData);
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
  char sha256[kFingerprintSha256Size] = {};
  if (keyLength > 0) FormatBlobFingerprintSha256(key, keyLength, sha256, sizeof sha256);
  context->lastFingerprint = md5;
  context->lastHostKeyMethod = method->name;
  context->lastSha256Fingerprint = sha256;
  fprintf(ReportStream(), "host key for %s: %s %s %s\n", host, method->name, md5, sha256);
  fflush(ReportStream());
  const std::string& wanted = context->options->hostKey;
  if (wanted == "any") return true;
  if (!wanted.empty()) return MatchesGivenFingerprint(wanted, md5, sha256);
  OpenSshHostKeyDecision decision = CheckOpenSshHostKey(host, key, keyLength, sha256);
  if (decision != OpenSshHostKeyUndecided) return decision == OpenSshHostKeyAccepted;
  HostKeyListT known;
  known.LoadHostKeys();
  if (known.FindHostKey(host, key, keyLength) < 0) {
    decision = DecideUnknownHostKey(host, key, keyLength, sha256, known.CountHostKeys(host) > 0);
    if (decision != OpenSshHostKeyUndecided) return decision == OpenSshHostKeyAccepted;
  }
  bool kept = false;
  known.SetHostKeyPrompt(AskHostKeyOnTerminal, &kept);
  bool accepted = VerifyHostKey(&known, host, method, key, keyLength, digest, digestLength);
  if (accepted && kept) RecordOpenSshHostKey(host, key, keyLength);
  return accepted;
}

bool OnPassword(void*, const char* host, char* username, int, char* password, int passwordSize, bool* save) {
  *save = false;
  std::string prompt = std::string(username) + "@" + host + "'s password: ";
  return ReadTerminal(prompt.c_str(), false, password, passwordSize);
}

bool OnKeyboardInteractive(void*, const char*, const char*, const char* name, const char* instruction,
                           const char* prompt, bool echo, char* answer, int size) {
  if (name && *name) fprintf(stderr, "%s\n", name);
  if (instruction && *instruction) fprintf(stderr, "%s\n", instruction);
  if (!prompt) return true;
  return ReadTerminal(prompt, echo, answer, size);
}

bool OnPasswordChange(void*, const char* prompt, const char*, const char*, char* oldPassword, char* newPassword,
                      int size, bool) {
  fprintf(stderr, "%s\n", prompt);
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
  return ReadTerminal("Key passphrase: ", false, buffer, size) ? static_cast<int>(strlen(buffer)) : -1;
}

void DebugToStderr(const char* text, void*) { fputs(text, stderr); }

}  // namespace

const char kLoginOptionsUsage[] =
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

bool ParseLoginOption(int argc, char** argv, int* i, _Options* options, bool* ok) {
  std::string arg = argv[*i];
  auto value = [&](std::string* out) {
    if (*i + 1 >= argc) return false;
    *out = argv[++*i];
    return true;
  };
  *ok = true;
  if (arg == "-i") *ok = value(&options->keyFile);
  else if (arg == "--password-env") *ok = value(&options->passwordVariable);
  else if (arg == "--passphrase-env") *ok = value(&options->passphraseVariable);
  else if (arg == "--host-key") *ok = value(&options->hostKey);
  else if (arg == "--proxy") *ok = value(&options->proxy);
  else if (arg == "--dir") *ok = options->directoryGiven = value(&options->directory);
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
    SetDebugOutputSink(DebugToStderr, nullptr);
  } else if (arg == "--mask") {
    std::string text;
    char* end = nullptr;
    *ok = value(&text);
    unsigned long mask = *ok ? strtoul(text.c_str(), &end, 8) : 0;
    *ok = *ok && !text.empty() && *end == '\0' && mask <= 07777;
    options->mask = static_cast<uint32_t>(mask);
    options->maskGiven = true;
  } else if (arg == "--timeout") {
    std::string text;
    char* end = nullptr;
    *ok = value(&text);
    long seconds = *ok ? strtol(text.c_str(), &end, 10) : 0;
    *ok = *ok && !text.empty() && *end == '\0' && seconds >= 1 && seconds <= kMaxConnectTimeoutSeconds;
    options->connectTimeout = *ok ? static_cast<int>(seconds) : 0;
  } else if (arg == "--auth") {
    std::string method;
    *ok = value(&method) && ParseAuth(method, &options->auth);
    options->authGiven = true;
  } else {
    return false;
  }
  if (!options->keyFile.empty() && !options->authGiven) options->auth = AuthPublicKey;
  return true;
}

UserInterfaceDelegateT MakeTerminalDelegate(_ToolContext* context) {
  return UserInterfaceDelegateT{context, OnBanner, OnProgress, OnPassword, OnKeyboardInteractive, OnHostKey,
                                OnPasswordChange};
}

bool Configure(const _Options& options, const std::string& target, SessionT* settings, int* port) {
  _ToolTarget resolved;
  if (!ResolveToolTarget(options, target, target != options.target, &resolved)) return false;
  *port = resolved.port;
  settings->SetUsername(resolved.user.c_str());
  settings->SetServer(resolved.host.c_str());
  settings->SetPort(*port);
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
  if (options.connectTimeout > 0) settings->SetConnectTimeout(options.connectTimeout);
  else if (resolved.connectTimeout > 0) settings->SetConnectTimeout(resolved.connectTimeout);
  if (!options.passwordVariable.empty()) {
    const char* password = getenv(options.passwordVariable.c_str());
    if (password) settings->SetPassword(password);
  }
  if (!options.keyFile.empty()) {
    PublicKeyT* key = new PublicKeyT();
    void* data = options.passphraseVariable.empty() ? nullptr : const_cast<char*>(options.passphraseVariable.c_str());
    _KeyFileResult loaded;
    // As ssh: a key that does not load is named with the reason and left
    // out; the login goes on with what else there is (the agent, a password).
    if (LoadPrivateKeyFile(key, options.keyFile.c_str(), true, PassphraseFromEnvironment, data, nullptr, 0,
                           &loaded)) {
      settings->SetPublicKey(key);
    } else {
      fputs(DescribeKeyFileError(options.keyFile.c_str(), loaded).c_str(), stderr);
      fflush(stderr);
      delete key;
    }
  } else if (!options.authGiven || options.auth == AuthPublicKey) {
    // The configuration's IdentityFile keys, or the default identities.
    void* data = options.passphraseVariable.empty() ? nullptr : const_cast<char*>(options.passphraseVariable.c_str());
    if (PublicKeyT* key = LoadFirstIdentity(resolved.identityFiles, PassphraseFromEnvironment, data)) {
      settings->SetPublicKey(key);
      if (!options.authGiven) settings->SetAuthOption(AuthPublicKey);
    }
  }
  return true;
}

bool ConfigureDrive(const _Options& options, SessionT* settings) {
  int port = 22;
  if (!Configure(options, options.target, settings, &port)) return false;
  if (options.directoryGiven) settings->SetDirectory(options.directory.c_str());
  if (options.noUtf8) settings->SetNoUTF8(true);
  if (options.maskGiven) settings->SetFileCreationMask(options.mask, true);
  std::string jump;
  if (!GetProxyTarget(options, &jump)) return false;
  if (!jump.empty()) {
    SessionT* proxy = new SessionT();
    settings->SetProxy(proxy);  // owned by the session from here on
    int proxyPort = 22;
    if (!Configure(options, jump, proxy, &proxyPort)) return false;
  }
  return true;
}
