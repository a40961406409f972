// The "Connecting..." window: made on the UI thread, stepped from whichever
// thread is connecting, closed when the attempt is over.
#include "Service/ProgressWindow.h"

#include <cstring>

#include "Service/ConnectTexts.h"
#include "Service/WindowPlacement.h"
#include "Service/WorkflowContext.h"
#include "common/Fatal.h"
#include "common/Strings.h"

namespace {

enum {
  kDriveNameLimit = 257,    // 256 characters + terminator
  kProgressLineSize = 255,  // 254 characters + terminator
  kProgressNameCut = 237,   // names this long or longer are shortened...
  kProgressNameKept = 233,  // ...to this many characters and "..."
  kDirectStages = 16,
  kProxyStages = 26,
};

void ShowStage(HWND dialog, int stage) {
  SetDlgItemTextA(dialog, kProgressStageId, GetProgressStageText(stage));
  SendDlgItemMessageA(dialog, kProgressBarId, PBM_STEPIT, 0, 0);
  UpdateWindow(dialog);
}

INT_PTR ProgressProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_APP_PROGRESS_STAGE) {
    ShowStage(dialog, static_cast<int>(wParam));
    return 1;
  }
  if (message == WM_INITDIALOG) {
    SetWindowLongPtrA(dialog, GWLP_USERDATA, lParam);
    return 1;
  }
  if (message == WM_COMMAND) {
    if (LOWORD(wParam) == IDCANCEL) {
      WorkflowContextT* context = reinterpret_cast<WorkflowContextT*>(GetWindowLongPtrA(dialog, GWLP_USERDATA));
      DestroyWindow(dialog);
      if (context) {
        HWND shown = dialog;
        context->progressWindow.compare_exchange_strong(shown, nullptr);
      }
    }
    return 1;
  }
  return 0;
}

}  // namespace

void ShowProgress(WorkflowContextT* context, const char* driveName, bool throughProxy) {
  if (context->progressWindow.load()) return;
  HWND connectWindow = context->connectWindow.load();
  HWND owner = connectWindow ? connectWindow : context->mainWindow.load();
  HWND dialog = CreateDialogParamA(context->instance, MAKEINTRESOURCE(kProgressDialog), owner, ProgressProc,
                                   reinterpret_cast<LPARAM>(context));
  if (!dialog) return;
  context->progressWindow = dialog;
  CenterOverOwner(dialog, context->mainWindow);
  ShowWindow(dialog, SW_SHOW);

  char name[kDriveNameLimit];
  if (strlen(driveName) >= kProgressNameCut)
    FormatString(name, sizeof name, "%.*s...", static_cast<int>(kProgressNameKept), driveName);
  else
    CopyString(name, driveName, sizeof name);
  char line[kProgressLineSize];
  FormatString(line, sizeof line, "Connecting to '%s'...", name);
  SetDlgItemTextA(dialog, kProgressNameId, line);
  SetDlgItemTextA(dialog, kProgressStageId, "");
  SendDlgItemMessageA(dialog, kProgressBarId, PBM_SETRANGE, 0,
                      MAKELPARAM(0, throughProxy ? kProxyStages : kDirectStages));
  SendDlgItemMessageA(dialog, kProgressBarId, PBM_SETSTEP, 1, 0);
  UpdateWindow(dialog);
}

void SetProgressStage(void* userData, int stage) {
  FATAL_UNLESS(userData != nullptr);
  WorkflowContextT* context = static_cast<WorkflowContextT*>(userData);
  // One read: the UI thread may close the window meanwhile, and the window
  // layer refuses a handle whose window is gone.
  HWND dialog = context->progressWindow.load();
  if (!dialog) return;
  if (GetWindowThreadProcessId(dialog, nullptr) == GetCurrentThreadId()) {
    ShowStage(dialog, stage);
    return;
  }
  // Another thread's window is only posted to: its controls are changed on
  // its own thread, and a connecting thread never waits for the UI thread,
  // which may be waiting for the connection (a destroy takes its lock).
  PostMessageA(dialog, WM_APP_PROGRESS_STAGE, static_cast<WPARAM>(stage), 0);
}

void CloseProgress(WorkflowContextT* context) {
  HWND dialog = context->progressWindow.exchange(nullptr);
  if (dialog) DestroyWindow(dialog);
}
