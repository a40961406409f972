// The connection workflow: from a saved drive description to a mounted
// letter and back. Connections start from a provider request
// (ConnectDriveByName) or at logon (ReconnectDrivesAtLogon); the progress
// window follows the connection's stages; a failed connection's code picks
// the message shown; a mounted drive gets its label and icon entries for the
// file manager; a disconnected drive is cleaned up on the UI thread.
#pragma once

#include <string>

#include "Service/ConnectTexts.h"
#include "Service/ProgressWindow.h"
#include "Service/WorkflowContext.h"
#include "Service/requests/Drive.h"
#include "platform/ui/ui.h"

class SessionT;

// Win32 codes the provider's connect request answers with.
enum : DWORD {
  ERROR_BAD_NET_NAME = 67,
  ERROR_ALREADY_ASSIGNED = 85,
  ERROR_BAD_DEVICE = 1200,
};

// The delegate every drive of the manager connects with: the context as
// user data and the manager's banner, progress, password,
// keyboard-interactive, host key and password-change answers.
UserInterfaceDelegateT MakeManagerDelegate(WorkflowContextT* context);

// The letter itself when it is free (no DOS-device definition), else the
// next free one in D..Z, wrapping from Z to D; 'A' when none is free or the
// letter lies outside D..Z.
char PickFreeDriveLetter(char letter);
// "user@server/dir" (the directory left out when it is "/" or "."), at most
// 256 characters, for a drive whose name is empty.
void GiveDefaultDriveName(SessionT* session);
// The file manager's name for the drive: "//Quillmere<letter>/user@server/dir"
// with one trailing '/' removed and every '/' turned into '#'.
void FormatDriveNetworkName(const SessionT* session, char* name, int size);
// The label entry (HKCU MountPoints2), the file managers' sidebar bookmark
// of the drive's mount folder under its name and, when the session names an
// icon, the drive icon entry (HKLM DriveIcons); failures are silent.
void WriteDriveLabelAndIcon(const SessionT* session);
// Where the drive's letter is mounted: $QUILLMERE_MOUNT_ROOT/<letter>.
std::string DriveMountFolder(const SessionT* session);
// Takes the drive's sidebar bookmark away (the user's other bookmarks stay).
void RemoveDriveBookmark(const SessionT* session);

// The provider's connect request, on the provider server's thread: 67 for
// an unknown name, 1200 when no letter is free, 85 when the requested letter
// is taken, else 0 (whatever the connection's outcome).
DWORD ConnectDriveByName(WorkflowContextT* context, const char* name, char letter, bool openExplorer);
// Connects every saved drive marked for reconnection at logon, silently.
void ReconnectDrivesAtLogon(WorkflowContextT* context);

// The code's message as an error balloon on its connect-window control.
void ShowConnectError(WorkflowContextT* context, int code);

// After a drive was disconnected (UI thread): its icon entry and bookmark go, an
// unsaved password is forgotten, and an unsaved drive leaves the list.
void OnDriveDisconnected(WorkflowContextT* context, SessionT* session);
