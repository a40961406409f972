// quillmere-tray-probe: a tray icon of the UI layer's own, for the desktop
// tests: what the manager does with its icon, in a program small enough to
// be driven step by step. Its menu (asked for on WM_CONTEXTMENU, as the
// manager's is) has "&Info Balloon" (a balloon, the icon at rest),
// "&Warning Balloon" (another balloon, the busy icon), "&Hide Balloon" (an
// empty balloon) and "&Remove Icon" (the icon goes and the program ends).
// Activating the icon (its left click) pops up a menu of "&One" and "&Two"
// at the pointer and waits for the choice. Each command, each activation
// and each choice ("chose 0" for none) is written to standard output, one a
// line, as it arrives.
//   quillmere-tray-probe [--hold]
// With --hold the program adds its icon and then answers nothing (its menu
// included) until a line comes on standard input, as a busy program would.
#include <cstdio>
#include <cstring>

#include "platform/ui/shell.h"
#include "platform/ui/ui.h"

namespace {

enum : UINT { WM_PROBE_TRAY = WM_APP + 1 };
enum : UINT { kInfoCommand = 101, kWarningCommand = 102, kHideCommand = 103, kRemoveCommand = 104 };
enum : UINT { kOneCommand = 201, kTwoCommand = 202 };

NOTIFYICONDATAA MakeRecord(HWND window, UINT flags) {
  NOTIFYICONDATAA data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uFlags = flags;
  data.uCallbackMessage = WM_PROBE_TRAY;
  return data;
}

void ShowBalloon(HWND window, const char* title, const char* text, DWORD flags, WORD icon) {
  NOTIFYICONDATAA data = MakeRecord(window, NIF_INFO | NIF_ICON);
  data.hIcon = LoadIconA(nullptr, MAKEINTRESOURCE(icon));
  snprintf(data.szInfoTitle, sizeof data.szInfoTitle, "%s", title);
  snprintf(data.szInfo, sizeof data.szInfo, "%s", text);
  data.dwInfoFlags = flags;
  Shell_NotifyIconA(NIM_MODIFY, &data);
}

void Say(const char* what) {
  printf("%s\n", what);
  fflush(stdout);
}

LRESULT ProbeProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_PROBE_TRAY && lParam == WM_CONTEXTMENU) {
    HMENU menu = CreatePopupMenu();
    AppendMenuA(menu, MF_STRING, kInfoCommand, "&Info Balloon");
    AppendMenuA(menu, MF_STRING, kWarningCommand, "&Warning Balloon");
    SetMenuItemImageA(menu, kWarningCommand, FALSE, "dialog-warning");  // a theme icon beside it
    AppendMenuA(menu, MF_STRING, kHideCommand, "&Hide Balloon");
    AppendMenuA(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuA(menu, MF_STRING, kRemoveCommand, "&Remove Icon");
    SetMenuDefaultItem(menu, kInfoCommand, FALSE);
    TrackPopupMenu(menu, 0, 0, 0, 0, window, nullptr);
    DestroyMenu(menu);
    return 0;
  }
  if (message == WM_PROBE_TRAY && lParam == WM_LBUTTONDOWN) {
    Say("activated");
    HMENU menu = CreatePopupMenu();
    AppendMenuA(menu, MF_STRING, kOneCommand, "&One");
    AppendMenuA(menu, MF_STRING, kTwoCommand, "&Two");
    POINT at{};
    GetCursorPos(&at);
    UINT chosen = static_cast<UINT>(TrackPopupMenuEx(menu, TPM_RETURNCMD, at.x, at.y, window, nullptr));
    DestroyMenu(menu);
    char line[32];
    snprintf(line, sizeof line, "chose %u", chosen);
    Say(line);
    return 0;
  }
  if (message == WM_COMMAND) {
    switch (LOWORD(wParam)) {
      case kInfoCommand:
        Say("info");
        ShowBalloon(window, "Drive connected (Q:)", "Your drive <Work> & more is ready.", NIIF_INFO, 114);
        return 0;
      case kWarningCommand:
        Say("warning");
        ShowBalloon(window, "Second balloon", "It replaces the first.", NIIF_WARNING, 115);
        return 0;
      case kHideCommand: {
        Say("hide");
        ShowBalloon(window, "", "", NIIF_NONE, 114);
        return 0;
      }
      case kRemoveCommand: {
        Say("remove");
        NOTIFYICONDATAA data = MakeRecord(window, 0);
        Shell_NotifyIconA(NIM_DELETE, &data);
        DestroyWindow(window);
        return 0;
      }
      default:
        return 0;
    }
  }
  if (message == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

}  // namespace

int main(int argc, char** argv) {
  bool hold = argc > 1 && strcmp(argv[1], "--hold") == 0;
  WNDCLASSA windowClass{};
  windowClass.lpfnWndProc = ProbeProc;
  windowClass.lpszClassName = "QUILLMERE_TRAY_PROBE";
  if (!RegisterClassA(&windowClass)) return 1;
  HWND window = CreateWindowExA(0, windowClass.lpszClassName, "Tray probe", 0, 0, 0, 0, 0, nullptr, nullptr,
                                nullptr, nullptr);
  if (!window) return 1;
  NOTIFYICONDATAA data = MakeRecord(window, NIF_MESSAGE | NIF_ICON | NIF_TIP);
  data.hIcon = LoadIconA(nullptr, MAKEINTRESOURCE(114));
  snprintf(data.szTip, sizeof data.szTip, "%s", "Tray probe");
  if (!Shell_NotifyIconA(NIM_ADD, &data)) return 1;
  Say("ready");
  if (hold) {
    char line[16];
    if (!fgets(line, sizeof line, stdin)) return 1;
    Say("going on");
  }
  MSG message;
  while (GetMessageA(&message, nullptr, 0, 0) > 0) DispatchMessageA(&message);
  return 0;
}
