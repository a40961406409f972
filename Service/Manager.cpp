// The manager's application object, its user-interface thread with the
// hidden main window, the tray icon and menu, and opening the file manager.
#include "Service/Manager.h"

#include <atomic>
#include <cstring>

#include "Service/ConnectWindow.h"
#include "Service/DriveHandoff.h"
#include "Service/DriveOptionDialogs.h"
#include "Service/HostKeyDialog.h"
#include "Service/Preferences.h"
#include "Service/Workflow.h"
#include "common/DebugLog.h"
#include "common/Fatal.h"
#include "common/Memory.h"
#include "common/Strings.h"
#include "connection/Session.h"
#include "platform/codepage.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "platform/system.h"

// The extern declarations in the header give these constants external linkage; a const at
// namespace scope would otherwise be private to this file.
const char kMainWindowClass[] = "QUILLMERE_WND_CLASS";
const char kMainWindowTitle[] = "Quillmere";

namespace {

// A close asked for before the main window existed is carried out as soon
// as it does.
std::atomic<bool> g_closeRequested{false};
// Set only while the main window exists. It lets the close functions, which have no ManagerT
// pointer, reach the window from other threads.
std::atomic<HWND> g_mainWindow{nullptr};
// While start-up connects drives on the main thread, a Quit waits: closing
// would destroy drives that start-up is still connecting.
std::atomic<bool> g_startupRunning{false};

const char kMachineKey[] = "SOFTWARE\\Quillmere";
const char kAutoUpdateValue[] = "Auto_Update";
const char kTrayTip[] = "Quillmere";
// The events the listener subscribes to; OnDriveTableEvent has a branch for each of them.
const UINT kDriveEvents = DriveEventActivity | DriveEventDisconnected | DriveEventReconnecting | DriveEventDriverLost;
const char kDriverLostCaption[] = "Quillmere Driver Stopped";
const char kDriverLostText[] =
    "The Quillmere driver stopped, and your drives were disconnected.\n"
    "Restart Quillmere to connect them again.";
// The title and text limits count the ending NUL, so the longest balloon title is 63 characters
// and the longest text 255.
enum : UINT { kTrayBlinkMilliseconds = 100, kNotifyIconSize = 504 };
enum { kTrayTitleLimit = 64, kTrayTextLimit = 256, kMenuTextSize = 257 };
// ICC_LISTVIEW_CLASSES | ICC_BAR_CLASSES | ICC_PROGRESS_CLASS
enum : DWORD { kCommonControls = 0x25 };

// The shell's "TaskbarCreated" broadcast, registered once per process.
UINT TaskbarCreatedMessage() {
  static const UINT message = RegisterWindowMessageA("TaskbarCreated");
  return message;
}

// The workflow's tray balloon: its context is the application object.
void ShowBalloonFromTray(WorkflowContextT* context, const char* title, const char* text, DWORD flags) {
  // The downcast holds because the ManagerT constructor installs this hook in its own hooks.
  static_cast<ManagerT*>(context)->ShowTrayBalloon(title, text, flags);
}

// Null until UiThreadProc has stored the pointer, so messages sent during window creation find no
// manager.
ManagerT* ManagerOfWindow(HWND window) {
  return reinterpret_cast<ManagerT*>(GetWindowLongPtrA(window, GWLP_USERDATA));
}

// Runs on whichever thread raised the event; only posts to the main window,
// so that the tray and the windows are touched by the UI thread alone.
void OnDriveTableEvent(DriveTable*, Drive* drive, uint32_t event, void* userData) {
  ManagerT* manager = static_cast<ManagerT*>(userData);
  HWND window = manager->mainWindow.load();
  // Without a main window, before the UI thread has made it or after it has ended, the event is
  // dropped.
  if (!window) return;
  // The events are bits, so one call can post several messages.
  if (event & DriveEventActivity) PostMessageA(window, WM_APP_DRIVE_ACTIVITY, 0, 0);
  if (event & DriveEventDisconnected)
    PostMessageA(window, WM_APP_DRIVE_DISCONNECTED, reinterpret_cast<WPARAM>(DriveSession(drive)), 0);
  if (event & DriveEventReconnecting) PostMessageA(window, WM_APP_DRIVE_RECONNECTING, reinterpret_cast<WPARAM>(drive), 0);
  if (event & DriveEventDriverLost) PostMessageA(window, WM_APP_DRIVER_LOST, 0, 0);
}

// The shell knows the icon by window and id together, so adding, changing and deleting it must all
// start from this record. The main window must be set by then.
NOTIFYICONDATAA MakeTrayRecord(const ManagerT* manager, UINT flags) {
  NOTIFYICONDATAA data{};
  data.cbSize = kNotifyIconSize;
  data.hWnd = manager->mainWindow;
  data.uID = 0;
  data.uFlags = flags;
  data.uCallbackMessage = WM_APP_TRAY;
  return data;
}

bool BothKeysDown(int first, int second) {
  // The high bit of GetKeyState means the key is down; the low bit is only the toggle state.
  return (GetKeyState(first) & 0x8000) != 0 && (GetKeyState(second) & 0x8000) != 0;
}

void AppendChecked(HMENU menu, UINT id, const char* text, bool checked) {
  AppendMenuA(menu, MF_STRING | (checked ? MF_CHECKED : MF_UNCHECKED), id, text);
}

// Disconnects and deletes every drive of the list: at Quit, and when the
// driver stopped serving.
void DisconnectAllDrives(ManagerT* manager) {
  for (int i = 0; i < manager->sessions.SessionCount(); ++i) {
    Drive* drive = FindDriveBySession(manager->driveTable, manager->sessions.SessionAt(i));
    // Sessions without a drive in the table are passed over. The sessions themselves stay in the
    // list; the destructor destroys them.
    if (!drive) continue;
    DestroyDrive(drive);
    DeleteDrive(drive);
    RemoveDriveBookmark(manager->sessions.SessionAt(i));
  }
}

void OnCommand(ManagerT* manager, HWND window, UINT id) {
  switch (id) {
    case IDM_QUIT:
      // Posted, so that the menu's Quit takes the same way through OnClose as a close from outside
      // the UI thread.
      PostMessageA(window, WM_CLOSE, 0, 0);
      return;
    case IDM_OPEN_CONNECT_WINDOW:
      PostMessageA(window, WM_APP_TRAY, 0, kTraySelect);
      return;
    case IDM_LAUNCH_AT_LOGON:
      ToggleLaunchAtLogon();
      return;
    case IDM_HIDE_DIRECTORY_OPTION:
      ToggleDirectoryOption();
      return;
    case IDM_EXPLORER_ON_CONNECT:
      ToggleExplorerLaunch();
      return;
    case IDM_AUTO_UPDATE:
      ToggleAutoUpdate();
      return;
    default:
      break;
  }
  if (id >= IDM_DRIVE_A && id <= IDM_DRIVE_Z) {
    // The inverse of the numbering in ShowTrayMenu: 40023 - 40020 = 3 gives 'D'. The drive may
    // have gone since the menu was built, hence the null check.
    Drive* drive = FindDriveByLetter(manager->driveTable, static_cast<char>('A' + (id - IDM_DRIVE_A)));
    if (drive) OpenDriveInExplorer(drive);
  }
}

void OnTrayNotification(ManagerT* manager, LPARAM notification) {
  switch (notification) {
    case WM_CONTEXTMENU:
    case WM_RBUTTONUP:
      ShowTrayMenu(manager);
      return;
    case WM_LBUTTONDOWN:
    // Also posted by this program itself, at start-up and for the menu's connect window command,
    // so that these act like a click on the icon.
    case kTraySelect:
    case kTrayKeySelect:
      OpenConnectWindow(manager);
      if (HWND connectWindow = manager->connectWindow.load()) SetForegroundWindow(connectWindow);
      return;
    default:
      return;
  }
}

void OnClose(ManagerT* manager, HWND window) {
  // Set before g_startupRunning is read, while FinishManagerStartup clears that flag before it
  // reads this one. Whichever way the two threads interleave, at least one of them sees the close;
  // in the other order it could be lost.
  g_closeRequested.store(true);
  if (g_startupRunning.load()) {
    DebugLog(1, "quit waits for start-up to finish");
    return;
  }
  DisconnectAllDrives(manager);
  CloseProgress(manager);
  CloseConnectWindow(manager);
  // Must come before DestroyWindow, since the shell finds the icon by its window. Destroying the
  // window then posts the quit message that ends the loop in UiThreadProc.
  manager->RemoveTrayIcon();
  DestroyWindow(window);
}

// Window creation and message loop share this function because a window's messages go to the
// thread that created it. Every path runs through to the exit event, also when no window or icon
// could be made; otherwise WaitForUiThread would wait forever.
DWORD UiThreadProc(void* parameter) {
  ManagerT* manager = static_cast<ManagerT*>(parameter);
  INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), kCommonControls};
  InitCommonControlsEx(&controls);
  TaskbarCreatedMessage();

  WNDCLASSA windowClass{};
  windowClass.lpfnWndProc = MainWindowProc;
  windowClass.cbWndExtra = 4;
  windowClass.hInstance = manager->instance;
  windowClass.lpszClassName = kMainWindowClass;
  HWND window = nullptr;
  if (RegisterClassA(&windowClass)) {
    window = CreateWindowExA(0, kMainWindowClass, kMainWindowTitle, 0, CW_USEDEFAULT, CW_USEDEFAULT, 0, 0, nullptr,
                             nullptr, manager->instance, nullptr);
  }
  if (window) {
    SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(manager));
    // Published before AddTrayIcon, which reads the handle from the manager, and before
    // g_closeRequested is checked below. RequestManagerClose sets its flag first and reads the
    // window second, so a close arriving at this moment is seen by one side or the other.
    manager->mainWindow.store(window);
    manager->promptWindows.mainWindow = window;
    g_mainWindow.store(window);
    if (manager->AddTrayIcon()) {
      // Started without either switch, the program opens the connect window as if the icon had
      // been clicked; the message waits in the queue until the loop runs.
      if (!HasSwitch("/AUTORUN") && !HasSwitch("/SILENT")) PostMessageA(window, WM_APP_TRAY, 0, kTraySelect);
      if (g_closeRequested.load()) PostMessageA(window, WM_CLOSE, 0, 0);
      MSG message;
      // GetMessageA gives 0 for the quit message and -1 for an error; both end the loop.
      while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        HWND connectWindow = manager->connectWindow.load();
        // IsDialogMessageA gives the window its keyboard handling, such as Tab and Enter. A
        // message it has taken must not be dispatched a second time.
        if (connectWindow && IsDialogMessageA(connectWindow, &message)) continue;
        HWND progressWindow = manager->progressWindow.load();
        if (progressWindow && IsDialogMessageA(progressWindow, &message)) continue;
        TranslateMessage(&message);
        DispatchMessageA(&message);
      }
    } else {
      DebugLog(1, "the tray icon could not be added");
      DestroyWindow(window);
    }
    // From here on, drive events and close requests find no window and post nothing.
    g_mainWindow.store(nullptr);
    g_closeRequested.store(false);
    manager->mainWindow.store(nullptr);
    manager->promptWindows.mainWindow = nullptr;
  } else {
    DebugLog(1, "the main window could not be created (error %u)", static_cast<unsigned>(GetLastError()));
  }
  UnregisterClassA(kMainWindowClass, manager->instance);
  // The last use of the manager on this thread: once the event is set, the waiting thread may go
  // on and destroy the object.
  SetEvent(manager->uiExitEvent);
  return 0;
}

}  // namespace

