// The headless backend: what would be shown is recorded and printed to
// standard error, and message boxes are answered by the responder or by the
// default rule of ui.h.
#include "platform/ui/headless.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "platform/console.h"
#include "platform/ui/backend.h"
#include "platform/ui/shell.h"
#include "platform/ui/window.h"

namespace {

enum : UINT { kButtonsMask = 0xF };

struct HeadlessStateT {
  std::mutex lock;
  std::vector<_UiEvent> events;
  std::function<int(const _UiEvent&)> responder;
  std::map<int, std::function<void(HWND, const _UiEvent&)>> dialogResponders;
  std::function<UINT(const _UiEvent&)> menuResponder;
  std::set<int> keysDown;
  std::map<HWND, std::string> typed;  // text a test typed, until its control reads it
  RECT screen = {0, 0, 1920, 1080};
  RECT taskbar = {0, 1040, 1920, 1080};
  UINT taskbarEdge = ABE_BOTTOM;
};

HeadlessStateT& State() {
  static HeadlessStateT* state = new HeadlessStateT;  // outlives every thread's last box
  return *state;
}

int DefaultAnswer(UINT type) {
  switch (type & kButtonsMask) {
    case MB_OK:
      return IDOK;
    case MB_YESNO:
      return IDNO;
    default:
      return IDCANCEL;
  }
}

void RecordUiEvent(const _UiEvent& event) {
  HeadlessStateT& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  state.events.push_back(event);
}

void MeasureHeadlessMessageBox(const char*, const char*, UINT, int* width, int* height) {
  *width = kHeadlessMessageBoxWidth;
  *height = kHeadlessMessageBoxHeight;
}

int ShowHeadlessMessageBox(HWND, const char* text, const char* caption, UINT type, POINT at) {
  _UiEvent shown{"messagebox", caption ? caption : "Error", text ? text : "", type, 0, 0, {}};
  shown.x = at.x;
  shown.y = at.y;
  std::function<int(const _UiEvent&)> responder;
  {
    HeadlessStateT& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    responder = state.responder;
  }
  fprintf(stderr, "%s: %s\n", shown.caption.c_str(), shown.text.c_str());
  // The responder runs outside the lock: it may take the record itself.
  shown.answer = responder ? responder(shown) : DefaultAnswer(type);
  RecordUiEvent(shown);
  return shown.answer;
}

// How many times a dialog's responder is asked while the dialog stays open.
const int kResponderRounds = 8;
// The system's prompts that the terminal answers: password, keyboard-
// interactive, banner, password change, the unknown and changed host key,
// the file dialogs (their name asked as a line) and the icon chooser.
const std::set<int> kTerminalDialogs = {9,   116, 117, 118, 105, 140, kOpenFileDialog, kSaveFileDialog,
                                        kIconPickerDialog};

bool HasDialogResponder(int id) {
  HeadlessStateT& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  return state.dialogResponders.count(id) != 0;
}

void RecordDialog(HWND dialog) {
  _UiEvent shown = DescribeDialog(dialog);
  // A prompt the terminal answers is printed once, as its questions.
  bool terminal = kTerminalDialogs.count(shown.id) && isatty(STDIN_FILENO) && !HasDialogResponder(shown.id);
  if (!terminal) fprintf(stderr, "%s: %s\n", shown.caption.c_str(), shown.text.c_str());
  RecordUiEvent(shown);
}

// A visible dialog's paint is recorded with what it shows; other windows
// have nothing to show.
void RecordPaint(HWND window) {
  if (!GetDialogTemplateId(window) || !IsWindowVisible(window)) return;
  _UiEvent shown = DescribeDialog(window);
  shown.kind = "paint";
  RecordUiEvent(shown);
}

void RecordBalloon(HWND control, const char* title, const char* text, int icon) {
  fprintf(stderr, "%s: %s\n", title, text);
  RecordUiEvent(_UiEvent{"balloon", title, text, static_cast<UINT>(icon), 0, GetDlgCtrlID(control), {}});
}

// Serves what was posted or sent to the thread meanwhile (timers included).
void ServePendingMessages() {
  MSG message;
  for (int served = 0; served < 1000 && PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE); ++served) {
    if (message.message != WM_QUIT) DispatchMessageA(&message);
  }
}

std::string WithoutAccelerator(const std::string& label) {
  std::string plain;
  for (size_t i = 0; i < label.size(); ++i) {
    if (label[i] == '&' && i + 1 < label.size()) ++i;
    plain.push_back(label[i]);
  }
  return plain;
}

