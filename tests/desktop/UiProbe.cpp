// A program the desktop tests drive: it shows what the command line asks for
// through the UI layer and prints the answer on standard output.
//   ui_probe messagebox <type> <caption> <text>   prints "answer <id>"
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/ui/backend.h"
#include "platform/ui/ui.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  fprintf(stderr, "ui_probe: backend %s\n", GetUiBackend()->name);
  if (strcmp(argv[1], "messagebox") == 0 && argc == 5) {
    UINT type = static_cast<UINT>(strtoul(argv[2], nullptr, 0));
    printf("answer %d\n", MessageBoxA(nullptr, argv[4], argv[3], type));
    return 0;
  }
  return 2;
}
