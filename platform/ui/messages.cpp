// Window classes, windows, per-thread message queues and timers.
//
// Every window of this process is in one table of live windows; a handle is
// used only after it was found there, so a stale or foreign handle is an
// error result instead of a wild pointer. Posting takes the table's lock while
// it queues, and destroying a window removes it from the table before its
// queued messages are dropped, so nothing queued for a freed window is ever
// delivered (not even to a later window at the same address).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <utility>

#include "platform/crash.h"
#include "platform/sync.h"
#include "platform/ui/backend.h"
#include "platform/ui/window.h"

// The UI layer sits below common/ and raises the fatal internal error itself.
void FailUnless(bool condition) {
  if (!condition) RaiseException(0, EXCEPTION_NONCONTINUABLE);
}

namespace {

const size_t kMaxPostedMessages = 10000;
const HWND kThreadMessagesOnly = reinterpret_cast<HWND>(-1);

typedef std::chrono::steady_clock ClockT;

// A message sent from another thread, answered by the window's thread.
struct _SentMessage {
  HWND window;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  LRESULT result = 0;
  HANDLE done;
};

struct _Timer {
  HWND window;
  UINT_PTR id;
  UINT interval;
  TIMERPROC procedure;
  ClockT::time_point due;
};

}  // namespace

struct _MessageQueue {
  DWORD threadId = 0;
  HANDLE wake = nullptr;  // auto-reset: set whenever something arrives
  std::mutex lock;        // guards everything below
  std::deque<MSG> posted;
  std::deque<_SentMessage*> sent;
  std::vector<_Timer> timers;
  bool quit = false;
  int quitCode = 0;
  bool closed = false;  // the thread has ended

  ~_MessageQueue() { CloseHandle(wake); }
};

namespace {

struct _WindowClass {
  WNDPROC procedure;
  int extraBytes;
  HICON icon = nullptr;
};

struct WindowTableT {
  std::mutex lock;
  std::map<std::string, _WindowClass> classes;
  std::set<HWND> live;
  std::map<DWORD, std::weak_ptr<_MessageQueue>> queues;  // by thread
};

WindowTableT& Table() {
  static WindowTableT* table = new WindowTableT;  // outlives every thread
  return *table;
}

DWORD TickCount() {
  return static_cast<DWORD>(
      std::chrono::duration_cast<std::chrono::milliseconds>(ClockT::now().time_since_epoch()).count());
}

void WakeQueue(_MessageQueue* queue) { SetEvent(queue->wake); }

void DestroyThreadWindows(DWORD threadId);

// The calling thread's queue, made on first use; when the thread ends its
// windows are destroyed and anything sent to it is answered with 0.
struct QueueHolderT {
  std::shared_ptr<_MessageQueue> queue;

