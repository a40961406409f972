// Winsock-shaped sockets over POSIX. The address records and constants
// (sockaddr_in, AF_INET, SOCK_STREAM, IPPROTO_TCP, SOL_SOCKET, SO_KEEPALIVE, TCP_NODELAY,
// htons, INADDR_NONE) are the ones Winsock shares with POSIX. The calls carry
// a "Wsa" prefix so that they never clash with the POSIX functions of the
// same purpose; each one stands for the Winsock call named beside it:
//
//   WsaOpenSocket    socket()          WsaCloseSocket   closesocket()
//   WsaConnect       connect()         WsaSetSockOpt    setsockopt()
//   WsaRecv          recv()            WsaGetSockName   getsockname()
//   WsaSend          send()            WsaParseAddress  inet_addr()
//   WsaLookupHost    gethostbyname(), IPv4, first address only
//   WsaGetAddressList getaddrinfo(), every address of both families
//   WsaWaitWritable  WSAPoll() of one socket for POLLWRNORM
//   WsaShutdown      shutdown(SD_BOTH)
//
// Failures return SOCKET_ERROR (INVALID_SOCKET, INADDR_NONE) and leave the
// Winsock error code for WSAGetLastError, which is per thread. Sockets are
// blocking until WSAEventSelect selects events for them, which makes them
// non-blocking. Sends never raise SIGPIPE.
//
// Event selection: the event is a manual-reset event from WSACreateEvent that
// any wait (platform/sync) can take together with plain events. It reads
// signalled
//  - while the socket has data pending (FD_READ) or the peer has closed
//    (FD_CLOSE): these are levels, not edges;
//  - after selection, once, when the socket is connected and writable, and
//    after a send would have blocked, as soon as the socket is writable
//    again (FD_WRITE), until WSAEnumNetworkEvents reports it;
//  - while its owner has set it with SetEvent; ResetEvent and
//    WSAEnumNetworkEvents clear that part only.
// As in Winsock, FD_READ once reported by WSAEnumNetworkEvents is not
// signalled again until the next receive, and here also the next send, on
// the socket: a send loop waiting for FD_WRITE is not woken again and again
// by data it does not read.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdint>

#include "platform/sync.h"
#include "platform/wintypes.h"

typedef int SOCKET;
constexpr SOCKET INVALID_SOCKET = -1;
constexpr int SOCKET_ERROR = -1;

// The Winsock error codes the platform produces.
enum : int {
  WSAEINTR = 10004,
  WSAEBADF = 10009,
  WSAEACCES = 10013,
  WSAEFAULT = 10014,
  WSAEINVAL = 10022,
  WSAEMFILE = 10024,
  WSAEWOULDBLOCK = 10035,
  WSAEINPROGRESS = 10036,
  WSAEALREADY = 10037,
  WSAENOTSOCK = 10038,
  WSAEDESTADDRREQ = 10039,
  WSAEMSGSIZE = 10040,
  WSAEPROTOTYPE = 10041,
  WSAENOPROTOOPT = 10042,
  WSAEPROTONOSUPPORT = 10043,
  WSAESOCKTNOSUPPORT = 10044,
  WSAEOPNOTSUPP = 10045,
  WSAEPFNOSUPPORT = 10046,
  WSAEAFNOSUPPORT = 10047,
  WSAEADDRINUSE = 10048,
  WSAEADDRNOTAVAIL = 10049,
  WSAENETDOWN = 10050,
  WSAENETUNREACH = 10051,
  WSAENETRESET = 10052,
  WSAECONNABORTED = 10053,
  WSAECONNRESET = 10054,
  WSAENOBUFS = 10055,
  WSAEISCONN = 10056,
  WSAENOTCONN = 10057,
  WSAESHUTDOWN = 10058,
  WSAETIMEDOUT = 10060,
  WSAECONNREFUSED = 10061,
  WSAEHOSTDOWN = 10064,
  WSAEHOSTUNREACH = 10065,
  WSASYSCALLFAILURE = 10107,
  WSAHOST_NOT_FOUND = 11001,
  WSATRY_AGAIN = 11002,
  WSANO_RECOVERY = 11003,
  WSANO_DATA = 11004,
};

struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
};

// Nothing to start on this platform; kept so that start-up and shut-down
// read as they do with Winsock. Both return 0.
int WSAStartup(WORD versionRequested, WSADATA* data);
int WSACleanup();

int WSAGetLastError();
void WSASetLastError(int error);

