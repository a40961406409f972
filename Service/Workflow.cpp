// The connection workflow: connecting saved drives for the provider and at
// logon, the progress window, connect error messages, the file manager's
// label, icon and bookmark entries, and the clean-up after a disconnection.
#include "Service/Workflow.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include "Service/DriveExplorer.h"
#include "Service/HostKeyDialog.h"
#include "Service/OpenSshSession.h"
#include "Service/Preferences.h"
#include "Service/Prompts.h"
#include "common/DebugLog.h"
#include "common/Fatal.h"
#include "common/Strings.h"
#include "connection/Session.h"
#include "platform/bookmarks.h"
#include "platform/codepage.h"
#include "platform/environment.h"
#include "platform/registry.h"
#include "platform/ui/shell.h"

namespace {

const char kMountPointsKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MountPoints2\\%s";
const char kDriveIconKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\DriveIcons\\%c\\DefaultIcon";
const char kDriveIconParent[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\DriveIcons\\%c";
const char kLabelValue[] = "_LabelFromReg";

enum {
  kNetworkNameSize = 261,   // 260 characters + terminator
  kDriveNameLimit = 257,    // 256 characters + terminator
  kLetterWaitChecks = 10,
  kLetterWaitMilliseconds = 500,
};

WorkflowContextT* ManagerOf(void* context) {
  FATAL_UNLESS(context != nullptr);
  return static_cast<WorkflowContextT*>(context);
}

// The delegate's slots: the prompts hang off the manager's windows, the
// host key question is answered from the manager's host key list.
void ManagerShowBanner(void* context, const char* text, SessionT* session) {
  ShowBanner(&ManagerOf(context)->promptWindows, text, session);
}

bool ManagerAskPassword(void* context, const char* server, char* username, int usernameSize, char* password,
                        int passwordSize, bool* save) {
  return AskPassword(&ManagerOf(context)->promptWindows, server, username, usernameSize, password, passwordSize,
                     save);
}

bool ManagerAskKeyboardInteractive(void* context, const char* username, const char* server, const char* name,
                                   const char* instruction, const char* prompt, bool echo, char* response,
                                   int responseSize) {
  return AskKeyboardInteractive(&ManagerOf(context)->promptWindows, username, server, name, instruction, prompt,
                                echo, response, responseSize);
}

bool ManagerVerifyHostKey(void* context, const char* host, _HostKeyMethod* method, const uint8_t* key,
                          int keyLength, const uint8_t* fingerprint, int fingerprintLength) {
  return VerifyHostKey(&ManagerOf(context)->hostKeys, host, method, key, keyLength, fingerprint, fingerprintLength);
}

bool ManagerAskNewPassword(void* context, const char* prompt, const char* server, const char* username,
                           char* oldPassword, char* newPassword, int size, bool retry) {
  return AskNewPassword(&ManagerOf(context)->promptWindows, prompt, server, username, oldPassword, newPassword, size,
                        retry);
}

// Disconnects and frees a drive whose connection failed.
void DiscardDrive(Drive* drive) {
  DestroyDrive(drive);
  DeleteDrive(drive);
}

// A saved drive that is not connected yet and names a server and a user.
bool NeedsConnecting(WorkflowContextT* manager, SessionT* session) {
  return !FindDriveBySession(manager->driveTable, session) && session->GetServer()[0] != '\0' &&
         session->GetUsername()[0] != '\0';
}

// Gives the session the letter and returns the drive object for it: the
// table's, or a new one. Null when the letter cannot have one or its drive is
// mounted already.
Drive* TakeDriveForLetter(WorkflowContextT* manager, SessionT* session, char letter) {
  if (letter != session->GetDriveLetter()) session->SetDriveLetter(letter);
  Drive* drive = FindDriveByLetter(manager->driveTable, letter);
  if (!drive) {
    UserInterfaceDelegateT delegate = MakeManagerDelegate(manager);
    drive = CreateDrive(manager->driveTable, letter, &delegate);
  }
  return drive && !IsMounted(drive) ? drive : nullptr;
}

// Names, connects and records one saved drive; on failure the drive object
// goes again. True when the drive is connected and mounted. A password the
// user asked to save while it connected (the prompt's "Save Password") is
// written at once: on these paths no connect window closes to save it later.
bool ConnectSavedDrive(WorkflowContextT* manager, Drive* drive, SessionT* session) {
  if (session->GetName()[0] == '\0') GiveDefaultDriveName(session);
  int code = ConnectErrorGeneric;
  // A drive that names an ssh_config Host takes its server from it now.
  std::string configError;
  if (!ApplyOpenSshConfig(session, &configError)) {
    DebugLog(1, "the ssh configuration of '%s': %s", session->GetName(), configError.c_str());
    DiscardDrive(drive);
    return false;
  }
  if (!ConnectDrive(drive, session, &code)) {
    DebugLog(1, "connecting '%s' failed with %d", session->GetName(), code);
    DiscardDrive(drive);
    return false;
  }
  WriteDriveLabelAndIcon(session);
  if (session->GetSaveState() && session->GetPasswordState() == PasswordToSave &&
      session->GetSessionPassword()[0] != '\0') {
    manager->sessions.SaveSessions();
  }
  return true;
}

}  // namespace

UserInterfaceDelegateT MakeManagerDelegate(WorkflowContextT* manager) {
  UserInterfaceDelegateT delegate{};
  delegate.userData = manager;
  delegate.banner = ManagerShowBanner;
  delegate.progress = SetProgressStage;
  delegate.passwordPrompt = ManagerAskPassword;
  delegate.keyboardInteractivePrompt = ManagerAskKeyboardInteractive;
  delegate.hostKeyCheck = ManagerVerifyHostKey;
  delegate.passwordChange = ManagerAskNewPassword;
  return delegate;
}

char PickFreeDriveLetter(char letter) {
  if (letter < 'D' || letter > 'Z') return 'A';
  char candidate = letter;
  do {
    if (!IsDosDeviceInUse(candidate)) return candidate;
    candidate = candidate == 'Z' ? 'D' : static_cast<char>(candidate + 1);
  } while (candidate != letter);
  return 'A';
}

void GiveDefaultDriveName(SessionT* session) {
  const char* directory = session->GetDirectory();
  bool root = strcmp(directory, "/") == 0 || strcmp(directory, ".") == 0;
  char name[kDriveNameLimit];
  FormatString(name, sizeof name, "%s@%s%s", session->GetUsername(), session->GetServer(), root ? "" : directory);
  session->SetName(name);
}

void FormatDriveNetworkName(const SessionT* session, char* name, int size) {
  FormatString(name, size, "//Quillmere%c/%s@%s/%s", session->GetDriveLetter(), session->GetUsername(),
               session->GetServer(), session->GetDirectory());
  size_t length = strlen(name);
  if (length > 0 && name[length - 1] == '/') name[length - 1] = '\0';
  for (char* at = name; *at; ++at) {
    if (*at == '/') *at = '#';
  }
}

std::string DriveMountFolder(const SessionT* session) {
  return GetMountRootDirectory() + "/" + session->GetDriveLetter();
}

void RemoveDriveBookmark(const SessionT* session) { RemoveFileManagerBookmark(DriveMountFolder(session)); }

void WriteDriveLabelAndIcon(const SessionT* session) {
  char networkName[kNetworkNameSize];
  FormatDriveNetworkName(session, networkName, sizeof networkName);
  char path[kNetworkNameSize + 128];
  FormatString(path, sizeof path, kMountPointsKey, networkName);
  HKEY key = nullptr;
  if (RegCreateKeyEx(HKEY_CURRENT_USER, path, KEY_ALL_ACCESS, &key, nullptr) == ERROR_SUCCESS) {
    const char* name = session->GetName();
    if (name[0] != '\0') RegSetValueExA(key, kLabelValue, REG_SZ, name, static_cast<DWORD>(strlen(name) + 1));
    RegCloseKey(key);
  }

  // The file managers' sidebar shows the mounted folder under the drive's
  // name.
  AddFileManagerBookmark(DriveMountFolder(session), session->GetName());

  // An icon only when the session names a file that can give one.
  int index = 0;
  const char16_t* iconPath = session->GetIconpath(&index);
  if (!iconPath || iconPath[0] == u'\0') return;
  char iconFile[4 * kNetworkNameSize];
  if (WideCharToMultiByte(CP_UTF8, 0, iconPath, -1, iconFile, sizeof iconFile) <= 0) return;
  if (access(iconFile, R_OK) != 0) return;
  char value[sizeof iconFile + 16];
  FormatString(value, sizeof value, "%s,%d", iconFile, index);
  char iconKey[sizeof kDriveIconKey + 8];
  FormatString(iconKey, sizeof iconKey, kDriveIconKey, session->GetDriveLetter());
  RegDeleteTree(HKEY_LOCAL_MACHINE, iconKey);
  if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, iconKey, KEY_ALL_ACCESS, &key, nullptr) != ERROR_SUCCESS) return;
  RegSetValueExA(key, nullptr, REG_SZ, value, static_cast<DWORD>(strlen(value) + 1));
  RegCloseKey(key);
}

