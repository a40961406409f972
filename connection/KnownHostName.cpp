#include "connection/KnownHostName.h"

#include "common/Fatal.h"
#include "common/Strings.h"

void FormatKnownHostName(const char* host, int port, char* name, int size) {
  FATAL_UNLESS(host != nullptr && name != nullptr && size > 0 && port >= 0 && port <= 65535);
  if (port == 0 || port == kDefaultSshPort) {
    CopyString(name, host, static_cast<size_t>(size));
  } else {
    FormatString(name, static_cast<size_t>(size), "[%s]:%d", host, port);
  }
}
