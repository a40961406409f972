// quillmere-drives: the saved drives from a shell.
//
//   quillmere-drives list
//   quillmere-drives show NAME
//   quillmere-drives add NAME --server HOST --user USER [options]
//   quillmere-drives remove NAME
//   quillmere-drives launch-at-logon on|off
//   quillmere-drives test NAME [--host-key FINGERPRINT]
//
// The drives are the manager's saved session list. While a manager runs it
// owns that list and writes all of it back when its connect window closes, so
// add and remove are refused then. Secrets are never printed: show says only
// whether a password or a key is stored. A password comes only from an
// environment variable, never from the command line.
//
// test connects a saved drive the way the manager would, with the manager's
// prompts: on a terminal they ask there, otherwise they cancel. A host key
// accepted always is stored; a password typed and marked to be saved is
// saved with the drive, except while a manager runs. With --host-key the
// server's key, when it is not known already, is checked against a
// fingerprint the user knows (MD5 "aa:bb:..." or "SHA256:..."): a match is
// accepted always and stored (in place of the host's old keys when the key
// changed), anything else is refused, and nobody is asked.
//
// Exit status: 0 on success, 1 on a failure (the reason on standard error),
// 2 for a bad command line.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "Service/HostKeyDialog.h"
#include "Service/HostKeys.h"
#include "Service/Manager.h"
#include "Service/Preferences.h"
#include "Service/Prompts.h"
#include "Service/SessionList.h"
#include "connection/DriveConnection.h"
#include "connection/KeyFile.h"
#include "connection/PublicKey.h"
#include "connection/Session.h"
#include "connection/UserInterfaceDelegate.h"
#include "platform/environment.h"
#include "platform/codepage.h"
#include "platform/ui/ui.h"
#include "Service/OpenSshSession.h"
#include "tools/OpenSshTarget.h"
#include "tools/ToolCommon.h"

