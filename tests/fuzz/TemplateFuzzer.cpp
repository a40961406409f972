// libFuzzer target: the dialog template parser (platform/ui/templates.h)
// over the input as a template's text. A template it accepts holds what the
// dialog maker relies on: a positive client size and a window class for
// every control.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "platform/ui/templates.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::PrepareProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  _DialogTemplate parsed;
  std::string bad;
  if (!ParseDialogTemplate(in, &parsed, &bad)) return 0;
  if (parsed.width <= 0 || parsed.height <= 0) {
    fprintf(stderr, "==fuzz== accepted a template of %dx%d\n", parsed.width, parsed.height);
    abort();
  }
  for (const _ControlTemplate& control : parsed.controls) {
    if (control.className.empty()) {
      fprintf(stderr, "==fuzz== accepted a control without a class\n");
      abort();
    }
  }
  return 0;
}
