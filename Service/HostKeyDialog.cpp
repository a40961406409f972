// Dialog 105: an unknown host key put to the user, modal on the thread that
// is connecting.
#include "Service/HostKeyDialog.h"

#include "Service/WindowPlacement.h"
#include "common/Fatal.h"

namespace {

struct _HostKeyDialog {
  const _PromptWindows* windows;
  const _HostKeyQuestion* question;
};

// Each of the three buttons ends the dialog with its own id; WM_CLOSE and
// Esc arrive as IDCANCEL, which is the Cancel button's id.
INT_PTR HostKeyProcedure(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    const _HostKeyDialog* shown = reinterpret_cast<const _HostKeyDialog*>(lParam);
    SetDlgItemTextA(dialog, kHostKeyMessageId, shown->question->message);
    CenterOverOwner(dialog, shown->windows->mainWindow);
    SetFocus(GetDlgItem(dialog, HostKeyAcceptAlways));
    return FALSE;
  }
  if (message != WM_COMMAND || HIWORD(wParam) != BN_CLICKED) return FALSE;
  switch (LOWORD(wParam)) {
    case HostKeyAcceptAlways:
    case HostKeyAcceptOnce:
    case HostKeyCancel:
      EndDialog(dialog, LOWORD(wParam));
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

HostKeyChoice AskHostKey(void* promptData, const _HostKeyQuestion* question) {
  FATAL_UNLESS(promptData != nullptr && question != nullptr && question->message != nullptr);
  const _PromptWindows* windows = static_cast<const _PromptWindows*>(promptData);
  _HostKeyDialog shown{windows, question};
  INT_PTR result = DialogBoxParamA(nullptr, MAKEINTRESOURCE(kHostKeyDialog), PromptOwner(windows), HostKeyProcedure,
                                   reinterpret_cast<LPARAM>(&shown));
  switch (result) {
    case HostKeyAcceptAlways:
      return HostKeyAcceptAlways;
    case HostKeyAcceptOnce:
      return HostKeyAcceptOnce;
    default:
      return HostKeyCancel;
  }
}
