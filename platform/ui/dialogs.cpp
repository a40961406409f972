// Dialogs made from the text templates of the resource directory, their
// controls, and the one balloon of the process.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>

#include "platform/environment.h"
#include "platform/ui/backend.h"
#include "platform/ui/headless.h"
#include "platform/ui/listview.h"
#include "platform/ui/templates.h"
#include "platform/ui/window.h"

namespace {

// Builds dialogs from parsed text templates and runs their controls through two window procedures.
// MakeDialog finds the template, creates the dialog window and its stacked controls, then sends
// WM_INITDIALOG; from then on messages go through DialogProcedure to the caller's DLGPROC, while
// ControlProcedure keeps a control's state and reports user actions to the parent as WM_COMMAND.
// State lives in records found by window, added at WM_NCCREATE and deleted at WM_NCDESTROY under
// one lock. Visible changes are passed on to the UI backend, which also sends user input back as
// messages. Templates and the balloon have their own locks.
const char kDialogClass[] = "#32770";

bool LoadTemplateFile(const std::string& path, int id, _DialogTemplate* parsed) {
  std::ifstream in(path);
  // A missing file fails quietly, because FindDialogTemplate tries a second directory; a malformed
  // one is reported on stderr.
  if (!in) return false;
  std::string bad;
  if (!ParseDialogTemplate(in, parsed, &bad)) {
    fprintf(stderr, "%s: malformed template line: %s\n", path.c_str(), bad.c_str());
    return false;
  }
  // The id inside the file must match the id in its name, or the file counts as not found.
  return parsed->id == id;
}

std::mutex gTemplatesLock;
// Callers hold gTemplatesLock while they use the map. It is never destroyed and its entries are
// never replaced or removed, so a template pointer stays valid after the lock is released.
std::map<int, std::unique_ptr<_DialogTemplate>>& LoadedTemplates() {
  static auto* loaded = new std::map<int, std::unique_ptr<_DialogTemplate>>;
  return *loaded;
}

// The template of a dialog id, loaded once; null when there is none.
const _DialogTemplate* FindDialogTemplate(int id) {
  std::lock_guard<std::mutex> guard(gTemplatesLock);
  auto* loaded = &LoadedTemplates();
  auto found = loaded->find(id);
  if (found != loaded->end()) return found->second.get();
  std::string name = "/dialog-" + std::to_string(id) + ".txt";
  // For id 101 this tries resources/dialog-101.txt beside the program first, then the source
  // tree's resource directory. The lock is held while reading, so two threads cannot load the same
  // template twice.
  for (const std::string& directory : {GetProgramDirectory() + "/resources", std::string(QUILLMERE_SOURCE_RESOURCES)}) {
    auto parsed = std::make_unique<_DialogTemplate>();
    if (LoadTemplateFile(directory + name, id, parsed.get())) {
      // The comma operator stores the template first and then returns the stored pointer; parsed
      // itself is empty after the move.
      return (*loaded)[id] = std::move(parsed), (*loaded)[id].get();
    }
  }
  // A failure is not remembered, so the next call looks again and finds a template that was
  // registered or added on disk meanwhile.
  return nullptr;
}

// ---------------------------------------------------------------------------
// Dialog and control records, found by window.

struct _Dialog {
  // Borrowed from LoadedTemplates, which keeps it for the life of the process.
  const _DialogTemplate* dialogTemplate;
  DLGPROC procedure;
  // The window is created without a parent; the owner is kept here and GetParent answers it.
  HWND owner;
  // In template order, filled by MakeDialog. A control destroyed before its dialog is not taken
  // out, so a reader must check that the handle still has a record.
  std::vector<HWND> items;
  bool initialising = false;  // WM_INITDIALOG has been sent: forward everything
  // Set by the first ShowWindow that shows the dialog, so that the backend gets DialogShown once
  // and WindowChanged after that.
  bool shown = false;
  bool ended = false;
  INT_PTR result = 0;
};

// One record type serves all the simple control classes, and each class uses the fields it needs.
// ControlProcedure initialises it as an aggregate with the id and the style, so these two must
// stay the first fields, in this order.
struct _Control {
  int id;
  DWORD style;
  UINT check = BST_UNCHECKED;
  char passwordChar = 0;
  size_t limit = 0x7FFFFFFE;
  int rangeLow = 0, rangeHigh = 100, position = 0, step = 10;
  std::vector<std::string> strings;  // a list box's or drop-down list's items
  // Kept the same length as strings for a drop-down list: CB_ADDSTRING appends to both and
  // CB_RESETCONTENT clears both. A list box leaves it empty.
  std::vector<LPARAM> data;          // a drop-down list's item data
  int selected = -1;                 // a drop-down list's selection
};

// The maps hold the records of live windows. The window procedures add them at WM_NCCREATE and
// erase and delete them at WM_NCDESTROY, in both cases with the lock held.
struct RecordsT {
  std::mutex lock;
  std::map<HWND, _Dialog*> dialogs;
  std::map<HWND, _Control*> controls;
};

RecordsT& Records() {
  static RecordsT* records = new RecordsT;  // outlives every thread's windows
  return *records;
}

// The lock is released on return, so the pointer is good only until WM_NCDESTROY deletes the
// record. Code that may run beside the dialog's thread copies what it needs under the lock
// instead, as GetDialogItems and CopyControl do.
_Dialog* FindDialog(HWND window) {
  std::lock_guard<std::mutex> guard(Records().lock);
  auto found = Records().dialogs.find(window);
  return found == Records().dialogs.end() ? nullptr : found->second;
}

_Control* FindControl(HWND window) {
  std::lock_guard<std::mutex> guard(Records().lock);
  auto found = Records().controls.find(window);
  return found == Records().controls.end() ? nullptr : found->second;
}

// A copy of the control's state; false when the control is gone.
bool CopyControl(HWND window, _Control* copy) {
  std::lock_guard<std::mutex> guard(Records().lock);
  auto found = Records().controls.find(window);
  if (found == Records().controls.end()) return false;
  *copy = *found->second;
  return true;
}

// ---------------------------------------------------------------------------
// The balloon.

struct BalloonT {
  std::mutex lock;
  HWND control = nullptr;
  std::string title;
  std::string text;
};

BalloonT& Balloon() {
  static BalloonT* balloon = new BalloonT;
  return *balloon;
}

// Takes the balloon away when it is on this control (any control for null).
void RemoveBalloonFrom(HWND control) {
  HWND had;
  {
    BalloonT& balloon = Balloon();
    std::lock_guard<std::mutex> guard(balloon.lock);
    // Nothing happens when there is no balloon or it sits on another control, so destroying one
    // control leaves a balloon on another alone.
    if (!balloon.control || (control && balloon.control != control)) return;
    // The control is cleared under the lock, but the timer and the backend are dealt with after it
    // is released: the mutex is not recursive, and a backend that asked GetBalloonControl from
    // within the call would block on it.
    had = std::exchange(balloon.control, nullptr);
  }
  // ShowBalloonTip sets the timer only on the control's own thread, so it is stopped only there
  // too.
  if (GetWindowThreadProcessId(had, nullptr) == GetCurrentThreadId()) KillTimer(had, TIMER_BALLOON);
  GetUiBackend()->WindowChanged(had);
}

// ---------------------------------------------------------------------------
// Window procedures.

void Notify(HWND control, WORD code) {
  // The id goes in the low word and the code in the high word: control 5 with code 1 gives
  // 0x00010005. SendMessageA returns after the parent has handled the command, and the handler may
  // have destroyed the control by then, so callers must not touch the control's record after this.
  HWND parent = GetParent(control);
  if (parent) SendMessageA(parent, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(GetDlgCtrlID(control)), code),
                           reinterpret_cast<LPARAM>(control));
}