ManagerT::ManagerT(DriveTable* table, HINSTANCE instanceHandle)
    : WorkflowContextT(table, instanceHandle),
      uiThread(nullptr),
      uiThreadId(0),
      uiExitEvent(CreateEvent(false, false)),
      normalTrayIcon(nullptr),
      busyTrayIcon(nullptr),
      currentTrayIcon(nullptr) {
  FATAL_UNLESS(table != nullptr);
  hostKeys.LoadHostKeys();
  // The prompt keeps a pointer to promptWindows, whose main window UiThreadProc fills in and
  // clears later.
  hostKeys.SetHostKeyPrompt(AskHostKey, &promptWindows);
  sessions.LoadSessions();
  hooks.showTrayBalloon = ShowBalloonFromTray;
  // Comes last, because events can reach this object as soon as it listens.
  AddListener(table, OnDriveTableEvent, kDriveEvents, this);
}

ManagerT::~ManagerT() {
  // The UI thread signals this event as it ends, so WaitForUiThread must have returned before the
  // object is destroyed.
  CloseHandle(uiExitEvent);
  // The drive table is gone by now, so no drive uses a session any more.
  sessions.DestroySessions();
  retiredSessions.DestroySessions();
}

void ManagerT::StartUiThread() {
  // Only one UI thread may run at a time; WaitForUiThread resets the handle.
  FATAL_UNLESS(uiThread == nullptr);
  uiThread = CreateThread(UiThreadProc, this, &uiThreadId);
}

