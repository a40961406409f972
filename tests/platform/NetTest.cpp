#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <vector>

#include "platform/net.h"

namespace {

constexpr DWORD kPatienceMs = 10000;

// A listener of the test's own on 127.0.0.1, on a port the system chose.
struct Listener {
  int fd = -1;
  uint16_t port = 0;  // network byte order

  Listener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "no listener: " << strerror(errno);
    }
    port = address.sin_port;
  }
  ~Listener() { Close(); }
  void Close() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = port;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A connected pair: the client through the platform layer, the peer plain.
struct Pair {
  Listener listener;
  SOCKET client = INVALID_SOCKET;
  int peer = -1;
  WSAEVENT event = WSA_INVALID_EVENT;

  Pair() {
    client = WsaOpenSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = Loopback(listener.port);
    EXPECT_EQ(WsaConnect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    peer = accept(listener.fd, nullptr, nullptr);
    EXPECT_GE(peer, 0);
  }
  ~Pair() {
    if (client != INVALID_SOCKET) WsaCloseSocket(client);
    if (event != WSA_INVALID_EVENT) WSACloseEvent(event);
    ClosePeer();
  }
  void Select() {
    event = WSACreateEvent();
    ASSERT_NE(event, WSA_INVALID_EVENT);
    ASSERT_EQ(WSAEventSelect(client, event, FD_READ | FD_WRITE | FD_CLOSE), 0);
  }
  void PeerSend(const char* text) { ASSERT_EQ(send(peer, text, strlen(text), 0), static_cast<ssize_t>(strlen(text))); }
  void ClosePeer() {
    if (peer >= 0) close(peer);
    peer = -1;
  }
  long Enum(int* closeError = nullptr) {
    WSANETWORKEVENTS events;
    EXPECT_EQ(WSAEnumNetworkEvents(client, event, &events), 0);
    if (closeError) *closeError = events.iErrorCode[FD_CLOSE_BIT];
    return events.lNetworkEvents;
  }
  // True once the client's side has something to read (or a close).
  bool ClientHasInput() {
    pollfd probe{client, POLLIN, 0};
    return poll(&probe, 1, static_cast<int>(kPatienceMs)) == 1;
  }
};

struct ErrorCase {
  const char* name;
  std::function<int()> call;
  int expected;
};

TEST(NetErrorTest, FailuresLeaveTheirWinsockCodes) {
  Listener closed;
  uint16_t closedPort = closed.port;
  closed.Close();
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(pair.Select());
  const ErrorCase cases[] = {
      {"refused",
       [&] {
         SOCKET s = WsaOpenSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
         sockaddr_in address = Loopback(closedPort);
         int result = WsaConnect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
         int error = WSAGetLastError();
         WsaCloseSocket(s);
         WSASetLastError(error);
         return result;
       },
       WSAECONNREFUSED},
      {"wrong family",
       [&] {
         SOCKET s = WsaOpenSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
         sockaddr_in6 address{};
         address.sin6_family = AF_INET6;
         int result = WsaConnect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
         int error = WSAGetLastError();
         WsaCloseSocket(s);
         WSASetLastError(error);
         return result;
       },
       WSAEAFNOSUPPORT},
      {"nothing pending on a selected socket",
       [&] {
         char byte;
         return WsaRecv(pair.client, &byte, 1, 0);
       },
       WSAEWOULDBLOCK},
      {"not a socket",
       [&] {
         char byte = 0;
         return WsaSend(INVALID_SOCKET, &byte, 1, 0);
       },
       WSAENOTSOCK},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    WSASetLastError(0);
    EXPECT_EQ(c.call(), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), c.expected);
  }
}

DWORD SetOwnError(void* argument) {
  WSASetLastError(222);
  *static_cast<int*>(argument) = WSAGetLastError();
  return 0;
}

TEST(NetErrorTest, LastErrorIsPerThread) {
  WSASetLastError(111);
  int seen = 0;
  HANDLE thread = CreateThread(SetOwnError, &seen);
  ASSERT_EQ(WaitForSingleObject(thread, kPatienceMs), WAIT_OBJECT_0);
  CloseHandle(thread);
  EXPECT_EQ(seen, 222);
  EXPECT_EQ(WSAGetLastError(), 111);
}

bool LookupToTen(const char*, uint32_t* address) {
  *address = htonl(0x0A090807);
  return true;
}

bool LookupNothing(const char*, uint32_t*) { return false; }

TEST(NetResolveTest, DottedAddressesParseAndNamesAreLookedUp) {
  const struct {
    const char* text;
    uint32_t expected;
  } parses[] = {
      {"127.0.0.1", htonl(0x7F000001)}, {"10.1.2.3", htonl(0x0A010203)}, {"127.1", htonl(0x7F000001)},
      {"localhost", INADDR_NONE},       {"1.2.3.256", INADDR_NONE},      {"", INADDR_NONE},
  };
  for (const auto& p : parses) EXPECT_EQ(WsaParseAddress(p.text), p.expected) << p.text;

  uint32_t address = 0;
  ASSERT_EQ(WsaLookupHost("localhost", &address), 0);  // from the hosts file
  EXPECT_EQ(address, htonl(0x7F000001));

  SetHostLookupForTests(LookupToTen);
  EXPECT_EQ(WsaLookupHost("anything", &address), 0);
  EXPECT_EQ(address, htonl(0x0A090807));
  SetHostLookupForTests(LookupNothing);
  EXPECT_EQ(WsaLookupHost("anything", &address), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAHOST_NOT_FOUND);
  SetHostLookupForTests(nullptr);
}