// A check box's label as a question: "&Save Password" -> "Save password?".
std::string QuestionOf(const std::string& label) {
  std::string question = WithoutAccelerator(label);
  while (!question.empty() && (question.back() == '.' || question.back() == ':' || question.back() == ' ')) {
    question.pop_back();
  }
  for (size_t i = 1; i < question.size(); ++i) question[i] = static_cast<char>(tolower(question[i]));
  return question + "?";
}

// Reads a line from standard input (echo off when secret); false at the end
// of input.
bool ReadTerminalLine(const std::string& prompt, bool secret, std::string* line) {
  bool restore = secret && TurnConsoleEchoOff(STDIN_FILENO, TCSANOW);
  fprintf(stderr, "%s", prompt.c_str());
  fflush(stderr);
  line->clear();
  char c = 0;
  ssize_t got = 0;
  while (line->size() < 4096 && (got = read(STDIN_FILENO, &c, 1)) == 1 && c != '\n') {
    if (c != '\r') line->push_back(c);
  }
  if (restore) {
    RestoreConsoleEcho();
    fprintf(stderr, "\n");
  }
  return got == 1;
}

// Answers the dialog from the terminal: texts are printed, each enabled edit
// is asked for with the static text before it as its prompt (an empty answer
// keeps a visible edit's text), each check box as a yes/no question, and
// then OK is pressed, or the button chosen when there are others (an empty
// line is Cancel where there is one: a bare Enter never commits to anything
// on a terminal). False at the end of input.
bool AnswerFromTerminal(HWND dialog) {
  _UiEvent shown = DescribeDialog(dialog);
  fprintf(stderr, "\n%s\n", shown.caption.c_str());
  std::vector<std::pair<int, std::string>> buttons;
  std::string label;
  for (size_t i = 0; i < shown.items.size(); ++i) {
    const _UiItem& item = shown.items[i];
    if (!item.visible) continue;
    HWND control = GetDlgItem(dialog, item.id);
    bool editable = item.className == "Edit" && item.enabled && !(item.style & ES_READONLY);
    const _UiItem* next = i + 1 < shown.items.size() ? &shown.items[i + 1] : nullptr;
    std::string answer;
    if (item.className == "Static") {
      bool labelsEdit = next && next->className == "Edit" && next->visible && !(next->style & ES_READONLY);
      if (labelsEdit) {
        label = WithoutAccelerator(item.text);
      } else if (!item.text.empty()) {
        fprintf(stderr, "%s\n", item.text.c_str());
      }
    } else if (item.className == "Edit" && !editable) {
      fprintf(stderr, "%s%s\n", label.c_str(), item.text.c_str());
      label.clear();
    } else if (editable) {
      bool secret = SendMessageA(control, EM_GETPASSWORDCHAR, 0, 0) != 0;
      std::string prompt = label.empty() ? ">" : label;
      if (prompt.back() != ' ') prompt += ' ';
      if (!secret && !item.text.empty()) prompt += "[" + item.text + "] ";
      if (!ReadTerminalLine(prompt, secret, &answer)) return false;
      if (secret || !answer.empty()) SetWindowTextA(control, answer.c_str());
      label.clear();
    } else if (item.className == "Button" && ((item.style & BS_TYPEMASK) == BS_AUTOCHECKBOX ||
                                              (item.style & BS_TYPEMASK) == BS_AUTO3STATE)) {
      // Asked as a question whose bare Enter is no, whatever the box
      // showed: nothing is saved or ignored unless the user says so.
      if (!ReadTerminalLine(QuestionOf(item.text) + " [y/N] ", false, &answer)) return false;
      SendMessageA(control, BM_SETCHECK, !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y'), 0);
    } else if (item.className == "Button" && (item.style & BS_TYPEMASK) <= BS_DEFPUSHBUTTON && item.enabled) {
      buttons.emplace_back(item.id, WithoutAccelerator(item.text));
    }
  }
  bool plain = true;
  for (const auto& button : buttons) plain = plain && (button.first == IDOK || button.first == IDCANCEL);
  if (plain) {
    PressDialogButton(dialog, IDOK);
    return true;
  }
  size_t cancel = 0;  // its number in the list, 0 for none
  for (size_t i = 0; i < buttons.size(); ++i) {
    fprintf(stderr, "  %zu) %s\n", i + 1, buttons[i].second.c_str());
    if (buttons[i].first == IDCANCEL) cancel = i + 1;
  }
  if (cancel) fprintf(stderr, "An empty answer is %s.\n", buttons[cancel - 1].second.c_str());
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string answer;
    if (!ReadTerminalLine("Choose: ", false, &answer)) return false;
    size_t choice = answer.empty() ? cancel : strtoul(answer.c_str(), nullptr, 10);
    if (choice >= 1 && choice <= buttons.size()) {
      PressDialogButton(dialog, buttons[choice - 1].first);
      return true;
    }
  }
  return false;
}

