// Readers of what the headless UI backend showed, for tests that link the
// UI layer.
#pragma once

#include <string>
#include <vector>

#include "platform/ui/headless.h"

namespace testsupport {

// Everything shown since the last take, keeping the events of one kind.
inline std::vector<_UiEvent> TakeUiEventsOfKind(const std::string& kind) {
  std::vector<_UiEvent> chosen;
  for (_UiEvent& event : TakeUiEvents()) {
    if (event.kind == kind) chosen.push_back(event);
  }
  return chosen;
}

// The text of a dialog's control ("" when there is no such control).
inline std::string DialogItemText(HWND dialog, int id) {
  char text[2048];
  GetDlgItemTextA(dialog, id, text, sizeof text);
  return text;
}

}  // namespace testsupport
