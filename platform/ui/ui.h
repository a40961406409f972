// The user-interface layer: Win32-shaped windows, messages and dialogs over
// a backend (headless today; GTK later). The system's code reaches the
// user's screen only through these calls.
#pragma once

#include <cstdint>

#include "platform/wintypes.h"


// A window; null is "no window" (the desktop as an owner).
struct _Window;
typedef _Window* HWND;

// Message box styles and results, with the Win32 values.
enum : UINT {
  MB_OK = 0x0,
  MB_OKCANCEL = 0x1,
  MB_YESNOCANCEL = 0x3,
  MB_YESNO = 0x4,
  MB_RETRYCANCEL = 0x5,
  MB_ICONERROR = 0x10,
  MB_ICONQUESTION = 0x20,
  MB_ICONWARNING = 0x30,
  MB_ICONINFORMATION = 0x40,
  MB_DEFBUTTON2 = 0x100,
  MB_SYSTEMMODAL = 0x1000,
  MB_TASKMODAL = 0x2000,
  MB_SETFOREGROUND = 0x10000,
  MB_TOPMOST = 0x40000,
};

enum : int {
  IDOK = 1,
  IDCANCEL = 2,
  IDABORT = 3,
  IDRETRY = 4,
  IDIGNORE = 5,
  IDYES = 6,
  IDNO = 7,
};

// Shows a modal message box on the calling thread and returns the button
// chosen. Headless: the box is recorded and printed to standard error, and
// the responder (if any) chooses the button; without one the answer is
// IDOK for a box that has only OK, else IDCANCEL (IDNO for a yes/no box).
int MessageBoxA(HWND owner, const char* text, const char* caption, UINT type);

// A message box centred over its owner's window (the desktop when there is
// none, or the owner is not a window of this process), kept at x, y >= 0
// and within the work area's right and bottom edges. Same answers as
// MessageBoxA, whose boxes are centred on the desktop the same way.
int CenteredMessageBox(HWND owner, const char* text, const char* caption, UINT type);

// ---------------------------------------------------------------------------
// Windows found across processes.
//
// A published window of a class is reachable from every process of the user
// through the Unix socket $QUILLMERE_RUNTIME/windows/<class>, served by a
// thread of the publishing process. One window of a class is published at a
// time.

// Publishes a window of this process. Null with ERROR_ALREADY_EXISTS when a
// live window of the class is published already (by any process),
// ERROR_INVALID_PARAMETER for a class name that is empty, contains a slash
// or is too long for a socket name.
HWND PublishWindow(const char* className, const char* title);
// Withdraws a window published by this process and frees it.
void WithdrawWindow(HWND window);

// The published window of the class whose title equals title exactly (any
// title when title is null); with className null, the first such window of
// any class. Null when there is none. A window of another process is a
// handle of this process that stays valid for the process's lifetime.
HWND FindWindowA(const char* className, const char* title);

// ---------------------------------------------------------------------------
// Window classes, windows, messages and timers.
//
// Each thread that makes a window or calls a message function gets a message
// queue. Posted messages wait in it in the order they were posted; messages
// sent from other threads are answered first, while the thread is inside
// GetMessageA, PeekMessageA or its own cross-thread SendMessageA; WM_QUIT and
// due timers come after the posted messages. A window belongs to the thread
// that made it: only that thread destroys it, and its remaining windows are
// destroyed when the thread ends.

typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t UINT_PTR;
typedef WORD ATOM;
typedef void* HINSTANCE;
typedef void* HICON;
typedef void* HCURSOR;
typedef void* HBRUSH;
typedef void* HMENU;

typedef LRESULT (*WNDPROC)(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
typedef void (*TIMERPROC)(HWND window, UINT message, UINT_PTR id, DWORD time);

struct POINT {
  LONG x;
  LONG y;
};

struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};

// Only lpfnWndProc, cbWndExtra, hIcon and lpszClassName are used.
struct WNDCLASSA {
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  const char* lpszMenuName;
  const char* lpszClassName;
};