// Returns the position from before the message, except that the range messages answer a range and
// PBM_SETSTEP answers the old step. The caller tells the backend about changes.
LRESULT ProgressMessage(_Control* control, UINT message, WPARAM wParam, LPARAM lParam) {
  int previous = control->position;
  auto clamp = [control](int position) { return std::clamp(position, control->rangeLow, control->rangeHigh); };
  switch (message) {
    case PBM_SETRANGE:
    case PBM_SETRANGE32: {
      // The old range is packed before it is overwritten, since it is the return value.
      LRESULT old = MAKELPARAM(static_cast<WORD>(control->rangeLow), static_cast<WORD>(control->rangeHigh));
      bool packed = message == PBM_SETRANGE;
      // PBM_SETRANGE carries both ends in lParam, 16 bits each; PBM_SETRANGE32 carries the low end
      // in wParam and the high end in lParam.
      control->rangeLow = packed ? LOWORD(static_cast<uintptr_t>(lParam)) : static_cast<int>(wParam);
      control->rangeHigh = packed ? HIWORD(static_cast<uintptr_t>(lParam)) : static_cast<int>(lParam);
      // The position is brought into the new range: at 80, a change from 0..100 to 0..50 leaves it
      // at 50.
      control->position = clamp(control->position);
      return old;
    }
    case PBM_SETPOS:
      control->position = clamp(static_cast<int>(wParam));
      return previous;
    case PBM_DELTAPOS:
      control->position = clamp(control->position + static_cast<int>(wParam));
      return previous;
    case PBM_SETSTEP:
      previous = std::exchange(control->step, static_cast<int>(wParam));
      return previous;
    case PBM_STEPIT:
      // Past the end the bar starts again from the bottom, as on Windows.
      control->position += control->step;
      // With the range 0..100 and step 10, 90 moves to 100 and stays there, while 95 would reach
      // 105 and goes to 0. Landing exactly on the end does not wrap.
      if (control->position > control->rangeHigh) control->position = control->rangeLow;
      return previous;
    case PBM_GETRANGE:
      return wParam ? control->rangeLow : control->rangeHigh;
    default:
      return previous;  // PBM_GETPOS
  }
}

// The calling thread's focus (SetFocus, GetFocus).
thread_local HWND tFocus = nullptr;

