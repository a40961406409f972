// A program the desktop tests drive: one of a drive's option dialogs
// (Service/DriveOptionDialogs.h, the real dialog procedures) for a drive of
// a manager that knows two more drives, "Work" and "Home".
//   option_probe proxy | mask | icon
// Prints what the drive holds afterwards:
//   proxy <answer> <server> <port> <user> <method>   (or "proxy <answer> none")
//   mask <custom> <mask in octal>
//   icon <answer> <icon> <index>
#include <cstdio>
#include <cstring>

#include "Service/DriveOptionDialogs.h"
#include "Service/Manager.h"
#include "connection/Session.h"
#include "platform/codepage.h"

namespace {

SessionT* MakeDrive(const char* name, const char* server, int port, const char* user) {
  auto* session = new SessionT();
  session->SetName(name);
  session->SetServer(server);
  session->SetPort(port);
  session->SetUsername(user);
  return session;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  DriveTable* table = CreateDriveTable();
  auto* manager = new ManagerT(table, nullptr);
  manager->sessions.AppendSession(MakeDrive("Work", "work.example", 22, "ann"));
  SessionT* home = MakeDrive("Home", "home.example", 2200, "bob");
  home->SetAuthOption(AuthKeyboardInteractive);
  manager->sessions.AppendSession(home);
  SessionT drive;
  if (strcmp(argv[1], "proxy") == 0) {
    bool ok = EditProxy(manager, &drive, nullptr);
    const SessionT* proxy = drive.GetProxy();
    if (proxy) {
      printf("proxy %d %s %d %s %d\n", ok, proxy->GetServer(), proxy->GetPort(), proxy->GetUsername(),
             static_cast<int>(proxy->GetAuthOption()));
    } else {
      printf("proxy %d none\n", ok);
    }
  } else if (strcmp(argv[1], "mask") == 0) {
    EditCreationMask(manager, &drive, nullptr);
    printf("mask %d %o\n", drive.IsCustomMask(), drive.GetCreationMask());
  } else if (strcmp(argv[1], "icon") == 0) {
    bool ok = ChangeDriveIcon(&drive, nullptr);
    int index = -1;
    const char16_t* icon = drive.GetIconpath(&index);
    char narrow[1100];
    WideCharToMultiByte(CP_UTF8, 0, icon, -1, narrow, sizeof narrow);
    printf("icon %d %s %d\n", ok, narrow, index);
  } else {
    return 2;
  }
  manager->sessions.DestroySessions();
  DestroyDriveTable(table);
  delete manager;
  return 0;
}