std::atomic<bool> gDesktopPrompts{false};

void RunHeadlessModalDialog(HWND dialog) {
  int id = GetDialogTemplateId(dialog);
  std::function<void(HWND, const _UiEvent&)> responder;
  {
    HeadlessStateT& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    auto found = state.dialogResponders.find(id);
    if (found != state.dialogResponders.end()) responder = found->second;
  }
  bool terminal = !responder && kTerminalDialogs.count(id) && isatty(STDIN_FILENO);
  for (int round = 0; round < kResponderRounds && !IsDialogEnded(dialog); ++round) {
    if (responder) {
      responder(dialog, DescribeDialog(dialog));
    } else if (!terminal || !AnswerFromTerminal(dialog)) {
      break;
    }
    ServePendingMessages();
  }
  // Unanswered: Cancel (Esc), and when the procedure ignores that, the
  // dialog ends with IDCANCEL all the same.
  if (!IsDialogEnded(dialog)) PressDialogButton(dialog, IDCANCEL);
  if (!IsDialogEnded(dialog)) EndDialog(dialog, IDCANCEL);
}

void WaitForHeadlessMessages(HANDLE wake, DWORD milliseconds) { WaitForSingleObject(wake, milliseconds); }

void PrintMenu(const std::vector<_UiMenuItem>& items, int depth) {
  for (const _UiMenuItem& item : items) {
    std::string line = item.separator ? "----" : WithoutAccelerator(item.text);
    if (item.checked) line += " [x]";
    if (item.grayed) line += " (grayed)";
    fprintf(stderr, "%*s%s\n", 2 * depth + 2, "", line.c_str());
    PrintMenu(item.submenu, depth + 1);
  }
}

UINT TrackHeadlessMenu(HWND owner, HMENU menu, POINT) {
  _UiEvent shown{"menu", "", "", 0, 0, 0, {}, DescribeMenu(menu), owner};
  std::function<UINT(const _UiEvent&)> responder;
  {
    HeadlessStateT& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    responder = state.menuResponder;
  }
  fprintf(stderr, "menu:\n");
  PrintMenu(shown.menu, 0);
  // The responder runs outside the lock: it may take the record itself.
  UINT command = responder ? responder(shown) : 0;
  shown.answer = static_cast<int>(command);
  RecordUiEvent(shown);
  return command;
}

bool IsHeadlessKeyDown(int key) {
  HeadlessStateT& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  return state.keysDown.count(key) != 0;
}

// There is no pointer: it rests at the screen's origin.
void GetHeadlessPointer(POINT* point) { *point = POINT{0, 0}; }

void RecordTrayIcon(DWORD change, HWND window, UINT id, HICON icon, const char* tip) {
  fprintf(stderr, "tray: %s\n", tip);
  _UiEvent shown{"tray", "", tip, 0, static_cast<int>(change), static_cast<int>(id), {}, {}, window};
  shown.icon = GetIconResourceId(icon);
  RecordUiEvent(shown);
}

void RecordTrayBalloon(HWND window, UINT id, const char* title, const char* text, DWORD flags) {
  fprintf(stderr, "%s: %s\n", title, text);
  RecordUiEvent(_UiEvent{"tray-balloon", title, text, flags, 0, static_cast<int>(id), {}, {}, window});
}

bool IsEmptyRect(const RECT& rect) { return rect.right <= rect.left || rect.bottom <= rect.top; }

void GetHeadlessScreen(RECT* screen, RECT* workArea) {
  HeadlessStateT& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  *screen = *workArea = state.screen;
  if (IsEmptyRect(state.taskbar)) return;
  switch (state.taskbarEdge) {
    case ABE_LEFT:
      workArea->left = std::max(workArea->left, state.taskbar.right);
      break;
    case ABE_TOP:
      workArea->top = std::max(workArea->top, state.taskbar.bottom);
      break;
    case ABE_RIGHT:
      workArea->right = std::min(workArea->right, state.taskbar.left);
      break;
    default:
      workArea->bottom = std::min(workArea->bottom, state.taskbar.top);
      break;
  }
}

