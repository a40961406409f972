// What the connection workflow and the manager's windows work on: the drive
// table, the session list, the host keys, the windows the prompts and the
// progress window hang off, the connect window's selection, and the few
// hooks into the application that they need (the tray balloon). The
// application object (ManagerT) is one; the workflow and the windows see
// only this part of it, so that they depend on the request service below
// them and never on the manager above.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "Service/HostKeys.h"
#include "Service/Prompts.h"
#include "Service/SessionList.h"
#include "Service/requests/Drive.h"
#include "platform/ui/ui.h"

class WorkflowContextT;

// The application's side, filled in by whoever owns the context; a hook left
// null does nothing.
struct _WorkflowHooks {
  // A balloon from the tray icon (title under 64 characters, text under 256).
  void (*showTrayBalloon)(WorkflowContextT* context, const char* title, const char* text, DWORD flags);
};

class WorkflowContextT {
 public:
  WorkflowContextT(DriveTable* table, HINSTANCE instanceHandle)
      : driveTable(table),
        instance(instanceHandle),
        mainWindow(nullptr),
        connectWindow(nullptr),
        progressWindow(nullptr),
        selectedIndex(-1),
        templateSession(nullptr),
        dragging(0),
        promptWindows{nullptr, nullptr},
        hooks{nullptr} {}
  WorkflowContextT(const WorkflowContextT&) = delete;
  WorkflowContextT& operator=(const WorkflowContextT&) = delete;

  // The connect window, as the prompts see it too: the UI thread changes it
  // and keeps both in step.
  void SetConnectWindow(HWND window) {
    connectWindow = window;
    promptWindows.connectWindow = window;
  }
  void SetMainWindow(HWND window) {
    mainWindow = window;
    promptWindows.mainWindow = window;
  }
  void ShowTrayBalloon(const char* title, const char* text, DWORD flags) {
    if (hooks.showTrayBalloon) hooks.showTrayBalloon(this, title, text, flags);
  }

  DriveTable* driveTable;  // not owned
  HINSTANCE instance;
  // The image of drives without an icon of their own that can be shown,
  // read on the list's first filling; "" until then, and while the machine
  // gives none.
  std::string defaultDriveImage;
  // Set and cleared on the UI thread; read on any thread (the drive table's
  // listener posts to the main window, a connection in progress reports its
  // stage to the progress window), hence atomic. The window layer checks a
  // handle on every call, so one read after its window went is harmless.
  std::atomic<HWND> mainWindow;
  std::atomic<HWND> connectWindow;
  std::atomic<HWND> progressWindow;
  HostKeyListT hostKeys;
  SessionListT sessions;
  // Unsaved drives that left the list after their disconnection: the drive
  // being destroyed may still reach its session, so they are freed with the
  // context's owner.
  SessionListT retiredSessions;
  // The connect window's selection: -1 closed, 0 the new-drive template, k
  // the session list's entry k-1.
  int selectedIndex;
  SessionT* templateSession;
  uint8_t dragging;
  // The owners of the connect prompts (main and connect window).
  _PromptWindows promptWindows;
  _WorkflowHooks hooks;
};