  ~QueueHolderT() {
    if (!queue) return;
    DestroyThreadWindows(queue->threadId);
    WindowTableT& table = Table();
    {
      std::lock_guard<std::mutex> guard(table.lock);
      table.queues.erase(queue->threadId);
    }
    std::lock_guard<std::mutex> guard(queue->lock);
    queue->closed = true;
    for (_SentMessage* sent : queue->sent) SetEvent(sent->done);
    queue->sent.clear();
  }
};

thread_local QueueHolderT tCurrentQueue;

_MessageQueue* CurrentQueue() {
  QueueHolderT& holder = tCurrentQueue;
  if (!holder.queue) {
    auto queue = std::make_shared<_MessageQueue>();
    queue->threadId = GetCurrentThreadId();
    queue->wake = CreateEvent(false, false);
    FailUnless(queue->wake);
    WindowTableT& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    table.queues[queue->threadId] = queue;
    holder.queue = std::move(queue);
  }
  return holder.queue.get();
}

// True for a live window of this process. Call with the table locked.
bool IsLiveLocked(HWND window) { return window && Table().live.count(window) != 0; }

bool IsLive(HWND window) {
  std::lock_guard<std::mutex> guard(Table().lock);
  return IsLiveLocked(window);
}

// A live window of the calling thread, else null with the last error set.
HWND OwnWindow(HWND window) {
  bool live = IsLive(window);
  if (live && window->threadId == GetCurrentThreadId()) return window;
  SetLastError(live ? static_cast<DWORD>(ERROR_ACCESS_DENIED) : static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  return nullptr;
}

WNDPROC ProcedureOf(HWND window) {
  std::lock_guard<std::mutex> guard(window->lock);
  return window->procedure;
}

LRESULT CallProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return ProcedureOf(window)(window, message, wParam, lParam);
}

BOOL QueueMessage(_MessageQueue* queue, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  {
    std::lock_guard<std::mutex> guard(queue->lock);
    if (queue->posted.size() >= kMaxPostedMessages) {
      SetLastError(ERROR_NOT_ENOUGH_QUOTA);
      return FALSE;
    }
    queue->posted.push_back(MSG{window, message, wParam, lParam, TickCount(), {0, 0}});
  }
  WakeQueue(queue);
  return TRUE;
}

// Answers the messages other threads sent to the calling thread's windows.
void AnswerSentMessages(_MessageQueue* queue) {
  for (;;) {
    _SentMessage* sent;
    {
      std::lock_guard<std::mutex> guard(queue->lock);
      if (queue->sent.empty()) return;
      sent = queue->sent.front();
      queue->sent.pop_front();
    }
    if (IsLive(sent->window)) {
      sent->result = CallProcedure(sent->window, sent->message, sent->wParam, sent->lParam);
    }
    SetEvent(sent->done);
  }
}

bool InRange(UINT message, UINT filterMin, UINT filterMax) {
  return (filterMin == 0 && filterMax == 0) || (message >= filterMin && message <= filterMax);
}

bool MatchesWindow(HWND messageWindow, HWND filter) {
  if (filter == kThreadMessagesOnly) return messageWindow == nullptr;
  return !filter || messageWindow == filter;
}

// Takes (or looks at) the next message in queue order: posted messages, then
// WM_QUIT, then a due timer. Otherwise false, with *waitMs how long the next
// timer is from being due (INFINITE for none).
bool NextMessage(_MessageQueue* queue, MSG* out, HWND filter, UINT filterMin, UINT filterMax, bool remove,
                 DWORD* waitMs) {
  std::lock_guard<std::mutex> guard(queue->lock);
  for (auto it = queue->posted.begin(); it != queue->posted.end(); ++it) {
    if (!MatchesWindow(it->hwnd, filter) || !InRange(it->message, filterMin, filterMax)) continue;
    *out = *it;
    if (remove) queue->posted.erase(it);
    return true;
  }
  if (queue->quit && InRange(WM_QUIT, filterMin, filterMax)) {
    *out = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(queue->quitCode), 0, TickCount(), {0, 0}};
    if (remove) queue->quit = false;
    return true;
  }
  *waitMs = INFINITE;
  if (!InRange(WM_TIMER, filterMin, filterMax) || filter == kThreadMessagesOnly) return false;
  ClockT::time_point now = ClockT::now();
  _Timer* next = nullptr;
  for (_Timer& timer : queue->timers) {
    if (filter && timer.window != filter) continue;
    if (!next || timer.due < next->due) next = &timer;
  }
  if (!next) return false;
  if (next->due > now) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next->due - now).count() + 1;
    *waitMs = static_cast<DWORD>(ms);
    return false;
  }
  *out = MSG{next->window, WM_TIMER, next->id, reinterpret_cast<LPARAM>(next->procedure), TickCount(), {0, 0}};
  if (remove) next->due = now + std::chrono::milliseconds(next->interval);
  return true;
}

