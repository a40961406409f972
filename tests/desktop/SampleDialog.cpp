// Shows one of the manager's dialogs with sample contents, for the pictures
// of scripts/screenshots; it stays up until it is ended.
//   quillmere-sample-dialog <id> [setting...]
// settings:
//   caption=<text>              the window's title
//   <control id>=<text>         a control's text ("\n" in it is a line break)
//   check=<control id>          ticks a check box
//   progress=<position>/<range> fills the progress bar 1038
//   hide=<control id>           hides a control
//   choose=<control id>:<text>  adds the item to a drop-down list and
//                               selects it
// Prints "shown" on standard output once the dialog is initialised.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ui/ui.h"

namespace {

enum { kProgressBarId = 1038 };

int gArgc;
char** gArgv;

// Texts on the command line carry "\n" for a line break; edit boxes take
// Windows line ends.
std::string WithLineBreaks(const char* text) {
  std::string out;
  for (const char* at = text; *at != '\0'; ++at) {
    if (at[0] == '\\' && at[1] == 'n') {
      out += "\r\n";
      ++at;
    } else {
      out += *at;
    }
  }
  return out;
}

void ApplySetting(HWND dialog, char* setting) {
  char* equals = strchr(setting, '=');
  if (!equals) return;
  *equals = '\0';
  const char* name = setting;
  char* value = equals + 1;
  if (strcmp(name, "caption") == 0) {
    SetWindowTextA(dialog, value);
  } else if (strcmp(name, "check") == 0) {
    CheckDlgButton(dialog, atoi(value), BST_CHECKED);
  } else if (strcmp(name, "hide") == 0) {
    ShowWindow(GetDlgItem(dialog, atoi(value)), SW_HIDE);
  } else if (strcmp(name, "choose") == 0) {
    const char* colon = strchr(value, ':');
    if (!colon) return;
    int id = atoi(value);
    LRESULT index = SendDlgItemMessageA(dialog, id, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(colon + 1));
    SendDlgItemMessageA(dialog, id, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
  } else if (strcmp(name, "progress") == 0) {
    int position = atoi(value);
    const char* slash = strchr(value, '/');
    int range = slash ? atoi(slash + 1) : 100;
    SendDlgItemMessageA(dialog, kProgressBarId, PBM_SETRANGE, 0, MAKELPARAM(0, range));
    SendDlgItemMessageA(dialog, kProgressBarId, PBM_SETPOS, static_cast<WPARAM>(position), 0);
  } else {
    SetDlgItemTextA(dialog, atoi(name), WithLineBreaks(value).c_str());
  }
}

INT_PTR SampleProcedure(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
  if (message == WM_INITDIALOG) {
    for (int i = 2; i < gArgc; ++i) ApplySetting(dialog, gArgv[i]);
    printf("shown\n");
    fflush(stdout);
    return TRUE;
  }
  // Only the window's close button (or Esc) ends it: the picture is taken
  // of the dialog as it first shows.
  if (message == WM_COMMAND && LOWORD(wParam) == IDCANCEL && HIWORD(wParam) == BN_CLICKED) {
    EndDialog(dialog, IDCANCEL);
    return TRUE;
  }
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s <dialog id> [setting...]\n", argv[0]);
    return 2;
  }
  gArgc = argc;
  gArgv = argv;
  DialogBoxParamA(nullptr, MAKEINTRESOURCE(atoi(argv[1])), nullptr, SampleProcedure, 0);
  return 0;
}
