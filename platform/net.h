// Winsock-shaped sockets: being written.
#pragma once
typedef int SOCKET;