bool GetHeadlessTaskbar(RECT* taskbar, UINT* edge) {
  HeadlessStateT& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  *taskbar = state.taskbar;
  *edge = state.taskbarEdge;
  return !IsEmptyRect(state.taskbar);
}

// A classic dialog frame and caption, and small icons of 16 pixels.
int GetHeadlessSystemMetric(int index) {
  RECT screen, work;
  switch (index) {
    case SM_CXSCREEN:
    case SM_CYSCREEN:
      GetHeadlessScreen(&screen, &work);
      return index == SM_CXSCREEN ? screen.right - screen.left : screen.bottom - screen.top;
    case SM_CXDLGFRAME:
    case SM_CYDLGFRAME:
      return 3;
    case SM_CYCAPTION:
      return 23;
    case SM_CXSMICON:
    case SM_CYSMICON:
      return 16;
    default:
      return 0;
  }
}

// Hidden windows have nothing to show.
void IgnoreWindow(HWND) {}

// Only a test types into a headless control (TypeDialogItemText).
bool ReadTypedInput(HWND control, std::string* text) {
  HeadlessStateT& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  auto found = state.typed.find(control);
  if (found == state.typed.end()) return false;
  *text = std::move(found->second);
  state.typed.erase(found);
  return true;
}

const _UiBackend kHeadlessBackend = {"headless",
                                     MeasureHeadlessMessageBox,
                                     ShowHeadlessMessageBox,
                                     GetHeadlessScreen,
                                     GetHeadlessTaskbar,
                                     GetHeadlessSystemMetric,
                                     WaitForHeadlessMessages,
                                     IgnoreWindow,
                                     IgnoreWindow,
                                     RecordDialog,
                                     RecordPaint,
                                     RunHeadlessModalDialog,
                                     IgnoreWindow,
                                     IgnoreWindow,
                                     ReadTypedInput,
                                     RecordBalloon,
                                     TrackHeadlessMenu,
                                     IsHeadlessKeyDown,
                                     GetHeadlessPointer,
                                     RecordTrayIcon,
                                     RecordTrayBalloon};

}  // namespace

const _UiBackend* GetHeadlessUiBackend() { return &kHeadlessBackend; }

void PreferDesktopPrompts(bool desktop) { gDesktopPrompts = desktop; }

bool IsAnsweredOnTerminal(HWND dialog) {
  return !gDesktopPrompts && kTerminalDialogs.count(GetDialogTemplateId(dialog)) && isatty(STDIN_FILENO);
}

std::vector<_UiEvent> TakeUiEvents() {
  HeadlessStateT& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  return std::exchange(state.events, {});
}

void SetMessageBoxResponder(std::function<int(const _UiEvent& shown)> responder) {
  HeadlessStateT& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  state.responder = std::move(responder);
}

void SetDialogResponder(int dialogId, std::function<void(HWND dialog, const _UiEvent& shown)> responder) {
  HeadlessStateT& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  if (responder) {
    state.dialogResponders[dialogId] = std::move(responder);
  } else {
    state.dialogResponders.erase(dialogId);
  }
}

void ClearDialogResponders() {
  HeadlessStateT& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  state.dialogResponders.clear();
}

void SetMenuResponder(std::function<UINT(const _UiEvent& shown)> responder) {
  HeadlessStateT& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  state.menuResponder = std::move(responder);
}

void TypeDialogItemText(HWND dialog, int id, const char* text) {
  HWND control = GetDlgItem(dialog, id);
  if (!control || !IsWindowEnabled(control)) return;
  {
    HeadlessStateT& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.typed[control] = text ? text : "";
  }
  SendMessageA(control, kControlInputMessage, 0, 0);
}

void SetKeyDown(int key, bool down) {
  HeadlessStateT& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  if (down) {
    state.keysDown.insert(key);
  } else {
    state.keysDown.erase(key);
  }
}

void SetHeadlessScreen(RECT screen, RECT taskbar, UINT edge) {
  HeadlessStateT& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  state.screen = screen;
  state.taskbar = taskbar;
  state.taskbarEdge = edge;
}
