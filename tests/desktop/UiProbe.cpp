// A program the desktop tests drive: it shows what the command line asks for
// through the UI layer and prints the answer on standard output.
//   ui_probe messagebox <type> <caption> <text>   prints "answer <id>"
//   ui_probe two-boxes   shows "First" on one thread and "Second" on another
//     at once, printing "<caption> <answer>" as each returns
//   ui_probe dialog <id> [<control id>=<text>...] [icon=<resource id>]  runs
//     the template's dialog modally with the texts set (a drop-down list's
//     items as "A|B|C") and the dialogs' class icon set, prints each WM_COMMAND as
//     "command <control> <notification> <text>" and, when a push button
//     ends it, "end <id>", every control as "<id> <check> <text>" and the
//     control with the focus as "focus <id>".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/ui/backend.h"
#include "platform/ui/ui.h"

namespace {

int gArgc;
char** gArgv;

void PrintControls(HWND dialog) {
  static const int kIds[] = {1002, 1005, 1009, 1010, 1011, 1041, 1048, 1050, 1066, 1067, 1068};
  for (int id : kIds) {
    HWND control = GetDlgItem(dialog, id);
    if (!control) continue;
    char text[512];
    GetWindowTextA(control, text, sizeof text);
    printf("%d %u %s\n", id, IsDlgButtonChecked(dialog, id), text);
  }
  HWND focus = GetFocus();
  printf("focus %d\n", focus ? GetDlgCtrlID(focus) : 0);
}

INT_PTR ProbeProcedure(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    for (int i = 3; i < gArgc; ++i) {
      char* equals = strchr(gArgv[i], '=');
      if (!equals) continue;
      *equals = '\0';
      if (strcmp(gArgv[i], "icon") == 0) {
        SetClassLongPtrA(dialog, GCLP_HICON, static_cast<LONG_PTR>(atoi(equals + 1)));
        continue;
      }
      HWND control = GetDlgItem(dialog, atoi(gArgv[i]));
      char name[32] = "";
      if (control) GetClassNameA(control, name, sizeof name);
      if (strcmp(name, "ComboBox") == 0) {
        // A drop-down list's items, separated by '|'; the first chosen.
        for (char* item = strtok(equals + 1, "|"); item; item = strtok(nullptr, "|")) {
          SendMessageA(control, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item));
        }
        SendMessageA(control, CB_SETCURSEL, 0, 0);
        continue;
      }
      SetDlgItemTextA(dialog, atoi(gArgv[i]), equals + 1);
    }
    return TRUE;
  }
  if (message != WM_COMMAND) return FALSE;
  char text[512] = "";
  HWND control = reinterpret_cast<HWND>(lParam);
  if (control) GetWindowTextA(control, text, sizeof text);
  char name[32] = "";
  if (control) GetClassNameA(control, name, sizeof name);
  if (strcmp(name, "ComboBox") == 0) {
    // A drop-down list: the item selected now.
    long selected = static_cast<long>(SendMessageA(control, CB_GETCURSEL, 0, 0));
    if (selected >= 0) SendMessageA(control, CB_GETLBTEXT, static_cast<WPARAM>(selected), reinterpret_cast<LPARAM>(text));
  }
  printf("command %d %d %s\n", LOWORD(wParam), HIWORD(wParam), text);
  fflush(stdout);
  bool pushButton = strcmp(name, "Button") == 0 && (IsDlgButtonChecked(dialog, LOWORD(wParam)) == 0) &&
                    (GetWindowLongPtrA(control, GWLP_USERDATA), true);
  if (HIWORD(wParam) == BN_CLICKED && (!control || LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL ||
                                       (pushButton && LOWORD(wParam) != 1011))) {
    printf("end %d\n", LOWORD(wParam));
    PrintControls(dialog);
    EndDialog(dialog, LOWORD(wParam));
  }
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  fprintf(stderr, "ui_probe: backend %s\n", GetUiBackend()->name);
  if (strcmp(argv[1], "messagebox") == 0 && argc == 5) {
    UINT type = static_cast<UINT>(strtoul(argv[2], nullptr, 0));
    printf("answer %d\n", MessageBoxA(nullptr, argv[4], argv[3], type));
    return 0;
  }
  if (strcmp(argv[1], "two-boxes") == 0) {
    auto ask = [](const char* caption) {
      int answer = MessageBoxA(nullptr, "Each box waits for its own thread only.", caption, MB_OKCANCEL);
      printf("%s %d\n", caption, answer);
      fflush(stdout);
    };
    std::thread first(ask, "First"), second(ask, "Second");
    first.join();
    second.join();
    return 0;
  }
  if (strcmp(argv[1], "dialog") == 0 && argc >= 3) {
    gArgc = argc;
    gArgv = argv;
    INT_PTR result = DialogBoxParamA(nullptr, MAKEINTRESOURCE(atoi(argv[2])), nullptr, ProbeProcedure, 0);
    printf("result %ld\n", static_cast<long>(result));
    return 0;
  }
  return 2;
}
