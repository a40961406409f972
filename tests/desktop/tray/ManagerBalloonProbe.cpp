// quillmere-manager-balloon-probe: the manager's application object
// (ManagerT) with its tray icon on the desktop, showing the tray balloons
// standard input asks for, one a line, as "TITLE<tab>TEXT"; "shown" is
// written for each once the manager has shown it. At the end of the input
// the manager quits (its icon goes) and the program ends.
#include <cstdio>
#include <cstring>
#include <string>

#include "Service/Manager.h"
#include "Service/Preferences.h"
#include "Service/requests/Drive.h"
#include "platform/ui/ui.h"

int main() {
  SetManagerCommandLine("quillmere /SILENT");
  DriveTable* table = CreateDriveTable();
  auto* manager = new ManagerT(table, nullptr);
  manager->StartUiThread();
  for (int i = 0; i < 1000 && !manager->mainWindow.load(); ++i) Sleep(10);
  if (!manager->mainWindow.load()) return 1;
  printf("ready\n");
  fflush(stdout);
  char line[512];
  while (fgets(line, sizeof line, stdin)) {
    line[strcspn(line, "\n")] = '\0';
    char* tab = strchr(line, '\t');
    if (!tab) continue;
    *tab = '\0';
    manager->ShowTrayBalloon(line, tab + 1, NIIF_INFO);
    printf("shown\n");
    fflush(stdout);
  }
  PostMessageA(manager->mainWindow.load(), WM_CLOSE, 0, 0);
  manager->WaitForUiThread();
  DestroyDriveTable(table);
  delete manager;
  return 0;
}
