/*
 * Exercises the client socket functions against real TCP connections on the loopback interface.
 * The fixture opens an IPv4 listener before each test and creates the socket under test. Connect()
 * joins the two, after which a test plays the peer through peer_ and drives the client side
 * through socket_. A delegate collects progress stages in stages_, and a lookup hook counts
 * resolver calls in g_lookups, so tests can check how a connect proceeded as well as its outcome.
 * The hooks live outside the fixture object and have to be cleared again after use.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "connection/DriveConnection.h"
#include "connection/UserInterfaceDelegate.h"
#include "connection/transport/Socket.h"

namespace {

// Upper bound for waits that should succeed, so a lost event or stuck thread shows up as a failed
// check instead of a hang.
constexpr DWORD kPatienceMs = 10000;

// The delegate hands back userData untyped. The cast holds because SetUp points it at stages_.
void RecordStage(void* userData, int stage) { static_cast<std::vector<int>*>(userData)->push_back(stage); }

// Every lookup fails and is counted, so that no name ever leaves the machine.
int g_lookups = 0;
bool CountedFailingLookup(const char*, uint32_t*) {
  ++g_lookups;
  return false;
}

class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    delegate_ = UserInterfaceDelegateT{};
    delegate_.userData = &stages_;
    delegate_.progress = RecordStage;
    socket_ = SocketNew(&delegate_);
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in the address is still zero, so the system picks a free one, and getsockname below
    // reads it back.
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), length), 0);
    // Once the socket listens, the kernel completes connections into the backlog. That lets
    // Connect() call SocketConnect first and accept afterwards on a single thread.
    ASSERT_EQ(listen(listener_, 4), 0);
    ASSERT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // Kept in network byte order, without ntohs: SocketConnect is given it in this form, and
    // ListenOnIpv6Loopback copies it straight into sin6_port.
    port_ = address.sin_port;
    g_lookups = 0;
    SetHostLookupForTests(CountedFailingLookup);
  }

  // Runs even when an assertion in SetUp or the test body has failed, so the descriptors may still
  // be -1 or already be closed by the test. The guards here and in ClosePeer allow for that.
  void TearDown() override {
    SetHostLookupForTests(nullptr);
    SetSocketReadyWaitForTests(0);
    SocketFree(socket_);
    ClosePeer();
    if (listener_ >= 0) close(listener_);
  }

  // Connects to the test's listener and accepts the peer's end.
  void Connect() {
    int error = 0;
    // A fatal assertion returns only from this helper, not from the test. Callers therefore wrap
    // Connect() in ASSERT_NO_FATAL_FAILURE to stop when it fails.
    ASSERT_TRUE(SocketConnect(socket_, "127.0.0.1", port_, &error)) << error;
    peer_ = accept(listener_, nullptr, nullptr);
    ASSERT_GE(peer_, 0);
  }

  void PeerSend(const std::string& bytes) {
    ASSERT_EQ(send(peer_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }

  // TCP keeps no message boundaries, so this loops until n bytes have arrived, and each recv is
  // capped to leave later bytes unread. If the peer's end closes or fails, the result is shorter
  // than n and the caller's comparison shows it.
  std::string PeerReceive(size_t n) {
    std::string got;
    char buffer[65536];
    while (got.size() < n) {
      ssize_t r = recv(peer_, buffer, std::min(sizeof buffer, n - got.size()), 0);
      if (r <= 0) break;
      got.append(buffer, static_cast<size_t>(r));
    }
    return got;
  }

  // Until bytes from the peer have reached the socket.
  bool WaitForInput() {
    // poll only looks at the descriptor, so the bytes stay there for the receive being tested.
    pollfd probe{socket_->socket, POLLIN, 0};
    return poll(&probe, 1, static_cast<int>(kPatienceMs)) == 1;
  }

  // May be called repeatedly: resetting peer_ to -1 keeps TearDown from closing a descriptor
  // number that has since been reused.
  void ClosePeer() {
    if (peer_ >= 0) close(peer_);
    peer_ = -1;
  }

  // Uses the block's length rather than a terminator, since received data has none and may contain
  // zero bytes.
  static std::string Contents(const _Block* block) {
    return std::string(reinterpret_cast<const char*>(block->data), static_cast<size_t>(block->length));
  }

  UserInterfaceDelegateT delegate_;
  std::vector<int> stages_;
  _Socket* socket_ = nullptr;
  int listener_ = -1;
  int peer_ = -1;
  uint16_t port_ = 0;
};

TEST_F(SocketTest, ConnectsToADottedAddressWithoutLookupReportingEveryStage) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  EXPECT_TRUE(SocketIsConnected(socket_));
  // A full connect reports 0 to 3. A refused one ends at 2 and a failed lookup at 0, as the
  // failure test below checks.
  EXPECT_EQ(stages_, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(g_lookups, 0);
  int keepAlive = 0;
  socklen_t length = sizeof keepAlive;
  ASSERT_EQ(getsockopt(socket_->socket, SOL_SOCKET, SO_KEEPALIVE, &keepAlive, &length), 0);
  EXPECT_EQ(keepAlive, 1);

  char address[INET6_ADDRSTRLEN] = {};
  uint16_t port = 0;
  ASSERT_TRUE(SocketLocalAddress(socket_, address, sizeof address, &port));
  sockaddr_in seen{};
  socklen_t seenLength = sizeof seen;
  // The remote address of the accepted end is the client's local address, which gives an
  // independent value to compare with. The ntohs below shows that SocketLocalAddress reports its
  // port in host byte order.
  ASSERT_EQ(getpeername(peer_, reinterpret_cast<sockaddr*>(&seen), &seenLength), 0);
  EXPECT_STREQ(address, "127.0.0.1");
  EXPECT_EQ(port, ntohs(seen.sin_port));

  SocketClose(socket_);
  EXPECT_FALSE(SocketIsConnected(socket_));
  EXPECT_EQ(socket_->socket, INVALID_SOCKET);
  EXPECT_FALSE(SocketLocalAddress(socket_, address, sizeof address, &port));
}

// A listener on ::1, or -1 where the machine has no IPv6 loopback.
int ListenOnIpv6Loopback(uint16_t port) {
  int listener = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (listener < 0) return -1;
  int on = 1;
  // Limits this listener to IPv6, so it stays separate from the fixture's IPv4 listener on the
  // same port number.
  setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  address.sin6_port = port;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 4) != 0) {
    close(listener);
    return -1;
  }
  return listener;
}

// The addresses a test name resolves to, in order.
std::vector<const char*> g_dualAddresses;
// Hands out at most capacity addresses, as pointers into the strings listed in g_dualAddresses.
// Names other than the test's own fail.
bool DualLookup(const char* name, const char** numeric, int capacity, int* count) {
  if (strcmp(name, "dual.test") != 0) return false;
  *count = 0;
  for (const char* address : g_dualAddresses)
    if (*count < capacity) numeric[(*count)++] = address;
  return true;
}

TEST_F(SocketTest, ConnectsToTheIpv6LoopbackAndReportsItsLocalAddress) {
  int listener6 = ListenOnIpv6Loopback(port_);
  if (listener6 < 0) GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
  int error = ConnectErrorGeneric;
  ASSERT_TRUE(SocketConnect(socket_, "::1", port_, &error)) << error;
  EXPECT_EQ(error, ConnectErrorGeneric);  // a connect that worked leaves the caller's code alone
  int peer = accept(listener6, nullptr, nullptr);
  EXPECT_GE(peer, 0);
  EXPECT_EQ(g_lookups, 0);  // a numeric address needs no lookup
  char address[INET6_ADDRSTRLEN] = {};
  uint16_t port = 0;
  EXPECT_TRUE(SocketLocalAddress(socket_, address, sizeof address, &port));
  EXPECT_STREQ(address, "::1");
  EXPECT_NE(port, 0);
  if (peer >= 0) close(peer);
  close(listener6);
}

TEST_F(SocketTest, ANameOfBothFamiliesTriesEachAddressUntilOneAnswers) {
  // Only one family listens on the port at a time; the other address is
  // refused, and the connect goes on to the next one.
  int listener6 = ListenOnIpv6Loopback(port_);
  if (listener6 < 0) GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
  SetAddressListLookupForTests(DualLookup);
  struct {
    std::vector<const char*> addresses;
    bool closeIpv4;
    bool connects;
  } cases[] = {
      {{"127.0.0.1", "::1"}, false, true},  // both listen: the first answers
      {{"::1", "127.0.0.1"}, true, true},   // IPv6 answers first
      {{"127.0.0.1", "::1"}, true, true},   // IPv4 refused, then IPv6
  };
  // The order of the cases matters: the first needs the IPv4 listener, and once the second has
  // closed it, it stays closed for the third.
  for (auto& c : cases) {
    g_dualAddresses = c.addresses;
    int error = ConnectErrorGeneric;
    if (c.closeIpv4 && listener_ >= 0) {
      close(listener_);
      listener_ = -1;
    }
    EXPECT_EQ(SocketConnect(socket_, "dual.test", port_, &error), c.connects) << error;
    // The refusal of an address tried before is not left behind.
    EXPECT_EQ(error, ConnectErrorGeneric);
    char address[INET6_ADDRSTRLEN] = {};
    uint16_t port = 0;
    if (c.connects) {
      ASSERT_TRUE(SocketLocalAddress(socket_, address, sizeof address, &port));
      // Without the IPv4 listener only ::1 can have answered.
      if (c.closeIpv4) EXPECT_STREQ(address, "::1");
      else EXPECT_STREQ(address, c.addresses[0]);
    }
    // Takes the finished connection off the queue of whichever listener answered, so that it does
    // not linger into the next case.
    int peer = accept(strcmp(address, "::1") == 0 ? listener6 : listener_, nullptr, nullptr);
    if (peer >= 0) close(peer);
    // Closing without freeing lets the next case connect again with the same socket_.
    SocketClose(socket_);
  }
  // Neither answers: the last address's refusal is reported.
  close(listener6);
  g_dualAddresses = {"::1", "127.0.0.1"};
  int error = 0;
  EXPECT_FALSE(SocketConnect(socket_, "dual.test", port_, &error));
  EXPECT_EQ(error, ConnectErrorRefused);
  EXPECT_EQ(socket_->socket, INVALID_SOCKET);
  // TearDown does not clear this hook, so the test does it here.
  SetAddressListLookupForTests(nullptr);
}

TEST_F(SocketTest, FailedConnectsLeaveTheirErrorCodeAndNoSocket) {
  // With the listener gone nothing answers on port_, so the first case below is refused.
  close(listener_);
  listener_ = -1;
  const struct {
    const char* host;
    int error;
    std::vector<int> stages;
    int lookups;
  } cases[] = {
      {"127.0.0.1", ConnectErrorRefused, {0, 1, 2}, 0},
      {"no-such-host.invalid", ConnectErrorHostUnknown, {0}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // Stages and lookups accumulate across connects, so each case starts from empty records.
    stages_.clear();
    g_lookups = 0;
    int error = 0;
    EXPECT_FALSE(SocketConnect(socket_, c.host, port_, &error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(stages_, c.stages);
    EXPECT_EQ(g_lookups, c.lookups);
    EXPECT_FALSE(SocketIsConnected(socket_));
    EXPECT_EQ(socket_->socket, INVALID_SOCKET);
  }
}

TEST_F(SocketTest, ConnectsWithoutADelegate) {
  // Replaces the fixture's socket, which has to be freed first. TearDown then frees the new one.
  SocketFree(socket_);
  socket_ = SocketNew(nullptr);
  ASSERT_NO_FATAL_FAILURE(Connect());
  EXPECT_TRUE(SocketIsConnected(socket_));
}

TEST_F(SocketTest, MapsWinsockErrorsToConnectErrors) {
  // Errors outside the listed groups fall back to 10000, and so does 0, which is no error at all.
  const struct {
    int wsa;
    int expected;
  } cases[] = {
      {WSAEFAULT, 10002},       {WSAEAFNOSUPPORT, 10002},
      {WSAEADDRINUSE, 10002},   {WSAENETDOWN, 10003},
      {WSAENETUNREACH, 10003},  {WSAETIMEDOUT, 10004},
      {WSAECONNREFUSED, 10005}, {WSAEHOSTUNREACH, 10000},
      {WSAECONNRESET, 10000},   {0, 10000},
  };
  for (const auto& c : cases) EXPECT_EQ(MapSocketError(c.wsa), c.expected) << c.wsa;
}

TEST_F(SocketTest, NonBlockingReceiveWithNothingPendingLeavesTheSocketOpen) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  SocketEvent(socket_);
  _Block* block = SocketTakeBlock(socket_);
  bool wouldBlock = false;
  // A false result has two meanings, told apart by wouldBlock: true means nothing was pending and
  // the socket is still usable, false means the receive failed.
  EXPECT_FALSE(SocketRecvBlock(socket_, block, 8, &wouldBlock));
  EXPECT_TRUE(wouldBlock);
  EXPECT_TRUE(SocketIsConnected(socket_));
  EXPECT_EQ(block->length, 0);

  // A message that has begun is always read to its end.
  PeerSend("abc");
  struct Late {
    int peer;
    static DWORD Send(void* argument) {
      // The delay lets the receive start with only "abc", 3 of its 8 bytes, so it has to wait for
      // the other 5.
      Sleep(50);
      return send(static_cast<Late*>(argument)->peer, "defgh", 5, 0) == 5 ? 0 : 1;
    }
  } late{peer_};
  HANDLE sender = CreateThread(Late::Send, &late);
  // Without this wait the receive could run before "abc" arrives and report that it would block.
  ASSERT_TRUE(WaitForInput());
  wouldBlock = false;
  EXPECT_TRUE(SocketRecvBlock(socket_, block, 8, &wouldBlock));
  EXPECT_FALSE(wouldBlock);
  EXPECT_EQ(Contents(block), "abcdefgh");
  // The thread reads late, which lives on this stack frame, so it must finish before the test
  // returns.
  ASSERT_EQ(WaitForSingleObject(sender, kPatienceMs), WAIT_OBJECT_0);
  CloseHandle(sender);
  SocketGiveBlock(socket_, block);
}

TEST_F(SocketTest, PeerCloseDuringAReceiveFailsItAndClosesTheSocket) {
  for (bool eventDriven : {false, true}) {
    SCOPED_TRACE(eventDriven ? "event-driven" : "blocking");
    // The second pass reconnects the socket_ that the first pass's failed receive closed.
    ASSERT_NO_FATAL_FAILURE(Connect());
    if (eventDriven) SocketEvent(socket_);
    PeerSend("ab");
    ClosePeer();
    _Block* block = SocketTakeBlock(socket_);
    // Only 2 of the 8 bytes can arrive before the peer's close, so the message can never be
    // completed.
    EXPECT_FALSE(SocketRecvBlock(socket_, block, 8, nullptr));
    EXPECT_FALSE(SocketIsConnected(socket_));
    EXPECT_EQ(socket_->socket, INVALID_SOCKET);
    EXPECT_EQ(socket_->readyEvent, nullptr);
    // Later operations fail at once.
    EXPECT_FALSE(SocketRecvBlock(socket_, block, 1, nullptr));
    EXPECT_FALSE(SocketSendBlock(socket_, block));
    SocketGiveBlock(socket_, block);
  }
}

TEST_F(SocketTest, AReadinessWaitThatRunsOutClosesTheSocket) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  SocketEvent(socket_);
  // Shortens the wait for more data to 50 ms. TearDown sets it back to 0.
  SetSocketReadyWaitForTests(50);
  PeerSend("ab");  // part of a message; the rest never comes
  ASSERT_TRUE(WaitForInput());
  _Block* block = SocketTakeBlock(socket_);
  bool wouldBlock = false;
  EXPECT_FALSE(SocketRecvBlock(socket_, block, 8, &wouldBlock));
  EXPECT_FALSE(wouldBlock);
  EXPECT_FALSE(SocketIsConnected(socket_));
  SocketGiveBlock(socket_, block);
}

TEST_F(SocketTest, ReadyEventWaitsWithPlainEventsAndIsALevelOfPendingData) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  HANDLE kill = CreateEvent(false, false);
  HANDLE sendEvent = CreateEvent(true, false);
  HANDLE objects[] = {kill, sendEvent, SocketEvent(socket_)};
  EXPECT_EQ(SocketEvent(socket_), objects[2]);  // made once
  ResetEvent(objects[2]);
  EXPECT_EQ(WaitForMultipleObjects(3, objects, FALSE, 0), WAIT_TIMEOUT);

  PeerSend("0123456789");
  SetEvent(sendEvent);
  // Both the send event and the socket are ready here. The lowest index wins, so index 1 is
  // reported until it is reset, then index 2.
  EXPECT_EQ(WaitForMultipleObjects(3, objects, FALSE, kPatienceMs), WAIT_OBJECT_0 + 1);
  ResetEvent(sendEvent);
  EXPECT_EQ(WaitForMultipleObjects(3, objects, FALSE, kPatienceMs), WAIT_OBJECT_0 + 2);
  ResetEvent(objects[2]);  // data still pending: still signalled
  EXPECT_EQ(WaitForMultipleObjects(3, objects, FALSE, 0), WAIT_OBJECT_0 + 2);

  _Block* block = SocketTakeBlock(socket_);
  bool wouldBlock = false;
  // Takes 6 of the 10 bytes, and the 4 left keep the event signalled. The next receive appends
  // those 4 to the same block and the event goes quiet.
  ASSERT_TRUE(SocketRecvBlock(socket_, block, 6, &wouldBlock));
  EXPECT_EQ(WaitForMultipleObjects(3, objects, FALSE, 0), WAIT_OBJECT_0 + 2);
  ASSERT_TRUE(SocketRecvBlock(socket_, block, 4, &wouldBlock));
  EXPECT_EQ(Contents(block), "0123456789");
  EXPECT_EQ(WaitForMultipleObjects(3, objects, FALSE, 0), WAIT_TIMEOUT);

  SetEvent(kill);
  EXPECT_EQ(WaitForMultipleObjects(3, objects, FALSE, 0), WAIT_OBJECT_0);
  SocketGiveBlock(socket_, block);
  CloseHandle(kill);
  CloseHandle(sendEvent);
}

TEST_F(SocketTest, ReadLineStopsAtLineFeedOrSizeAndKeepsTheRest) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  PeerSend("SSH-2.0-peer\r\nrest");
  char line[64];
  // The size counts the terminator, so 6 yields the five characters "SSH-2". The next call
  // continues at ".0-peer" and keeps the line ending.
  ASSERT_TRUE(SocketReadLine(socket_, line, 6));
  EXPECT_STREQ(line, "SSH-2");
  ASSERT_TRUE(SocketReadLine(socket_, line, sizeof line));
  EXPECT_STREQ(line, ".0-peer\r\n");
  _Block* block = SocketTakeBlock(socket_);
  // Succeeds only if SocketReadLine took nothing beyond the line feed.
  ASSERT_TRUE(SocketRecvBlock(socket_, block, 4, nullptr));
  EXPECT_EQ(Contents(block), "rest");
  SocketGiveBlock(socket_, block);

  PeerSend("no line feed");
  ClosePeer();
  EXPECT_FALSE(SocketReadLine(socket_, line, sizeof line));
  EXPECT_FALSE(SocketIsConnected(socket_));
}

TEST_F(SocketTest, SendsUnreadBytesAndGivesTheBlockBack) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_TRUE(SocketWriteText(socket_, "SSH-2.0-Quillmere_1.5\r\n"));
  // 21 characters of text plus carriage return and line feed make 23 bytes.
  EXPECT_EQ(PeerReceive(23), "SSH-2.0-Quillmere_1.5\r\n");

  _Block* block = SocketTakeBlock(socket_);
  EXPECT_GE(block->capacity, static_cast<int32_t>(kPacketBufferCapacity));
  BlockPutBytes(block, "skipPAYLOAD", 11);
  // Moves past "skip", leaving 7 of the 11 bytes unread, and only those are sent.
  ASSERT_TRUE(BlockSkip(block, 4));
  ASSERT_TRUE(SocketSendBlock(socket_, block));
  EXPECT_EQ(PeerReceive(7), "PAYLOAD");
  _Block* again = SocketTakeBlock(socket_);
  EXPECT_EQ(again, block);  // back in the pool, cleared
  EXPECT_EQ(again->length, 0);
  SocketGiveBlock(socket_, again);
}

// Drains the peer's end on a thread of its own while the test thread is busy sending. It stops at
// the expected count because the connection stays open and no end of stream would come.
struct BulkReader {
  int peer;
  size_t expected;
  std::string got;
  static DWORD Run(void* argument) {
    BulkReader* reader = static_cast<BulkReader*>(argument);
    char buffer[65536];
    while (reader->got.size() < reader->expected) {
      ssize_t r = recv(reader->peer, buffer, sizeof buffer, 0);
      if (r <= 0) break;
      reader->got.append(buffer, static_cast<size_t>(r));
    }
    return 0;
  }
};

TEST_F(SocketTest, EventDrivenSendWaitsOutAFullBuffer) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  SocketEvent(socket_);
  std::string payload(8 << 20, '\0');
  // i * 31 alone repeats every 256 bytes. Adding i >> 13 shifts the pattern by one every 8192
  // bytes, so byte 0 is 0 and byte 8192 is 1, and lost or swapped chunks can be noticed.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 31 + (i >> 13));
  BulkReader reader{peer_, payload.size(), {}};
  HANDLE thread = CreateThread(BulkReader::Run, &reader);
  int n = static_cast<int>(payload.size());
  EXPECT_EQ(SendSocketPayload(socket_, reinterpret_cast<const uint8_t*>(payload.data()), n, true, nullptr), n);
  // reader.got may be read only once the thread has ended.
  ASSERT_EQ(WaitForSingleObject(thread, kPatienceMs), WAIT_OBJECT_0);
  CloseHandle(thread);
  // Compared inside EXPECT_TRUE so that a mismatch does not print both 8 MiB strings.
  EXPECT_TRUE(reader.got == payload);
}

}  // namespace
