// The icon chooser: a modal dialog of the layer's own template where the
// user names an image file (typed, or found with the open-file dialog) or
// an icon of the desktop's icon theme by its name.

#include <cstring>
#include <mutex>
#include <string>

#include "platform/codepage.h"
#include "platform/ui/imagelist.h"
#include "platform/ui/shell.h"
#include "platform/ui/templates.h"
#include "platform/ui/window.h"

namespace {

enum : int { kIconLabel = 1155, kIconThemeLabel = 1157 };

// Icons every freedesktop icon theme has (the icon naming convention's
// places, devices and network icons) that suit a drive; any other theme
// name can be typed.
const char* const kThemeIconNames[] = {
    "folder-remote", "network-server", "network-workgroup", "drive-harddisk", "drive-removable-media",
    "folder",        "user-home",      "folder-documents",  "folder-pictures", "folder-music",
};
// Counted in UTF-8 bytes when the text is accepted. UTF-16 never needs more units than UTF-8 needs
// bytes, so accepted text and its terminator fit the 261 units PickIconDlg converts into.
enum : size_t { kIconTextLimit = 260 };

// Runs before each chooser is opened; the once flag keeps the template from being registered
// again, also when two threads open one together.
void RegisterIconPickerTemplate() {
  static std::once_flag once;
  std::call_once(once, [] {
    _DialogTemplate made;
    made.id = kIconPickerDialog;
    made.caption = "Change Icon";
    made.width = 420;
    made.height = 150;
    auto add = [&made](int id, const char* className, const char* text, DWORD style) {
      made.controls.push_back(_ControlTemplate{id, className, text, style | WS_CHILD | WS_VISIBLE});
    };
    add(-1, "Static", "Choose an image file, or type the name of an icon of the desktop's icon theme "
                      "(for example \"folder-remote\").", 0);
    add(kIconThemeLabel, "Static", "&Theme icon:", 0);
    add(kIconThemeList, kComboBoxClass, "", CBS_DROPDOWNLIST);
    // Keep this label directly before the edit: when the dialog is answered from a terminal, the
    // static text just before an edit becomes its prompt.
    add(kIconLabel, "Static", "&Icon:", 0);
    add(kIconNameEdit, kEditClass, "", 0);
    add(kIconBrowseButton, kButtonClass, "&Browse...", BS_PUSHBUTTON);
    add(IDOK, kButtonClass, "OK", BS_DEFPUSHBUTTON);
    add(IDCANCEL, kButtonClass, "Cancel", BS_PUSHBUTTON);
    RegisterDialogTemplate(made);
  });
}

// Carries the text both ways: the current icon into the dialog, the accepted one out. It lives on
// PickIconDlg's stack, which the modal call outlasts.
struct _IconPick {
  std::string chosen;
};

void Browse(HWND dialog) {
  char file[4096] = "";
  OPENFILENAMEA request = {};
  request.lStructSize = sizeof request;
  request.hwndOwner = dialog;
  // Label and patterns each end with a null, and an empty string ends the list.
  request.lpstrFilter = "Images (*.png;*.svg;*.xpm;*.ico)\0*.png;*.svg;*.xpm;*.ico\0\0";
  request.lpstrFile = file;
  request.nMaxFile = sizeof file;
  request.lpstrTitle = "Choose an Icon";
  request.Flags = OFN_FILEMUSTEXIST | OFN_HIDEREADONLY | OFN_EXPLORER;
  // Cancelling leaves the box as it was. A chosen path is only put in the box, so it still goes
  // through Accept when OK is pressed.
  if (GetOpenFileNameA(&request)) SetDlgItemTextA(dialog, kIconNameEdit, file);
}

// The icon typed: an absolute path of a readable file, or a theme name.
bool Accept(HWND dialog, _IconPick* pick) {
  // Much larger than the limit, so overlong text is still seen as too long after being cut to fit
  // here.
  char typed[4096];
  GetDlgItemTextA(dialog, kIconNameEdit, typed, sizeof typed);
  std::string text = typed;
  HWND box = GetDlgItem(dialog, kIconNameEdit);
  if (text.size() > kIconTextLimit) {
    ShowBalloonTip(box, "Name Too Long", "The icon's path or name is longer than 260 characters.", TTI_ERROR, false);
    return false;
  }
  if (!IsUsableImageName(text.c_str())) {
    ShowBalloonTip(box, "Icon Not Found",
                   "Enter the full path of an image file you can read, or the name of a theme icon.", TTI_ERROR,
                   false);
    return false;
  }
  pick->chosen = text;
  return true;
}

INT_PTR IconPickerProcedure(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  // Null until WM_INITDIALOG has stored it; messages that come earlier fall through to FALSE.
  auto* pick = reinterpret_cast<_IconPick*>(GetWindowLongPtrA(dialog, GWLP_USERDATA));
  if (message == WM_INITDIALOG) {
    SetWindowLongPtrA(dialog, GWLP_USERDATA, lParam);
    pick = reinterpret_cast<_IconPick*>(lParam);
    HWND list = GetDlgItem(dialog, kIconThemeList);
    // Takes index 0, which shifts every theme name up by one from its place in kThemeIconNames.
    SendMessageA(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>("(an image file or another name)"));
    for (const char* name : kThemeIconNames) {
      LRESULT at = SendMessageA(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name));
      if (pick->chosen == name) SendMessageA(list, CB_SETCURSEL, static_cast<WPARAM>(at), 0);
    }
    // No theme name matched the current icon, so the placeholder is selected.
    if (SendMessageA(list, CB_GETCURSEL, 0, 0) == CB_ERR) SendMessageA(list, CB_SETCURSEL, 0, 0);
    HWND box = GetDlgItem(dialog, kIconNameEdit);
    SetWindowTextA(box, pick->chosen.c_str());
    SendMessageA(box, EM_SETSEL, 0, -1);
    SetFocus(box);
    // FALSE keeps the focus just set on the box; TRUE would let the dialog move it to its default
    // control.
    return FALSE;
  }
  if (message == WM_COMMAND && pick && LOWORD(wParam) == kIconThemeList && HIWORD(wParam) == CBN_SELENDOK) {
    // A theme icon chosen from the list goes into the box.
    LRESULT chosen = SendDlgItemMessageA(dialog, kIconThemeList, CB_GETCURSEL, 0, 0);
    // Index 1 gives kThemeIconNames[0], "folder-remote". The placeholder (0) and no selection
    // (CB_ERR, negative) leave the box alone.
    if (chosen > 0) SetDlgItemTextA(dialog, kIconNameEdit, kThemeIconNames[chosen - 1]);
    return TRUE;
  }
  if (message != WM_COMMAND || !pick || HIWORD(wParam) != BN_CLICKED) return FALSE;
  switch (LOWORD(wParam)) {
    case kIconBrowseButton:
      Browse(dialog);
      return TRUE;
    case IDOK:
      // A refused text leaves the dialog open with its balloon, so the user can correct it.
      if (Accept(dialog, pick)) EndDialog(dialog, IDOK);
      return TRUE;
    case IDCANCEL:
      EndDialog(dialog, IDCANCEL);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

// path is read as the icon to start from and, like index, written only on success; size counts
// UTF-16 units, terminator included.
BOOL PickIconDlg(HWND owner, char16_t* path, UINT size, int* index) {
  if (!path || size == 0 || !index) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  RegisterIconPickerTemplate();
  _IconPick pick;
  char current[4 * kIconTextLimit + 4];
  // When the conversion fails, for instance because the path is too long for the buffer, the
  // chooser starts with an empty box.
  if (path[0] && WideCharToMultiByte(CP_UTF8, 0, path, -1, current, sizeof current) > 0) pick.chosen = current;
  if (DialogBoxParamA(nullptr, MAKEINTRESOURCE(kIconPickerDialog), owner, IconPickerProcedure,
                      reinterpret_cast<LPARAM>(&pick)) != IDOK) {
    return FALSE;
  }
  char16_t wide[kIconTextLimit + 1];
  int length = MultiByteToWideChar(CP_UTF8, 0, pick.chosen.c_str(), -1, wide, kIconTextLimit + 1);
  // length includes the terminator, since -1 was passed: "folder-remote" gives 14, so size must be
  // at least 14. Checked before the copy, so a short buffer is left untouched.
  if (length <= 0 || static_cast<UINT>(length) > size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  memcpy(path, wide, static_cast<size_t>(length) * sizeof(char16_t));
  *index = 0;  // an image file or a theme icon holds one icon
  return TRUE;
}
