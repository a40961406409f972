// A program the desktop tests drive: it asks one of the system's prompts
// (Service/Prompts.h, the real dialog procedures) and prints the answer.
//   prompt_probe keyboard-interactive   prints "answer <0|1> <response>"
//   prompt_probe new-password           prints "answer <0|1> old=<old> new=<new>"
#include <cstdio>
#include <cstring>

#include "Service/Prompts.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  _PromptWindows windows{nullptr, nullptr};
  char first[128] = "", second[128] = "";
  if (strcmp(argv[1], "keyboard-interactive") == 0) {
    bool answered = AskKeyboardInteractive(&windows, "alice", "example.test", "Token Check",
                                           "Type the code your token shows.", "Code: ", false, first, sizeof first);
    printf("answer %d %s\n", answered, first);
    return 0;
  }
  if (strcmp(argv[1], "new-password") == 0) {
    bool answered = AskNewPassword(&windows, "Your password has expired.", "example.test", "alice", first, second,
                                   sizeof first, false);
    printf("answer %d old=%s new=%s\n", answered, first, second);
    return 0;
  }
  return 2;
}
