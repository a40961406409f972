// Popup menus chosen by the headless responder, the key state, the tray icon
// with its balloons and clicks, and registered window messages shared
// between processes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/ui/headless.h"
#include "platform/ui/shell.h"
#include "platform/ui/ui.h"
#include "tests/support/TestSupport.h"

namespace {

const char kClassName[] = "QUILLMERE_SHELL_TEST";
const UINT kTrayMessage = WM_APP + 100;

LRESULT PlainProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcA(window, message, wParam, lParam);
}

// The result of RegisterClassA is left unread: once an earlier test in the process has registered
// the class, the call is refused and CreateWindowExA still finds the class. A window that could
// not be made comes back null, which the callers assert on before they use it.
HWND MakeWindow() {
  WNDCLASSA windowClass = {};
  windowClass.lpfnWndProc = PlainProcedure;
  windowClass.lpszClassName = kClassName;
  RegisterClassA(&windowClass);
  return CreateWindowExA(0, kClassName, "Shell", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
}

// The messages waiting for the thread, taken without waiting.
std::vector<MSG> TakeMessages() {
  // The null window filter takes messages for the thread itself as well as for its windows. The
  // limit of 100 ends the loop even when the queue keeps refilling, so a wrong count fails an
  // expectation instead of hanging the test.
  std::vector<MSG> taken;
  MSG message;
  while (taken.size() < 100 && PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) taken.push_back(message);
  return taken;
}

// After MakeTrayShapedMenu the submenu belongs to the main menu, and destroying menu destroys
// preferences too. The second handle is kept so that tests can count the submenu's items and see
// it die with its parent; it needs no DestroyMenu of its own.
struct MenusT {
  HMENU menu;
  HMENU preferences;
};

// The shape of the manager's tray menu: drives, a separator, Quit, a
// "Preferences" submenu with checked and grayed items, the default item.
MenusT MakeTrayShapedMenu() {
  // The positions matter to the tests, which index the described items: 0 the drive, 1 the
  // separator, 2 Quit, 3 the submenu, 4 the connect window. An item added in between shifts those
  // indexes and the expected count of 5.
  MenusT menus{CreatePopupMenu(), CreatePopupMenu()};
  EXPECT_TRUE(AppendMenuA(menus.menu, MF_STRING, 500, "(Z:) files.example"));
  EXPECT_TRUE(AppendMenuA(menus.menu, MF_SEPARATOR, 0, nullptr));
  EXPECT_TRUE(AppendMenuA(menus.menu, MF_STRING, 40001, "&Quit Quillmere"));
  EXPECT_TRUE(AppendMenuA(menus.preferences, MF_STRING | MF_CHECKED, 40005, "&Launch at Logon"));
  EXPECT_TRUE(AppendMenuA(menus.preferences, MF_STRING, 40006, "Open &Explorer on Connect"));
  EXPECT_TRUE(AppendMenuA(menus.preferences, MF_STRING | MF_GRAYED, 40007, "&Hide Directory Option"));
  // With MF_POPUP the id argument carries the submenu's handle, so this item has no command id of
  // its own and is described with id 0.
  EXPECT_TRUE(AppendMenuA(menus.menu, MF_POPUP, reinterpret_cast<UINT_PTR>(menus.preferences), "Preferences"));
  EXPECT_TRUE(AppendMenuA(menus.menu, MF_STRING, 40003, "&Open Connect Window..."));
  EXPECT_TRUE(SetMenuDefaultItem(menus.menu, 40003, FALSE));
  return menus;
}

TEST(ShellTest, PopupMenuIsRecordedAndTheResponderChoosesItsCommand) {
  HWND window = MakeWindow();
  ASSERT_NE(window, nullptr);
  MenusT menus = MakeTrayShapedMenu();
  EXPECT_EQ(GetMenuItemCount(menus.menu), 5);
  EXPECT_EQ(GetMenuItemCount(menus.preferences), 3);

  // Nothing is chosen without a responder.
  TakeUiEvents();
  // TPM_RETURNCMD makes the return value the chosen command id, so 0 stands for no choice. The
  // menu is recorded as an event all the same.
  EXPECT_EQ(TrackPopupMenuEx(menus.menu, TPM_RETURNCMD, 0, 0, window, nullptr), 0);
  std::vector<_UiEvent> events = TakeUiEvents();
  ASSERT_EQ(events.size(), 1u);
  // This reference points into events, which the loop below reassigns, so shown must not be used
  // past that point.
  const _UiEvent& shown = events[0];
  EXPECT_EQ(shown.kind, "menu");
  EXPECT_EQ(shown.window, window);
  EXPECT_EQ(shown.answer, 0);
  ASSERT_EQ(shown.menu.size(), 5u);
  EXPECT_EQ(shown.menu[0].text, "(Z:) files.example");
  EXPECT_EQ(shown.menu[0].id, 500u);
  EXPECT_TRUE(shown.menu[1].separator);
  EXPECT_EQ(shown.menu[3].text, "Preferences");
  EXPECT_EQ(shown.menu[3].id, 0u);
  ASSERT_EQ(shown.menu[3].submenu.size(), 3u);
  EXPECT_TRUE(shown.menu[3].submenu[0].checked);
  EXPECT_FALSE(shown.menu[3].submenu[1].checked);
  EXPECT_TRUE(shown.menu[3].submenu[2].grayed);
  EXPECT_EQ(shown.menu[3].submenu[2].id, 40007u);
  EXPECT_TRUE(shown.menu[4].isDefault);
  EXPECT_FALSE(shown.menu[2].isDefault);
  EXPECT_TRUE(TakeMessages().empty());

  struct CaseT {
    UINT pick;
    UINT chosen;  // 0: nothing is chosen
  } cases[] = {
      {40006, 40006},  // a command of the submenu
      {500, 500},
      {40007, 0},  // grayed
      {12345, 0},  // no such item
  };
  for (const CaseT& c : cases) {
    SCOPED_TRACE(c.pick);
    // The lambda holds c by reference into cases, so the responder has to be replaced or cleared
    // before cases goes out of scope; the loop does the first and the nullptr after it the second.
    SetMenuResponder([&](const _UiEvent& menu) { return menu.kind == "menu" ? c.pick : 0; });
    EXPECT_EQ(static_cast<UINT>(TrackPopupMenuEx(menus.menu, TPM_RETURNCMD, 0, 0, window, nullptr)), c.chosen);
    events = TakeUiEvents();
    ASSERT_EQ(events.size(), 1u);
    // The event keeps the responder's raw answer even when the menu refuses it: for 40007 the
    // event says 40007 while the call returned 0.
    EXPECT_EQ(static_cast<UINT>(events[0].answer), c.pick);
    EXPECT_TRUE(TakeMessages().empty());

    // Without TPM_RETURNCMD the choice arrives at the owner as WM_COMMAND.
    EXPECT_TRUE(TrackPopupMenu(menus.menu, 0, 0, 0, 0, window, nullptr));
    EXPECT_EQ(TakeUiEvents().size(), 1u);
    std::vector<MSG> posted = TakeMessages();
    ASSERT_EQ(posted.size(), c.chosen ? 1u : 0u);
    if (c.chosen) {
      EXPECT_EQ(posted[0].hwnd, window);
      EXPECT_EQ(posted[0].message, static_cast<UINT>(WM_COMMAND));
      EXPECT_EQ(posted[0].wParam, c.chosen);
    }
  }
  SetMenuResponder(nullptr);
  TakeUiEvents();

  // Destroying the menu destroys its submenu; a dead menu is not tracked.
  EXPECT_TRUE(DestroyMenu(menus.menu));
  EXPECT_EQ(GetMenuItemCount(menus.menu), -1);
  EXPECT_EQ(GetMenuItemCount(menus.preferences), -1);
  EXPECT_FALSE(DestroyMenu(menus.menu));
  EXPECT_FALSE(TrackPopupMenuEx(menus.menu, TPM_RETURNCMD, 0, 0, window, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(TakeUiEvents().empty());
  EXPECT_TRUE(DestroyWindow(window));
}

TEST(ShellTest, MenuItemsAreCheckedEnabledAndRefused) {
  HWND window = MakeWindow();
  ASSERT_NE(window, nullptr);
  MenusT menus = MakeTrayShapedMenu();
  // Through the main menu by command id (the submenu is searched), and by
  // position; the previous state is returned.
  EXPECT_EQ(CheckMenuItem(menus.menu, 40006, MF_BYCOMMAND | MF_CHECKED), static_cast<DWORD>(MF_UNCHECKED));
  EXPECT_EQ(CheckMenuItem(menus.menu, 40005, MF_BYCOMMAND | MF_UNCHECKED), static_cast<DWORD>(MF_CHECKED));
  EXPECT_EQ(CheckMenuItem(menus.menu, 0, MF_BYPOSITION | MF_CHECKED), static_cast<DWORD>(MF_UNCHECKED));
  // An unknown id gives -1, because 0 is already the value of MF_UNCHECKED.
  EXPECT_EQ(CheckMenuItem(menus.menu, 999, MF_CHECKED), static_cast<DWORD>(-1));
  EXPECT_EQ(EnableMenuItem(menus.menu, 40007, MF_ENABLED), static_cast<BOOL>(MF_GRAYED));
  EXPECT_EQ(EnableMenuItem(menus.menu, 40001, MF_GRAYED), static_cast<BOOL>(MF_ENABLED));
  EXPECT_FALSE(SetMenuDefaultItem(menus.menu, 999, FALSE));
  // TRUE selects by position. A menu has one default item, so marking position 0 takes the mark
  // from 40003 at position 4, as items[4] shows below.
  EXPECT_TRUE(SetMenuDefaultItem(menus.menu, 0, TRUE));
  std::vector<_UiMenuItem> items = DescribeMenu(menus.menu);
  ASSERT_EQ(items.size(), 5u);
  EXPECT_TRUE(items[0].checked && items[0].isDefault);
  EXPECT_FALSE(items[4].isDefault);
  EXPECT_TRUE(items[2].grayed);
  EXPECT_FALSE(items[3].submenu[0].checked);
  EXPECT_TRUE(items[3].submenu[1].checked);
  EXPECT_FALSE(items[3].submenu[2].grayed);

  SetMenuResponder([](const _UiEvent&) { return 40007u; });  // enabled now
  EXPECT_EQ(TrackPopupMenuEx(menus.menu, TPM_RETURNCMD, 0, 0, window, nullptr), 40007);
  SetMenuResponder([](const _UiEvent&) { return 40001u; });  // grayed now
  EXPECT_EQ(TrackPopupMenuEx(menus.menu, TPM_RETURNCMD, 0, 0, window, nullptr), 0);
  SetMenuResponder(nullptr);

  // Refused appends: a dead menu, a command without text, a popup whose
  // submenu is no menu or the menu itself.
  HMENU dead = CreateMenu();
  EXPECT_TRUE(DestroyMenu(dead));
  EXPECT_FALSE(AppendMenuA(dead, MF_STRING, 1, "x"));
  EXPECT_FALSE(AppendMenuA(menus.menu, MF_STRING, 1, nullptr));
  EXPECT_FALSE(AppendMenuA(menus.menu, MF_POPUP, reinterpret_cast<UINT_PTR>(dead), "x"));
  EXPECT_FALSE(AppendMenuA(menus.menu, MF_POPUP, reinterpret_cast<UINT_PTR>(menus.menu), "x"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(GetMenuItemCount(menus.menu), 5);
  EXPECT_TRUE(DestroyMenu(menus.menu));
  EXPECT_TRUE(DestroyWindow(window));
  // A menu needs a live owner.
  HMENU menu = CreatePopupMenu();
  // The menu is valid and the window is already destroyed, so the error names the window handle
  // and not the parameter.
  EXPECT_FALSE(TrackPopupMenuEx(menu, TPM_RETURNCMD, 0, 0, window, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  EXPECT_TRUE(DestroyMenu(menu));
  TakeUiEvents();
}

TEST(ShellTest, KeyStateIsWhatTheTestHolds) {
  struct CaseT {
    bool control;
    bool shift;
  } cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  for (const CaseT& c : cases) {
    SetKeyDown(VK_CONTROL, c.control);
    SetKeyDown(VK_SHIFT, c.shift);
    EXPECT_EQ(GetKeyState(VK_CONTROL) < 0, c.control);
    EXPECT_EQ(GetKeyState(VK_SHIFT) < 0, c.shift);
    EXPECT_EQ(GetKeyState(VK_MENU), 0);
  }
  // The last case, {true, true}, leaves both keys down. They are released here so that they do not
  // stay held for code that runs later in the process.
  SetKeyDown(VK_CONTROL, false);
  SetKeyDown(VK_SHIFT, false);
  POINT point{-1, -1};
  EXPECT_TRUE(GetCursorPos(&point));
  EXPECT_FALSE(GetCursorPos(nullptr));
}

// strncpy writes no terminator when text fills the count, so the last byte is set by hand; a
// shorter text is padded with zeros, which clears what the field held. For a 64 byte field at most
// 63 characters survive. size must be at least 1, since size - 1 would wrap around at 0.
void Copy(char* field, size_t size, const char* text) {
  strncpy(field, text, size - 1);
  field[size - 1] = '\0';
}

// One NOTIFYICONDATAA is reused for the whole life of the icon. hWnd and uID name the icon, while
// uFlags says which of the other fields a call uses; stale fields without their flag have no
// effect. The order matters, as modifying, clicking or deleting needs an icon that has been added.
TEST(ShellTest, TrayIconIsAddedModifiedClickedAndDeleted) {
  HWND window = MakeWindow();
  ASSERT_NE(window, nullptr);
  NOTIFYICONDATAA data = {};
  data.cbSize = 504;
  data.hWnd = window;
  data.uID = 0;
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  data.uCallbackMessage = kTrayMessage;
  data.hIcon = static_cast<HICON>(LoadImageA(nullptr, MAKEINTRESOURCE(114), IMAGE_ICON,
                                             GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON),
                                             LR_DEFAULTCOLOR));
  ASSERT_NE(data.hIcon, nullptr);
  Copy(data.szTip, sizeof data.szTip, "Quillmere");
  TakeUiEvents();
  EXPECT_FALSE(ClickTrayIcon(window, 0, WM_RBUTTONUP));  // no icon yet
  EXPECT_FALSE(Shell_NotifyIconA(NIM_MODIFY, &data));
  ASSERT_TRUE(Shell_NotifyIconA(NIM_ADD, &data));
  EXPECT_FALSE(Shell_NotifyIconA(NIM_ADD, &data));  // there already
  data.uVersion = NOTIFYICON_VERSION;
  EXPECT_TRUE(Shell_NotifyIconA(NIM_SETVERSION, &data));

  // The busy icon, then a balloon: the balloon alone leaves icon and tip.
  data.uFlags = NIF_ICON;
  data.hIcon = LoadIconA(nullptr, MAKEINTRESOURCE(115));
  EXPECT_TRUE(Shell_NotifyIconA(NIM_MODIFY, &data));
  data.uFlags = NIF_INFO;
  Copy(data.szInfoTitle, sizeof data.szInfoTitle, "Disconnected");
  Copy(data.szInfo, sizeof data.szInfo, "Drive Z: lost its connection.");
  data.uTimeout = 10000;
  data.dwInfoFlags = NIIF_INFO;
  EXPECT_TRUE(Shell_NotifyIconA(NIM_MODIFY, &data));

  std::vector<_UiEvent> events = TakeUiEvents();
  // Six Shell_NotifyIconA calls give three events: the two refused ones and NIM_SETVERSION record
  // nothing.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, "tray");
  EXPECT_EQ(events[0].answer, static_cast<int>(NIM_ADD));
  EXPECT_EQ(events[0].text, "Quillmere");
  EXPECT_EQ(events[0].icon, 114u);
  EXPECT_EQ(events[0].window, window);
  EXPECT_EQ(events[1].kind, "tray");
  EXPECT_EQ(events[1].answer, static_cast<int>(NIM_MODIFY));
  EXPECT_EQ(events[1].text, "Quillmere");
  EXPECT_EQ(events[1].icon, 115u);
  EXPECT_EQ(events[2].kind, "tray-balloon");
  EXPECT_EQ(events[2].caption, "Disconnected");
  EXPECT_EQ(events[2].text, "Drive Z: lost its connection.");
  EXPECT_EQ(events[2].style, static_cast<UINT>(NIIF_INFO));

  // A click posts the callback message with the uID and the mouse message.
  EXPECT_FALSE(ClickTrayIcon(window, 7, WM_RBUTTONUP));
  EXPECT_TRUE(ClickTrayIcon(window, 0, WM_RBUTTONUP));
  EXPECT_TRUE(ClickTrayIcon(window, 0, WM_LBUTTONDOWN));
  std::vector<MSG> posted = TakeMessages();
  ASSERT_EQ(posted.size(), 2u);
  for (const MSG& message : posted) {
    EXPECT_EQ(message.hwnd, window);
    EXPECT_EQ(message.message, kTrayMessage);
    EXPECT_EQ(message.wParam, 0u);
  }
  EXPECT_EQ(posted[0].lParam, static_cast<LPARAM>(WM_RBUTTONUP));
  EXPECT_EQ(posted[1].lParam, static_cast<LPARAM>(WM_LBUTTONDOWN));

  EXPECT_TRUE(Shell_NotifyIconA(NIM_DELETE, &data));
  events = TakeUiEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "tray");
  EXPECT_EQ(events[0].answer, static_cast<int>(NIM_DELETE));
  EXPECT_FALSE(Shell_NotifyIconA(NIM_DELETE, &data));
  EXPECT_FALSE(ClickTrayIcon(window, 0, WM_RBUTTONUP));
  EXPECT_TRUE(DestroyIcon(data.hIcon));

  // Re-added (as after "TaskbarCreated"), it is a fresh icon.
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  EXPECT_TRUE(Shell_NotifyIconA(NIM_ADD, &data));
  EXPECT_TRUE(Shell_NotifyIconA(NIM_DELETE, &data));
  EXPECT_TRUE(DestroyWindow(window));
  EXPECT_FALSE(Shell_NotifyIconA(NIM_ADD, &data));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  EXPECT_FALSE(Shell_NotifyIconA(NIM_ADD, nullptr));
  TakeMessages();
}

TEST(ShellTest, RegisteredMessagesAreSharedBetweenProcesses) {
  UINT taskbar = RegisterWindowMessageA("TaskbarCreated");
  EXPECT_GE(taskbar, 0xC000u);
  EXPECT_LE(taskbar, 0xFFFFu);
  EXPECT_EQ(RegisterWindowMessageA("TASKBARCREATED"), taskbar);
  EXPECT_EQ(RegisterWindowMessageA(""), 0u);
  EXPECT_EQ(RegisterWindowMessageA(nullptr), 0u);

  int up[2];
  ASSERT_EQ(pipe(up), 0);
  pid_t child = fork();
  if (child == 0) {
    // The child registers a name of its own first, then the shared one.
    UINT ids[2] = {RegisterWindowMessageA("QuillmereChildOnly"), RegisterWindowMessageA("TaskbarCreated")};
    _exit(write(up[1], ids, sizeof ids) == static_cast<ssize_t>(sizeof ids) ? 0 : 2);
  }
  ASSERT_GT(child, 0);
  // The parent's write end has to be closed before the read; otherwise a child that dies without
  // writing would leave the read waiting for an end-of-file that cannot come.
  close(up[1]);
  UINT ids[2] = {0, 0};
  ssize_t got = read(up[0], ids, sizeof ids);
  close(up[0]);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof ids));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ids[1], taskbar);
  EXPECT_NE(ids[0], taskbar);
  EXPECT_GE(ids[0], 0xC000u);
  // The child's name is known here too, with the child's id.
  EXPECT_EQ(RegisterWindowMessageA("QuillmereChildOnly"), ids[0]);
  EXPECT_NE(RegisterWindowMessageA("QuillmereParentOnly"), ids[0]);
}

// Without a usable runtime directory (here: one another user owns) nothing
// can be registered, and nothing is made anywhere else instead.
TEST(ShellTest, RegisteredMessagesNeedTheRuntimeDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "needs to give a folder to another user";
  std::string foreign = testsupport::MakeTempDirectory("foreign-runtime");
  ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
  // The value is copied because a later setenv may invalidate what getenv returned. The variable
  // must be set when the test starts, as a string cannot be built from null.
  std::string saved = getenv("QUILLMERE_RUNTIME");
  setenv("QUILLMERE_RUNTIME", foreign.c_str(), 1);
  EXPECT_EQ(RegisterWindowMessageA("QuillmereNowhere"), 0u);
  setenv("QUILLMERE_RUNTIME", saved.c_str(), 1);
  // The root directory is where the file would land if the refused directory were treated as an
  // empty path.
  EXPECT_FALSE(testsupport::FileExists("/window-messages"));
  EXPECT_FALSE(testsupport::FileExists(foreign + "/window-messages"));
}

}  // namespace