// -1 for a filter window that is not the caller's; else whether a message was
// found, waiting for one when wait is set.
int RetrieveMessage(MSG* message, HWND filter, UINT filterMin, UINT filterMax, bool remove, bool wait) {
  FailUnless(message);
  if (filter && filter != kThreadMessagesOnly && !OwnWindow(filter)) return -1;
  _MessageQueue* queue = CurrentQueue();
  for (;;) {
    AnswerSentMessages(queue);
    DWORD waitMs = INFINITE;
    if (NextMessage(queue, message, filter, filterMin, filterMax, remove, &waitMs)) return 1;
    if (!wait) return 0;
    GetUiBackend()->WaitForMessages(queue->wake, waitMs);
  }
}

// Drops what is queued for a window that is being freed.
void ForgetWindow(_MessageQueue* queue, HWND window) {
  std::lock_guard<std::mutex> guard(queue->lock);
  std::erase_if(queue->posted, [window](const MSG& message) { return message.hwnd == window; });
  std::erase_if(queue->timers, [window](const _Timer& timer) { return timer.window == window; });
  std::erase_if(queue->sent, [window](_SentMessage* sent) {
    if (sent->window != window) return false;
    SetEvent(sent->done);
    return true;
  });
}

std::vector<HWND> WindowsWhere(bool (*test)(HWND candidate, const void* context), const void* context) {
  WindowTableT& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  std::vector<HWND> found;
  for (HWND window : table.live) {
    if (test(window, context)) found.push_back(window);
  }
  return found;
}

void DestroyThreadWindows(DWORD threadId) {
  // Top-level windows first; each takes its children along.
  auto topLevelOfThread = [](HWND candidate, const void* context) {
    return candidate->threadId == *static_cast<const DWORD*>(context) &&
           (!candidate->parent || !IsLiveLocked(candidate->parent));
  };
  for (int round = 0; round < 2; ++round) {
    for (HWND window : WindowsWhere(topLevelOfThread, &threadId)) {
      if (IsLive(window)) DestroyWindow(window);
    }
  }
}

// A window record being made, before WM_NCCREATE.
HWND MakeWindowRecord(const std::string& className, const _WindowClass& windowClass, const char* windowName,
                      HWND parent, DWORD style, RECT rect) {
  HWND window = new _Window;
  window->place = _Window::PlaceT::Local;
  window->className = className;
  window->title = windowName ? windowName : "";
  window->procedure = windowClass.procedure;
  window->extra.assign(static_cast<size_t>(windowClass.extraBytes), 0);
  window->parent = parent;
  window->style = style;
  window->rect = rect;
  window->threadId = GetCurrentThreadId();
  window->queue = tCurrentQueue.queue;
  return window;
}

}  // namespace

void RetireWindowRecord(HWND window) {
  // A window's text may have been a password typed into an edit box.
  explicit_bzero(window->title.data(), window->title.size());
  window->~_Window();
  // The kept blocks stay reachable, so leak checkers do not count them.
  static std::mutex lock;
  static std::vector<void*>* retired = new std::vector<void*>;
  std::lock_guard<std::mutex> guard(lock);
  retired->push_back(window);
}

namespace {

// Frees a window after WM_NCDESTROY: out of the table first, so that no post
// can reach it, then its queued messages and timers.
void FreeWindow(HWND window) {
  {
    std::lock_guard<std::mutex> guard(Table().lock);
    Table().live.erase(window);
  }
  ForgetWindow(window->queue.get(), window);
  RetireWindowRecord(window);
}

// Whether the window has timer id with that procedure: a WM_TIMER posted by
// anyone else names no procedure that may be called.
bool IsTimerProcedure(HWND window, UINT_PTR id, LPARAM procedure) {
  std::lock_guard<std::mutex> guard(Table().lock);
  if (!IsLiveLocked(window)) return false;
  std::lock_guard<std::mutex> queueGuard(window->queue->lock);
  for (const _Timer& timer : window->queue->timers) {
    if (timer.window == window && timer.id == id && reinterpret_cast<LPARAM>(timer.procedure) == procedure) {
      return true;
    }
  }
  return false;
}

// The extra-data slot at a byte offset, or null when it lies outside.
uint8_t* ExtraSlot(HWND window, int index) {
  if (index < 0 || static_cast<size_t>(index) + sizeof(LONG_PTR) > window->extra.size()) return nullptr;
  return window->extra.data() + index;
}

}  // namespace