void ManagerT::WaitForUiThread() {
  WaitForSingleObject(uiExitEvent, INFINITE);
  CloseHandle(uiThread);
  uiThread = nullptr;
}

bool ManagerT::AddTrayIcon() {
  int size = GetSystemMetrics(SM_CXSMICON);
  // Loaded without LR_SHARED, so the icons belong to this object and RemoveTrayIcon has to destroy
  // them.
  normalTrayIcon = static_cast<HICON>(
      LoadImageA(instance, MAKEINTRESOURCE(kNormalTrayIcon), IMAGE_ICON, size, GetSystemMetrics(SM_CYSMICON),
                 LR_DEFAULTCOLOR));
  busyTrayIcon = static_cast<HICON>(
      LoadImageA(instance, MAKEINTRESOURCE(kBusyTrayIcon), IMAGE_ICON, size, GetSystemMetrics(SM_CYSMICON),
                 LR_DEFAULTCOLOR));
  currentTrayIcon = normalTrayIcon;
  NOTIFYICONDATAA data = MakeTrayRecord(this, NIF_MESSAGE | NIF_ICON | NIF_TIP);
  data.hIcon = normalTrayIcon;
  CopyString(data.szTip, kTrayTip, kTrayTitleLimit);
  Shell_NotifyIconA(NIM_ADD, &data);
  // The version belongs to an icon that was already added, so it is set after NIM_ADD. It makes
  // the shell send the select notifications that OnTrayNotification handles.
  data.uVersion = NOTIFYICON_VERSION;
  return Shell_NotifyIconA(NIM_SETVERSION, &data) != FALSE;
}