namespace {

enum { kExitOk = 0, kExitFailed = 1, kExitUsage = 2 };

int Usage() {
  fprintf(stderr,
          "usage: quillmere-drives COMMAND\n"
          "  list                      the saved drives, one a line\n"
          "  show NAME                 every setting of one drive (secrets only as stored or not)\n"
          "  add NAME --server HOST --user USER [options]\n"
          "      (HOST may be a Host of ~/.ssh/config, whose HostName, User, Port, IdentityFile\n"
          "      and ProxyJump fill what the options leave open)\n"
          "      --port N              SSH port (22)\n"
          "      --dir REMOTE          the remote directory shown as the drive's root (\".\", the home)\n"
          "      --letter X            drive letter (D)\n"
          "      --auth METHOD         password, keyboard-interactive or publickey\n"
          "      --key FILE            private key for public-key login (implies publickey)\n"
          "      --agent               public-key login with the keys of ssh-agent (SSH_AUTH_SOCK; implies publickey)\n"
          "      --password-env VAR    the password to store, from that environment variable\n"
          "      --reconnect-at-logon  reconnect the drive when the user logs on\n"
          "      --timeout SECONDS     limit of each connect stage and operation (25)\n"
          "      --proxy USER@HOST[:PORT]  connect through this SSH server (same login)\n"
          "      --ssh-config          read ~/.ssh/config for HOST again before each connect\n"
          "  remove NAME               forget a saved drive\n"
          "  launch-at-logon on|off    start the manager (with /AUTORUN) when the user logs on\n"
          "  test NAME [--host-key FINGERPRINT]\n"
          "                            connect a saved drive once, answering its questions on the terminal;\n"
          "                            a host key whose fingerprint (MD5 pairs or SHA256:...) is FINGERPRINT\n"
          "                            is stored unasked\n");
  return kExitUsage;
}

bool ManagerRunning() { return FindWindowA(kMainWindowClass, kMainWindowTitle) != nullptr; }

int RefuseWhileManagerRuns() {
  fprintf(stderr,
          "a running Quillmere manager keeps the saved drives and rewrites them when its connect window closes; "
          "change them there or quit it first\n");
  return kExitFailed;
}

// The saved drives, destroyed with the holder.
struct _Saved {
  SessionListT list;
  _Saved() { list.LoadSessions(); }
  ~_Saved() { list.DestroySessions(); }
};

bool IsSaved(const char* name) {
  _Saved saved;
  return saved.list.FindSessionByName(name) != nullptr;
}

int List() {
  _Saved saved;
  for (int i = 0; i < saved.list.SessionCount(); ++i) {
    const SessionT* s = saved.list.SessionAt(i);
    printf("%d\t%s\t%s@%s:%d\t%c:\t%s\n", i, s->GetName(), s->GetUsername(), s->GetServer(), s->GetPort(),
           s->GetDriveLetter(), s->GetDirectory());
  }
  return kExitOk;
}

const char* YesNo(bool value) { return value ? "yes" : "no"; }

void ShowLogin(const SessionT* s, const char* indent) {
  printf("%sServer: %s\n%sPort: %d\n%sUser: %s\n%sAuthentication: %s\n", indent, s->GetServer(), indent,
         s->GetPort(), indent, s->GetUsername(), indent, AuthName(s->GetAuthOption()));
  const char* password = "none";
  if (s->GetPasswordState() == PasswordNotSaved) password = "never saved (asked at every connection)";
  else if (s->GetSessionPassword()[0]) password = "stored";
  printf("%sPassword: %s\n", indent, password);
  PublicKeyT* key = s->GetPublicKey();
  char fingerprint[kFingerprintSha256Size] = {};
  if (key && key->GetPublicKeyMethod() && key->GeneratePublicKeyFingerprintSha256(fingerprint, sizeof fingerprint)) {
    printf("%sKey: stored, %s %s\n", indent, key->GetPublicKeyMethod(), fingerprint);
  } else {
    printf("%sKey: none\n", indent);
  }
  if (s->GetUseAgent()) printf("%sAgent: yes (the keys of ssh-agent)\n", indent);
}

int Show(const char* name) {
  _Saved saved;
  const SessionT* s = saved.list.FindSessionByName(name);
  if (!s) {
    fprintf(stderr, "no saved drive is named %s\n", name);
    return kExitFailed;
  }
  printf("Name: %s\n", s->GetName());
  if (s->GetOpenSshHost()[0]) printf("OpenSSH Host: %s (read before each connect)\n", s->GetOpenSshHost());
  ShowLogin(s, "");
  printf("Directory: %s\nDrive letter: %c:\nReconnect at logon: %s\nShow banner: %s\n", s->GetDirectory(),
         s->GetDriveLetter(), YesNo(s->GetReconnectOnLogin()), YesNo(s->GetShowBanner()));
  printf("Names: %s\n", s->GetNoUTF8() ? "ANSI code page" : "UTF-8");
  printf("Connect time-out: %d seconds\n", s->GetConnectTimeout());
  if (s->IsCustomMask()) printf("Creation mask: %04o\n", s->GetCreationMask());
  else printf("Creation mask: the server's\n");
  int iconIndex = 0;
  const char16_t* iconPath = s->GetIconpath(&iconIndex);
  char icon[4 * kSessionIconPathSize] = {};
  if (iconPath && iconPath[0] && WideCharToMultiByte(CP_UTF8, 0, iconPath, -1, icon, sizeof icon) > 0) {
    printf("Icon: %s,%d\n", icon, iconIndex);
  } else {
    printf("Icon: default\n");
  }
  for (const SessionT* proxy = s->GetProxy(); proxy; proxy = proxy->GetProxy()) {
    printf("Proxy:\n");
    ShowLogin(proxy, "  ");
  }
  return kExitOk;
}

int AskPassphrase(char* buffer, int size, int, void*) {
  return ReadTerminal("Key passphrase: ", false, buffer, size) ? static_cast<int>(strlen(buffer)) : -1;
}

// The login part of a drive or its proxy.
void ApplyLogin(SessionT* session, SessionAuthOption auth, const char* password, const PublicKeyT* key, bool agent) {
  session->SetAuthOption(auth);
  session->SetUseAgent(agent);
  if (password) session->SetPassword(password);
  if (key) session->SetPublicKey(new PublicKeyT(*key));
}

struct _AddOptions {
  std::string server, user, directory, keyFile, passwordVariable, proxy;
  int port = 0;  // 0: not given (the ssh configuration's, else 22)
  int timeout = 0;  // seconds; 0: the session's default
  char letter = 0;
  SessionAuthOption auth = AuthPassword;
  bool authGiven = false;
  bool reconnect = false;
  bool sshConfig = false;   // the configuration read again before each connect
  std::string openSshHost;  // the name it is read for
  bool agent = false;
};

// false for a bad command line.
bool ParseAdd(int argc, char** argv, _AddOptions* options) {
  for (int i = 3; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--reconnect-at-logon") {
      options->reconnect = true;
      continue;
    }
    if (arg == "--ssh-config") {
      options->sshConfig = true;
      continue;
    }
    if (arg == "--agent") {
      options->agent = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    std::string value = argv[++i];
    if (arg == "--server") options->server = value;
    else if (arg == "--user") options->user = value;
    else if (arg == "--dir") options->directory = value;
    else if (arg == "--key") options->keyFile = value;
    else if (arg == "--password-env") options->passwordVariable = value;
    else if (arg == "--proxy") options->proxy = value;
    else if (arg == "--letter") {
      if (!ParseLetter(value, &options->letter)) return false;
    } else if (arg == "--auth") {
      if (!ParseAuth(value, &options->auth)) return false;
      options->authGiven = true;
    } else if (arg == "--port") {
      if (!ParsePort(value, &options->port)) return false;
    } else if (arg == "--timeout") {
      char* end = nullptr;
      long seconds = strtol(value.c_str(), &end, 10);
      if (value.empty() || *end || seconds < 1 || seconds > kMaxConnectTimeoutSeconds) return false;
      options->timeout = static_cast<int>(seconds);
    } else {
      return false;
    }
  }
  if (options->server.empty()) return false;
  if (options->sshConfig) options->openSshHost = options->server;
  // What is left open comes from the ssh configuration's Host block of the
  // server's name, as ssh would connect to it.
  if (!ApplySshConfigToDrive(&options->server, &options->user, &options->port, &options->keyFile, &options->proxy))
    return false;
  if ((!options->keyFile.empty() || options->agent) && !options->authGiven) options->auth = AuthPublicKey;
  if (options->auth == AuthPublicKey && options->keyFile.empty() && !options->agent) return false;
  return !options->user.empty() && options->server.size() < kSessionTextSize &&
         options->user.size() < kSessionTextSize && options->directory.size() < kSessionPathSize;
}

int Add(int argc, char** argv) {
  const char* name = argv[2];
  _AddOptions options;
  if (!*name || strlen(name) >= kSessionTextSize || !ParseAdd(argc, argv, &options)) return Usage();
  std::string proxyUser, proxyHost;
  int proxyPort = 22;
  if (!options.proxy.empty() && !ParseTarget(options.proxy, &proxyUser, &proxyHost, &proxyPort)) return Usage();
  if (ManagerRunning()) return RefuseWhileManagerRuns();

  const char* password = nullptr;
  if (!options.passwordVariable.empty()) {
    password = getenv(options.passwordVariable.c_str());
    if (!password) {
      fprintf(stderr, "the environment variable %s is not set\n", options.passwordVariable.c_str());
      return kExitFailed;
    }
    if (strlen(password) >= kSessionTextSize) {
      fprintf(stderr, "the password is longer than %d bytes\n", kSessionTextSize - 1);
      return kExitFailed;
    }
  }
  std::unique_ptr<PublicKeyT> key;
  if (!options.keyFile.empty()) {
    key = std::make_unique<PublicKeyT>();
    _KeyFileResult loaded;
    if (!LoadPrivateKeyFile(key.get(), options.keyFile.c_str(), true, AskPassphrase, nullptr, nullptr, 0, &loaded)) {
      fputs(DescribeKeyFileError(options.keyFile.c_str(), loaded).c_str(), stderr);
      return kExitFailed;
    }
  }

  _Saved saved;
  if (saved.list.FindSessionByName(name)) {
    fprintf(stderr, "a saved drive is already named %s\n", name);
    return kExitFailed;
  }
  SessionT* session = new SessionT();
  saved.list.AppendSession(session);  // destroyed with the list's sessions
  session->SetName(name);
  session->SetServer(options.server.c_str());
  session->SetUsername(options.user.c_str());
  session->SetPort(options.port);
  if (!options.directory.empty()) session->SetDirectory(options.directory.c_str());
  if (options.letter) session->SetDriveLetter(options.letter);
  session->SetReconnectOnLogin(options.reconnect);
  if (!options.openSshHost.empty()) session->SetOpenSshHost(options.openSshHost.c_str());
  if (options.timeout) session->SetConnectTimeout(options.timeout);
  ApplyLogin(session, options.auth, password, key.get(), options.agent);
  if (!options.proxy.empty()) {
    SessionT* proxy = new SessionT();
    session->SetProxy(proxy);  // owned by the session
    proxy->SetServer(proxyHost.c_str());
    proxy->SetUsername(proxyUser.c_str());
    proxy->SetPort(proxyPort);
    if (options.timeout) proxy->SetConnectTimeout(options.timeout);
    ApplyLogin(proxy, options.auth, password, key.get(), options.agent);
  }
  saved.list.SaveSessions();
  if (!IsSaved(name)) {
    fprintf(stderr, "the drive %s could not be saved\n", name);
    return kExitFailed;
  }
  return kExitOk;
}

int Remove(const char* name) {
  if (ManagerRunning()) return RefuseWhileManagerRuns();
  _Saved saved;
  SessionT* session = saved.list.FindSessionByName(name);
  if (!session) {
    fprintf(stderr, "no saved drive is named %s\n", name);
    return kExitFailed;
  }
  saved.list.RemoveSession(session);
  delete session;
  saved.list.SaveSessions();
  if (IsSaved(name)) {
    fprintf(stderr, "the drive %s could not be removed\n", name);
    return kExitFailed;
  }
  return kExitOk;
}

// The manager is installed beside this tool; logon starts it with
// "/AUTORUN", which reconnects the drives marked for it.
int LaunchAtLogon(const std::string& state) {
  if (state != "on" && state != "off") return Usage();
  std::string folder = GetProgramDirectory();
  if (folder.empty()) {
    fprintf(stderr, "cannot find this program's own folder\n");
    return kExitFailed;
  }
  std::string manager = folder + "/quillmere";
  // The command line is quoted when the path holds a blank.
  std::string commandLine = (manager.find(' ') == std::string::npos ? manager : "\"" + manager + "\"") + " /AUTORUN";
  SetManagerCommandLine(commandLine.c_str());
  if (state == "on")
    TurnLaunchAtLogonOn();
  else
    TurnLaunchAtLogonOff();
  bool on = LaunchAtLogonInEffect();
  printf("launch at logon: %s\n", on ? "on" : "off");
  if (on != (state == "on")) {
    fprintf(stderr, "launch at logon could not be turned %s\n", state.c_str());
    return kExitFailed;
  }
  return kExitOk;
}

// ---------------------------------------------------------------------------
// test NAME

// What the manager's prompts hang off while a drive is tried from a shell:
// no windows, the user's known host keys, and whether a password typed at
// a prompt is to be saved.
struct _TrialPrompts {
  _PromptWindows windows{nullptr, nullptr};
  HostKeyListT hostKeys;
  bool passwordToSave = false;
  std::string expectedFingerprint;  // from --host-key; empty: ask
};

// The host key question answered from --host-key instead of a dialog: the
// key the user named is stored, in place of the host's old keys when it
// changed.
HostKeyChoice AnswerFromFingerprint(void* promptData, const _HostKeyQuestion* question) {
  const std::string& expected = static_cast<_TrialPrompts*>(promptData)->expectedFingerprint;
  if (MatchesGivenFingerprint(expected, question->fingerprint, question->sha256Fingerprint)) {
    bool changed = question->otherKeysOfHost > 0;
    fprintf(stderr, "host key of %s (%s) matches %s: stored%s\n", question->host, question->algorithm,
            expected.c_str(), changed ? " in place of the key stored before" : "");
    return changed ? HostKeyReplace : HostKeyAcceptAlways;
  }
  fprintf(stderr, "host key of %s (%s) has the fingerprint %s (%s), not %s: refused\n", question->host,
          question->algorithm, question->fingerprint, question->sha256Fingerprint, expected.c_str());
  return HostKeyCancel;
}

_TrialPrompts* TrialOf(void* userData) { return static_cast<_TrialPrompts*>(userData); }

void TrialBanner(void* userData, const char* text, SessionT* session) {
  ShowBanner(&TrialOf(userData)->windows, text, session);
}

void TrialProgress(void*, int stage) {
  if (const char* text = StageText(stage)) fprintf(stderr, "%s\n", text);
}

bool TrialPassword(void* userData, const char* server, char* username, int usernameSize, char* password,
                   int passwordSize, bool* save) {
  _TrialPrompts* trial = TrialOf(userData);
  if (!AskPassword(&trial->windows, server, username, usernameSize, password, passwordSize, save)) return false;
  trial->passwordToSave = trial->passwordToSave || *save;
  return true;
}

bool TrialKeyboardInteractive(void* userData, const char* username, const char* server, const char* name,
                              const char* instruction, const char* prompt, bool echo, char* response,
                              int responseSize) {
  return AskKeyboardInteractive(&TrialOf(userData)->windows, username, server, name, instruction, prompt, echo,
                                response, responseSize);
}

bool TrialHostKey(void* userData, const char* host, _HostKeyMethod* method, const uint8_t* key, int keyLength,
                  const uint8_t* fingerprint, int fingerprintLength) {
  return VerifyHostKey(&TrialOf(userData)->hostKeys, host, method, key, keyLength, fingerprint, fingerprintLength);
}

bool TrialNewPassword(void* userData, const char* prompt, const char* server, const char* username,
                      char* oldPassword, char* newPassword, int size, bool retry) {
  return AskNewPassword(&TrialOf(userData)->windows, prompt, server, username, oldPassword, newPassword, size,
                        retry);
}

// Connects the saved drive once and disconnects again. Standard output gets
// the success; the stages, the prompts and a failure go to standard error.
int Test(const char* name, const char* fingerprint) {
  _Saved saved;
  SessionT* session = saved.list.FindSessionByName(name);
  if (!session) {
    fprintf(stderr, "no saved drive is named %s\n", name);
    return kExitFailed;
  }
  _TrialPrompts trial;
  trial.hostKeys.LoadHostKeys();
  if (fingerprint) {
    trial.expectedFingerprint = fingerprint;
    trial.hostKeys.SetHostKeyPrompt(AnswerFromFingerprint, &trial);
  } else {
    trial.hostKeys.SetHostKeyPrompt(AskHostKey, &trial.windows);
  }
  UserInterfaceDelegateT delegate = {&trial, TrialBanner, TrialProgress, TrialPassword,
                                     TrialKeyboardInteractive, TrialHostKey, TrialNewPassword};
  _DriveConnection* drive = CreateTarnwick(&delegate);
  int code = ConnectErrorGeneric;
  std::string configError;
  if (!ApplyOpenSshConfig(session, &configError)) {
    drive->Destroy(drive);
    fprintf(stderr, "ssh configuration: %s\n", configError.c_str());
    return kExitFailed;
  }
  if (drive->Connect(drive, session, &code) != Success) {
    char detail[kDrivePathSize];
    GetTarnwickConnectDetail(drive, detail, sizeof detail);
    drive->Destroy(drive);
    fprintf(stderr, "connect ");
    PrintConnectError(stderr, code, detail);
    return kExitFailed;
  }
  // One SFTP round trip over the new connection: the drive's root folder.
  char root[kDrivePathSize] = {};
  DriveStatus resolved = drive->ResolvePath(drive, ".", root, sizeof root);
  drive->Disconnect(drive, 0);
  drive->Destroy(drive);
  if (resolved != Success) {
    fprintf(stderr, "connected, but the drive's folder %s cannot be resolved: %s\n", session->GetDirectory(),
           DriveStatusName(resolved));
    return kExitFailed;
  }
  printf("connected\nremote folder: %s\n", session->GetDirectory()[0] ? session->GetDirectory() : ".");
  if (trial.passwordToSave) {
    if (ManagerRunning()) {
      fprintf(stderr, "the password was not saved: a running Quillmere manager keeps the saved drives\n");
    } else {
      saved.list.SaveSessions();
    }
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  EndAtInterrupt();
  if (argc < 2) return Usage();
  std::string command = argv[1];
  if (command == "launch-at-logon" && argc == 3) return LaunchAtLogon(argv[2]);
  if (command == "test" && argc == 3) return Test(argv[2], nullptr);
  if (command == "test" && argc == 5 && strcmp(argv[3], "--host-key") == 0 && argv[4][0] != '\0')
    return Test(argv[2], argv[4]);
  if (command == "list" && argc == 2) return List();
  if (command == "show" && argc == 3) return Show(argv[2]);
  if (command == "add" && argc >= 3) return Add(argc, argv);
  if (command == "remove" && argc == 3) return Remove(argv[2]);
  return Usage();
}
