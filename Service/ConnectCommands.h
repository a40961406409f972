// The connect window's connection commands: connecting the selected drive
// (with the progress window and the form disabled around the attempt),
// disconnecting it, opening it in the file manager, and its "reconnect at
// logon" box. All on the UI thread.
#pragma once

#include "Service/WorkflowContext.h"

// Connect (button, menu, Enter or double-click on a drive that is not
// connected): true when the command was handled (a session is selected).
bool ConnectSelectedDrive(WorkflowContextT* context);
// Disconnect: the drive object of the selected session goes; the rest
// follows from the drive table's disconnect event.
void DisconnectSelectedDrive(WorkflowContextT* context);
// Opens the selected mounted drive in the file manager, then closes the
// window.
void OpenSelectedDriveInExplorer(WorkflowContextT* context);
// The three-state "Reconnect at logon" box was clicked.
void SetReconnectAtLogon(WorkflowContextT* context);
