// The name a server's host key is known by: the host name alone for SSH's
// port 22, "[host]:port" for any other port, as OpenSSH writes known_hosts
// entries. Keys stored under a bare host name before ports were recorded
// therefore keep matching connections to port 22 only.
#pragma once

#include "connection/Export.h"

enum { kDefaultSshPort = 22 };

// Port 0 stands for "not given" and counts as port 22. The name is cut when
// it does not fit.
TARNWICK_API void FormatKnownHostName(const char* host, int port, char* name, int size);