// A drop-down list's own messages; false in *handled for the others.
LRESULT ComboMessage(_Control* control, UINT message, WPARAM wParam, LPARAM lParam, bool* handled) {
  *handled = true;
  int count = static_cast<int>(control->strings.size());
  int index = static_cast<int>(wParam);
  // Used only by the messages whose wParam is an item index. An index of -1 is not valid, which is
  // how CB_SETCURSEL clears the selection: it stores -1 and returns CB_ERR.
  bool valid = index >= 0 && index < count;
  switch (message) {
    case CB_ADDSTRING:
      control->strings.emplace_back(lParam ? reinterpret_cast<const char*>(lParam) : "");
      control->data.push_back(0);
      // The count was taken before the append, so it is the new item's index: the third string
      // returns 2.
      return count;
    case CB_RESETCONTENT:
      control->strings.clear();
      control->data.clear();
      control->selected = -1;
      return 0;
    case CB_GETCOUNT:
      return count;
    case CB_GETCURSEL:
      return control->selected;
    case CB_SETCURSEL:
      control->selected = valid ? index : -1;
      return valid ? index : CB_ERR;
    case CB_GETLBTEXTLEN:
      return valid ? static_cast<LRESULT>(control->strings[static_cast<size_t>(index)].size()) : CB_ERR;
    case CB_GETLBTEXT:
      if (!valid || !lParam) return CB_ERR;
      strcpy(reinterpret_cast<char*>(lParam), control->strings[static_cast<size_t>(index)].c_str());
      return static_cast<LRESULT>(control->strings[static_cast<size_t>(index)].size());
    case CB_GETITEMDATA:
      return valid ? control->data[static_cast<size_t>(index)] : CB_ERR;
    case CB_SETITEMDATA:
      if (!valid) return CB_ERR;
      control->data[static_cast<size_t>(index)] = lParam;
      return TRUE;
    default:
      *handled = false;
      return 0;
  }
}

// The user chose item index of a drop-down list: its selection moves and the
// dialog hears of it as of a choice confirmed.
void ChooseComboItem(HWND window, _Control* control, int index) {
  if (index < 0 || index >= static_cast<int>(control->strings.size()) || !IsWindowEnabled(window)) return;
  // The selection moves before the dialog is told, so a handler that asks for CB_GETCURSEL gets
  // the new item. CB_SETCURSEL, by contrast, changes the selection without any notification.
  control->selected = index;
  GetUiBackend()->WindowChanged(window);
  Notify(window, CBN_SELCHANGE);
  Notify(window, CBN_SELENDOK);
}

