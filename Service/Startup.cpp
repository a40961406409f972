// The manager's start-up and shut-down, in the order the pieces depend on
// each other: crash handler, the single instance, the driver, the drive
// table and channel, the application object, the pump and the UI thread;
// then, after Quit, everything again in reverse.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "Service/CrashReport.h"
#include "Service/DriveHandoff.h"
#include "Service/requests/DriverChannel.h"
#include "Service/DriverService.h"
#include "Service/Manager.h"
#include "Service/Startup.h"
#include "Service/Preferences.h"
#include "Service/ProviderServer.h"
#include "Service/UpdateCheck.h"
#include "Service/requests/RequestPump.h"
#include "Service/Workflow.h"
#include "common/DebugLog.h"
#include "platform/named.h"
#include "platform/net.h"

namespace {

const char kInstanceMutex[] = "QUILLMERE_MUTEX";

// The single-instance mutex, held open for the life of the process.
HANDLE g_instanceMutex = nullptr;

// Tells a running instance to open its connect window, unless asked to stay
// silent.
void WakeRunningInstance() {
  if (HasSwitch("/SILENT")) return;
  HWND window = FindWindowA(kMainWindowClass, nullptr);
  if (window) PostMessageA(window, WM_APP_TRAY, 0, kTraySelect);
}

}  // namespace

BOOL OnConsoleControl(DWORD) {
  RequestManagerClose();
  return TRUE;
}

int RunManager(HINSTANCE instance) {
  InstallCrashHandler();
  if (HasSwitch("/AUTORUN") && !LaunchAtLogonInEffect()) return -1;

  g_instanceMutex = CreateMutexA(nullptr, TRUE, kInstanceMutex);
  if (!g_instanceMutex || GetLastError() == ERROR_ALREADY_EXISTS) {
    WakeRunningInstance();
    return -1;
  }
  BeginManagerStartup();
  // The drives of quillmere-mount processes started from now on come to
  // this process, the driver's client.
  bool servedElsewhere = false;
  DriveHandoff* handoff = ClaimDriveHandoff(&servedElsewhere);
  if (servedElsewhere) {
    ShowDrivesServedElsewhere();
    return -1;
  }

  RemoveStaleDosDevices();
  EnsureDriverService();
  WSADATA winsock;
  WSAStartup(0x0202, &winsock);
  OPENSSL_init_crypto(0, nullptr);
  unsigned char discard[4];
  RAND_bytes(discard, sizeof discard);

  DriveTable* table = CreateDriveTable();
  DriverChannel* channel = OpenDriverChannel(table);
  if (!channel) {  // the channel has shown why
    DestroyDriveTable(table);
    StopDriveHandoff(handoff);
    return -1;
  }
  SetChannel(table, channel);

  ManagerT* manager = new ManagerT(table, instance);
  ProviderServer* provider = CreateProviderServer(table, manager);
  StartRequestPump(channel);
  StartProviderServer(provider);
  manager->StartUiThread();
  if (handoff) StartDriveHandoff(handoff, table);

  if (HasSwitch("/AUTORUN"))
    ReconnectDrivesAtLogon(manager);
  else
    QueueUserWorkItem(RunUpdateCheck, nullptr);
  FinishManagerStartup();

  manager->WaitForUiThread();
  StopDriveHandoff(handoff);
  StopProviderServer(provider);
  StopRequestPump(channel);
  DestroyDriveTable(table);
  delete manager;
  DestroyProviderServer(provider);
  CloseDriverChannel(channel);
  WSACleanup();
  DebugLog(1, "manager stopped");
  return 0;
}
