// The headless backend: what would be shown is recorded and printed to
// standard error, and message boxes are answered by the responder or by the
// default rule of ui.h.
#include "platform/ui/headless.h"

#include <cstdio>
#include <mutex>
#include <utility>

#include "platform/ui/backend.h"

namespace {

enum : UINT { kButtonsMask = 0xF };

struct HeadlessStateT {
  std::mutex lock;
  std::vector<_UiEvent> events;
  std::function<int(const _UiEvent&)> responder;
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

int ShowHeadlessMessageBox(HWND, const char* text, const char* caption, UINT type, bool) {
  _UiEvent shown{"messagebox", caption ? caption : "Error", text ? text : "", type, 0};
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

void WaitForHeadlessMessages(HANDLE wake, DWORD milliseconds) { WaitForSingleObject(wake, milliseconds); }

// Hidden windows have nothing to show.
void IgnoreWindow(HWND) {}

const _UiBackend kHeadlessBackend = {"headless", ShowHeadlessMessageBox, WaitForHeadlessMessages, IgnoreWindow,
                                     IgnoreWindow};

}  // namespace

const _UiBackend* GetHeadlessUiBackend() { return &kHeadlessBackend; }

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
