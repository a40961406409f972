// The connect window (dialog 101): the manager's one regular window. It
// lists the drives (the "New Drive..." template first, then the session
// list), shows the selected drive in a form whose edits go straight into its
// SessionT, and offers reordering, renaming, deleting, connecting and the
// drive's options. It runs on the UI thread and works on the workflow's
// context; the whole session list is saved when it closes.
#pragma once

#include "Service/ConnectTexts.h"
#include "Service/WorkflowContext.h"
#include "platform/ui/ui.h"

class SessionT;

enum : int {
  kConnectDialog = 101,
  kDriveListId = 1003,
  kDriveNameEdit = 1002,
  kDriveNameText = 1030,
  kServerEdit = 1006,
  kServerText = 1031,
  kPortEdit = 1008,
  kPortText = 1032,
  kProxyButton = 1047,
  kUsernameEdit = 1009,
  kUsernameText = 1033,
  kPasswordLabel = 1024,
  kPasswordEdit = 1010,
  kSavePasswordCheck = 1011,
  kUnsavePasswordButton = 1012,
  kAuthenticationLabel = 1055,
  kAuthenticationList = 1054,
  kDirectoryLabel = 1025,
  kDirectoryList = 1052,
  kDirectoryText = 1034,
  kDriveLetterList = 1015,
  kDriveLetterText = 1035,
  kReconnectCheck = 1046,
  kSaveDriveCheck = 1004,
  kDeleteDriveButton = 1007,
  kChangeIconButton = 1037,
  kOpenExplorerButton = 1014,
  kDisconnectButton = 1027,
  kCloseButton = 1016,
};
// The Connect button is the connect texts' kConnectButton (1020).

// The drive list's context menu.
enum : UINT {
  IDM_OPEN_IN_EXPLORER = 40050,
  IDM_CREATION_MASK = 40051,
  IDM_NO_UTF8 = 40052,
  IDM_DISCONNECT = 40053,
  IDM_CONNECT = 40054,
  IDM_RENAME = 40055,
  IDM_CHANGE_ICON = 40056,
  IDM_DELETE_DRIVE = 40057,
};

// Opens the window (a fresh template, the list loaded when empty), or moves
// an open one back to the tray corner; nothing while a connection is being
// made (the progress window is up).
void OpenConnectWindow(WorkflowContextT* context);
// Saves the session list and closes the window; nothing when it is closed.
void CloseConnectWindow(WorkflowContextT* context);

// The selected session: the template for item 0, else the session list's
// entry; none when that entry is gone. Fatal when the window is closed.
SessionT* SelectedSession(WorkflowContextT* context);
// Shows the selected session in the form: the connected view (statics) or
// the editable one, with every visibility rule.
void RefreshForm(WorkflowContextT* context);
// Disables (or enables again) the form around a connection attempt.
void EnableForm(WorkflowContextT* context, bool on);
// Rebuilds the drive list.
void FillDriveList(WorkflowContextT* context);
// Rebuilds the drive-letter list: exactly the free letters D..Z, in order,
// the session's selected; a session whose letter is taken gets the first.
void FillDriveLetterList(WorkflowContextT* context, SessionT* session);
// Deletes the selected saved drive from the list (not a connected one, not
// the template); the registry forgets it when the list is next saved.
void DeleteSelectedDrive(WorkflowContextT* context);

// What the window does after a drive was disconnected (the workflow's
// clean-up first): the form and list follow the session list.
void OnConnectWindowDriveDisconnected(WorkflowContextT* context, SessionT* session);