DWORD ConnectDriveByName(WorkflowContextT* manager, const char* name, char letter, bool openExplorer) {
  SessionT* session = manager->sessions.FindSessionByName(name);
  if (!session) return ERROR_BAD_NET_NAME;
  // The connect window saves the list as it closes.
  if (HWND connectWindow = manager->connectWindow.load()) PostMessageA(connectWindow, WM_CLOSE, 0, 0);
  if (!NeedsConnecting(manager, session)) return 0;

  char chosen;
  if (letter == 0) {
    chosen = PickFreeDriveLetter(session->GetDriveLetter());
    if (chosen == 'A') return ERROR_BAD_DEVICE;
  } else {
    chosen = PickFreeDriveLetter(letter);
    if (chosen != letter) return ERROR_ALREADY_ASSIGNED;
  }
  Drive* drive = TakeDriveForLetter(manager, session, chosen);
  if (!drive) return 0;
  if (ConnectSavedDrive(manager, drive, session) && openExplorer) OpenDriveInExplorer(drive);
  return 0;
}

void ReconnectDrivesAtLogon(WorkflowContextT* manager) {
  // The UI thread may remove entries meanwhile (a disconnected unsaved
  // drive leaves the list); a walk by position would skip the entry after
  // one removed before it.
  for (SessionT* session : manager->sessions.CopySessions()) {
    if (!session->GetReconnectOnLogin() || !NeedsConnecting(manager, session)) continue;
    char letter = PickFreeDriveLetter(session->GetDriveLetter());
    if (letter == 'A') continue;
    Drive* drive = TakeDriveForLetter(manager, session, letter);
    if (drive) ConnectSavedDrive(manager, drive, session);
  }
}

