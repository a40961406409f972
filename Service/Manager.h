// The manager's application object: its windows, tray icons, session list
// and host key list, the user-interface thread with the hidden main window,
// the tray icon with its menu and balloons, and opening the file manager on
// a drive. One ManagerT exists per process, from start-up to shut-down.
#pragma once

#include <atomic>
#include <cstdint>

#include "Service/DriveExplorer.h"
#include "Service/WorkflowContext.h"
#include "Service/requests/Drive.h"
#include "platform/ui/shell.h"
#include "platform/ui/ui.h"

// The main window's private messages (posted, never sent).
enum : UINT {
  WM_APP_TRAY = WM_APP + 100,
  WM_APP_DRIVE_RECONNECTING = WM_APP + 101,
  WM_APP_DRIVE_DISCONNECTED = WM_APP + 102,
  WM_APP_DRIVE_ACTIVITY = WM_APP + 103,
  WM_APP_DRIVER_LOST = WM_APP + 104,
};

// The shell's select notifications that come with WM_APP_TRAY.
enum : LPARAM { kTraySelect = 0x400, kTrayKeySelect = 0x401 };

// The tray menu's commands.
enum : UINT {
  IDM_QUIT = 40002,
  IDM_OPEN_CONNECT_WINDOW = 40003,
  IDM_LAUNCH_AT_LOGON = 40011,
  IDM_HIDE_DIRECTORY_OPTION = 40012,
  IDM_EXPLORER_ON_CONNECT = 40013,
  IDM_DRIVE_A = 40020,
  IDM_DRIVE_Z = IDM_DRIVE_A + 25,
  IDM_AUTO_UPDATE = 40031,
};

enum : UINT_PTR { TIMER_TRAY_BLINK = 1294 };
enum : WORD { kApplicationIcon = 113, kNormalTrayIcon = 114, kBusyTrayIcon = 115 };

extern const char kMainWindowClass[];  // "QUILLMERE_WND_CLASS"
extern const char kMainWindowTitle[];  // "Quillmere"

// The application object is the workflow's context, with the UI thread and
// the tray icon around it.
class ManagerT : public WorkflowContextT {
 public:
  // Loads the host keys and the saved drives and listens to the drive
  // table's activity, disconnect and reconnect events.
  ManagerT(DriveTable* table, HINSTANCE instance);
  // Destroys the sessions of both lists (the drive table is gone by then).
  ~ManagerT();
  ManagerT(const ManagerT&) = delete;
  ManagerT& operator=(const ManagerT&) = delete;

  // Starts the user-interface thread; the command line's switches decide
  // whether it opens the connect window at once.
  void StartUiThread();
  // Waits for the user-interface thread to end (after Quit), then closes it.
  void WaitForUiThread();

  // Tray operations, on the UI thread. AddTrayIcon's result is that of
  // setting the icon's version.
  bool AddTrayIcon();
  void SetTrayIcon(HICON icon);
  // Fatal when the text has 256 characters or more or the title 64 or more.
  void ShowTrayBalloon(const char* title, const char* text, DWORD flags);
  void RemoveTrayIcon();

  HANDLE uiThread;
  DWORD uiThreadId;
  HANDLE uiExitEvent;
  HICON normalTrayIcon;
  HICON busyTrayIcon;
  HICON currentTrayIcon;
};

// Whether the user may change machine-wide settings.
bool IsUserAdministrator();
// The main window's procedure (the UI thread's hidden window).
LRESULT MainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Builds the tray menu and lets the user choose from it.
void ShowTrayMenu(ManagerT* manager);
// The update check's machine-wide switch ("Auto_Update"); the toggle writes
// only for administrators.
bool AutoUpdateEnabled();
void ToggleAutoUpdate();

// Quit from outside the UI thread (a console control event): WM_CLOSE to
// the main window now, or as soon as it exists.
void RequestManagerClose();
// Between these two calls a Quit is held back, and carried out at the
// second: start-up may be connecting drives that a close would destroy.
void BeginManagerStartup();
void FinishManagerStartup();
