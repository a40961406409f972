// The connect window's connection commands. Connecting runs synchronously
// on the UI thread: the progress window is painted at every stage and the
// prompts run modal loops of their own meanwhile.
#include "Service/ConnectCommands.h"

#include <cstring>
#include <string>

#include "Service/ConnectWindow.h"
#include "Service/DriveExplorer.h"
#include "Service/OpenSshSession.h"
#include "Service/Preferences.h"
#include "Service/Workflow.h"
#include "common/DebugLog.h"
#include "common/Fatal.h"
#include "common/Strings.h"
#include "connection/DriveConnection.h"
#include "connection/Session.h"
#include "platform/ui/listview.h"
#include "platform/ui/shell.h"

namespace {

const char kLaunchCaption[] = "Launch Quillmere at Logon";
const char kLaunchText[] =
    "For this drive to be reconnected at logon,\nQuillmere must be configured to start when you log on.\n\n"
    "Would you like Quillmere to launch at logon?";

enum {
  kBalloonTitleSize = 64,   // 63 characters + terminator
  kBalloonTextSize = 256,   // 255 characters + terminator
  kBalloonNameCut = 194,    // names this long or longer are shortened...
  kBalloonNameKept = 190,   // ...to this many characters and "..."
};

void ShowBlankFieldBalloon(WorkflowContextT* context, int id, const char* title, const char* text) {
  ShowBalloonTip(GetDlgItem(context->connectWindow.load(), id), title, text, TTI_ERROR, false);
}

void DiscardDrive(Drive* drive) {
  DestroyDrive(drive);
  DeleteDrive(drive);
}

void ShowConnectedBalloon(WorkflowContextT* context, SessionT* session, char letter) {
  char title[kBalloonTitleSize];
  FormatString(title, sizeof title, "Quillmere successfully connected (%c:)", letter);
  const char* name = session->GetName();
  std::string shown = strlen(name) >= kBalloonNameCut ? std::string(name, kBalloonNameKept) + "..." : name;
  char text[kBalloonTextSize];
  FormatString(text, sizeof text, "Your connection to '%s' was successfully established on drive %c.", shown.c_str(),
               letter);
  context->ShowTrayBalloon(title, text, NIIF_INFO);
}

// The attempt itself, between the disabled form and the error message; the
// code the message is chosen by, or 0 after a success (the window is closed
// by then).
int RunConnection(WorkflowContextT* context, SessionT* session) {
  int code = ConnectErrorGeneric;
  Drive* drive = FindDriveBySession(context->driveTable, session);
  if (!drive) {
    UserInterfaceDelegateT delegate = MakeManagerDelegate(context);
    drive = CreateDrive(context->driveTable, session->GetDriveLetter(), &delegate);
  }
  if (!drive || IsMounted(drive)) {
    FillDriveLetterList(context, session);
    return ConnectErrorDriveLetterTaken;
  }
  if (session->GetName()[0] == '\0') {
    GiveDefaultDriveName(session);
    SetDlgItemTextA(context->connectWindow.load(), kDriveNameEdit, session->GetName());
    SendDlgItemMessageA(context->connectWindow.load(), kDriveListId, LVM_REDRAWITEMS,
                        static_cast<WPARAM>(context->selectedIndex), context->selectedIndex);
  }
  bool isTemplate = session == context->templateSession;
  if (isTemplate) context->sessions.AppendSession(session);
  ShowProgress(context, session->GetName(), session->GetProxy() != nullptr);

  std::string configError;
  bool connected = ApplyOpenSshConfig(session, &configError);
  if (!connected) DebugLog(1, "the ssh configuration of '%s': %s", session->GetName(), configError.c_str());
  if (connected) connected = ConnectDrive(drive, session, &code);
  if (!connected) {
    CloseProgress(context);
    DiscardDrive(drive);
    if (isTemplate) context->sessions.RemoveSession(session);
    return code;
  }

  WriteDriveLabelAndIcon(session);
  if (!ExplorerLaunchDisabled()) {
    SetProgressStage(context, kStageLaunchingExplorer);
    OpenDriveInExplorer(drive);
    SetProgressStage(context, kStageLaunchedExplorer);
  }
  // The template belongs to the session list now; the window makes a fresh
  // one when it opens again.
  if (isTemplate) context->templateSession = nullptr;
  char letter = DriveLetter(drive);
  CloseProgress(context);
  CloseConnectWindow(context);
  ShowConnectedBalloon(context, session, letter);
  return 0;
}

}  // namespace

bool ConnectSelectedDrive(WorkflowContextT* context) {
  SessionT* session = SelectedSession(context);
  if (!session) return false;
  if (session->GetServer()[0] == '\0') {
    ShowBlankFieldBalloon(context, kServerEdit, "The server field was left blank",
                          "You must specify a server to connect.");
    return true;
  }
  if (session->GetUsername()[0] == '\0') {
    ShowBlankFieldBalloon(context, kUsernameEdit, "The username field was left blank",
                          "You must specify a username to connect.");
    return true;
  }
  EnableForm(context, false);
  int code = RunConnection(context, session);
  if (code == 0) return true;
  EnableForm(context, true);
  RefreshForm(context);
  ShowConnectError(context, code);
  return true;
}

void DisconnectSelectedDrive(WorkflowContextT* context) {
  SessionT* session = SelectedSession(context);
  Drive* drive = session ? FindDriveBySession(context->driveTable, session) : nullptr;
  if (!drive) return;
  DiscardDrive(drive);
}

void OpenSelectedDriveInExplorer(WorkflowContextT* context) {
  SessionT* session = SelectedSession(context);
  Drive* drive = session ? FindDriveBySession(context->driveTable, session) : nullptr;
  if (drive && IsMounted(drive)) OpenDriveInExplorer(drive);
  CloseConnectWindow(context);
}

void SetReconnectAtLogon(WorkflowContextT* context) {
  SessionT* session = SelectedSession(context);
  HWND window = context->connectWindow.load();
  if (!session || !window) return;
  // The box is the program's: a click has already moved it on one state,
  // so the session's mark tells what it showed before.
  if (!session->GetReconnectOnLogin()) {
    if (!LaunchAtLogonInEffect() &&
        CenteredMessageBox(window, kLaunchText, kLaunchCaption, MB_YESNO | MB_ICONQUESTION) == IDYES)
      TurnLaunchAtLogonOn();
    CheckDlgButton(window, kReconnectCheck, LaunchAtLogonInEffect() ? BST_CHECKED : BST_INDETERMINATE);
    session->SetReconnectOnLogin(true);
  } else {
    CheckDlgButton(window, kReconnectCheck, BST_UNCHECKED);
    session->SetReconnectOnLogin(false);
  }
}
