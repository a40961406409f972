/*
 * Turns command line arguments into changes to a drive's session in separate steps.
 * ParseDriveOptions fills a _DriveOptions and notes which settings were given, ApplySshConfigToAdd
 * can fill in open ones from the ssh configuration, LoadDriveSecrets fetches the password and key,
 * and ApplyDriveOptions writes the result to a SessionT. The session is touched only in that last
 * step, so a failure before it leaves a saved drive as it was. The "given" flags and the 0 or -1
 * defaults carry the difference between "not mentioned" and "set to this" through all the steps.
 */
#include "tools/DriveOptions.h"

#include <cstdlib>
#include <cstring>

#include "connection/DriveConnection.h"
#include "connection/KeyFile.h"
#include "connection/PublicKey.h"
#include "tools/OpenSshTarget.h"
#include "tools/ToolCommon.h"
#include "tools/ToolUsage.h"

namespace {

// Has the form of OpenSSL's passphrase callback: the result is the length of the passphrase in
// buffer, or -1 when none could be read.
int AskPassphrase(char* buffer, int size, int, void*) {
  return ReadTerminal("Key passphrase: ", false, buffer, size) ? static_cast<int>(strlen(buffer)) : -1;
}

// size counts the terminating NUL, so for a size of 64 a text of 63 bytes fits and one of 64 does
// not.
bool FitsText(const std::string& text, size_t size, const char* what, std::string* why) {
  if (text.size() < size) return true;
  *why = std::string(what) + " is longer than " + std::to_string(size - 1) + " bytes";
  return false;
}

// The login part of a drive or its proxy, from the drive.
void CopyLogin(const SessionT* from, SessionT* to) {
  // Server, user name and port are not copied: a proxy keeps its own.
  to->SetAuthOption(from->GetAuthOption());
  to->SetUseAgent(from->GetUseAgent());
  to->SetPassword(from->GetSessionPassword());
  to->SetPasswordState(from->GetPasswordState());
  // The old key is freed first, and the new one is a separate object, so that drive and proxy each
  // own their key.
  delete to->GetPublicKey();
  to->SetPublicKey(from->GetPublicKey() ? new PublicKeyT(*from->GetPublicKey()) : nullptr);
  to->SetConnectTimeout(from->GetConnectTimeout());
}

}  // namespace