void ManagerT::SetTrayIcon(HICON icon) {
  // Drive activity asks for the busy icon again and again; the shell is called only when the icon
  // really changes.
  if (icon == currentTrayIcon) return;
  currentTrayIcon = icon;
  NOTIFYICONDATAA data = MakeTrayRecord(this, NIF_ICON);
  data.hIcon = icon;
  Shell_NotifyIconA(NIM_MODIFY, &data);
}

void ManagerT::ShowTrayBalloon(const char* title, const char* text, DWORD flags) {
  FATAL_UNLESS(title != nullptr && text != nullptr);
  FATAL_UNLESS(strlen(text) < kTrayTextLimit && strlen(title) < kTrayTitleLimit);
  NOTIFYICONDATAA data = MakeTrayRecord(this, NIF_INFO);
  CopyString(data.szInfo, text, sizeof data.szInfo);
  CopyString(data.szInfoTitle, title, sizeof data.szInfoTitle);
  data.uTimeout = 10000;
  data.dwInfoFlags = flags;
  Shell_NotifyIconA(NIM_MODIFY, &data);
}

void ManagerT::RemoveTrayIcon() {
  // No flags are needed, as deletion goes by window and id alone.
  NOTIFYICONDATAA data = MakeTrayRecord(this, 0);
  Shell_NotifyIconA(NIM_DELETE, &data);
  if (normalTrayIcon) DestroyIcon(normalTrayIcon);
  if (busyTrayIcon) DestroyIcon(busyTrayIcon);
  normalTrayIcon = busyTrayIcon = currentTrayIcon = nullptr;
}