// Serves every class registered in RegisterDialogClasses except the dialog and the list view, and
// tells them apart by className where it matters. The record is made at WM_NCCREATE; messages that
// come without a record go to the default procedure.
LRESULT ControlProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTA*>(lParam);
    // For a child window hMenu carries the control id, which is how MakeDialog passes it.
    auto* control = new _Control{static_cast<int>(reinterpret_cast<intptr_t>(create->hMenu)),
                                 static_cast<DWORD>(create->style)};
    // Style bits are reused between control classes, so the password bit means something only on
    // an edit.
    if (control->style & ES_PASSWORD && window->className == kEditClass) control->passwordChar = '*';
    std::lock_guard<std::mutex> guard(Records().lock);
    Records().controls[window] = control;
    return TRUE;
  }
  _Control* control = FindControl(window);
  if (!control) return DefWindowProcA(window, message, wParam, lParam);
  DWORD type = control->style & BS_TYPEMASK;
  switch (message) {
    case WM_SETTEXT: {
      DefWindowProcA(window, message, wParam, lParam);
      GetUiBackend()->WindowChanged(window);
      if (window->className == kEditClass) Notify(window, EN_CHANGE);
      return TRUE;
    }
    case kControlInputMessage: {
      // The user typed: the text comes from the backend's widget; a
      // drop-down list's is the number of the item chosen.
      std::string typed;
      // The message carries no text itself. When several were posted, a later one may find nothing
      // new and ends here.
      if (!GetUiBackend()->ReadControlInput(window, &typed)) return 0;
      if (window->className == kComboBoxClass) {
        int index = static_cast<int>(strtol(typed.c_str(), nullptr, 10));
        // Choosing the item that is already selected sends no notification.
        if (index != control->selected) ChooseComboItem(window, control, index);
        return 0;
      }
      // A digits-only edit keeps its text when anything else is typed; the
      // widget is told to show the kept text again.
      if (control->style & ES_NUMBER && typed.find_first_not_of("0123456789") != std::string::npos) {
        GetUiBackend()->WindowChanged(window);
        return 0;
      }
      {
        std::lock_guard<std::mutex> guard(window->lock);
        // Text equal to what the edit already holds is no change, so the dialog gets no EN_CHANGE
        // for it.
        if (window->title == typed) return 0;
      }
      // Stored through the default procedure directly, not by sending WM_SETTEXT, whose handler
      // would also call WindowChanged; the widget already shows this text.
      DefWindowProcA(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(typed.c_str()));
      Notify(window, EN_CHANGE);
      return 0;
    }
    case kControlFocusMessage:
      // Taken as it is: the widget has the focus already.
      tFocus = window;
      return 0;
    case BM_GETCHECK:
      return control->check;
    case BM_SETCHECK:
      control->check = static_cast<UINT>(wParam);
      GetUiBackend()->WindowChanged(window);
      return 0;
    case BM_CLICK:
      // A disabled control ignores the click altogether: its check stays and the dialog hears
      // nothing.
      if (!IsWindowEnabled(window)) return 0;
      if (type == BS_AUTOCHECKBOX) control->check = control->check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
      // Steps through the three states in turn: 0, 1, 2 and back to 0.
      if (type == BS_AUTO3STATE) control->check = (control->check + 1) % 3;
      if (type == BS_AUTOCHECKBOX || type == BS_AUTO3STATE) GetUiBackend()->WindowChanged(window);
      // Sent after the check has changed, so the dialog's handler reads the new state with
      // IsDlgButtonChecked. Buttons of the other types only notify, and changing their check is
      // left to the dialog.
      Notify(window, BN_CLICKED);
      return 0;
    case EM_LIMITTEXT:
      // A limit of 0 asks for the default, the largest one.
      control->limit = wParam ? wParam : 0x7FFFFFFE;
      GetUiBackend()->WindowChanged(window);
      return 0;
    case EM_GETLIMITTEXT:
      return static_cast<LRESULT>(control->limit);
    case EM_SETPASSWORDCHAR:
      control->passwordChar = static_cast<char>(wParam);
      GetUiBackend()->WindowChanged(window);
      return 0;
    case EM_GETPASSWORDCHAR:
      return static_cast<unsigned char>(control->passwordChar);
    case EM_SETSEL:
      return 0;
    case LB_ADDSTRING:
      control->strings.emplace_back(reinterpret_cast<const char*>(lParam));
      GetUiBackend()->WindowChanged(window);
      return static_cast<LRESULT>(control->strings.size() - 1);
    case LB_RESETCONTENT:
      control->strings.clear();
      GetUiBackend()->WindowChanged(window);
      return 0;
    case LB_GETCOUNT:
      return static_cast<LRESULT>(control->strings.size());
    case WM_TIMER:
      if (wParam == TIMER_BALLOON) RemoveBalloonFrom(window);
      return 0;
    case WM_DESTROY:
      // Done here and not at WM_NCDESTROY, while the window and its record still exist for
      // stopping the timer and telling the backend.
      RemoveBalloonFrom(window);
      return 0;
    // The record ends here. Erasing and deleting under one lock keeps a thread inside CopyControl
    // from reading a record that is being deleted.
    case WM_NCDESTROY: {
      std::lock_guard<std::mutex> guard(Records().lock);
      Records().controls.erase(window);
      delete control;
      return 0;
    }
    case PBM_SETMARQUEE:
      // Marquee mode is kept as a style bit, so GetControlState and DescribeDialog report it with
      // the rest of the style.
      if (wParam) {
        control->style |= PBS_MARQUEE;
      } else {
        control->style &= ~static_cast<DWORD>(PBS_MARQUEE);
      }
      GetUiBackend()->WindowChanged(window);
      return TRUE;
    default:
      if (window->className == kComboBoxClass) {
        bool handled = false;
        LRESULT result = ComboMessage(control, message, wParam, lParam, &handled);
        if (handled) {
          // Messages that only ask for something change nothing on screen, so the backend is told
          // only after the others.
          if (message != CB_GETCOUNT && message != CB_GETCURSEL && message != CB_GETLBTEXT &&
              message != CB_GETLBTEXTLEN && message != CB_GETITEMDATA) {
            GetUiBackend()->WindowChanged(window);
          }
          return result;
        }
      }
      // The progress bar messages have consecutive numbers from PBM_SETRANGE to PBM_GETPOS, so one
      // range test catches them all; PBM_SETMARQUEE lies outside it and has its own case.
      if (message >= PBM_SETRANGE && message <= PBM_GETPOS) {
        LRESULT result = ProgressMessage(control, message, wParam, lParam);
        if (message != PBM_GETPOS && message != PBM_GETRANGE) GetUiBackend()->WindowChanged(window);
        return result;
      }
      return DefWindowProcA(window, message, wParam, lParam);
  }
}

LRESULT DialogProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    // MakeDialog passes the record as the creation parameter. From here on the window owns it, and
    // WM_NCDESTROY deletes it.
    auto* dialog = static_cast<_Dialog*>(reinterpret_cast<const CREATESTRUCTA*>(lParam)->lpCreateParams);
    std::lock_guard<std::mutex> guard(Records().lock);
    Records().dialogs[window] = dialog;
    return TRUE;
  }
  _Dialog* dialog = FindDialog(window);
  if (!dialog) return DefWindowProcA(window, message, wParam, lParam);
  // The caller's procedure sees each message first, but only once MakeDialog has set initialising.
  // It may destroy the dialog, which deletes the record, so below this line the record is used
  // only by WM_NCDESTROY itself.
  INT_PTR handled = dialog->initialising && dialog->procedure ? dialog->procedure(window, message, wParam, lParam) : 0;
  switch (message) {
    case WM_NCDESTROY: {
      std::lock_guard<std::mutex> guard(Records().lock);
      Records().dialogs.erase(window);
      delete dialog;
      return 0;
    }
    case WM_CLOSE:
      // A close the procedure did not handle becomes a press of Cancel. The window is not
      // destroyed here; that is up to the procedure's IDCANCEL handling.
      if (!handled) SendMessageA(window, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
      return 0;
    case WM_SETTEXT: {
      LRESULT result = DefWindowProcA(window, message, wParam, lParam);
      GetUiBackend()->WindowChanged(window);
      return result;
    }
    case WM_GETTEXT:
    // The default procedure's answer is returned even if the caller's procedure returned
    // something, because GetWindowTextA and GetWindowTextLengthA use the result as a length.
    case WM_GETTEXTLENGTH:
      return DefWindowProcA(window, message, wParam, lParam);
    default:
      return handled;
  }
}

