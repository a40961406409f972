// The "Connecting..." window (dialog 104): the drive's name, the stage the
// connection has reached and a bar that steps once a stage. It follows the
// connection through the progress slot of the drive's delegate.
#pragma once

#include "platform/ui/ui.h"

class WorkflowContextT;

// Dialog 104 and its controls; stages 16 and 17 are the manager's own,
// around opening the file manager.
enum : int {
  kProgressDialog = 104,
  kProgressNameId = 1039,
  kProgressStageId = 1036,
  kProgressBarId = 1038,
  kStageLaunchingExplorer = 16,
  kStageLaunchedExplorer = 17,
};

// Posted to the progress window by a thread that does not own it: the
// stage in wParam.
enum : UINT { WM_APP_PROGRESS_STAGE = WM_APP + 120 };

// On the UI thread: shown once, owned by the connect window or the main
// window. SetProgressStage (any thread; the delegate's progress slot, whose
// user data is the context) sets the stage text and steps the bar, at once
// on the window's own thread, else through a message posted to it.
void ShowProgress(WorkflowContextT* context, const char* driveName, bool throughProxy);
void SetProgressStage(void* context, int stage);
void CloseProgress(WorkflowContextT* context);