void BeginManagerStartup() { g_startupRunning.store(true); }

void FinishManagerStartup() {
  // Cleared before the close flag is read, so a WM_CLOSE handled from now on is carried out
  // directly. One that OnClose put off earlier is posted again below; if there is no window yet,
  // UiThreadProc finds the flag when it makes one.
  g_startupRunning.store(false);
  HWND window = g_mainWindow.load();
  if (g_closeRequested.load() && window) PostMessageA(window, WM_CLOSE, 0, 0);
}

void RequestManagerClose() {
  g_closeRequested.store(true);
  HWND window = g_mainWindow.load();
  if (window) PostMessageA(window, WM_CLOSE, 0, 0);
}

bool IsUserAdministrator() { return IsUserAnAdmin() != FALSE; }

bool AutoUpdateEnabled() {
  HKEY key = nullptr;
  // A missing key counts as off, and so does a value that is missing, zero or not a DWORD.
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kMachineKey, KEY_READ, &key) != ERROR_SUCCESS) return false;
  DWORD value = 0;
  DWORD type = 0;
  DWORD size = sizeof value;
  bool on = RegQueryValueExA(key, kAutoUpdateValue, &type, &value, &size) == ERROR_SUCCESS && type == REG_DWORD &&
            size == sizeof value && value != 0;
  RegCloseKey(key);
  return on;
}

void ToggleAutoUpdate() {
  // The value lies under HKEY_LOCAL_MACHINE, which ordinary users cannot write. Where it does not
  // exist yet, the first toggle reads off and writes 1.
  if (!IsUserAdministrator()) return;
  DWORD value = AutoUpdateEnabled() ? 0 : 1;
  HKEY key = nullptr;
  if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, kMachineKey, KEY_ALL_ACCESS, &key, nullptr) != ERROR_SUCCESS) return;
  RegSetValueExA(key, kAutoUpdateValue, REG_DWORD, &value, sizeof value);
  RegCloseKey(key);
}

// A drive with an icon of its own shows it beside its tray menu item.
void SetDriveMenuImage(HMENU menu, UINT command, const SessionT* session) {
  char image[4 * 261];
  // FALSE means the item is found by command, not position, so it must have been appended already.
  if (GetDriveIconImage(session, image, sizeof image)) SetMenuItemImageA(menu, command, FALSE, image);
}