// Must run before the first CreateWindowExA of a dialog. call_once makes later calls cheap and
// keeps two threads from registering the same classes.
void RegisterDialogClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    WNDCLASSA dialogClass = {};
    dialogClass.lpfnWndProc = DialogProcedure;
    dialogClass.lpszClassName = kDialogClass;
    FailUnless(RegisterClassA(&dialogClass));
    RegisterListViewClass();
    for (const char* name : {"Static", kEditClass, kButtonClass, kListBoxClass, kComboBoxClass, kProgressClass}) {
      WNDCLASSA controlClass = {};
      controlClass.lpfnWndProc = ControlProcedure;
      controlClass.lpszClassName = name;
      FailUnless(RegisterClassA(&controlClass));
    }
  });
}

// The template id of a name made with MAKEINTRESOURCE; 0 otherwise.
int TemplateIdOf(const char* templateName) {
  // MAKEINTRESOURCE puts a 16-bit id in the pointer's value, so 101 arrives as the pointer 0x65.
  // Anything above 0xFFFF is a real string, and names are not supported as template ids.
  uintptr_t value = reinterpret_cast<uintptr_t>(templateName);
  return value <= 0xFFFF ? static_cast<int>(value) : 0;
}

// Makes the dialog and its controls and sends WM_INITDIALOG; null when the
// template cannot be loaded.
HWND MakeDialog(const char* templateName, HWND owner, DLGPROC procedure, LPARAM parameter, bool modal) {
  const _DialogTemplate* dialogTemplate = FindDialogTemplate(TemplateIdOf(templateName));
  if (!dialogTemplate) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  RegisterDialogClasses();
  auto* record = new _Dialog{dialogTemplate, procedure, owner};
  // The template gives the client area; the window has its frame around it.
  const DWORD style = WS_POPUP | WS_CAPTION;
  RECT frame = FrameOfStyle(style);
  HWND dialog = CreateWindowExA(0, kDialogClass, dialogTemplate->caption.c_str(), style, 0, 0,
                                dialogTemplate->width + frame.left + frame.right,
                                dialogTemplate->height + frame.top + frame.bottom, nullptr, nullptr, nullptr, record);
  FailUnless(dialog);
  // Controls are stacked in template order, full width within a margin, each
  // row at most kRowHeight and all of them inside the client area.
  const int kMargin = 7, kRowHeight = 24, kGap = 4;
  int count = static_cast<int>(dialogTemplate->controls.size());
  // With a client height of 100 and 10 controls, (100 - 14) / 10 gives rows of 8; with 5 controls
  // and a height of 200 the result 37 is cut to 24. Counting at least one control avoids a
  // division by zero in an empty dialog.
  int row = std::clamp((dialogTemplate->height - 2 * kMargin) / std::max(count, 1), 1, kRowHeight);
  int width = std::max(dialogTemplate->width - 2 * kMargin, 1);
  for (int i = 0; i < count; ++i) {
    const _ControlTemplate& item = dialogTemplate->controls[static_cast<size_t>(i)];
    HWND control = CreateWindowExA(0, item.className.c_str(), item.text.c_str(), item.style, kMargin,
                                   kMargin + i * row, width, std::max(row - kGap, 1), dialog,
                                   reinterpret_cast<HMENU>(static_cast<intptr_t>(item.id)), nullptr, nullptr);
    FailUnless(control);
    std::lock_guard<std::mutex> guard(control->lock);
    // Written straight to the window under its lock, not through ShowWindow and EnableWindow, so
    // the backend is not told of a change for each control while the dialog is being built.
    control->visible = (item.style & WS_VISIBLE) != 0;
    control->enabled = (item.style & WS_DISABLED) == 0;
    record->items.push_back(control);
  }
  // Set only now that all controls exist, so the procedure's first message is WM_INITDIALOG and
  // GetDlgItem already works in it. It is not reset afterwards.
  record->initialising = true;
  HWND first = record->items.empty() ? nullptr : record->items.front();
  // As on Windows, a procedure that returns nonzero leaves the focus to the dialog, which gives it
  // to the first control; one that set the focus itself returns 0.
  if (SendMessageA(dialog, WM_INITDIALOG, reinterpret_cast<WPARAM>(first), parameter)) SetFocus(first);
  // The procedure may have destroyed the dialog during WM_INITDIALOG, so it is checked first. A
  // modal dialog is always shown, a modeless one only when its template has WS_VISIBLE; otherwise
  // the caller shows it.
  if (IsWindow(dialog) && (modal || dialogTemplate->style & WS_VISIBLE)) ShowWindow(dialog, SW_SHOW);
  return IsWindow(dialog) ? dialog : nullptr;
}

// A live window's flag, read or changed under its lock; returns the old value.
bool ExchangeFlag(HWND window, bool _Window::*flag, bool value, bool change) {
  // The flag is chosen by a pointer to member, so visibility and the enabled state share this
  // code. With change false, value is ignored. Callers check IsWindow before they come here.
  if (window == GetDesktopWindow()) return true;  // always shown and enabled
  std::lock_guard<std::mutex> guard(window->lock);
  bool old = window->*flag;
  if (change) window->*flag = value;
  return old;
}

}  // namespace

