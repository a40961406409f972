// Runs the update check once in a process of its own and says what it saw:
// for running it as a user who is not an administrator.
#include <cstdio>

#include "Service/Manager.h"
#include "Service/UpdateCheck.h"
#include "platform/ui/headless.h"

int main() {
  bool asked = false;
  SetMessageBoxResponder([&asked](const _UiEvent&) {
    asked = true;
    return IDNO;
  });
  RunUpdateCheck(nullptr);
  printf("auto update %s, %s, %s\n", IsAutoUpdateOn() ? "on" : "off",
         IsUserAdministrator() ? "an administrator" : "not an administrator", asked ? "asked" : "no question");
  return 0;
}
