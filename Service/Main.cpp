// quillmere: the manager. A tray program: it serves the user's drives until
// Quit (from the tray menu, SIGINT or SIGTERM). "/AUTORUN" starts it at logon
// and reconnects the drives marked for it; "/SILENT" starts it without
// opening the connect window. Exit status 0 after a normal shut-down, 255
// (-1) when it refused to run.
#include <signal.h>

#include "Service/Startup.h"
#include "platform/console.h"
#include "platform/ui/ui.h"

int main() {
  signal(SIGPIPE, SIG_IGN);
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  // A tray program: its prompts are dialogs, also when started from a terminal.
  PreferDesktopPrompts(true);
  return RunManager(nullptr);
}
