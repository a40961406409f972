// The open-file and save-file dialogs: a modal dialog of the layer's own
// templates that the backend shows (the desktop's file chooser) or answers
// (headless), with an optional child dialog and its hook.

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/ui/headless.h"
#include "platform/ui/templates.h"
#include "platform/ui/window.h"

namespace {

enum : int { kFileNameLabel = 1090 };

// Everything one dialog needs while it runs. RunFileDialog makes it and passes its address as the
// init parameter, and FileDialogProcedure keeps that pointer in the dialog's user data, so later
// messages reach the same record.
struct _FileDialogRun {
  OPENFILENAMEA* request;
  bool save;
  HWND child = nullptr;
};

// Guards Children(), which is also read through GetFileDialogChild. It is not recursive, so it
// must be released before any call that can send window messages.
std::mutex gChildrenLock;
std::map<HWND, HWND>& Children() {
  // Allocated once and never deleted, so the map stays usable even while static objects are being
  // destroyed at exit.
  static auto* children = new std::map<HWND, HWND>;
  return *children;
}

void RegisterFileDialogTemplates() {
  static std::once_flag once;
  // Both templates are registered in one go; a second thread arriving here waits until they are
  // done, so DialogBoxParamA never runs before its template is there.
  std::call_once(once, [] {
    for (bool save : {false, true}) {
      _DialogTemplate made;
      made.id = save ? kSaveFileDialog : kOpenFileDialog;
      made.caption = save ? "Save As" : "Open";
      made.width = 480;
      made.height = 160;
      auto add = [&made](int id, const char* className, const char* text, DWORD style) {
        made.controls.push_back(_ControlTemplate{id, className, text, style | WS_CHILD | WS_VISIBLE});
      };
      add(kFileNameLabel, "Static", "File &name:", 0);
      add(kFileNameEdit, kEditClass, "", 0);
      add(kFileFilterText, "Static", "", 0);
      add(kFileFilterPatterns, "Static", "", 0);
      add(IDOK, kButtonClass, save ? "&Save" : "&Open", BS_DEFPUSHBUTTON);
      add(IDCANCEL, kButtonClass, "Cancel", BS_PUSHBUTTON);
      // Index 3 is the fourth add() above, the patterns control; reordering those calls means
      // changing this index too. The text stays readable although the control is hidden.
      made.controls[3].style &= ~static_cast<DWORD>(WS_VISIBLE);  // the patterns are for the backend
      RegisterDialogTemplate(made);
    }
  });
}

bool Exists(const std::string& path) {
  struct stat status;
  // True for a directory as well as a file, and false whenever stat fails, not just when the path
  // is missing.
  return stat(path.c_str(), &status) == 0;
}

// The full path of the name typed: below the initial directory (or the
// working directory) when relative, with the default extension added to a
// name that has none.
std::string ResolveName(const OPENFILENAMEA* request, std::string name) {
  // Needs a name that is not empty; AcceptName returns early on an empty one.
  if (name[0] != '/') {
    std::string base;
    if (request->lpstrInitialDir && *request->lpstrInitialDir) {
      base = request->lpstrInitialDir;
    } else {
      char here[4096];
      base = getcwd(here, sizeof here) ? here : ".";
    }
    // Adds a slash only where the base lacks one: "/home" and "/home/" both give "/home/a.txt" for
    // "a.txt". base is never empty here, so back() is valid.
    name = base + (base.back() == '/' ? "" : "/") + name;
  }
  size_t slash = name.rfind('/');
  // Looks for the dot after the last slash only, so in "/data.d/report" the directory's dot does
  // not count, and a default extension "txt" gives "/data.d/report.txt".
  bool hasExtension = name.find('.', slash + 1) != std::string::npos;
  if (!hasExtension && request->lpstrDefExt && *request->lpstrDefExt) name += std::string(".") + request->lpstrDefExt;
  return name;
}

// Takes the name typed, checks it as the flags ask and lets the hook see it;
// true when the dialog ends with it.
bool AcceptName(HWND dialog, _FileDialogRun* run) {
  OPENFILENAMEA* request = run->request;
  char typed[4096];
  GetDlgItemTextA(dialog, kFileNameEdit, typed, sizeof typed);
  if (!*typed) return false;
  std::string path = ResolveName(request, typed);
  // Depends on the flag alone, so a save dialog that sets it also refuses missing files. Returning
  // false leaves the dialog open for another try.
  if (request->Flags & OFN_FILEMUSTEXIST && !Exists(path)) {
    std::string text = path + "\nFile not found.\nCheck the file name and try again.";
    MessageBoxA(dialog, text.c_str(), run->save ? "Save As" : "Open", MB_OK | MB_ICONWARNING);
    return false;
  }
  if (run->save && request->Flags & OFN_OVERWRITEPROMPT && Exists(path)) {
    std::string text = path + " already exists.\nDo you want to replace it?";
    if (MessageBoxA(dialog, text.c_str(), "Confirm Save As", MB_YESNO | MB_ICONWARNING) != IDYES) return false;
  }
  // The extra one is for the terminating null: a path of 10 characters needs nMaxFile of at least
  // 11. Returning false here keeps the procedure from ending the dialog a second time with IDOK.
  if (path.size() + 1 > request->nMaxFile) {
    EndDialog(dialog, IDABORT);  // the caller's buffer cannot hold it
    return false;
  }
  // Copied before the hook is asked, because the notification below hands it the request and this
  // buffer. A refusal by the hook therefore leaves the name in the caller's buffer.
  memcpy(request->lpstrFile, path.c_str(), path.size() + 1);
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  request->nFileOffset = static_cast<WORD>(slash + 1);
  // Both offsets count from the start of the path. For "/tmp/a.txt" the slash is at 4 and the dot
  // at 6, giving file offset 5 and extension offset 7; without an extension it points at the
  // terminating null.
  request->nFileExtension = static_cast<WORD>(dot != std::string::npos && dot > slash ? dot + 1 : path.size());
  if (run->child) {
    OFNOTIFYA notify = {{dialog, 0, CDN_FILEOK}, request, request->lpstrFile};
    // A nonzero answer from the child vetoes the name and keeps the dialog open.
    if (SendMessageA(run->child, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&notify))) return false;
  }
  return true;
}