// ---------------------------------------------------------------------------

// Read under the records' lock: another thread may ask (a paint recorded
// from a connecting thread) while the dialog's thread destroys the dialog.
int GetDialogTemplateId(HWND window) {
  std::lock_guard<std::mutex> guard(Records().lock);
  auto found = Records().dialogs.find(window);
  // 0 also serves as the answer for a window that is not a dialog, which IsDialogMessageA relies
  // on.
  return found == Records().dialogs.end() ? 0 : found->second->dialogTemplate->id;
}

// Copied under the records' lock: another thread may look for a control
// (GetDlgItem) while the dialog's thread destroys the dialog.
std::vector<HWND> GetDialogItems(HWND window) {
  std::lock_guard<std::mutex> guard(Records().lock);
  auto found = Records().dialogs.find(window);
  return found == Records().dialogs.end() ? std::vector<HWND>() : found->second->items;
}

bool IsDialogEnded(HWND window) {
  std::lock_guard<std::mutex> guard(Records().lock);
  auto found = Records().dialogs.find(window);
  // A window without a dialog record, such as a dialog already destroyed, counts as ended.
  return found == Records().dialogs.end() || found->second->ended;
}

INT_PTR DialogBoxParamA(HINSTANCE, const char* templateName, HWND owner, DLGPROC procedure, LPARAM parameter) {
  // Returns once the dialog is built and shown; the wait for EndDialog is the backend's
  // RunModalDialog below.
  HWND dialog = MakeDialog(templateName, owner, procedure, parameter, true);
  if (!dialog) return -1;
  // The owner takes no input while its modal dialog is open.
  bool disabledOwner = IsWindowEnabled(owner) && !EnableWindow(owner, FALSE);
  GetUiBackend()->RunModalDialog(dialog);
  // The result is in the record, which DestroyWindow deletes through WM_NCDESTROY, so it is copied
  // out first.
  INT_PTR result = FindDialog(dialog)->result;
  DestroyWindow(dialog);
  // Only an owner that this call disabled is enabled again. One that was disabled before, by
  // another modal dialog for instance, stays so.
  if (disabledOwner) EnableWindow(owner, TRUE);
  return result;
}

HWND CreateDialogParamA(HINSTANCE, const char* templateName, HWND owner, DLGPROC procedure, LPARAM parameter) {
  return MakeDialog(templateName, owner, procedure, parameter, false);
}

BOOL EndDialog(HWND window, INT_PTR result) {
  _Dialog* dialog = FindDialog(window);
  if (!dialog) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // Only marks and hides the dialog. DialogBoxParamA destroys a modal one after its loop sees the
  // mark; a modeless one lives on until its owner calls DestroyWindow.
  dialog->ended = true;
  dialog->result = result;
  ShowWindow(window, SW_HIDE);
  return TRUE;
}

HWND GetDlgItem(HWND window, int id) {
  // Searches a copy of the list in template order, so of two controls with the same id the first
  // is found.
  for (HWND item : GetDialogItems(window)) {
    if (GetDlgCtrlID(item) == id) return item;
  }
  SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
  return nullptr;
}

// Read under the records' lock, for the same reason as the dialog's items.
int GetDlgCtrlID(HWND control) {
  {
    std::lock_guard<std::mutex> guard(Records().lock);
    auto found = Records().controls.find(control);
    if (found != Records().controls.end()) return found->second->id;
  }
  // A list view keeps its records apart.
  return GetListViewControlId(control);
}

BOOL SetDlgItemTextA(HWND dialog, int id, const char* text) { return SetWindowTextA(GetDlgItem(dialog, id), text); }

UINT GetDlgItemTextA(HWND dialog, int id, char* text, int size) {
  HWND item = GetDlgItem(dialog, id);
  if (!item) {
    if (text && size > 0) *text = '\0';
    return 0;
  }
  return static_cast<UINT>(GetWindowTextA(item, text, size));
}

BOOL CheckDlgButton(HWND dialog, int id, UINT check) {
  HWND item = GetDlgItem(dialog, id);
  if (!item) return FALSE;
  // BM_SETCHECK changes the state without notifying the dialog, so this can be called from a
  // BN_CLICKED handler without starting another one.
  SendMessageA(item, BM_SETCHECK, check, 0);
  return TRUE;
}

UINT IsDlgButtonChecked(HWND dialog, int id) {
  HWND item = GetDlgItem(dialog, id);
  return item ? static_cast<UINT>(SendMessageA(item, BM_GETCHECK, 0, 0)) : BST_UNCHECKED;
}

LRESULT SendDlgItemMessageA(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam) {
  HWND item = GetDlgItem(dialog, id);
  return item ? SendMessageA(item, message, wParam, lParam) : 0;
}

BOOL SetWindowTextA(HWND window, const char* text) {
  if (!IsWindow(window)) return FALSE;
  // Goes through the window procedure, so setting an edit's text sends EN_CHANGE to its dialog
  // even when the text is the same. A handler that sets the same edit's text is therefore called
  // again and needs a guard of its own.
  return static_cast<BOOL>(SendMessageA(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)));
}