ATOM RegisterClassA(const WNDCLASSA* windowClass) {
  if (!windowClass || !windowClass->lpszClassName || !*windowClass->lpszClassName || !windowClass->lpfnWndProc ||
      windowClass->cbWndExtra < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  WindowTableT& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  auto [entry, added] = table.classes.emplace(windowClass->lpszClassName,
                                              _WindowClass{windowClass->lpfnWndProc, windowClass->cbWndExtra,
                                                           windowClass->hIcon});
  if (!added) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  // Atoms of registered classes lie in 0xC000..0xFFFF on Windows.
  return static_cast<ATOM>(0xC000 + table.classes.size() % 0x4000);
}

BOOL UnregisterClassA(const char* className, HINSTANCE) {
  WindowTableT& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  if (!className || table.classes.erase(className) == 0) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  return TRUE;
}

HWND CreateWindowExA(DWORD exStyle, const char* className, const char* windowName, DWORD style, int x, int y,
                     int width, int height, HWND parent, HMENU menu, HINSTANCE instance, void* parameter) {
  _WindowClass windowClass;
  {
    WindowTableT& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    auto found = className ? table.classes.find(className) : table.classes.end();
    if (found == table.classes.end()) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    windowClass = found->second;
  }
  if (parent && !IsLive(parent)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  CurrentQueue();
  auto given = [](int value) { return value == CW_USEDEFAULT ? 0 : value; };
  RECT rect = {given(x), given(y), 0, 0};
  rect.right = rect.left + std::max(given(width), 0);
  rect.bottom = rect.top + std::max(given(height), 0);
  HWND window = MakeWindowRecord(className, windowClass, windowName, parent, style, rect);
  {
    std::lock_guard<std::mutex> guard(Table().lock);
    Table().live.insert(window);
  }
  CREATESTRUCTA create = {parameter, instance, menu,  parent,     height,    width,
                          y,         x,        static_cast<LONG>(style), windowName, className, exStyle};
  LPARAM createParameter = reinterpret_cast<LPARAM>(&create);
  if (!CallProcedure(window, WM_NCCREATE, 0, createParameter)) {
    FreeWindow(window);
    return nullptr;
  }
  if (CallProcedure(window, WM_CREATE, 0, createParameter) == -1) {
    DestroyWindow(window);
    return nullptr;
  }
  // A top-level window is found by class and title; when its class is
  // published already, the window simply stays unlisted.
  if (!parent && IsLive(window)) {
    DWORD error = GetLastError();
    StartPublishing(window);
    SetLastError(error);
  }
  GetUiBackend()->WindowCreated(window);
  return IsLive(window) ? window : nullptr;
}

BOOL DestroyWindow(HWND window) {
  if (!OwnWindow(window)) return FALSE;
  if (window->destroying) return TRUE;
  window->destroying = true;
  GetUiBackend()->WindowDestroyed(window);
  CallProcedure(window, WM_DESTROY, 0, 0);
  auto childOf = [](HWND candidate, const void* context) { return candidate->parent == context; };
  for (HWND child : WindowsWhere(childOf, window)) {
    if (IsLive(child)) DestroyWindow(child);
  }
  StopPublishing(window);
  CallProcedure(window, WM_NCDESTROY, 0, 0);
  FreeWindow(window);
  return TRUE;
}

LRESULT DefWindowProcA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_NCCREATE:
      return TRUE;
    case WM_SETTEXT: {
      const char* text = reinterpret_cast<const char*>(lParam);
      std::lock_guard<std::mutex> guard(window->lock);
      // The text replaced may have been a password: it goes wiped, not only
      // freed.
      explicit_bzero(window->title.data(), window->title.size());
      window->title = text ? text : "";
      return TRUE;
    }
    case WM_GETTEXT: {
      char* text = reinterpret_cast<char*>(lParam);
      if (!text || wParam == 0) return 0;
      std::lock_guard<std::mutex> guard(window->lock);
      size_t length = std::min(window->title.size(), static_cast<size_t>(wParam) - 1);
      window->title.copy(text, length);
      text[length] = '\0';
      return static_cast<LRESULT>(length);
    }
    case WM_GETTEXTLENGTH: {
      std::lock_guard<std::mutex> guard(window->lock);
      return static_cast<LRESULT>(window->title.size());
    }
    case WM_CLOSE:
      DestroyWindow(window);
      return 0;
    default:
      return 0;
  }
}