// What WM_NCCREATE and WM_CREATE carry in lParam.
struct CREATESTRUCTA {
  void* lpCreateParams;
  HINSTANCE hInstance;
  HMENU hMenu;
  HWND hwndParent;
  int cy;
  int cx;
  int y;
  int x;
  LONG style;
  const char* lpszName;
  const char* lpszClass;
  DWORD dwExStyle;
};

enum : UINT {
  WM_NULL = 0x0000,
  WM_CREATE = 0x0001,
  WM_DESTROY = 0x0002,
  WM_SETTEXT = 0x000C,
  WM_GETTEXT = 0x000D,
  WM_GETTEXTLENGTH = 0x000E,
  WM_CLOSE = 0x0010,
  WM_NOTIFY = 0x004E,
  WM_QUIT = 0x0012,
  WM_NCCREATE = 0x0081,
  WM_NCDESTROY = 0x0082,
  WM_INITDIALOG = 0x0110,
  WM_COMMAND = 0x0111,
  WM_TIMER = 0x0113,
  WM_USER = 0x0400,
  WM_APP = 0x8000,
};

enum : UINT { PM_NOREMOVE = 0x0, PM_REMOVE = 0x1 };
enum : int { GWLP_WNDPROC = -4, GWLP_USERDATA = -21 };
enum : int { CW_USEDEFAULT = static_cast<int>(0x80000000) };
enum : UINT { USER_TIMER_MINIMUM = 0xA, USER_TIMER_MAXIMUM = 0x7FFFFFFF };

// The UI layer's own error codes, with the Win32 values.
enum : LONG {
  ERROR_INVALID_WINDOW_HANDLE = 1400,
  ERROR_CANNOT_FIND_WND_CLASS = 1407,
  ERROR_CLASS_ALREADY_EXISTS = 1410,
  ERROR_CLASS_DOES_NOT_EXIST = 1411,
  ERROR_CONTROL_ID_NOT_FOUND = 1421,
  ERROR_INVALID_THREAD_ID = 1444,
  ERROR_RESOURCE_NAME_NOT_FOUND = 1814,
  ERROR_NOT_ENOUGH_QUOTA = 1816,
};

// Registers a class of this process. 0 with ERROR_CLASS_ALREADY_EXISTS when
// the name is taken, ERROR_INVALID_PARAMETER without a name or procedure.
ATOM RegisterClassA(const WNDCLASSA* windowClass);
// FALSE with ERROR_CLASS_DOES_NOT_EXIST for a class that is not registered.
BOOL UnregisterClassA(const char* className, HINSTANCE instance);

// Makes a hidden window of a registered class on the calling thread, sending
// WM_NCCREATE and WM_CREATE (a procedure that answers FALSE to the first or -1
// to the second refuses the window: null). A top-level window (no parent) is
// published in the window directory under its class and title, so that
// FindWindowA finds it from any process; only one window of a class is
// published at a time. Position and size are kept (CW_USEDEFAULT counts as
// 0): in screen coordinates for a top-level window, in its parent's client
// coordinates for a child. Menu and instance are kept by nobody.
HWND CreateWindowExA(DWORD exStyle, const char* className, const char* windowName, DWORD style, int x, int y,
                     int width, int height, HWND parent, HMENU menu, HINSTANCE instance, void* parameter);