TEST(NetEventTest, ReadReadinessIsALevelUntilEverythingIsRead) {
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(pair.Select());
  // Connected and writable: FD_WRITE is owed once after selection.
  EXPECT_EQ(WaitForSingleObject(pair.event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(pair.Enum(), FD_WRITE);
  EXPECT_EQ(WaitForSingleObject(pair.event, 0), WAIT_TIMEOUT);

  pair.PeerSend("0123456789");
  ASSERT_EQ(WaitForSingleObject(pair.event, kPatienceMs), WAIT_OBJECT_0);
  // Clearing by hand does not clear a level.
  ResetEvent(pair.event);
  EXPECT_EQ(WaitForSingleObject(pair.event, 0), WAIT_OBJECT_0);
  char buffer[16];
  ASSERT_EQ(WsaRecv(pair.client, buffer, 4, 0), 4);
  EXPECT_EQ(WaitForSingleObject(pair.event, 0), WAIT_OBJECT_0);

  // Once reported, FD_READ rests until the next receive.
  EXPECT_EQ(pair.Enum(), FD_READ);
  EXPECT_EQ(WaitForSingleObject(pair.event, 0), WAIT_TIMEOUT);
  ASSERT_EQ(WsaRecv(pair.client, buffer, 4, 0), 4);
  EXPECT_EQ(WaitForSingleObject(pair.event, 0), WAIT_OBJECT_0);
  ASSERT_EQ(WsaRecv(pair.client, buffer, sizeof buffer, 0), 2);
  EXPECT_EQ(WaitForSingleObject(pair.event, 0), WAIT_TIMEOUT);

  // The owner's own setting, cleared by the enumeration.
  SetEvent(pair.event);
  EXPECT_EQ(WaitForSingleObject(pair.event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(pair.Enum(), 0);
  EXPECT_EQ(WaitForSingleObject(pair.event, 0), WAIT_TIMEOUT);

  // Without a selection the event hears nothing; the socket stays non-blocking.
  ASSERT_EQ(WSAEventSelect(pair.client, pair.event, 0), 0);
  pair.PeerSend("x");
  ASSERT_TRUE(pair.ClientHasInput());
  EXPECT_EQ(WaitForSingleObject(pair.event, 0), WAIT_TIMEOUT);
  ASSERT_EQ(WsaRecv(pair.client, buffer, sizeof buffer, 0), 1);
  EXPECT_EQ(WsaRecv(pair.client, buffer, sizeof buffer, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
}

TEST(NetEventTest, WriteReadinessIsReportedOnlyAfterASendWouldHaveBlocked) {
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(pair.Select());
  EXPECT_EQ(pair.Enum(), FD_WRITE);
  EXPECT_EQ(WaitForSingleObject(pair.event, 0), WAIT_TIMEOUT);  // writable, but not an edge

  std::vector<char> chunk(65536, 'q');
  int sent = 0;
  for (int i = 0; i < 4096 && sent != SOCKET_ERROR; ++i) sent = WsaSend(pair.client, chunk.data(), 65536, 0);
  ASSERT_EQ(sent, SOCKET_ERROR);
  ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  EXPECT_EQ(WaitForSingleObject(pair.event, 0), WAIT_TIMEOUT);

  // The peer reads; room comes back and is reported once.
  bool woke = false;
  for (int i = 0; i < 200 && !woke; ++i) {
    while (recv(pair.peer, chunk.data(), chunk.size(), MSG_DONTWAIT) > 0) {
    }
    woke = WaitForSingleObject(pair.event, 50) == WAIT_OBJECT_0;
  }
  ASSERT_TRUE(woke);
  EXPECT_EQ(pair.Enum(), FD_WRITE);
  EXPECT_EQ(WaitForSingleObject(pair.event, 0), WAIT_TIMEOUT);
}

TEST(NetEventTest, CloseIsALevelReportedWithItsCause) {
  const struct {
    const char* name;
    bool abortive;
    int cause;
  } cases[] = {{"graceful", false, 0}, {"abortive", true, WSAECONNRESET}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    ASSERT_NO_FATAL_FAILURE(pair.Select());
    pair.Enum();
    if (c.abortive) {
      linger hard{1, 0};
      setsockopt(pair.peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    } else {
      pair.PeerSend("abc");  // data before a graceful close comes first
    }
    pair.ClosePeer();
    ASSERT_EQ(WaitForSingleObject(pair.event, kPatienceMs), WAIT_OBJECT_0);
    if (!c.abortive) {
      EXPECT_EQ(pair.Enum(), FD_READ);
      char buffer[8];
      EXPECT_EQ(WsaRecv(pair.client, buffer, sizeof buffer, 0), 3);
    }
    int cause = -1;
    EXPECT_EQ(pair.Enum(&cause), FD_CLOSE);
    EXPECT_EQ(cause, c.cause);
    EXPECT_EQ(WaitForSingleObject(pair.event, 0), WAIT_OBJECT_0);
  }
}

}  // namespace