// Options are stored as they are read, so after a false return some are already filled in. When an
// option is repeated, the last one wins.
bool ParseDriveOptions(int argc, char** argv, int first, _DriveOptions* options, std::string* why) {
  for (int i = first; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--reconnect-at-logon" || arg == "--no-reconnect-at-logon") {
      options->reconnect = arg == "--reconnect-at-logon";
      continue;
    }
    if (arg == "--no-proxy") {
      options->noProxy = true;
      continue;
    }
    if (arg == "--agent" || arg == "--no-agent") {
      options->agent = arg == "--agent";
      continue;
    }
    if (arg == "--ssh-config" || arg == "--no-ssh-config") {
      options->sshConfig = arg == "--ssh-config";
      continue;
    }
    // Checked before a value is looked for, so a misspelt option is reported as unknown and not as
    // lacking a value. A name added here also needs a branch below, or its value is swallowed
    // without effect.
    static const char* const kValued[] = {"--server", "--user", "--dir",   "--key",  "--password-env",
                                          "--proxy",  "--letter", "--auth", "--port", "--timeout"};
    bool valued = false;
    for (const char* known : kValued) valued = valued || arg == known;
    if (!valued) {
      *why = (arg.size() > 1 && arg[0] == '-' ? "unknown option " : "unexpected argument ") + Quoted(arg);
      return false;
    }
    if (i + 1 >= argc) {
      *why = "option " + Quoted(arg) + " needs a value";
      return false;
    }
    // The next argument is taken whatever it looks like: "--dir --key" sets the directory to
    // "--key".
    std::string value = argv[++i];
    if (arg == "--server") {
      options->server = value;
      options->serverGiven = true;
      if (value.empty()) {
        *why = "empty --server";
        return false;
      }
      if (!FitsText(value, kSessionTextSize, "the server name", why)) return false;
    } else if (arg == "--user") {
      options->user = value;
      options->userGiven = true;
      if (value.empty()) {
        *why = "empty --user";
        return false;
      }
      if (!FitsText(value, kSessionTextSize, "the user name", why)) return false;
    } else if (arg == "--dir") {
      // Unlike the server and user, an empty directory is accepted, so directoryGiven has to say
      // that it was set.
      options->directory = value;
      options->directoryGiven = true;
      if (!FitsText(value, kSessionPathSize, "the remote directory", why)) return false;
    } else if (arg == "--key") {
      options->keyFile = value;
    } else if (arg == "--password-env") {
      options->passwordVariable = value;
    } else if (arg == "--proxy") {
      std::string user, host;
      int port = 0;
      std::string reason;
      // Parsed here only to report a bad target early. The text itself is kept, and
      // ApplyDriveOptions parses it again.
      if (!ParseTarget(value, &user, &host, &port, &reason)) {
        *why = "--proxy: " + reason;
        return false;
      }
      options->proxy = value;
      options->proxyGiven = true;
    } else if (arg == "--letter") {
      if (!ParseLetter(value, &options->letter)) {
        *why = "invalid drive letter " + Quoted(value) + " (A-Z)";
        return false;
      }
    } else if (arg == "--auth") {
      if (!ParseAuth(value, &options->auth)) {
        *why = "invalid authentication method " + Quoted(value) + " (password, keyboard-interactive or publickey)";
        return false;
      }
      options->authGiven = true;
    } else if (arg == "--port") {
      if (!ParsePort(value, &options->port)) {
        *why = "invalid port " + Quoted(value);
        return false;
      }
    } else if (arg == "--timeout") {
      char* end = nullptr;
      long seconds = strtol(value.c_str(), &end, 10);
      // *end refuses trailing text such as "10s". A number too large for long comes back as
      // LONG_MAX and fails the range test, which runs before the cast to int.
      if (value.empty() || *end || seconds < 1 || seconds > kMaxConnectTimeoutSeconds) {
        *why = "invalid time-out " + Quoted(value) + " (seconds, 1 to " +
               std::to_string(kMaxConnectTimeoutSeconds) + ")";
        return false;
      }
      options->timeout = static_cast<int>(seconds);
    }
  }
  // Done after the loop, so that the order of the two options does not matter.
  if (options->noProxy && options->proxyGiven) {
    *why = "--proxy and --no-proxy together";
    return false;
  }
  // A key file or the agent implies public key login, but an explicit --auth wins: "--auth
  // password --key f" stays with password.
  if ((!options->keyFile.empty() || options->agent == 1) && !options->authGiven) {
    options->auth = AuthPublicKey;
    options->authGiven = true;
  }
  return true;
}

bool ApplySshConfigToAdd(_DriveOptions* options) {
  if (options->sshConfig == 1) options->openSshHost = options->server;  // the name as given, before HostName
  std::string keyFile = options->keyFile;
  if (!ApplySshConfigToDrive(&options->server, &options->user, &options->port, &keyFile, &options->proxy))
    return false;
  // ApplyDriveOptions skips values whose flag is unset, so what the configuration supplied must be
  // marked as given. The port needs no flag because 0 already means not given.
  options->userGiven = options->userGiven || !options->user.empty();
  options->proxyGiven = options->proxyGiven || !options->proxy.empty();
  // A key file that came from the configuration selects public key login just as --key does, again
  // only if no method was chosen.
  if (keyFile != options->keyFile) {
    options->keyFile = keyFile;
    if (!options->authGiven) {
      options->auth = AuthPublicKey;
      options->authGiven = true;
    }
  }
  return true;
}