INT_PTR FileDialogProcedure(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  // Null until WM_INITDIALOG has stored the pointer, which is why WM_DESTROY tests it.
  auto* run = reinterpret_cast<_FileDialogRun*>(GetWindowLongPtrA(dialog, GWLP_USERDATA));
  switch (message) {
    case WM_INITDIALOG: {
      run = reinterpret_cast<_FileDialogRun*>(lParam);
      SetWindowLongPtrA(dialog, GWLP_USERDATA, lParam);
      OPENFILENAMEA* request = run->request;
      if (request->lpstrTitle) SetWindowTextA(dialog, request->lpstrTitle);
      if (request->lpstrFile && *request->lpstrFile) SetDlgItemTextA(dialog, kFileNameEdit, request->lpstrFile);
      if (request->lpstrFilter && *request->lpstrFilter) {
        SetDlgItemTextA(dialog, kFileFilterText, request->lpstrFilter);
        // The filter is a run of null-terminated strings, description then patterns, so the
        // patterns start one past the first null. Only the first pair is shown.
        SetDlgItemTextA(dialog, kFileFilterPatterns, request->lpstrFilter + strlen(request->lpstrFilter) + 1);
      }
      if (request->Flags & OFN_ENABLETEMPLATE && request->lpTemplateName) {
        DLGPROC hook = request->Flags & OFN_ENABLEHOOK ? request->lpfnHook : nullptr;
        run->child = CreateDialogParamA(request->hInstance, request->lpTemplateName, dialog, hook,
                                        reinterpret_cast<LPARAM>(request));
        // The entry goes in before ShowWindow below, so a lookup made while the dialog is being
        // shown finds the child. The guard ends with this block, so the lock is free by then.
        std::lock_guard<std::mutex> guard(gChildrenLock);
        Children()[dialog] = run->child;
      }
      // The child shows once its file dialog is on the screen (the desktop
      // puts it inside the file chooser), before the user can answer.
      ShowWindow(dialog, SW_SHOW);
      if (run->child) {
        ShowWindow(run->child, SW_SHOW);
        OFNOTIFYA notify = {{dialog, 0, CDN_INITDONE}, request, request->lpstrFile};
        SendMessageA(run->child, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&notify));
      }
      SetFocus(GetDlgItem(dialog, kFileNameEdit));
      // FALSE tells the dialog manager that the focus was set here and must not be moved to the
      // first control.
      return FALSE;
    }
    case WM_COMMAND:
      if (LOWORD(wParam) == IDOK && HIWORD(wParam) == BN_CLICKED) {
        if (AcceptName(dialog, run)) EndDialog(dialog, IDOK);
      } else if (LOWORD(wParam) == IDCANCEL) {
        EndDialog(dialog, IDCANCEL);
      }
      return TRUE;
    case WM_DESTROY:
      if (run && run->child) {
        {
          // The entry goes first, so no lookup can return a child that is being destroyed, and the
          // inner block frees the lock before DestroyWindow sends its messages.
          std::lock_guard<std::mutex> guard(gChildrenLock);
          Children().erase(dialog);
        }
        DestroyWindow(run->child);
        run->child = nullptr;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

BOOL RunFileDialog(OPENFILENAMEA* request, bool save) {
  // The size check turns away a caller whose structure has another layout, before any later field
  // is read.
  if (!request || request->lStructSize != sizeof(OPENFILENAMEA) || !request->lpstrFile || request->nMaxFile == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  RegisterFileDialogTemplates();
  // May live on the stack because DialogBoxParamA returns only after the dialog has ended.
  _FileDialogRun run{request, save};
  INT_PTR chosen = DialogBoxParamA(nullptr, MAKEINTRESOURCE(save ? kSaveFileDialog : kOpenFileDialog),
                                   request->hwndOwner, FileDialogProcedure, reinterpret_cast<LPARAM>(&run));
  // Cancel, IDABORT for a short buffer and a dialog that could not be made all come back as FALSE.
  return chosen == IDOK;
}

}  // namespace

BOOL GetOpenFileNameA(OPENFILENAMEA* request) { return RunFileDialog(request, false); }
BOOL GetSaveFileNameA(OPENFILENAMEA* request) { return RunFileDialog(request, true); }

// Null both for a window that is not a running file dialog and for a file dialog without a child.
HWND GetFileDialogChild(HWND fileDialog) {
  std::lock_guard<std::mutex> guard(gChildrenLock);
  auto found = Children().find(fileDialog);
  return found == Children().end() ? nullptr : found->second;
}
