// The UI layer's window record, shared by its own sources.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/ui.h"

struct _MessageQueue;

struct _Window {
  enum class PlaceT { Local, Remote } place;
  std::string className;
  std::string socketPath;  // where other processes reach the window
  std::mutex lock;         // guards title, owner, procedure, userData and extra
  std::string title;
  pid_t owner = 0;  // a remote window: the process that published it when last found
  // A local published window: its listener, the thread serving it, and the
  // pipe that wakes the thread to end.
  bool published = false;
  int listener = -1;
  int wakeRead = -1;
  int wakeWrite = -1;
  dev_t socketDevice = 0;
  ino_t socketInode = 0;
  std::thread server;
  // A window made by CreateWindowExA: its procedure and data, its parent, and
  // the queue of the thread that made it.
  WNDPROC procedure = nullptr;
  LONG_PTR userData = 0;
  std::vector<uint8_t> extra;
  HWND parent = nullptr;
  DWORD threadId = 0;
  std::shared_ptr<_MessageQueue> queue;
  bool destroying = false;
  bool enabled = true;   // guarded by lock
  bool visible = false;  // guarded by lock
  // Where the window is (screen coordinates for a top-level window, the
  // parent's client coordinates for a child) and its style; guarded by lock.
  RECT rect = {0, 0, 0, 0};
  DWORD style = 0;
};

// The fatal internal error of the UI layer (it sits below common/).
void FailUnless(bool condition);

// Ends a window record for good: its members are destroyed, its memory is
// kept and never handed out again. A handle is the record's address and
// handles are checked against the table of live windows, so a freed
// address that a new window received would make every stale handle (held
// by another thread, say) name that new window.
void RetireWindowRecord(HWND window);

// The file dialogs' controls that only a backend reads: the filter's
// description and its patterns (";" between them).
enum : int { kFileFilterText = 1089, kFileFilterPatterns = 1091 };

struct _DialogTemplate;
// Adds a template made in memory (the layer's own dialogs) under its id,
// unless one of that id is known already.
void RegisterDialogTemplate(const _DialogTemplate& made);

// The dialog side, for the backends: the template id of a dialog (0 for a
// window that is not one), its controls in template order, and whether
// EndDialog was called for it.
int GetDialogTemplateId(HWND window);
std::vector<HWND> GetDialogItems(HWND dialog);
bool IsDialogEnded(HWND dialog);

// What a dialog's control shows, for a backend that draws it. Read on the
// control's own thread (its record changes only there).
struct _ControlState {
  HWND window = nullptr;
  int id = 0;
  std::string className;
  std::string text;  // a secret edit's real text too
  DWORD style = 0;
  UINT check = 0;
  bool enabled = true;
  bool visible = true;
  bool secret = false;  // an edit with a password character
  int rangeLow = 0, rangeHigh = 100, position = 0;
  std::vector<std::string> strings;  // a list box's or drop-down list's items
  int selected = -1;                 // a drop-down list's selection
};
_ControlState GetControlState(HWND control);
// Whether a modal dialog is one of the system's prompts to be answered on
// the terminal (see PreferDesktopPrompts) rather than shown.
bool IsAnsweredOnTerminal(HWND dialog);

// The window directory's side of a window made by CreateWindowExA: publishes
// the record under its class and title (false with the last error set), and
// withdraws it again without freeing it.
bool StartPublishing(HWND window);
void StopPublishing(HWND window);
// True when window is the record of a window of another process.
bool IsRemoteWindowHandle(HWND window);
// Whether a window of another process still answers at its socket.
bool IsRemoteWindowAlive(HWND window);
// Carries a posted message to a window of another process.
BOOL PostRemoteMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// True for a live window of this process (not one of another process, not
// the desktop).
bool IsLocalWindow(HWND window);
// The same, or the desktop.
bool IsLocalWindowOrDesktop(HWND window);

// How many parents a window's chain of parents is followed through at most.
constexpr int kMaxWindowNesting = 16;

// Where a box of this size goes when centred over the owner's window (the
// desktop for null or a window that is not of this process): not left of or
// above the screen's origin, not past the work area's right or bottom edge.
POINT PlaceCenteredBox(HWND owner, int width, int height);
// The frame a window of this style has around its client area, per side
// (the caption included in top).
RECT FrameOfStyle(DWORD style);
