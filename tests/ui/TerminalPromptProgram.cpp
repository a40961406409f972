// Runs a prompt dialog with no responder, so that a terminal on standard
// input answers it, and prints what the dialog procedure received:
//   9 <password>: the password dialog; the password itself is never
//                 printed, only whether it equals the argument;
//   105:          the host key dialog; the button that ended it;
//   save:         the save-file dialog below /srv/keys; the path chosen.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/ui/ui.h"

namespace {

struct _Answer {
  char user[64] = "alice";
  char password[64] = "";
  bool save = false;
};

INT_PTR PasswordProcedure(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* answer = reinterpret_cast<_Answer*>(GetWindowLongPtrA(dialog, GWLP_USERDATA));
  if (message == WM_INITDIALOG) {
    SetWindowLongPtrA(dialog, GWLP_USERDATA, lParam);
    SetDlgItemTextA(dialog, 1009, reinterpret_cast<_Answer*>(lParam)->user);
    return TRUE;
  }
  if (message != WM_COMMAND) return FALSE;
  if (LOWORD(wParam) == IDOK) {
    GetDlgItemTextA(dialog, 1009, answer->user, sizeof answer->user);
    GetDlgItemTextA(dialog, 1010, answer->password, sizeof answer->password);
    answer->save = IsDlgButtonChecked(dialog, 1011) == BST_CHECKED;
    EndDialog(dialog, IDOK);
  } else if (LOWORD(wParam) == IDCANCEL) {
    EndDialog(dialog, IDCANCEL);
  }
  return TRUE;
}

INT_PTR HostKeyProcedure(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
  if (message == WM_INITDIALOG) {
    SetDlgItemTextA(dialog, 1041, "'example' presented a host key that wasn't found in our host key list.");
    return TRUE;
  }
  if (message == WM_COMMAND && HIWORD(wParam) == BN_CLICKED) EndDialog(dialog, LOWORD(wParam));
  return message == WM_COMMAND;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "105") == 0) {
    printf("result=%d\n", static_cast<int>(DialogBoxParamA(nullptr, MAKEINTRESOURCE(105), nullptr, HostKeyProcedure, 0)));
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "save") == 0) {
    char path[256] = "";
    OPENFILENAMEA request = {};
    request.lStructSize = sizeof request;
    request.lpstrFilter = "Public Key Files (*.pub)\0*.pub\0";
    request.lpstrFile = path;
    request.nMaxFile = sizeof path;
    request.lpstrInitialDir = "/srv/keys";
    request.lpstrDefExt = "pub";
    BOOL chosen = GetSaveFileNameA(&request);
    printf("result=%d path=%s\n", chosen, path);
    return 0;
  }
  if (argc != 3 || strcmp(argv[1], "9") != 0) return 2;
  _Answer answer;
  INT_PTR result =
      DialogBoxParamA(nullptr, MAKEINTRESOURCE(9), nullptr, PasswordProcedure, reinterpret_cast<LPARAM>(&answer));
  printf("result=%d user=%s save=%d match=%d\n", static_cast<int>(result), answer.user, answer.save ? 1 : 0,
         strcmp(answer.password, argv[2]) == 0 ? 1 : 0);
  return 0;
}