LRESULT CallWindowProcA(WNDPROC procedure, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return procedure ? procedure(window, message, wParam, lParam) : 0;
}

bool IsLocalWindow(HWND window) { return IsLive(window); }

bool IsLocalWindowOrDesktop(HWND window) { return IsLive(window) || window == GetDesktopWindow(); }

BOOL IsWindow(HWND window) {
  if (IsLocalWindowOrDesktop(window)) return TRUE;
  return IsRemoteWindowHandle(window) && IsRemoteWindowAlive(window);
}

// Runs use(icon) on the class icon of a live window, under the table's
// lock; only GCLP_HICON is kept. 0 when the window, the index or the class
// is not there.
template <typename Use>
ULONG_PTR UseClassIcon(HWND window, int index, Use use) {
  if (!IsLive(window)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (index != GCLP_HICON) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  WindowTableT& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  auto found = table.classes.find(window->className);
  return found == table.classes.end() ? 0 : use(found->second.icon);
}

ULONG_PTR GetClassLongPtrA(HWND window, int index) {
  return UseClassIcon(window, index, [](HICON& icon) { return reinterpret_cast<ULONG_PTR>(icon); });
}

ULONG_PTR SetClassLongPtrA(HWND window, int index, LONG_PTR value) {
  return UseClassIcon(window, index, [value](HICON& icon) {
    HICON previous = icon;
    icon = reinterpret_cast<HICON>(value);
    return reinterpret_cast<ULONG_PTR>(previous);
  });
}

LONG_PTR GetWindowLongPtrA(HWND window, int index) {
  if (!IsLive(window)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  std::lock_guard<std::mutex> guard(window->lock);
  if (index == GWLP_WNDPROC) return reinterpret_cast<LONG_PTR>(window->procedure);
  if (index == GWLP_USERDATA) return window->userData;
  uint8_t* slot = ExtraSlot(window, index);
  if (!slot) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  LONG_PTR value;
  memcpy(&value, slot, sizeof value);
  return value;
}

LONG_PTR SetWindowLongPtrA(HWND window, int index, LONG_PTR value) {
  if (!IsLive(window)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  std::lock_guard<std::mutex> guard(window->lock);
  LONG_PTR previous;
  if (index == GWLP_WNDPROC) {
    if (!value) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    previous = reinterpret_cast<LONG_PTR>(window->procedure);
    window->procedure = reinterpret_cast<WNDPROC>(value);
  } else if (index == GWLP_USERDATA) {
    previous = std::exchange(window->userData, value);
  } else if (uint8_t* slot = ExtraSlot(window, index)) {
    memcpy(&previous, slot, sizeof previous);
    memcpy(slot, &value, sizeof value);
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return previous;
}

DWORD GetWindowThreadProcessId(HWND window, DWORD* processId) {
  if (!IsLive(window)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (processId) *processId = static_cast<DWORD>(getpid());
  return window->threadId;
}

BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (!window) return QueueMessage(CurrentQueue(), nullptr, message, wParam, lParam);
  {
    // Queued under the table's lock: the window cannot be freed meanwhile.
    std::lock_guard<std::mutex> guard(Table().lock);
    if (IsLiveLocked(window)) return QueueMessage(window->queue.get(), window, message, wParam, lParam);
  }
  if (IsRemoteWindowHandle(window)) return PostRemoteMessage(window, message, wParam, lParam);
  SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return FALSE;
}

BOOL PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
  std::shared_ptr<_MessageQueue> queue;
  {
    WindowTableT& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    auto found = table.queues.find(threadId);
    if (found != table.queues.end()) queue = found->second.lock();
  }
  if (!queue) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  return QueueMessage(queue.get(), nullptr, message, wParam, lParam);
}

LRESULT SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  std::shared_ptr<_MessageQueue> target;
  {
    std::lock_guard<std::mutex> guard(Table().lock);
    if (IsLiveLocked(window)) target = window->queue;
  }
  if (!target) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (window->threadId == GetCurrentThreadId()) return CallProcedure(window, message, wParam, lParam);
  _MessageQueue* own = CurrentQueue();
  _SentMessage sent{window, message, wParam, lParam, 0, CreateEvent(true, false)};
  FailUnless(sent.done);
  {
    std::lock_guard<std::mutex> guard(target->lock);
    if (target->closed) SetEvent(sent.done);
    else target->sent.push_back(&sent);
  }
  WakeQueue(target.get());
  HANDLE waits[2] = {sent.done, own->wake};
  // A wake taken here loses nothing: the loop looks at the queue before it
  // waits again.
  while (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) AnswerSentMessages(own);
  CloseHandle(sent.done);
  return sent.result;
}

BOOL GetMessageA(MSG* message, HWND window, UINT filterMin, UINT filterMax) {
  int found = RetrieveMessage(message, window, filterMin, filterMax, true, true);
  if (found < 0) return -1;
  return message->message != WM_QUIT;
}

BOOL PeekMessageA(MSG* message, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags) {
  return RetrieveMessage(message, window, filterMin, filterMax, (removeFlags & PM_REMOVE) != 0, false) == 1;
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessageA(const MSG* message) {
  FailUnless(message);
  if (message->message == WM_TIMER && message->lParam) {
    if (!IsTimerProcedure(message->hwnd, message->wParam, message->lParam)) return 0;
    reinterpret_cast<TIMERPROC>(message->lParam)(message->hwnd, WM_TIMER, message->wParam, TickCount());
    return 0;
  }
  if (!message->hwnd || !IsLive(message->hwnd)) return 0;
  return CallProcedure(message->hwnd, message->message, message->wParam, message->lParam);
}

void PostQuitMessage(int exitCode) {
  _MessageQueue* queue = CurrentQueue();
  {
    std::lock_guard<std::mutex> guard(queue->lock);
    queue->quit = true;
    queue->quitCode = exitCode;
  }
  WakeQueue(queue);
}

UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT interval, TIMERPROC procedure) {
  std::lock_guard<std::mutex> guard(Table().lock);
  if (!IsLiveLocked(window)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  interval = std::clamp(interval, static_cast<UINT>(USER_TIMER_MINIMUM), static_cast<UINT>(USER_TIMER_MAXIMUM));
  _MessageQueue* queue = window->queue.get();
  {
    std::lock_guard<std::mutex> queueGuard(queue->lock);
    _Timer timer{window, id, interval, procedure, ClockT::now() + std::chrono::milliseconds(interval)};
    auto found = std::find_if(queue->timers.begin(), queue->timers.end(),
                              [&](const _Timer& t) { return t.window == window && t.id == id; });
    if (found != queue->timers.end()) *found = timer;
    else queue->timers.push_back(timer);
  }
  WakeQueue(queue);
  return id;
}

BOOL KillTimer(HWND window, UINT_PTR id) {
  std::lock_guard<std::mutex> guard(Table().lock);
  if (!IsLiveLocked(window)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  _MessageQueue* queue = window->queue.get();
  std::lock_guard<std::mutex> queueGuard(queue->lock);
  size_t removed =
      std::erase_if(queue->timers, [&](const _Timer& t) { return t.window == window && t.id == id; });
  return removed != 0;
}