// Sends WM_DESTROY, destroys the child windows, withdraws the window from the
// directory, kills its timers, sends WM_NCDESTROY and frees it. FALSE with
// ERROR_ACCESS_DENIED on a thread that does not own the window.
BOOL DestroyWindow(HWND window);
// WM_NCCREATE: TRUE; WM_CLOSE: DestroyWindow; anything else: 0.
LRESULT DefWindowProcA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CallWindowProcA(WNDPROC procedure, HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// True for a live window of this process, and for a window of another process
// that is still published.
BOOL IsWindow(HWND window);
// GWLP_USERDATA, GWLP_WNDPROC, or a byte offset into the class's window extra
// data. 0 with ERROR_INVALID_WINDOW_HANDLE or ERROR_INVALID_PARAMETER (the
// caller tells a stored 0 apart through GetLastError, as on Windows).
LONG_PTR GetWindowLongPtrA(HWND window, int index);
LONG_PTR SetWindowLongPtrA(HWND window, int index, LONG_PTR value);
// GCLP_HICON: the icon of the window's class, which every window of that
// class shows (a dialog's class is the dialogs'); the set call answers the
// icon it replaces. 0 with ERROR_INVALID_WINDOW_HANDLE or, for another
// index, ERROR_INVALID_PARAMETER.
enum : int { GCLP_HICON = -14 };
ULONG_PTR GetClassLongPtrA(HWND window, int index);
ULONG_PTR SetClassLongPtrA(HWND window, int index, LONG_PTR value);
// The thread that made the window (0 for none), and its process when asked.
DWORD GetWindowThreadProcessId(HWND window, DWORD* processId);

// Queues a message for a window's thread; with a null window, for the calling
// thread. A window of another process (found with FindWindowA) gets the
// message (id, wParam, lParam) through the window directory; pointers mean
// nothing there. FALSE with ERROR_INVALID_WINDOW_HANDLE when the window is
// gone, ERROR_NOT_ENOUGH_QUOTA when its queue holds 10000 messages.
BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// FALSE with ERROR_INVALID_THREAD_ID when the thread has no message queue.
BOOL PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
// Calls the window procedure: directly on the window's own thread, otherwise
// through the owner's queue, answering messages sent to the caller meanwhile.
// 0 with ERROR_INVALID_WINDOW_HANDLE for a window that is gone or belongs to
// another process (sending does not cross processes).
LRESULT SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Waits for a message for the window (any window and thread messages for
// null, thread messages only for (HWND)-1) whose id lies within the range
// (0, 0 for all). 0 for WM_QUIT, -1 for a window that is not the caller's.
BOOL GetMessageA(MSG* message, HWND window, UINT filterMin, UINT filterMax);
// As GetMessageA without waiting; FALSE when nothing is there.
BOOL PeekMessageA(MSG* message, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags);
// No keyboard messages here: nothing is translated (FALSE).
BOOL TranslateMessage(const MSG* message);
// Calls the procedure of the message's window (or the timer procedure of a
// WM_TIMER that names one) and returns its result.
LRESULT DispatchMessageA(const MSG* message);
// Makes the calling thread's next GetMessageA return 0 once its posted
// messages are taken, with the code in wParam.
void PostQuitMessage(int exitCode);

// Starts or restarts timer id of the window: WM_TIMER (wParam id, lParam the
// timer procedure) comes from the window's thread's loop every interval
// milliseconds (at least USER_TIMER_MINIMUM). A timer that falls behind is
// not caught up: at most one WM_TIMER of a timer is pending at a time. Returns
// id; 0 for a window that is not a live window of this process.
UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT interval, TIMERPROC procedure);
// FALSE when the window has no such timer.
BOOL KillTimer(HWND window, UINT_PTR id);

// ---------------------------------------------------------------------------
// Dialogs from templates, and their controls.
//
// A dialog template is a text file "dialog-<id>.txt" in the resource
// directory: "resources" beside the program when it exists there (an
// installed program), else the source tree's Service/resources (a build).
// A dialog is a window of class "#32770"; its controls are child windows of
// the classes "Static", "Edit", "Button", "ListBox" and "msctls_progress32",
// made in template order, each with its control id. The dialog procedure
// gets WM_INITDIALOG (lParam: the caller's parameter) and then every message
// of the dialog window, including WM_COMMAND (LOWORD(wParam) the control id,
// HIWORD the notification, lParam the control); WM_CLOSE becomes
// WM_COMMAND IDCANCEL.

typedef intptr_t INT_PTR;
typedef INT_PTR (*DLGPROC)(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

inline WORD LOWORD(uintptr_t value) { return static_cast<WORD>(value & 0xFFFF); }
inline WORD HIWORD(uintptr_t value) { return static_cast<WORD>((value >> 16) & 0xFFFF); }
inline WPARAM MAKEWPARAM(WORD low, WORD high) { return static_cast<WPARAM>(low) | (static_cast<WPARAM>(high) << 16); }
inline LPARAM MAKELPARAM(WORD low, WORD high) {
  return static_cast<LPARAM>(static_cast<uint32_t>(low) | (static_cast<uint32_t>(high) << 16));
}
// A dialog id in place of a template name, as Win32 spells it.
inline const char* MAKEINTRESOURCEA(WORD id) { return reinterpret_cast<const char*>(static_cast<uintptr_t>(id)); }
#define MAKEINTRESOURCE(id) MAKEINTRESOURCEA(static_cast<WORD>(id))

// Styles (Win32 values) that templates set and controls honour.
enum : DWORD {
  WS_CHILD = 0x40000000,
  WS_VISIBLE = 0x10000000,
  WS_DISABLED = 0x08000000,
  WS_VSCROLL = 0x00200000,
  WS_POPUP = 0x80000000,
  WS_CAPTION = 0x00C00000,
  SS_CENTER = 0x1,
  ES_MULTILINE = 0x4,
  ES_PASSWORD = 0x20,
  ES_AUTOVSCROLL = 0x40,
  ES_READONLY = 0x800,
  ES_NUMBER = 0x2000,  // an edit the user can type only digits into
  BS_PUSHBUTTON = 0x0,
  BS_DEFPUSHBUTTON = 0x1,
  BS_AUTOCHECKBOX = 0x3,
  BS_AUTO3STATE = 0x6,
  BS_GROUPBOX = 0x7,
  BS_TYPEMASK = 0xF,
  PBS_MARQUEE = 0x08,  // a progress bar that only shows activity
  CBS_DROPDOWNLIST = 0x3,  // a drop-down list: the user picks one of its items
};

// Control messages and notifications.
enum : UINT {
  EM_SETSEL = 0x00B1,
  EM_LIMITTEXT = 0x00C5,
  EM_SETPASSWORDCHAR = 0x00CC,
  EM_GETLIMITTEXT = 0x00D5,
  EM_GETPASSWORDCHAR = 0x00D2,
  BM_GETCHECK = 0x00F0,
  BM_SETCHECK = 0x00F1,
  BM_CLICK = 0x00F5,
  LB_ADDSTRING = 0x0180,
  LB_RESETCONTENT = 0x0184,
  LB_GETCOUNT = 0x018B,
  PBM_SETRANGE = WM_USER + 1,
  PBM_SETPOS = WM_USER + 2,
  PBM_DELTAPOS = WM_USER + 3,
  PBM_SETSTEP = WM_USER + 4,
  PBM_STEPIT = WM_USER + 5,
  PBM_SETRANGE32 = WM_USER + 6,
  PBM_GETRANGE = WM_USER + 7,
  PBM_GETPOS = WM_USER + 8,
  // wParam TRUE gives the bar the marquee style and starts its animation
  // (lParam: the update interval in milliseconds, 0 for the default); FALSE
  // stops it and takes the style away again.
  PBM_SETMARQUEE = WM_USER + 10,
  // Drop-down lists (class "ComboBox"): items are strings, each with a data
  // value (0 when added); the selection is one item or none (CB_ERR).
  CB_ADDSTRING = 0x0143,
  CB_GETCOUNT = 0x0146,
  CB_GETCURSEL = 0x0147,
  CB_GETLBTEXT = 0x0148,
  CB_GETLBTEXTLEN = 0x0149,
  CB_RESETCONTENT = 0x014B,
  CB_SETCURSEL = 0x014E,
  CB_GETITEMDATA = 0x0150,
  CB_SETITEMDATA = 0x0151,
};
inline constexpr LRESULT CB_ERR = -1;
// CBN_SELCHANGE when the user moves the selection, then CBN_SELENDOK when
// the choice is confirmed (CB_SETCURSEL by the program notifies nothing).
enum : WORD { BN_CLICKED = 0, CBN_SELCHANGE = 1, CBN_SELENDOK = 9, EN_CHANGE = 0x0300 };
enum : UINT { BST_UNCHECKED = 0, BST_CHECKED = 1, BST_INDETERMINATE = 2 };
// Balloon icons.
enum : int { TTI_NONE = 0, TTI_INFO = 1, TTI_WARNING = 2, TTI_ERROR = 3 };
enum : UINT_PTR { TIMER_BALLOON = 1024 };

// Runs a dialog modally on the calling thread (any thread) until EndDialog,
// and returns EndDialog's result; -1 when the template cannot be loaded.
// Headless: the dialog is answered by the responder of its id, else (for
// the system's prompts) by the controlling terminal when standard input is
// one, else it ends as if Cancel were pressed.
INT_PTR DialogBoxParamA(HINSTANCE instance, const char* templateName, HWND owner, DLGPROC procedure, LPARAM parameter);
// The system's prompts (password, keyboard-interactive, banner, password
// change, host keys) are asked on the terminal when standard input is one,
// on the desktop too, as a command-line tool wants; a program that lives on
// the desktop (the manager) asks them in its dialogs instead.
void PreferDesktopPrompts(bool desktop);
// Makes a modeless dialog on the calling thread; null when the template
// cannot be loaded. It is shown when the template says visible, or by
// ShowWindow; the thread's message loop serves it; DestroyWindow ends it.
HWND CreateDialogParamA(HINSTANCE instance, const char* templateName, HWND owner, DLGPROC procedure, LPARAM parameter);
// Ends a modal dialog with the result (hides a modeless one).
BOOL EndDialog(HWND dialog, INT_PTR result);

HWND GetDlgItem(HWND dialog, int id);
int GetDlgCtrlID(HWND control);
BOOL SetDlgItemTextA(HWND dialog, int id, const char* text);
// Copies at most size - 1 characters and a NUL; returns the number copied.
UINT GetDlgItemTextA(HWND dialog, int id, char* text, int size);
BOOL CheckDlgButton(HWND dialog, int id, UINT check);
UINT IsDlgButtonChecked(HWND dialog, int id);
LRESULT SendDlgItemMessageA(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam);

BOOL SetWindowTextA(HWND window, const char* text);
int GetWindowTextA(HWND window, char* text, int size);
int GetWindowTextLengthA(HWND window);
// The class name, cut to size - 1 characters; its length.
int GetClassNameA(HWND window, char* name, int size);
// A child's parent, a dialog's owner; null for neither.
HWND GetParent(HWND window);
// Returns whether the window was disabled before.
BOOL EnableWindow(HWND window, BOOL enable);
BOOL IsWindowEnabled(HWND window);
// Returns whether the window was visible before.
BOOL ShowWindow(HWND window, int command);
BOOL IsWindowVisible(HWND window);
// The keyboard focus of the calling thread; SetFocus returns the previous.
HWND SetFocus(HWND window);
HWND GetFocus();

// Offers a message taken from the thread's queue to a modeless dialog: when
// it is for the dialog or one of its controls it is dispatched to its window
// and the answer is TRUE; otherwise (a null dialog included) FALSE and the
// caller dispatches it itself.
BOOL IsDialogMessageA(HWND dialog, MSG* message);

// A window paints what it shows now. Headless: a visible dialog is recorded
// as a "paint" event with its caption and controls (as DescribeDialog gives
// them), so that every stage a window went through can be seen; a hidden
// window paints nothing. FALSE for a window that is not a live window of this
// process.
BOOL UpdateWindow(HWND window);
enum : UINT {
  RDW_INVALIDATE = 0x0001,
  RDW_ERASE = 0x0004,
  RDW_ALLCHILDREN = 0x0080,
  RDW_UPDATENOW = 0x0100,
  RDW_FRAME = 0x0400,
};
// Paints the window at once as UpdateWindow does, whatever the area and
// flags; a null window (the desktop) paints nothing and answers TRUE.
BOOL RedrawWindow(HWND window, const RECT* update, void* region, UINT flags);

// The common control classes (list views, bars, progress bars, ...) are
// always there; the call only checks its record: FALSE with
// ERROR_INVALID_PARAMETER for a null record or a wrong dwSize.
struct INITCOMMONCONTROLSEX {
  DWORD dwSize;
  DWORD dwICC;
};
enum : DWORD {
  ICC_LISTVIEW_CLASSES = 0x01,
  ICC_TREEVIEW_CLASSES = 0x02,
  ICC_BAR_CLASSES = 0x04,
  ICC_TAB_CLASSES = 0x08,
  ICC_UPDOWN_CLASS = 0x10,
  ICC_PROGRESS_CLASS = 0x20,
};
BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* controls);

// ---------------------------------------------------------------------------
// The open-file and save-file dialogs.
//
// Each is a modal dialog of the layer's own templates (kOpenFileDialog,
// kSaveFileDialog) owned by hwndOwner: a file name edit (kFileNameEdit), the
// filter's first description and patterns, and OK and Cancel. On the desktop
// it is the desktop's file chooser; headless it is answered by the
// responder of its template id, else on the terminal when standard input is
// one, else it is cancelled. OK takes the name typed (relative names below
// lpstrInitialDir, else the working directory), adds ".lpstrDefExt" to a
// name without an extension, refuses a file that does not exist with
// OFN_FILEMUSTEXIST and asks before replacing one with OFN_OVERWRITEPROMPT
// (a message box; No keeps the dialog open). With OFN_ENABLETEMPLATE the
// dialog lpTemplateName is made as a child of the file dialog (its owner:
// GetParent) with lpfnHook as its procedure (WM_INITDIALOG's lParam is the
// record); the hook gets WM_NOTIFY CDN_INITDONE once shown and CDN_FILEOK
// before the dialog ends with a name (an OFNOTIFYA; a non-zero answer keeps
// the dialog open). The hook may disable the file dialog's OK.

typedef INT_PTR (*LPOFNHOOKPROC)(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

struct OPENFILENAMEA {
  DWORD lStructSize;
  HWND hwndOwner;
  HINSTANCE hInstance;
  // Pairs of description and patterns (";" between patterns), each ending
  // in a NUL, the list ending in a second NUL. Only the first pair is used.
  const char* lpstrFilter;
  char* lpstrCustomFilter;
  DWORD nMaxCustFilter;
  DWORD nFilterIndex;
  char* lpstrFile;  // in: the name to start with; out: the full path chosen
  DWORD nMaxFile;
  char* lpstrFileTitle;
  DWORD nMaxFileTitle;
  const char* lpstrInitialDir;
  const char* lpstrTitle;
  DWORD Flags;
  WORD nFileOffset;
  WORD nFileExtension;
  const char* lpstrDefExt;
  LPARAM lCustData;
  LPOFNHOOKPROC lpfnHook;
  const char* lpTemplateName;
};

enum : DWORD {
  OFN_OVERWRITEPROMPT = 0x00000002,
  OFN_HIDEREADONLY = 0x00000004,
  OFN_ENABLEHOOK = 0x00000020,
  OFN_ENABLETEMPLATE = 0x00000040,
  OFN_PATHMUSTEXIST = 0x00000800,
  OFN_FILEMUSTEXIST = 0x00001000,
  OFN_EXPLORER = 0x00080000,
};

struct NMHDR {
  HWND hwndFrom;
  UINT_PTR idFrom;
  UINT code;
};
struct OFNOTIFYA {
  NMHDR hdr;
  OPENFILENAMEA* lpOFN;
  char* pszFile;
};
enum : UINT { CDN_INITDONE = 0u - 601u, CDN_FILEOK = 0u - 606u };
enum : int { kOpenFileDialog = 1536, kSaveFileDialog = 1537, kFileNameEdit = 1152 };

// TRUE when a file was chosen (its path in lpstrFile); FALSE when the user
// cancelled, the record is wrong (lStructSize) or the path does not fit.
BOOL GetOpenFileNameA(OPENFILENAMEA* request);
BOOL GetSaveFileNameA(OPENFILENAMEA* request);

// ---------------------------------------------------------------------------
// Window geometry, the screen and the taskbar.
//
// A window with the WS_CAPTION style (every dialog) has a frame: a border of
// SM_CXDLGFRAME / SM_CYDLGFRAME on each side and a caption of SM_CYCAPTION
// above its client area; other windows are all client area. The backend
// decides the screen, the taskbar and these metrics (headless: a 1920 x 1080
// screen with a 40-pixel taskbar at the bottom, unless a test says
// otherwise). There is one monitor. There is no z-order and no activation:
// what concerns them is accepted and changes nothing.

// The window's rectangle in screen coordinates; the desktop's is the screen.
// FALSE with ERROR_INVALID_WINDOW_HANDLE for a window that is not a live
// window of this process (nor the desktop), ERROR_INVALID_PARAMETER for a
// null rect.
BOOL GetWindowRect(HWND window, RECT* rect);
// The client area: left and top 0, right and bottom its width and height.
BOOL GetClientRect(HWND window, RECT* rect);
// Moves and sizes a window (screen coordinates for a top-level window, the
// parent's client coordinates for a child); a negative size counts as 0.
// With repaint, a visible dialog paints as by UpdateWindow.
BOOL MoveWindow(HWND window, int x, int y, int width, int height, BOOL repaint);
enum : UINT { SWP_NOSIZE = 0x0001, SWP_NOMOVE = 0x0002, SWP_NOZORDER = 0x0004, SWP_NOACTIVATE = 0x0010 };
inline constexpr HWND HWND_TOP = nullptr;
// As MoveWindow without painting; SWP_NOSIZE keeps the size, SWP_NOMOVE the
// position; insertAfter and the z-order and activation flags change nothing.
BOOL SetWindowPos(HWND window, HWND insertAfter, int x, int y, int width, int height, UINT flags);
// The desktop: a window of class "#32769" whose rectangle is the screen; it
// is never destroyed, hidden or disabled.
HWND GetDesktopWindow();

// SM_CXSMICON and SM_CYSMICON (the small-icon sizes) are in platform/ui/shell.h.
enum : int { SM_CXSCREEN = 0, SM_CYSCREEN = 1, SM_CYCAPTION = 4, SM_CXDLGFRAME = 7, SM_CYDLGFRAME = 8 };
// The metric from the backend; 0 for one it does not know.
int GetSystemMetrics(int index);

enum : UINT { SPI_GETWORKAREA = 0x0030 };
// SPI_GETWORKAREA only: the screen less the taskbar into the RECT at
// pvParam. FALSE with ERROR_INVALID_PARAMETER for anything else.
BOOL SystemParametersInfoA(UINT action, UINT uiParam, void* pvParam, UINT winIni);

struct APPBARDATA {
  DWORD cbSize;
  HWND hWnd;
  UINT uCallbackMessage;
  UINT uEdge;
  RECT rc;
  LPARAM lParam;
};
enum : DWORD { ABM_GETTASKBARPOS = 0x00000005 };
enum : UINT { ABE_LEFT = 0, ABE_TOP = 1, ABE_RIGHT = 2, ABE_BOTTOM = 3 };
// ABM_GETTASKBARPOS only: TRUE with the taskbar's edge and rectangle, FALSE
// when there is no taskbar (or another message, or a null record).
UINT_PTR SHAppBarMessage(DWORD message, APPBARDATA* data);

typedef void* HMONITOR;
enum : DWORD { MONITOR_DEFAULTTONULL = 0, MONITOR_DEFAULTTOPRIMARY = 1, MONITOR_DEFAULTTONEAREST = 2 };
enum : DWORD { MONITORINFOF_PRIMARY = 1 };
struct MONITORINFO {
  DWORD cbSize;
  RECT rcMonitor;
  RECT rcWork;
  DWORD dwFlags;
};
// The one monitor when the rectangle meets the screen or the flags ask for
// the primary or nearest one; null otherwise.
HMONITOR MonitorFromRect(const RECT* rect, DWORD flags);
// FALSE with ERROR_INVALID_PARAMETER for another handle, a null record or a
// cbSize that is not the record's size.
BOOL GetMonitorInfoA(HMONITOR monitor, MONITORINFO* info);

// Shows a balloon pointing at a control, titled, with an icon (TTI_*). One
// balloon exists in the process at a time: a new one replaces the one shown.
// The control takes the focus; the balloon goes when the control is
// destroyed, after 3 seconds (TIMER_BALLOON on the control), or by
// RemoveBalloonTip. Null control: nothing.
void ShowBalloonTip(HWND control, const char* title, const char* text, int icon, bool closeButton);
void RemoveBalloonTip();