int GetWindowTextA(HWND window, char* text, int size) {
  if (!text || size <= 0) return 0;
  *text = '\0';
  if (!IsWindow(window)) return 0;
  return static_cast<int>(SendMessageA(window, WM_GETTEXT, static_cast<WPARAM>(size), reinterpret_cast<LPARAM>(text)));
}

int GetWindowTextLengthA(HWND window) {
  return IsWindow(window) ? static_cast<int>(SendMessageA(window, WM_GETTEXTLENGTH, 0, 0)) : 0;
}

int GetClassNameA(HWND window, char* name, int size) {
  if (!IsWindow(window) || !name || size <= 0) return 0;
  // One byte is kept for the terminator: with a size of 4, "#32770" is cut to "#32" and 3 is
  // returned.
  size_t length = std::min(window->className.size(), static_cast<size_t>(size) - 1);
  window->className.copy(name, length);
  name[length] = '\0';
  return static_cast<int>(length);
}

HWND GetParent(HWND window) {
  if (!IsWindow(window)) return nullptr;
  // A dialog's window has no parent of its own, so its owner is answered from the record; controls
  // answer the window they were created in.
  if (_Dialog* dialog = FindDialog(window)) return dialog->owner;
  return window->parent;
}

BOOL EnableWindow(HWND window, BOOL enable) {
  if (!IsWindow(window)) return FALSE;
  bool was = ExchangeFlag(window, &_Window::enabled, enable != FALSE, true);
  if (was != (enable != FALSE)) GetUiBackend()->WindowChanged(window);
  // As on Windows, the result tells whether the window was disabled before, not whether the call
  // worked. DialogBoxParamA depends on this.
  return !was;
}

BOOL IsWindowEnabled(HWND window) { return IsWindow(window) && ExchangeFlag(window, &_Window::enabled, false, false); }

BOOL ShowWindow(HWND window, int command) {
  if (!IsWindow(window)) return FALSE;
  bool visible = command != SW_HIDE;
  bool was = ExchangeFlag(window, &_Window::visible, visible, true);
  _Dialog* dialog = FindDialog(window);
  // The first showing is announced as DialogShown even if the visible flag was already set; later
  // calls report only a real change.
  if (visible && dialog && !dialog->shown) {
    dialog->shown = true;
    GetUiBackend()->DialogShown(window);
  } else if (was != visible) {
    GetUiBackend()->WindowChanged(window);
  }
  return was;
}

BOOL IsWindowVisible(HWND window) { return IsWindow(window) && ExchangeFlag(window, &_Window::visible, false, false); }


HWND SetFocus(HWND window) {
  HWND previous = GetFocus();
  tFocus = window;
  // The backend is told only when the focus really moves to a control with a record here. A focus
  // move the user made arrives as kControlFocusMessage and sets tFocus directly, so it is not sent
  // back to the backend.
  if (window && window != previous && FindControl(window)) GetUiBackend()->FocusChanged(window);
  return previous;
}

// The focused window may have been destroyed since, so it is checked at each call and not cleared
// on destruction.
HWND GetFocus() { return IsWindow(tFocus) ? tFocus : nullptr; }

void ShowBalloonTip(HWND control, const char* title, const char* text, int icon, bool) {
  if (!IsWindow(control)) return;
  // There is one balloon for the whole process, so any other goes first, along with its timer.
  RemoveBalloonFrom(nullptr);
  {
    BalloonT& balloon = Balloon();
    std::lock_guard<std::mutex> guard(balloon.lock);
    balloon.control = control;
    balloon.title = title ? title : "";
    balloon.text = text ? text : "";
  }
  // Timer and focus belong to a thread, so both are set only when the caller runs on the control's
  // own thread. ControlProcedure takes the balloon away when the 3000 ms are over; shown from
  // another thread, it stays until it is replaced, removed or its control is destroyed.
  if (GetWindowThreadProcessId(control, nullptr) == GetCurrentThreadId()) {
    SetTimer(control, TIMER_BALLOON, 3000, nullptr);
    SetFocus(control);
  }
  GetUiBackend()->BalloonShown(control, title ? title : "", text ? text : "", icon);
}

void RemoveBalloonTip() { RemoveBalloonFrom(nullptr); }

HWND GetBalloonControl(std::string* title, std::string* text) {
  BalloonT& balloon = Balloon();
  std::lock_guard<std::mutex> guard(balloon.lock);
  // Without a balloon the result is null and the caller's strings are left as they were.
  if (balloon.control) {
    if (title) *title = balloon.title;
    if (text) *text = balloon.text;
  }
  return balloon.control;
}

void RegisterDialogTemplate(const _DialogTemplate& made) {
  std::lock_guard<std::mutex> guard(gTemplatesLock);
  auto& loaded = LoadedTemplates();
  // The first template for an id stays. Replacing it would free one that open dialogs still point
  // to.
  if (!loaded.count(made.id)) loaded[made.id] = std::make_unique<_DialogTemplate>(made);
}

void SelectDialogListItem(HWND dialog, int id, int index) {
  HWND item = GetDlgItem(dialog, id);
  _Control* control = item ? FindControl(item) : nullptr;
  // Acts as the user's choice, with both notifications, and does nothing for other control
  // classes, a disabled list or an index out of range.
  if (control && item->className == kComboBoxClass) ChooseComboItem(item, control, index);
}

