// Dialogs 105 and 140: an unknown or a changed host key put to the user,
// modal on the thread that is connecting.
#include "Service/HostKeyDialog.h"

#include "Service/WindowPlacement.h"
#include "common/Fatal.h"

namespace {

struct _HostKeyDialog {
  const _PromptWindows* windows;
  const _HostKeyQuestion* question;
};

bool IsChanged(const _HostKeyQuestion* question) { return question->otherKeysOfHost > 0; }

// The answers each dialog has buttons for.
bool IsAnswerOf(const _HostKeyQuestion* question, int id) {
  switch (id) {
    case HostKeyCancel:
    case HostKeyAcceptOnce:
      return true;
    case HostKeyAcceptAlways:
      return !IsChanged(question);
    case HostKeyReplace:
      return IsChanged(question);
    default:
      return false;
  }
}

// Each answer's button ends the dialog with its own id; WM_CLOSE and Esc
// arrive as IDCANCEL, which is the Cancel button's id. The focus starts on
// the safe answer for a changed key (Cancel), on Accept Always otherwise.
INT_PTR HostKeyProcedure(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    const _HostKeyDialog* shown = reinterpret_cast<const _HostKeyDialog*>(lParam);
    SetWindowLongPtrA(dialog, GWLP_USERDATA, lParam);
    SetDlgItemTextA(dialog, kHostKeyMessageId, shown->question->message);
    CenterOverOwner(dialog, shown->windows->mainWindow);
    SetFocus(GetDlgItem(dialog, IsChanged(shown->question) ? HostKeyCancel : HostKeyAcceptAlways));
    return FALSE;
  }
  if (message != WM_COMMAND || HIWORD(wParam) != BN_CLICKED) return FALSE;
  const _HostKeyDialog* shown = reinterpret_cast<const _HostKeyDialog*>(GetWindowLongPtrA(dialog, GWLP_USERDATA));
  int id = LOWORD(wParam);
  if (!shown || !IsAnswerOf(shown->question, id)) return FALSE;
  EndDialog(dialog, id);
  return TRUE;
}

}  // namespace

HostKeyChoice AskHostKey(void* promptData, const _HostKeyQuestion* question) {
  FATAL_UNLESS(promptData != nullptr && question != nullptr && question->message != nullptr);
  const _PromptWindows* windows = static_cast<const _PromptWindows*>(promptData);
  _HostKeyDialog shown{windows, question};
  int dialogId = IsChanged(question) ? kHostKeyChangedDialog : kHostKeyDialog;
  INT_PTR result = DialogBoxParamA(nullptr, MAKEINTRESOURCE(dialogId), PromptOwner(windows), HostKeyProcedure,
                                   reinterpret_cast<LPARAM>(&shown));
  int id = static_cast<int>(result);
  return IsAnswerOf(question, id) ? static_cast<HostKeyChoice>(id) : HostKeyCancel;
}
