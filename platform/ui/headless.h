// The headless backend's record of what was shown, and its responder, for
// tests and for machines without a display.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/ui/ui.h"

struct _UiEvent {
  std::string kind;     // "messagebox", later "dialog", "balloon", ...
  std::string caption;
  std::string text;
  UINT style;
  int answer;
};

// Everything shown since the last call, in order; the record is emptied.
std::vector<_UiEvent> TakeUiEvents();

// Chooses the answer of a message box (return one of the ID* values); null
// restores the default answers.
void SetMessageBoxResponder(std::function<int(const _UiEvent& shown)> responder);