void PressDialogButton(HWND dialog, int id) {
  HWND control = GetDlgItem(dialog, id);
  if (control) {
    SendMessageA(control, BM_CLICK, 0, 0);
  } else {
    // Without a control of that id the command is sent anyway, so a dialog can be cancelled though
    // its template has no Cancel button. With a control, BM_CLICK applies, and a disabled button
    // does nothing.
    SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED), 0);
  }
}

_ControlState GetControlState(HWND window) {
  _ControlState state;
  _Control* control = FindControl(window);
  // List views have no record here, so their state is put together from DescribeListView and the
  // window itself.
  if (!control && IsWindow(window) && window->className == kListViewClass) {
    // A list view shows its items' texts, as a list box does.
    _ListViewState list = DescribeListView(window);
    state.window = window;
    state.id = GetListViewControlId(window);
    state.className = kListViewClass;
    state.strings = list.texts;
    state.selected = list.selected;
    std::lock_guard<std::mutex> guard(window->lock);
    state.style = window->style;
    state.enabled = window->enabled;
    state.visible = window->visible;
    return state;
  }
  if (!control) return state;
  state.window = window;
  state.id = control->id;
  state.className = window->className;
  state.style = control->style;
  state.check = control->check;
  // Only marks the control as secret: the text copied below is not masked, unlike in
  // DescribeDialog.
  state.secret = control->passwordChar != 0;
  state.rangeLow = control->rangeLow;
  state.rangeHigh = control->rangeHigh;
  state.position = control->position;
  state.strings = control->strings;
  state.selected = control->selected;
  std::lock_guard<std::mutex> guard(window->lock);
  state.text = window->title;
  state.enabled = window->enabled;
  state.visible = window->visible;
  return state;
}

// Takes a snapshot of the dialog: caption, place, each control's state, and in text the non-empty
// control texts joined by line breaks. Controls reading "Name", "" and "OK" give two lines, "Name"
// and "OK". Texts are cut to the buffer's 4096 bytes, terminator included.
_UiEvent DescribeDialog(HWND dialog) {
  _UiEvent shown{"dialog", "", "", 0, 0};
  char buffer[4096];
  GetWindowTextA(dialog, buffer, sizeof buffer);
  shown.caption = buffer;
  shown.id = GetDialogTemplateId(dialog);
  RECT placed;
  if (GetWindowRect(dialog, &placed)) {
    shown.x = placed.left;
    shown.y = placed.top;
  }
  for (HWND item : GetDialogItems(dialog)) {
    GetWindowTextA(item, buffer, sizeof buffer);
    // Copied under the records' lock: a paint may be recorded from another
    // thread while the dialog's own thread destroys its controls, and a
    // control that is gone is left out.
    _Control control;
    if (!CopyControl(item, &control)) continue;
    // A secret edit shows its password character for each character typed.
    if (control.passwordChar) memset(buffer, control.passwordChar, strlen(buffer));
    _UiItem described{control.id, item->className, buffer, control.style, control.check,
                      IsWindowEnabled(item) != FALSE, IsWindowVisible(item) != FALSE};
    if (item->className == kProgressClass) {
      described.position = control.position;
      described.rangeMax = control.rangeHigh;
    }
    if (item->className == kComboBoxClass) {
      described.strings = control.strings;
      described.selected = control.selected;
      // A drop-down list shows its selected item.
      if (control.selected >= 0) {
        // Written to buffer as well as to the item, so that the line added to the dialog's text
        // below also shows the selection and not the window's own title.
        snprintf(buffer, sizeof buffer, "%s", control.strings[static_cast<size_t>(control.selected)].c_str());
        described.text = buffer;
      }
    }
    shown.items.push_back(described);
    if (*buffer) shown.text += std::string(shown.text.empty() ? "" : "\n") + buffer;
  }
  return shown;
}

BOOL IsDialogMessageA(HWND dialog, MSG* message) {
  if (!dialog || !message || !GetDialogTemplateId(dialog) || !IsWindow(message->hwnd)) return FALSE;
  // The message's window is the dialog or lies below it; controls of
  // controls are reached through their parents, a few levels at most.
  HWND window = message->hwnd;
  // Climbs from the message's window until it meets the dialog. The depth limit ends the walk in
  // any case, and a window outside the dialog ends at null or at the limit.
  for (int depth = 0; window && window != dialog && depth < kMaxWindowNesting; ++depth) window = window->parent;
  if (window != dialog) return FALSE;
  // The message is dispatched here, so a caller that gets TRUE must not dispatch it again.
  DispatchMessageA(message);
  return TRUE;
}

BOOL UpdateWindow(HWND window) {
  if (!IsLocalWindowOrDesktop(window)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  GetUiBackend()->WindowPainted(window);
  return TRUE;
}

// A null window stands for the whole desktop on Windows; here it succeeds without painting
// anything.
BOOL RedrawWindow(HWND window, const RECT*, void*, UINT) { return window ? UpdateWindow(window) : TRUE; }

BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* controls) {
  // Only the structure's size is checked. The control classes are registered by the first dialog
  // made, whether or not this was called.
  if (!controls || controls->dwSize != sizeof(INITCOMMONCONTROLSEX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}