bool IsValidDriveName(const std::string& name, std::string* why) {
  if (name.empty()) {
    *why = "a drive name cannot be empty";
    return false;
  }
  if (!FitsText(name, kSessionTextSize, "the drive name", why)) return false;
  // unsigned char matters: as a signed char, a UTF-8 byte such as 0xC3 would be -61 and be refused
  // as a control character.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) {
      *why = "invalid drive name " + Quoted(name) + ": control characters are not allowed";
      return false;
    }
  }
  return true;
}

bool LoadDriveSecrets(const _DriveOptions& options, _DriveSecrets* secrets, std::string* why) {
  if (!options.passwordVariable.empty()) {
    // Points into the environment and is not a copy, so the variable must stay unchanged while
    // secrets is in use. A variable set to nothing gives an empty password, not a failure.
    secrets->password = getenv(options.passwordVariable.c_str());
    if (!secrets->password) {
      *why = "the environment variable " + options.passwordVariable + " is not set";
      return false;
    }
    if (strlen(secrets->password) >= kSessionTextSize) {
      *why = "the password is longer than " + std::to_string(kSessionTextSize - 1) + " bytes";
      return false;
    }
  }
  if (!options.keyFile.empty()) {
    PublicKeyT* key = new PublicKeyT();
    _KeyFileResult loaded;
    if (!LoadPrivateKeyFile(key, options.keyFile.c_str(), true, AskPassphrase, nullptr, nullptr, 0, &loaded)) {
      delete key;
      *why = DescribeKeyFileError(options.keyFile.c_str(), loaded);
      while (!why->empty() && why->back() == '\n') why->pop_back();
      return false;
    }
    // The caller takes over the key only here; on a failed load it has been deleted and
    // secrets->key is left as it was.
    secrets->key = key;
  }
  return true;
}

void ApplyDriveOptions(const _DriveOptions& options, const _DriveSecrets& secrets, SessionT* session) {
  if (options.serverGiven) session->SetServer(options.server.c_str());
  if (options.userGiven) session->SetUsername(options.user.c_str());
  if (options.port) session->SetPort(options.port);
  if (options.directoryGiven) session->SetDirectory(options.directory.c_str());
  if (options.letter) session->SetDriveLetter(options.letter);
  if (options.reconnect >= 0) session->SetReconnectOnLogin(options.reconnect == 1);
  if (options.timeout) session->SetConnectTimeout(options.timeout);
  if (options.authGiven) session->SetAuthOption(options.auth);
  if (options.agent >= 0) session->SetUseAgent(options.agent == 1);
  if (options.sshConfig == 0) session->SetOpenSshHost("");
  // Runs after SetServer, so without a recorded host name the fallback is the new server when one
  // was given.
  if (options.sshConfig == 1)
    session->SetOpenSshHost(!options.openSshHost.empty() ? options.openSshHost.c_str() : session->GetServer());
  if (secrets.password) session->SetPassword(secrets.password);
  // The session gets a copy; the caller still owns secrets.key and has to free it.
  if (secrets.key) {
    delete session->GetPublicKey();
    session->SetPublicKey(new PublicKeyT(*secrets.key));
  }
  if (options.noProxy) {
    delete session->GetProxy();
    session->SetProxy(nullptr);
  }
  if (options.proxyGiven) {
    std::string user, host;
    int port = 22;
    ParseTarget(options.proxy, &user, &host, &port);
    SessionT* proxy = new SessionT();
    delete session->GetProxy();
    session->SetProxy(proxy);  // owned by the session
    proxy->SetServer(host.c_str());
    proxy->SetUsername(user.c_str());
    proxy->SetPort(port);
  }
  // The proxy logs in as the drive does; an edit of the drive's login
  // carries over to it.
  if (SessionT* proxy = session->GetProxy()) {
    // Comes last, because CopyLogin reads the login already updated above. Changing only the drive
    // letter leaves a stored proxy's login alone, while "--timeout 30" copies the whole login to
    // it.
    if (options.proxyGiven || options.authGiven || options.agent >= 0 || secrets.password || secrets.key ||
        options.timeout)
      CopyLogin(session, proxy);
  }
}