void ShowConnectError(WorkflowContextT* manager, int code) {
  _ConnectErrorMessage message = GetConnectErrorMessage(code);
  HWND connectWindow = manager->connectWindow.load();
  HWND control = connectWindow ? GetDlgItem(connectWindow, message.control) : nullptr;
  ShowBalloonTip(control, message.title, message.text, TTI_ERROR, true);
}

void OnDriveDisconnected(WorkflowContextT* manager, SessionT* session) {
  FATAL_UNLESS(session != nullptr);
  char letter = session->GetDriveLetter();
  char iconKey[sizeof kDriveIconKey + 8];
  FormatString(iconKey, sizeof iconKey, kDriveIconKey, letter);
  RegDeleteTree(HKEY_LOCAL_MACHINE, iconKey);
  char iconParent[sizeof kDriveIconParent + 8];
  FormatString(iconParent, sizeof iconParent, kDriveIconParent, letter);
  RegDeleteKey(HKEY_LOCAL_MACHINE, iconParent);
  RemoveDriveBookmark(session);

  if (session->GetPasswordState() == PasswordNotSaved) session->SetPassword("");

  int index = manager->sessions.IndexOfSession(session);
  bool selected = manager->connectWindow && index >= 0 && manager->selectedIndex == index + 1;
  if (session->GetSaveState()) {
    // The connect window's form shows the letter as free only once its
    // definition is gone.
    if (selected) {
      for (int check = 0; check < kLetterWaitChecks && IsDosDeviceInUse(letter); ++check)
        Sleep(kLetterWaitMilliseconds);
    }
    return;
  }
  // A drive that was never saved lives in the list only while connected.
  if (index < 0) return;
  manager->sessions.RemoveSession(session);
  if (manager->connectWindow && index + 1 < manager->selectedIndex) --manager->selectedIndex;
  if (session != manager->templateSession) manager->retiredSessions.AppendSession(session);
}
