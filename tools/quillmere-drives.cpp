// quillmere-drives: the saved drives from a shell.
//
//   quillmere-drives list [--json]
//   quillmere-drives show NAME
//   quillmere-drives add NAME --server HOST --user USER [options]
//   quillmere-drives edit NAME [options]
//   quillmere-drives rename OLD NEW
//   quillmere-drives remove NAME
//   quillmere-drives launch-at-logon on|off
//   quillmere-drives test NAME [--host-key FINGERPRINT]
//
// The drives are the manager's saved session list. While a manager runs it
// owns that list and writes all of it back when its connect window closes, so
// add, edit, rename and remove are refused then. Edit changes only what its
// options give: the stored password and key stay unless replaced. Names
// with control characters are refused; list escapes whatever a name holds
// so that each drive stays one line (or one JSON object with --json). Secrets are never printed: show says only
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
#include "tools/DriveOptions.h"
#include "tools/TextEscapes.h"
#include "tools/ToolCommon.h"
#include "tools/ToolUsage.h"

namespace {

enum { kExitOk = kToolExitOk, kExitFailed = kToolExitFailed, kExitUsage = kToolExitUsage };

void PrintUsage(FILE* stream) {
  fprintf(stream,
          "usage: quillmere-drives COMMAND\n"
          "  list [--json]             the saved drives, one a line (names escaped), or as JSON\n"
          "  show NAME                 every setting of one drive (secrets only as stored or not)\n"
          "  add NAME --server HOST --user USER [options]\n"
          "      (HOST may be a Host of ~/.ssh/config, whose HostName, User, Port, IdentityFile\n"
          "      and ProxyJump fill what the options leave open)\n"
          "  edit NAME [options]       change the given settings; the stored password and key stay\n"
          "                            unless --password-env or --key replaces them\n"
          "      --server HOST         the SSH server\n"
          "      --user USER           the user name\n"
          "      --port N              SSH port (22)\n"
          "      --dir REMOTE          the remote directory shown as the drive's root (\".\", the home)\n"
          "      --letter X            drive letter (D)\n"
          "      --auth METHOD         password, keyboard-interactive or publickey\n"
          "      --key FILE            private key for public-key login (implies publickey)\n"
          "      --agent               public-key login with the keys of ssh-agent (SSH_AUTH_SOCK; implies publickey);\n"
          "                            --no-agent: not\n"
          "      --password-env VAR    the password to store, from that environment variable\n"
          "      --reconnect-at-logon  reconnect the drive when the user logs on (--no-reconnect-at-logon: not)\n"
          "      --timeout SECONDS     limit of each connect stage and operation (25)\n"
          "      --ssh-config          read ~/.ssh/config for HOST again before each connect\n"
          "                            (--no-ssh-config: not)\n"
          "      --proxy USER@HOST[:PORT]  connect through this SSH server (same login); --no-proxy: directly\n"
          "  rename OLD NEW            give a saved drive another name\n"
          "  remove NAME               forget a saved drive\n"
          "  launch-at-logon on|off    start the manager (with /AUTORUN) when the user logs on\n"
          "  test NAME [--host-key FINGERPRINT]\n"
          "                            connect a saved drive once, answering its questions on the terminal;\n"
          "                            a host key whose fingerprint (MD5 pairs or SHA256:...) is FINGERPRINT\n"
          "                            is stored unasked\n"
          "  --help                    this text;  --version  the program's version\n");
}

bool ManagerRunning() { return FindWindowA(kMainWindowClass, kMainWindowTitle) != nullptr; }

int RefuseWhileManagerRuns() {
  fprintf(stderr,
          "quillmere-drives: a running Quillmere manager keeps the saved drives and rewrites them when its connect window closes; "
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

int List(bool json) {
  _Saved saved;
  if (json) printf("[");
  for (int i = 0; i < saved.list.SessionCount(); ++i) {
    const SessionT* s = saved.list.SessionAt(i);
    if (json) {
      const SessionT* proxy = s->GetProxy();
      printf("%s\n  {\"index\": %d, \"name\": %s, \"user\": %s, \"server\": %s, \"port\": %d, "
             "\"letter\": \"%c\", \"directory\": %s, \"auth\": \"%s\", \"reconnect_at_logon\": %s, "
             "\"proxy\": %s}",
             i ? "," : "", i, JsonString(s->GetName()).c_str(), JsonString(s->GetUsername()).c_str(),
             JsonString(s->GetServer()).c_str(), s->GetPort(), s->GetDriveLetter(),
             JsonString(s->GetDirectory()).c_str(), AuthName(s->GetAuthOption()),
             s->GetReconnectOnLogin() ? "true" : "false",
             proxy ? JsonString(std::string(proxy->GetUsername()) + "@" + proxy->GetServer() + ":" +
                                std::to_string(proxy->GetPort()))
                         .c_str()
                   : "null");
      continue;
    }
    // An IPv6 address in brackets, so that the port stays apart.
    std::string server = strchr(s->GetServer(), ':') ? std::string("[") + s->GetServer() + "]" : s->GetServer();
    printf("%d\t%s\t%s@%s:%d\t%c:\t%s\n", i, EscapeField(s->GetName()).c_str(), EscapeField(s->GetUsername()).c_str(),
           EscapeField(server).c_str(), s->GetPort(), s->GetDriveLetter(), EscapeField(s->GetDirectory()).c_str());
  }
  if (json) printf("%s]\n", saved.list.SessionCount() ? "\n" : "");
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
    fprintf(stderr, "quillmere-drives: no saved drive is named %s\n", Quoted(name).c_str());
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

// Saves the list and checks that the drive of that name reads back.
int SaveAndCheck(_Saved* saved, const char* name, const char* what) {
  saved->list.SaveSessions();
  if (!IsSaved(name)) {
    fprintf(stderr, "quillmere-drives: the drive %s could not be %s\n", Quoted(name).c_str(), what);
    return kExitFailed;
  }
  return kExitOk;
}

// add NAME and edit NAME: the same options; add needs a server and a user
// and starts from a new drive, edit starts from the saved one.
int AddOrEdit(int argc, char** argv, bool add) {
  if (argc < 3) return BadUsage(std::string("missing drive name after '") + argv[1] + "'");
  const char* name = argv[2];
  std::string why;
  if (add && !IsValidDriveName(name, &why)) return BadUsage(why);
  _DriveOptions options;
  if (!ParseDriveOptions(argc, argv, 3, &options, &why)) return BadUsage(why);
  if (add && !options.serverGiven) return BadUsage("add: missing --server HOST");
  if (add && !ApplySshConfigToAdd(&options)) return kExitFailed;
  if (add && options.user.empty())
    return BadUsage("add: missing --user USER (the ssh configuration has no User for " + Quoted(options.server) + ")");
  if (add && options.auth == AuthPublicKey && options.keyFile.empty() && options.agent != 1)
    return BadUsage("--auth publickey needs --key FILE or --agent");
  if (ManagerRunning()) return RefuseWhileManagerRuns();

  _Saved saved;
  SessionT* session = saved.list.FindSessionByName(name);
  if (add && session) {
    fprintf(stderr, "quillmere-drives: a saved drive is already named %s\n", Quoted(name).c_str());
    return kExitFailed;
  }
  if (!add && !session) {
    fprintf(stderr, "quillmere-drives: no saved drive is named %s\n", Quoted(name).c_str());
    return kExitFailed;
  }
  if (!add && options.authGiven && options.auth == AuthPublicKey && options.keyFile.empty() &&
      !session->GetPublicKey() && options.agent != 1 && !session->GetUseAgent())
    return BadUsage("--auth publickey needs --key FILE or --agent (no key is stored with " + Quoted(name) + ")");
  _DriveSecrets secrets;
  if (!LoadDriveSecrets(options, &secrets, &why)) {
    fprintf(stderr, "quillmere-drives: %s\n", why.c_str());
    return kExitFailed;
  }
  std::unique_ptr<PublicKeyT> key(secrets.key);
  if (add) {
    session = new SessionT();
    saved.list.AppendSession(session);  // destroyed with the list's sessions
    session->SetName(name);
  }
  ApplyDriveOptions(options, secrets, session);
  return SaveAndCheck(&saved, name, add ? "saved" : "changed");
}

int Rename(const char* oldName, const char* newName) {
  std::string why;
  if (!IsValidDriveName(newName, &why)) return BadUsage(why);
  if (ManagerRunning()) return RefuseWhileManagerRuns();
  _Saved saved;
  SessionT* session = saved.list.FindSessionByName(oldName);
  if (!session) {
    fprintf(stderr, "quillmere-drives: no saved drive is named %s\n", Quoted(oldName).c_str());
    return kExitFailed;
  }
  SessionT* other = saved.list.FindSessionByName(newName);
  if (other && other != session) {
    fprintf(stderr, "quillmere-drives: a saved drive is already named %s\n", Quoted(newName).c_str());
    return kExitFailed;
  }
  session->SetName(newName);
  return SaveAndCheck(&saved, newName, "renamed");
}

int Remove(const char* name) {
  if (ManagerRunning()) return RefuseWhileManagerRuns();
  _Saved saved;
  SessionT* session = saved.list.FindSessionByName(name);
  if (!session) {
    fprintf(stderr, "quillmere-drives: no saved drive is named %s\n", Quoted(name).c_str());
    return kExitFailed;
  }
  saved.list.RemoveSession(session);
  delete session;
  saved.list.SaveSessions();
  if (IsSaved(name)) {
    fprintf(stderr, "quillmere-drives: the drive %s could not be removed\n", Quoted(name).c_str());
    return kExitFailed;
  }
  return kExitOk;
}

// The manager is installed beside this tool; logon starts it with
// "/AUTORUN", which reconnects the drives marked for it.
int LaunchAtLogon(const std::string& state) {
  if (state != "on" && state != "off") return BadUsage("launch-at-logon takes on or off, not " + Quoted(state));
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
    fprintf(stderr, "quillmere-drives: no saved drive is named %s\n", Quoted(name).c_str());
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
    PrintConnectPlace(code, session->GetProxy() ? session->GetProxy() : session);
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
  SetToolName("quillmere-drives");
  EndAtInterrupt();
  if (argc < 2) return BadUsage("missing command");
  std::string command = argv[1];
  if (command == "--help" || command == "-h") {
    PrintUsage(stdout);
    return kExitOk;
  }
  if (command == "--version" || command == "-V") return PrintVersion();
  auto arguments = [&](int wanted) {
    if (argc - 2 == wanted) return true;
    BadUsage("'" + command + "' takes " + std::to_string(wanted) + (wanted == 1 ? " argument" : " arguments") +
             ", not " + std::to_string(argc - 2));
    return false;
  };
  if (command == "launch-at-logon") return arguments(1) ? LaunchAtLogon(argv[2]) : kExitUsage;
  if (command == "test") {
    if (argc == 3) return Test(argv[2], nullptr);
    if (argc == 5 && strcmp(argv[3], "--host-key") == 0) {
      if (!IsFingerprintText(argv[4]))
        return BadUsage(std::string("invalid host key fingerprint ") + Quoted(argv[4]) + " (MD5 pairs or SHA256:...)");
      return Test(argv[2], argv[4]);
    }
    if (argc < 3) return BadUsage("missing drive name after 'test'");
    return BadUsage(argc > 3 && argv[3][0] == '-' && strcmp(argv[3], "--host-key") != 0
                        ? "unknown option " + Quoted(argv[3])
                        : std::string("test takes NAME [--host-key FINGERPRINT]"));
  }
  if (command == "list") {
    if (argc == 2) return List(false);
    if (argc == 3 && strcmp(argv[2], "--json") == 0) return List(true);
    return BadUsage(argv[2][0] == '-' ? "unknown option " + Quoted(argv[2]) : "unexpected argument " + Quoted(argv[2]));
  }
  if (command == "show") return arguments(1) ? Show(argv[2]) : kExitUsage;
  if (command == "add") return AddOrEdit(argc, argv, true);
  if (command == "edit") return AddOrEdit(argc, argv, false);
  if (command == "rename") return arguments(2) ? Rename(argv[2], argv[3]) : kExitUsage;
  if (command == "remove") return arguments(1) ? Remove(argv[2]) : kExitUsage;
  return BadUsage("unknown command " + Quoted(command));
}