SOCKET WsaOpenSocket(int family, int type, int protocol);
// A blocking connect waits for the system's own time limit and is not cut
// short by signals.
int WsaConnect(SOCKET socket, const sockaddr* address, int addressLength);
// The byte count moved (0 from WsaRecv: the peer closed), or SOCKET_ERROR.
int WsaRecv(SOCKET socket, void* buffer, int length, int flags);
int WsaSend(SOCKET socket, const void* buffer, int length, int flags);
// Also ends the socket's event selection.
int WsaCloseSocket(SOCKET socket);
int WsaSetSockOpt(SOCKET socket, int level, int name, const void* value, int valueLength);
int WsaGetSockName(SOCKET socket, sockaddr* address, int* addressLength);

// The IPv4 address (network byte order) of a dotted address with inet_addr's
// rules, or INADDR_NONE.
uint32_t WsaParseAddress(const char* text);
// Looks the name up (IPv4 only) and gives its first address in network byte
// order: 0, or SOCKET_ERROR with WSAHOST_NOT_FOUND, WSATRY_AGAIN or
// WSANO_RECOVERY.
int WsaLookupHost(const char* name, uint32_t* address);
// Tests replace the system's lookup with their own (null restores it), so
// that a name that does not exist needs no query outside the machine.
typedef bool (*HostLookupFunction)(const char* name, uint32_t* address);
void SetHostLookupForTests(HostLookupFunction lookup);

// One address to connect to: IPv4 or IPv6, with the port.
struct _SocketAddress {
  sockaddr_storage storage;
  int length;
  int family;  // AF_INET or AF_INET6
};
enum { kMaxSocketAddresses = 16 };
// Every address of name for a TCP port (network byte order), in the order
// the system prefers (IPv6 and IPv4 as the resolver sorts them), at most
// capacity of them: 0 with *count set, or SOCKET_ERROR with the error of
// WsaLookupHost. A numeric IPv4 or IPv6 address (without brackets) is taken
// as it is, with no lookup. The IPv4 test lookup, when set, answers for
// names; the address-list test lookup, when set, takes precedence.
int WsaGetAddressList(const char* name, uint16_t port, _SocketAddress* addresses, int capacity, int* count);
// Tests give names several numeric addresses of either family (in order;
// false: the name does not exist), so that a name of both families needs no
// resolver of the machine's.
typedef bool (*AddressListLookupFunction)(const char* name, const char** numeric, int capacity, int* count);
void SetAddressListLookupForTests(AddressListLookupFunction lookup);
// The numeric form of an address ("127.0.0.1", "::1") and its port (host
// byte order).
bool FormatSocketAddress(const sockaddr* address, char* text, int size, uint16_t* port);

// Event selection
typedef HANDLE WSAEVENT;
constexpr WSAEVENT WSA_INVALID_EVENT = nullptr;

enum : long { FD_READ = 0x01, FD_WRITE = 0x02, FD_CLOSE = 0x20 };
enum { FD_READ_BIT = 0, FD_WRITE_BIT = 1, FD_CLOSE_BIT = 5, FD_MAX_EVENTS = 10 };

struct WSANETWORKEVENTS {
  long lNetworkEvents;
  int iErrorCode[FD_MAX_EVENTS];
};

// A manual-reset event, clear; WSA_INVALID_EVENT when none could be made.
WSAEVENT WSACreateEvent();
// Also ends every selection that uses the event.
BOOL WSACloseEvent(WSAEVENT event);
// Selects the events of mask for the socket on the event (replacing an
// earlier selection); a mask of 0 ends the selection. The socket stays
// non-blocking either way.
int WSAEventSelect(SOCKET socket, WSAEVENT event, long mask);
// Reports the selected events that occurred, with their error codes (the
// cause of an abortive close under FD_CLOSE_BIT), and clears the event's set
// part. A socket without a selection reports nothing.
int WSAEnumNetworkEvents(SOCKET socket, WSAEVENT event, WSANETWORKEVENTS* events);

// Waits up to timeoutMs until the socket can take more data, without
// touching its event selection: 1 when it can, 0 when the time ran out,
// SOCKET_ERROR when the wait failed or the connection is broken. Lets a
// sending thread wait for room while another thread waits on the socket's
// event for data.
int WsaWaitWritable(SOCKET socket, int timeoutMs);
// Ends both directions of a connected socket; the descriptor stays open
// (other threads may still be inside a call on it) until WsaCloseSocket.
int WsaShutdown(SOCKET socket);