// Builds the menu afresh each time, so that drives and check marks show the state of the moment.
void ShowTrayMenu(ManagerT* manager) {
  POINT at{};
  GetCursorPos(&at);
  HMENU menu = CreatePopupMenu();
  HMENU preferences = CreatePopupMenu();

  bool anyDrive = false;
  for (int i = 0; i < manager->sessions.SessionCount(); ++i) {
    SessionT* session = manager->sessions.SessionAt(i);
    if (!FindDriveBySession(manager->driveTable, session)) continue;
    char text[kMenuTextSize];
    FormatString(text, sizeof text, "(%c:) %s", session->GetDriveLetter(), session->GetName());
    // Letter and command map one to one by offset: 'D' gives 40020 + 3 = 40023, which OnCommand
    // turns back into the letter.
    UINT command = IDM_DRIVE_A + static_cast<UINT>(session->GetDriveLetter() - 'A');
    AppendMenuA(menu, MF_STRING, command, text);
    SetDriveMenuImage(menu, command, session);
    anyDrive = true;
  }
  if (AppendHandedDriveItems(menu, IDM_DRIVE_A)) anyDrive = true;
  if (anyDrive) AppendMenuA(menu, MF_SEPARATOR, 0, nullptr);

  if (IsUserAdministrator())
    AppendChecked(preferences, IDM_AUTO_UPDATE, "Check for Quillmere &Updates", AutoUpdateEnabled());
  AppendChecked(preferences, IDM_LAUNCH_AT_LOGON, "&Launch at Logon", LaunchAtLogonInEffect());
  // The setting is stored as a disabled state, so the check mark shows its opposite.
  AppendChecked(preferences, IDM_EXPLORER_ON_CONNECT, "Open &Explorer on Connect", !ExplorerLaunchDisabled());
  // This item appears only when Ctrl and Shift are held while the menu opens.
  if (BothKeysDown(VK_CONTROL, VK_SHIFT)) {
    AppendMenuA(preferences, MF_SEPARATOR, 0, nullptr);
    AppendChecked(preferences, IDM_HIDE_DIRECTORY_OPTION, "&Hide Directory Option", DirectoryOptionHidden());
  }

  AppendMenuA(menu, MF_STRING, IDM_QUIT, "&Quit Quillmere");
  AppendMenuA(menu, MF_POPUP, reinterpret_cast<UINT_PTR>(preferences), "Preferences");
  AppendMenuA(menu, MF_STRING, IDM_OPEN_CONNECT_WINDOW, "&Open Connect Window...");
  SetMenuDefaultItem(menu, IDM_OPEN_CONNECT_WINDOW, FALSE);

  // Without the foreground, a tray menu would stay open when the user clicks elsewhere.
  SetForegroundWindow(manager->mainWindow);
  // Without a return-command flag, the choice arrives as WM_COMMAND and goes to OnCommand.
  TrackPopupMenu(menu, 0, at.x, at.y, 0, manager->mainWindow, nullptr);
  // Destroys the attached preferences submenu as well.
  DestroyMenu(menu);
}

LRESULT MainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  ManagerT* manager = ManagerOfWindow(window);
  switch (message) {
    case WM_CREATE:
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  // Creation and destruction are handled above because they need no manager; the messages below
  // do.
  if (!manager) return DefWindowProcA(window, message, wParam, lParam);
  switch (message) {
    case WM_CLOSE:
      OnClose(manager, window);
      return 0;
    case WM_COMMAND:
      OnCommand(manager, window, LOWORD(wParam));
      return 0;
    case WM_TIMER:
      if (wParam == TIMER_TRAY_BLINK) {
        // Makes the repeating timer fire once per blink.
        KillTimer(window, TIMER_TRAY_BLINK);
        manager->SetTrayIcon(manager->normalTrayIcon);
      }
      return 0;
    case WM_APP_TRAY:
      // wParam is the icon's id, 0 as in MakeTrayRecord; the program's own posts use the same
      // value.
      if (wParam == 0) OnTrayNotification(manager, lParam);
      return 0;
    case WM_APP_DRIVE_RECONNECTING:
      return 0;
    case WM_APP_DRIVE_DISCONNECTED:
      OnConnectWindowDriveDisconnected(manager, reinterpret_cast<SessionT*>(wParam));
      return 0;
    case WM_APP_DRIVER_LOST:
      // No letter is served any more: the drives go, and the user is told.
      DisconnectAllDrives(manager);
      // The drives go first because the box blocks this handler until the user closes it.
      MessageBoxA(nullptr, kDriverLostText, kDriverLostCaption, MB_ICONERROR);
      return 0;
    case WM_APP_DRIVE_ACTIVITY:
      manager->SetTrayIcon(manager->busyTrayIcon);
      // Setting a timer with the same id restarts it: activity at 0 and 60 ms keeps the busy icon
      // until about 160 ms.
      SetTimer(window, TIMER_TRAY_BLINK, kTrayBlinkMilliseconds, nullptr);
      return 0;
    default:
      break;
  }
  // A registered message's number is known only at run time, so it cannot be a case label. Zero
  // would mean that registration failed, and would otherwise match WM_NULL.
  if (message == TaskbarCreatedMessage() && message != 0) {
    manager->AddTrayIcon();
    return 0;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}
