// The transport, user authentication and channels against our own scripted
// server, for what no real server does on demand: packets at and over the
// receive limits, malformed and lying messages, server-started re-keys,
// negotiation corners, password-change requests, banners, keyboard-
// interactive corners, requests with and without want-reply, and windows
// that run out.
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "connection/DriveConnection.h"
#include "connection/PublicKey.h"
#include "connection/Session.h"
#include "connection/UserAuth.h"
#include "connection/UserInterfaceDelegate.h"
#include "connection/transport/Channel.h"
#include "connection/transport/KeyExchange.h"
#include "connection/transport/SshSession.h"
#include "tests/fixtures/ScriptedServer.h"

namespace {

using namespace testsupport;

// ---- the client side ----

// Records every delegate callback and answers prompts from its lists; a
// prompt with no answer left is cancelled.
class ScriptDelegateT {
 public:
  // The callbacks are matched to the delegate's fields by position, so their order here has to
  // follow UserInterfaceDelegateT. The leading this comes back as the self argument of each
  // callback.
  ScriptDelegateT() : delegate_{this, OnBanner, OnProgress, OnPassword, OnKeyboard, OnHostKey, OnChange} {}
  // Points into this object, so it must outlive any session that was given the pointer.
  UserInterfaceDelegateT* Get() { return &delegate_; }

  std::vector<std::string> events;  // "banner TEXT", "password", "keyboard PROMPT|NAME|INSTRUCTION", "change PROMPT"
  // One entry per progress callback, in call order, so that tests can count a stage or look at the
  // last one reached.
  std::vector<int> stages;
  // The repeat flag of each password-change call. It grows in step with oldPrefills, so the same
  // index in both lists means the same call.
  std::vector<bool> changeRepeats;
  std::vector<std::string> oldPrefills;  // the old-password buffer as the library handed it over
  std::vector<std::string> passwordAnswers;
  std::vector<std::string> keyboardAnswers;
  std::vector<std::string> newPasswords;
  std::string oldPassword;  // what the change callback fills in as the old password

  int Count(const std::string& prefix) const {
    return static_cast<int>(
        std::count_if(events.begin(), events.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }));
  }

 private:
  static ScriptDelegateT* Me(void* self) { return static_cast<ScriptDelegateT*>(self); }
  // Copies the front answer into the buffer and removes it, so each prompt consumes one answer.
  // snprintf cuts an answer that is too long to size - 1 characters and still ends it with a NUL.
  // With an empty list the buffer is left untouched and false is returned, which the callbacks
  // pass on as a cancel.
  static bool Answer(std::vector<std::string>* answers, char* buffer, int size) {
    if (answers->empty()) return false;
    snprintf(buffer, static_cast<size_t>(size), "%s", answers->front().c_str());
    answers->erase(answers->begin());
    return true;
  }
  static void OnBanner(void* self, const char* text, SessionT*) {
    Me(self)->events.push_back(std::string("banner ") + text);
  }
  static void OnProgress(void* self, int stage) { Me(self)->stages.push_back(stage); }
  static bool OnPassword(void* self, const char*, char*, int, char* password, int size, bool*) {
    Me(self)->events.push_back("password");
    return Answer(&Me(self)->passwordAnswers, password, size);
  }
  static bool OnKeyboard(void* self, const char*, const char*, const char* name, const char* instruction,
                         const char* prompt, bool, char* answer, int size) {
    // A null prompt is written as "(none)" and a null name or instruction as nothing. A "Password:
    // " prompt without name and instruction is therefore recorded as "keyboard Password: ||".
    Me(self)->events.push_back(std::string("keyboard ") + (prompt ? prompt : "(none)") + "|" + (name ? name : "") +
                               "|" + (instruction ? instruction : ""));
    // A call without a prompt is for display alone, so it succeeds just when the library also
    // passed no answer buffer and a size of 0. It takes nothing from keyboardAnswers.
    return !prompt ? answer == nullptr && size == 0 : Answer(&Me(self)->keyboardAnswers, answer, size);
  }
  // Accepts any host key, so that no test stops at the host-key question.
  static bool OnHostKey(void*, const char*, _HostKeyMethod*, const uint8_t*, int, const uint8_t*, int) { return true; }
  // Fills both buffers, as the callback's contract asks.
  static bool OnChange(void* self, const char* prompt, const char*, const char*, char* oldPassword, char* newPassword,
                       int size, bool repeat) {
    Me(self)->events.push_back(std::string("change ") + prompt);
    Me(self)->changeRepeats.push_back(repeat);
    // Has to run before the buffer is filled below, or the list would hold our own answer instead
    // of what the library put there.
    Me(self)->oldPrefills.push_back(oldPassword);
    snprintf(oldPassword, static_cast<size_t>(size), "%s", Me(self)->oldPassword.c_str());
    // An empty newPasswords list returns false here and so cancels the change, although the old
    // password has already been filled in.
    return Answer(&Me(self)->newPasswords, newPassword, size);
  }

  // Carries the address of its owner, so a copied or moved ScriptDelegateT would still report to
  // the object it was copied from.
  UserInterfaceDelegateT delegate_;
};

// One client session with its connection layer and channel.
struct ClientT {
  // The session takes the delegate's address, which works because delegate is declared before
  // session and is therefore constructed first.
  ClientT() : session(SessionNew(delegate.Get())) {}
  // Frees in the reverse order of creation: the channel was made from the connection and the
  // connection from the session. Tests that connect but never open a channel leave the first two
  // null.
  ~ClientT() {
    if (channel) ChannelFree(channel);
    if (connection) ConnectionFree(connection);
    SessionFree(session);
  }
  // On failure the library's reason is left in error, where the tests read it.
  bool Connect(const ScriptedServerT& server) {
    return SessionConnect(session, "127.0.0.1", server.GetPort(), nullptr, &error);
  }
  // Stores both pointers before the open is tried, so the destructor frees them even when
  // ChannelOpen fails. Call it once per client, since a second call would overwrite them.
  bool OpenChannel() {
    connection = ConnectionNew(session);
    channel = ChannelNew(connection);
    return ChannelOpen(channel, "session", nullptr);
  }
  // The :: is needed because the member of the same name would otherwise hide the library's
  // function.
  bool Login(SessionT* settings) { return ::Login(session, delegate.Get(), settings, "ssh-connection", &error); }
  // Lets a script that reads until the end finish.
  void Hangup() { SocketClose(session->socket); }
  // Fills a block obtained from the connection and hands it to ChannelSend. It isn't freed here,
  // whether or not the send succeeds.
  bool Send(const std::string& data) {
    _Block* block = ConnectionTakeBlock(channel, static_cast<int32_t>(data.size()));
    BlockPutBytes(block, data.data(), static_cast<int32_t>(data.size()));
    return ChannelSend(channel, block);
  }
  // Asks the channel for n bytes and copies whatever the block then holds into data, also when the
  // call failed, so a test can see that a failed receive delivered nothing. Passing wouldBlock
  // selects the form that may return without waiting; with the default null the call waits for the
  // data.
  bool Recv(size_t n, std::string* data, bool* wouldBlock = nullptr) {
    _Block* block = BlockNew(static_cast<int32_t>(n) + 1);
    bool ok = ChannelRecv(channel, block, static_cast<int32_t>(n), wouldBlock);
    data->assign(reinterpret_cast<const char*>(block->data), static_cast<size_t>(block->length));
    BlockFree(block);
    return ok;
  }

  // Must stay the first member: the constructor passes its address to SessionNew, and it is
  // destroyed after the session has been freed.
  ScriptDelegateT delegate;
  _SshSession* session;
  _ConnectionLayer* connection = nullptr;
  _Channel* channel = nullptr;
  // Holds the generic code until Connect or Login, which both pass its address to the library,
  // store another.
  int error = ConnectErrorGeneric;
};

// The next message for the caller: its type, or -1 when RecvMessage failed.
int NextMessageType(_SshSession* session) {
  _Block* block = BlockNew(64);
  int type = -1;
  // The type is peeked at the read position. The check for remaining bytes keeps an empty payload
  // from being read, and -1 can't be confused with a type because a type is one unsigned byte.
  if (RecvMessage(session, block, nullptr) && BlockRemaining(block) > 0) type = *BlockReadPointer(block);
  BlockFree(block);
  return type;
}

// Returns a copy of the bytes, so a value taken before a re-key can be compared with the session's
// identifier after it.
std::string SessionIdOf(_SshSession* session) {
  _Block* id = GetSessionId(session);
  return std::string(reinterpret_cast<const char*>(id->data), static_cast<size_t>(id->length));
}

// Random contents make a piece that was lost, repeated or put in the wrong place show up when the
// received data is compared with the sent data.
std::string RandomBytes(size_t n) {
  std::string bytes(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n));
  return bytes;
}

int CountStage(const ScriptDelegateT& delegate, int stage) {
  return static_cast<int>(std::count(delegate.stages.begin(), delegate.stages.end(), stage));
}

// Types of the messages the server read after the first one of the given type.
std::vector<int> TypesAfter(const ScriptedSessionT& s, uint8_t type) {
  std::vector<int> types;
  bool seen = false;
  for (const _ReceivedMessage& m : s.received) {
    if (seen) types.push_back(m.type);
    // Updated after the push, so the first message of the given type is left out while later ones
    // of the same type are listed.
    seen = seen || m.type == type;
  }
  return types;
}

// Doubles as a marker in the transport tests: when it arrives, the client has got past whatever
// the server sent before it.
std::string ServiceAccept() { return PayloadT(MsgServiceAccept).String("ssh-userauth").Bytes(); }

// ---- packet framing and the receive limits ----

// 3des-cbc: blocks of 8, so every aligned packet_length is 4 modulo 8.
_ScriptedKexLists TripleDesMd5() { return _ScriptedKexLists().Ciphers("3des-cbc").Macs("hmac-md5"); }

// An IGNORE packet whose packet_length is exactly the given one.
std::string IgnoreOfLength(ScriptedSessionT& s, uint32_t packetLength) {
  const int padding = 8;
  const size_t md5Length = 16;
  // packet_length counts the padding-length byte, the padding and the payload, so 34996 leaves
  // 34996 - 1 - 8 = 34987 bytes of payload. An IGNORE spends 5 of them on its type byte and string
  // length, which leaves a string of 34982.
  size_t payload = packetLength - 1 - padding;
  std::string bytes =
      s.FramePacket(PayloadT(MsgIgnore).String(std::string(payload - 5, 'i')).Bytes(), {.padding = padding});
  // Checks the frame against the intended size: the length field itself, the packet and the MAC,
  // so 4 + 34996 + 16 = 35016 bytes for the smaller case. Without it a wrong frame could be
  // refused for another reason than its length.
  EXPECT_EQ(bytes.size(), 4 + packetLength + md5Length);
  return bytes;
}

// A harmless message used as filler or as the body of a packet whose framing is then damaged.
std::string SmallIgnore() { return PayloadT(MsgIgnore).String("x").Bytes(); }

struct _PacketCase {
  // googletest finds this by argument-dependent lookup and prints the case's name in failures
  // instead of a dump of the struct's bytes.
  friend void PrintTo(const _PacketCase& row, std::ostream* out) { *out << row.name; }
  const char* name;
  // A function rather than a string, because framing needs the session's keys and sequence number,
  // and those exist once the handshake is done.
  std::function<std::string(ScriptedSessionT&)> bytes;  // sent after the handshake
  bool accepted;
  bool closeAfter = false;  // end the connection right after the bytes
};

// Each refused case breaks one rule of the packet format. For example, a length field of 13 makes
// 4 + 13 = 17 bytes, which is no multiple of the 8-byte block, and a padding field of 255 claims
// more than the small packet holds.
class PacketLimitTest : public ::testing::TestWithParam<_PacketCase> {};

TEST_P(PacketLimitTest, ReceivedPacketIsAcceptedOrRefused) {
  const _PacketCase& c = GetParam();
  ScriptedServerT server([&](ScriptedSessionT& s) {
    if (!s.Handshake(TripleDesMd5()) || !s.SendRawBytes(c.bytes(s))) return false;
    // The service accept follows the bytes in refused cases too. A client that wrongly skipped a
    // bad packet would then report this message instead of -1. In the cut-short case nothing may
    // follow, since later bytes would complete the packet.
    return c.closeAfter || s.SendMessage(ServiceAccept());
  });
  ClientT client;
  ASSERT_TRUE(client.Connect(server)) << server.Notes();
  // Accepted: the IGNORE is passed over and the next message arrives.
  EXPECT_EQ(NextMessageType(client.session), c.accepted ? MsgServiceAccept : -1);
  EXPECT_TRUE(server.Join()) << server.Notes();
}

// 35000 and 35001 themselves are never whole blocks; 34996 and 35004 are the
// aligned lengths on either side of the limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, PacketLimitTest,
    ::testing::Values(
        _PacketCase{"LargestAlignedLengthUnderTheLimit", [](ScriptedSessionT& s) { return IgnoreOfLength(s, 34996); },
                    true},
        _PacketCase{"SmallestAlignedLengthOverTheLimit", [](ScriptedSessionT& s) { return IgnoreOfLength(s, 35004); },
                    false},
        _PacketCase{"LengthNotAWholeNumberOfBlocks",
                    [](ScriptedSessionT& s) { return s.FramePacket(SmallIgnore(), {.packetLengthField = 13}); }, false},
        _PacketCase{"PaddingLeavesNoPayload", [](ScriptedSessionT& s) { return s.FramePacket(""); }, false},
        _PacketCase{"PaddingLongerThanThePacket",
                    [](ScriptedSessionT& s) { return s.FramePacket(SmallIgnore(), {.paddingField = 255}); }, false},
        _PacketCase{"WrongMac", [](ScriptedSessionT& s) { return s.FramePacket(SmallIgnore(), {.corruptMac = true}); },
                    false},
        _PacketCase{"CutShort",
                    [](ScriptedSessionT& s) {
                      // The payload alone is 1 + 4 + 100 = 105 bytes, so 40 bytes carry the
                      // packet's length and beginning but neither its end nor its MAC.
                      return s.FramePacket(PayloadT(MsgIgnore).String(std::string(100, 'x')).Bytes()).substr(0, 40);
                    },
                    false, true},
        _PacketCase{"GarbageAfterTheKeys", [](ScriptedSessionT&) { return RandomBytes(64); }, false}),
    [](const auto& p) { return std::string(p.param.name); });

struct _LyingDataCase {
  friend void PrintTo(const _LyingDataCase& row, std::ostream* out) { *out << row.name; }
  const char* name;
  // The length written into the data message in place of the true 50. The wide type keeps
  // 0xFFFFFFFF a positive 4294967295 instead of letting it turn into -1.
  int64_t lengthField;
};

// The three lies are a string running past the message's end (100), one that leaves 40 bytes over
// (10), and the largest value the field can hold.
class LyingChannelDataTest : public ::testing::TestWithParam<_LyingDataCase> {};

TEST_P(LyingChannelDataTest, FailsThePumpAndIsDropped) {
  ScriptedServerT server([&](ScriptedSessionT& s) {
    return s.Handshake() && s.AcceptChannelOpen(7, 65536, 32768) &&
           s.SendChannelData(std::string(50, 'x'), GetParam().lengthField) && s.SendChannelData("ok");
  });
  ClientT client;
  ASSERT_TRUE(client.Connect(server) && client.OpenChannel()) << server.Notes();
  // Handles just the lying message. The channel stays usable, and the next receive picks up the
  // honest one.
  EXPECT_FALSE(PumpConnection(client.connection));
  std::string data;
  EXPECT_TRUE(client.Recv(2, &data));
  EXPECT_EQ(data, "ok");
  // The window has shrunk by the 2 bytes of "ok" alone, so the dropped message was not charged to
  // it.
  EXPECT_EQ(client.channel->localWindow, kChannelInitialWindow - 2);
  EXPECT_TRUE(server.Join()) << server.Notes();
}

INSTANTIATE_TEST_SUITE_P(Cases, LyingChannelDataTest,
                         ::testing::Values(_LyingDataCase{"Longer", 100}, _LyingDataCase{"Shorter", 10},
                                           _LyingDataCase{"Huge", 0xFFFFFFFF}),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- the transport's generic messages ----

TEST(GenericMessageTest, IgnoreAndDebugAreNeverSeen) {
  // The script waits for the service request first, so the ignored messages arrive while
  // RequestService is waiting for its answer. They surround a DEBUG whose display flag is set,
  // which must not surface either.
  ScriptedServerT server([](ScriptedSessionT& s) {
    std::string debug = PayloadT(MsgDebug).Bool(true).String("look here").String("").Bytes();
    return s.Handshake() && s.Expect(MsgServiceRequest) && s.SendMessage(SmallIgnore()) && s.SendMessage(debug) &&
           s.SendMessage(SmallIgnore()) && s.SendMessage(ServiceAccept());
  });
  ClientT client;
  ASSERT_TRUE(client.Connect(server)) << server.Notes();
  EXPECT_TRUE(RequestService(client.session, "ssh-userauth"));
  EXPECT_TRUE(server.Join()) << server.Notes();
}

struct _EndingCase {
  friend void PrintTo(const _EndingCase& row, std::ostream* out) { *out << row.name; }
  const char* name;
  // The plain message. SendMessage frames it under the session's keys, so it can be built without
  // a session.
  std::string payload;
};

class EndingMessageTest : public ::testing::TestWithParam<_EndingCase> {};

// The message ends RecvMessage by itself: the connection is still there and
// the message after it arrives.
TEST_P(EndingMessageTest, EndsRecvMessage) {
  ScriptedServerT server([](ScriptedSessionT& s) {
    return s.Handshake() && s.SendMessage(GetParam().payload) && s.SendMessage(ServiceAccept());
  });
  ClientT client;
  ASSERT_TRUE(client.Connect(server)) << server.Notes();
  // Two calls for two messages: the first stops at the ending message, and the second must find
  // the accept that follows. This shows that the first call neither closed the connection nor read
  // too far.
  EXPECT_EQ(NextMessageType(client.session), -1);
  EXPECT_EQ(NextMessageType(client.session), MsgServiceAccept);
  EXPECT_TRUE(server.Join()) << server.Notes();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EndingMessageTest,
    ::testing::Values(_EndingCase{"Disconnect", PayloadT(MsgDisconnect).Uint32(11).String("bye").String("").Bytes()},
                      _EndingCase{"Unimplemented", PayloadT(MsgUnimplemented).Uint32(3).Bytes()},
                      _EndingCase{"ServiceRequest", PayloadT(MsgServiceRequest).String("ssh-userauth").Bytes()}),
    [](const auto& p) { return std::string(p.param.name); });

// The first exchange uses the scripted lists' defaults and the second 3des-cbc with hmac-md5, so
// the names checked at the end can come from the re-key alone.
TEST(GenericMessageTest, ServerKexInitRunsANewExchangeInsideRecvMessage) {
  ScriptedServerT server([](ScriptedSessionT& s) {
    // zlib in both exchanges: its streams start afresh at each one.
    return s.Handshake(_ScriptedKexLists().Compression("zlib")) && s.SendMessage(SmallIgnore()) &&
           s.Rekey(TripleDesMd5().Compression("zlib")) && s.SendMessage(ServiceAccept()) && s.AcceptService();
  });
  ClientT client;
  ASSERT_TRUE(client.Connect(server)) << server.Notes();
  // Taken before the re-key. SSH fixes the session identifier at the first exchange, so both sides
  // must still hold this value afterwards.
  std::string sessionId = SessionIdOf(client.session);
  // One call has to pass over the IGNORE, run the whole second exchange and return the accept that
  // was sent under the new keys.
  EXPECT_EQ(NextMessageType(client.session), MsgServiceAccept);
  // Sent under the new keys, MACed with the running sequence numbers.
  EXPECT_TRUE(RequestService(client.session, "ssh-userauth"));
  ASSERT_TRUE(server.Join()) << server.Notes();

  // The server's record is looked at after Join, when the script can no longer be writing to it.
  ScriptedSessionT& s = server.Session();
  EXPECT_EQ(s.keyExchanges, 2);
  EXPECT_EQ(SessionIdOf(client.session), sessionId);
  EXPECT_EQ(s.sessionId, sessionId);
  // Each direction switches to its new keys separately, so both are checked.
  for (int direction : {DirectionOutgoing, DirectionIncoming}) {
    EXPECT_STREQ(client.session->ciphers->current[direction]->name, "3des-cbc");
    EXPECT_STREQ(client.session->macs->current[direction]->name, "hmac-md5");
    EXPECT_STREQ(client.session->compression->current[direction]->name, "zlib");
  }
  // Once for the connect and once for the re-key: the delegate hears of the second exchange as
  // well.
  EXPECT_EQ(CountStage(client.delegate, ProgressNegotiatingAlgorithms), 2);
  EXPECT_EQ(CountStage(client.delegate, ProgressKeysExchanged), 2);
  // The counters are compared crosswise, what one side sent with what the other received. SSH
  // doesn't restart them at an ordinary re-key, and a side that did would fail the MAC check on
  // its next packet.
  EXPECT_EQ(client.session->sendSequence, s.receiveSequence);
  EXPECT_EQ(client.session->receiveSequence, s.sendSequence);
}

TEST(GenericMessageTest, KexInitInsideARunningExchangeEndsTheSession) {
  // Instead of its key-exchange reply the server starts exchange after
  // exchange; the client must stop at the first, not nest them.
  ScriptedServerT server([](ScriptedSessionT& s) {
    // Completes one exchange, then starts another and goes as far as reading the client's KEXINIT.
    bool ok = s.Handshake() && s.SendKexInit({}) && s.ReadClientKexInit();
    _ReceivedMessage init;
    // Once the client's message 30 has arrived, the client is waiting for the reply, which puts
    // the KEXINITs sent next inside a running exchange.
    ok = ok && s.Expect(30, &init);
    // Stops at the first send that fails, as the client may already be gone.
    for (int i = 0; ok && i < 200; ++i) ok = s.SendKexInit({});
    return s.ReadUntilClosed() || ok;
  });
  ClientT client;
  ASSERT_TRUE(client.Connect(server)) << server.Notes();
  EXPECT_EQ(NextMessageType(client.session), -1);
  // One from Connect and one from the re-key that was under way. A client that nested the
  // exchanges would report more.
  EXPECT_EQ(CountStage(client.delegate, ProgressNegotiatingAlgorithms), 2);
  // Takes the place of Hangup here. The script reads until the connection ends, so Join couldn't
  // return while the client kept it open.
  SendDisconnect(client.session, 11, "");
  // The script's own result isn't checked, because how many of the 200 messages get through is not
  // what the test is about.
  server.Join();
}

// The parameter says whether the server announces strict key exchange.
class StrictKexViolationTest : public ::testing::TestWithParam<bool> {};

TEST_P(StrictKexViolationTest, AnythingBeforeTheServersKexInitEndsAStrictConnection) {
  // The server sends an IGNORE before its KEXINIT: harmless in an ordinary
  // connection, a violation once the server has asked for strict key exchange.
  const bool strict = GetParam();
  _ScriptedKexLists lists;
  // A marker that travels in the key-exchange list without being a real method. The server's
  // IGNORE has already gone out when the client reads it, so the client has to judge that message
  // afterwards.
  if (strict) lists.kex += ",kex-strict-s-v00@openssh.com";
  ScriptedServerT server([&](ScriptedSessionT& s) {
    bool ok = s.SendVersion("SSH-2.0-Scripted_1.0\r\n") && s.ReadClientVersion() && s.SendMessage(SmallIgnore()) &&
              s.SendKexInit(lists) && s.ReadClientKexInit();
    if (strict) {
      _ReceivedMessage disconnect;
      // The client has to say DISCONNECT and also close the connection, since a client that sent
      // it and stayed would keep the script reading.
      return ok && s.Expect(MsgDisconnect, &disconnect) && s.ReadUntilClosed();
    }
    // Reached in the ordinary case, where the stray IGNORE was passed over and the same exchange
    // runs to its end.
    return ok && s.FinishKeyExchange() && s.ReadUntilClosed();
  });
  ClientT client;
  EXPECT_EQ(client.Connect(server), !strict);
  if (strict) {
    EXPECT_EQ(client.error, ConnectErrorKeyExchange);
    EXPECT_FALSE(SocketIsConnected(client.session->socket));
  }
  // Ends the ordinary connection, whose script is still reading; without it Join would wait.
  client.Hangup();
  EXPECT_TRUE(server.Join()) << server.Notes();
}

INSTANTIATE_TEST_SUITE_P(StrictOrNot, StrictKexViolationTest, ::testing::Bool());

// ---- version exchange and negotiation ----

struct _NegotiationCase {
  friend void PrintTo(const _NegotiationCase& row, std::ostream* out) { *out << row.name; }
  const char* name;
  _ScriptedKexLists lists;
  // Decides which key the server really holds. It has to match the host key the client is expected
  // to choose from lists, or the exchange couldn't be completed.
  const char* hostKeyAlgorithm;     // the server's key
  // Left empty in the failing cases, which return before it is indexed.
  std::vector<const char*> chosen;  // cipher out, in; MAC out, in; compression out, in; host key
  int error;                        // 0: connects
};

class NegotiationTest : public ::testing::TestWithParam<_NegotiationCase> {};

TEST_P(NegotiationTest, ChoosesTheClientsPreferenceAmongTheServersNames) {
  const _NegotiationCase& c = GetParam();
  ScriptedServerT server(
      [&](ScriptedSessionT& s) {
        // A large compressible IGNORE before the reply: both directions carry real data.
        return s.Handshake(c.lists) && s.Expect(MsgServiceRequest) &&
               s.SendMessage(PayloadT(MsgIgnore).String(std::string(20000, 'z')).Bytes()) &&
               s.SendMessage(ServiceAccept());
      },
      {c.hostKeyAlgorithm});
  ClientT client;
  bool connected = client.Connect(server);
  if (c.error) {
    EXPECT_FALSE(connected);
    EXPECT_EQ(client.error, c.error);
    // Without a common method the handshake can't finish on the server's side either, so its
    // script reports failure.
    EXPECT_FALSE(server.Join());
    return;
  }
  ASSERT_TRUE(connected) << client.error << server.Notes();
  EXPECT_TRUE(RequestService(client.session, "ssh-userauth"));
  EXPECT_TRUE(server.Join()) << server.Notes();
  _SshSession* session = client.session;
  // Has to keep the order documented at the chosen field, as the two lists are compared index by
  // index.
  std::vector<const char*> names = {session->ciphers->current[DirectionOutgoing]->name,
                                    session->ciphers->current[DirectionIncoming]->name,
                                    session->macs->current[DirectionOutgoing]->name,
                                    session->macs->current[DirectionIncoming]->name,
                                    session->compression->current[DirectionOutgoing]->name,
                                    session->compression->current[DirectionIncoming]->name,
                                    session->hostKeys->current->name};
  for (size_t i = 0; i < names.size(); ++i) EXPECT_STREQ(names[i], c.chosen[i]) << i;
}

// Gives the two directions different methods throughout, so a client that mixed up outgoing and
// incoming would choose visibly wrong names. The key-exchange and host-key lists keep their
// defaults.
_ScriptedKexLists Apart() {
  _ScriptedKexLists lists;
  lists.ciphersToServer = "aes128-cbc";
  lists.ciphersToClient = "arcfour";
  lists.macsToServer = "hmac-md5";
  lists.macsToClient = "hmac-sha1";
  lists.compressionToServer = "zlib";
  lists.compressionToClient = "none";
  return lists;
}

// Changes what the server lists, not the key it holds; that comes from hostKeyAlgorithm in the
// case.
_ScriptedKexLists HostKeys(const char* names) {
  _ScriptedKexLists lists;
  lists.hostKeys = names;
  return lists;
}

// The choice is the first name in the client's order that the server also lists. With
// "aes128-cbc,3des-cbc" the result is 3des-cbc, because the client offers that one earlier. Where
// a case leaves a list alone, the defaults give aes128-cbc, hmac-sha1 and none. A server with just
// "none" as cipher or MAC shares nothing with the client, which never offers it there.
INSTANTIATE_TEST_SUITE_P(
    Cases, NegotiationTest,
    ::testing::Values(
        _NegotiationCase{"ClientOrderWins",
                         _ScriptedKexLists().Ciphers("aes128-cbc,3des-cbc"),
                         "ssh-rsa",
                         {"3des-cbc", "3des-cbc", "hmac-sha1", "hmac-sha1", "none", "none", "ssh-rsa"},
                         0},
        _NegotiationCase{"Arcfour",
                         _ScriptedKexLists().Ciphers("arcfour").Macs("hmac-md5"),
                         "ssh-rsa",
                         {"arcfour", "arcfour", "hmac-md5", "hmac-md5", "none", "none", "ssh-rsa"},
                         0},
        _NegotiationCase{"EachDirectionItsOwn",
                         Apart(),
                         "ssh-rsa",
                         {"aes128-cbc", "arcfour", "hmac-md5", "hmac-sha1", "zlib", "none", "ssh-rsa"},
                         0},
        _NegotiationCase{"NoneCompressionWhenListed",
                         _ScriptedKexLists().Compression("zlib,none"),
                         "ssh-rsa",
                         {"aes128-cbc", "aes128-cbc", "hmac-sha1", "hmac-sha1", "none", "none", "ssh-rsa"},
                         0},
        _NegotiationCase{"ZlibOnly",
                         _ScriptedKexLists().Compression("zlib"),
                         "ssh-rsa",
                         {"aes128-cbc", "aes128-cbc", "hmac-sha1", "hmac-sha1", "zlib", "zlib", "ssh-rsa"},
                         0},
        _NegotiationCase{"RsaHostKeyOnly",
                         HostKeys("ssh-rsa"),
                         "ssh-rsa",
                         {"aes128-cbc", "aes128-cbc", "hmac-sha1", "hmac-sha1", "none", "none", "ssh-rsa"},
                         0},
        _NegotiationCase{"DssHostKeyPreferred",
                         HostKeys("ssh-rsa,ssh-dss"),
                         "ssh-dss",
                         {"aes128-cbc", "aes128-cbc", "hmac-sha1", "hmac-sha1", "none", "none", "ssh-dss"},
                         0},
        _NegotiationCase{"NoCommonCipher",
                         _ScriptedKexLists().Ciphers("blowfish-cbc,cast128-cbc"),
                         "ssh-rsa",
                         {},
                         ConnectErrorNoCommonAlgorithms},
        _NegotiationCase{
            "CipherNoneOnly", _ScriptedKexLists().Ciphers("none"), "ssh-rsa", {}, ConnectErrorNoCommonAlgorithms},
        _NegotiationCase{
            "MacNoneOnly", _ScriptedKexLists().Macs("none"), "ssh-rsa", {}, ConnectErrorNoCommonAlgorithms}),
    [](const auto& p) { return std::string(p.param.name); });

// Splits at commas. For "a,b" the loop stores "a" and moves start to 2, finds no further comma,
// and the last push stores "b". An empty list therefore gives one empty name, not an empty vector.
std::vector<std::string> Names(const std::string& list) {
  std::vector<std::string> names;
  size_t start = 0;
  for (size_t comma; (comma = list.find(',', start)) != std::string::npos; start = comma + 1)
    names.push_back(list.substr(start, comma - start));
  names.push_back(list.substr(start));
  return names;
}

// Joins count names with commas, the form a name-list has inside a KEXINIT. A count of 0 gives an
// empty string.
std::string Offered(const char** names, int count) {
  std::string list;
  for (int i = 0; i < count; ++i) list += (i ? "," : "") + std::string(names[i]);
  return list;
}

// Each list is the set's offer in preference order, the same for both
// directions, with the catalogue's methods in their own order as one run and
// "none" never offered for ciphers and MACs.
TEST(NegotiationTest, ClientKexInitCarriesTheListsAsTheCatalogueOrdersThem) {
  ScriptedServerT server([](ScriptedSessionT& s) { return s.Handshake(); });
  ClientT client;
  ASSERT_TRUE(client.Connect(server)) << server.Notes();
  ASSERT_TRUE(server.Join()) << server.Notes();
  // The KEXINIT is read by hand, field by field, so that its layout is checked as well as its
  // contents.
  PayloadReaderT reader(server.Session().clientKexInit);
  uint8_t type = 0;
  // The 16 bytes after the type are the random cookie, which has no expected value.
  ASSERT_TRUE(reader.Byte(&type) && reader.Skip(16));
  EXPECT_EQ(type, MsgKexInit);
  // In the order of the SSH protocol: key exchange, host key, then ciphers, MACs, compression and
  // languages, each as a pair of client-to-server and server-to-client.
  std::vector<std::string> lists(10);
  for (std::string& list : lists) ASSERT_TRUE(reader.String(&list));
  // This and reserved start with values the checks below reject, so they pass only if the reader
  // really stored something.
  bool follows = true;
  uint32_t reserved = 1;
  ASSERT_TRUE(reader.Bool(&follows) && reader.Uint32(&reserved));
  EXPECT_FALSE(follows);
  EXPECT_EQ(reserved, 0u);
  // Nothing may follow the reserved field.
  EXPECT_EQ(reader.Remaining(), 0u);

  const char* names[kMaxSetMethods];
  _SshSession* session = client.session;
  // The array is reused for all three sets. That works because Offered copies the names into a
  // string before the next call overwrites them.
  std::string ciphers = Offered(names, CipherSetOffer(session->ciphers, names, kMaxSetMethods));
  std::string macs = Offered(names, MacSetOffer(session->macs, names, kMaxSetMethods));
  std::string compression = Offered(names, CompressionSetOffer(session->compression, names, kMaxSetMethods));
  // Starts at index 2, as there is no set to ask for the key-exchange and host-key lists here. The
  // two empty strings at the end are the languages.
  EXPECT_EQ(std::vector<std::string>(lists.begin() + 2, lists.end()),
            (std::vector<std::string>{ciphers, ciphers, macs, macs, compression, compression, "", ""}));

  // Index 2 is the outgoing cipher list and 4 the outgoing MAC list. The incoming ones needn't be
  // repeated, since the comparison above has already shown them to be equal.
  struct _Run {
    size_t list;
    std::vector<std::string> names;
  } runs[] = {{0, {"diffie-hellman-group1-sha1"}},
              {1, {"ssh-dss", "ssh-rsa"}},
              {2, {"arcfour", "3des-cbc", "aes128-cbc"}},
              {4, {"hmac-md5", "hmac-sha1"}}};
  for (const _Run& run : runs) {
    std::vector<std::string> offered = Names(lists[run.list]);
    // Looks for the names as one unbroken run, so other methods may stand before or after them but
    // not between.
    EXPECT_NE(std::search(offered.begin(), offered.end(), run.names.begin(), run.names.end()), offered.end())
        << lists[run.list];
  }
  for (size_t list : {2, 4}) {
    std::vector<std::string> offered = Names(lists[list]);
    EXPECT_EQ(std::count(offered.begin(), offered.end(), "none"), 0) << lists[list];
  }
  std::vector<std::string> offered = Names(lists[6]);
  // Compression is the exception: here "none" is offered, and as the first choice.
  EXPECT_EQ(offered.front(), "none");
  EXPECT_EQ(std::count(offered.begin(), offered.end(), "zlib"), 1);
}

class VersionLineTest : public ::testing::TestWithParam<const char*> {};

TEST_P(VersionLineTest, StoredWithoutLineEndAfterTheServerSpoke) {
  ScriptedServerT server([](ScriptedSessionT& s) {
    // The client must wait for the server's line before sending its own.
    return s.QuietFor(300) && s.Handshake({}, GetParam());
  });
  ClientT client;
  ASSERT_TRUE(client.Connect(server)) << client.error << server.Notes();
  EXPECT_STREQ(client.session->serverIdentification, "SSH-2.0-Scripted_1.0");
  ASSERT_TRUE(server.Join()) << server.Notes();
  EXPECT_EQ(server.Session().clientVersion, "SSH-2.0-Quillmere_1.5");
}

INSTANTIATE_TEST_SUITE_P(LineEnds, VersionLineTest,
                         ::testing::Values("SSH-2.0-Scripted_1.0\n", "SSH-2.0-Scripted_1.0\r\n"),
                         [](const auto& p) { return std::string(p.index == 0 ? "Lf" : "CrLf"); });

TEST(VersionLineTest, ProtocolOnePointFiveIsTakenAndFailsInTheKeyExchange) {
  ScriptedServerT server([](ScriptedSessionT& s) {
    // What an SSH-1 server sends next: its public-key packet (length 267, 5 padding bytes, type 2).
    std::string packet = std::string("\x00\x00\x01\x0b", 4) + std::string(5, '\0') + "\x02" + RandomBytes(266);
    return s.SendVersion("SSH-1.5-Ancient\r\n") && s.ReadClientVersion() && s.SendRawBytes(packet);
  });
  ClientT client;
  EXPECT_FALSE(client.Connect(server));
  EXPECT_EQ(client.error, ConnectErrorGeneric);
  EXPECT_STREQ(client.session->serverIdentification, "SSH-1.5-Ancient");
  ASSERT_FALSE(client.delegate.stages.empty());
  // The old version line itself was taken, since the client got as far as negotiating before it
  // failed.
  EXPECT_EQ(client.delegate.stages.back(), ProgressNegotiatingAlgorithms);
  EXPECT_TRUE(server.Join()) << server.Notes();
}

// ---- user authentication ----

void Configure(SessionT* settings, SessionAuthOption method, const char* password = "") {
  settings->SetServer("127.0.0.1");
  settings->SetUsername("alice");
  settings->SetPassword(password);
  settings->SetAuthOption(method);
}

// Handshake, the userauth service and the first request ("none").
bool BeginLogin(ScriptedSessionT& s) { return s.Handshake() && s.AcceptService() && s.ReadUserauthRequest(); }

// Keeps the order in which the requests arrived, which is what the tests compare.
std::vector<std::string> MethodsOf(const ScriptedSessionT& s) {
  std::vector<std::string> methods;
  for (const _UserauthRequest& r : s.userauthRequests) methods.push_back(r.method);
  return methods;
}

struct _ChangeCase {
  friend void PrintTo(const _ChangeCase& row, std::ostream* out) { *out << row.name; }
  const char* name;
  // Handed out one per change request. An empty list makes the delegate cancel the first one.
  std::vector<std::string> newPasswords;
  bool loggedIn;
};

class PasswordChangeTest : public ::testing::TestWithParam<_ChangeCase> {};

TEST_P(PasswordChangeTest, AsksTheChangeCallback) {
  const _ChangeCase& c = GetParam();
  ScriptedServerT server([&](ScriptedSessionT& s) {
    // Refuses "none" while naming "password" as the way on, then meets the password itself with a
    // demand for a new one.
    if (!BeginLogin(s) || !s.SendUserauthFailure("password") || !s.ReadUserauthRequest() ||
        !s.SendPasswordChangeRequest("Password expired"))
      return false;
    // The first new password is turned down with a second change request, and the second one is
    // accepted. In the cancelled case none of this may be read, as the client sends nothing more.
    if (c.loggedIn && !(s.ReadUserauthRequest() && s.SendPasswordChangeRequest("Too simple") &&
                        s.ReadUserauthRequest() && s.SendUserauthSuccess()))
      return false;
    return s.ReadUntilClosed();
  });
  ClientT client;
  client.delegate.newPasswords = c.newPasswords;
  client.delegate.oldPassword = "old-secret";
  SessionT settings;
  Configure(&settings, AuthPassword, "old-secret");
  ASSERT_TRUE(client.Connect(server)) << server.Notes();
  EXPECT_EQ(client.Login(&settings), c.loggedIn);
  client.Hangup();
  ASSERT_TRUE(server.Join()) << server.Notes();

  const auto& requests = server.Session().userauthRequests;
  if (!c.loggedIn) {
    EXPECT_EQ(client.error, ConnectErrorPasswordChangeCancelled);
    // The user was asked exactly once, as a first attempt.
    EXPECT_EQ(client.delegate.changeRepeats, std::vector<bool>{false});
    EXPECT_EQ(requests.size(), 2u);  // "none" and the password; nothing after the cancel
    return;
  }
  // There is no "password" entry: the stored password was sent without asking, and just the two
  // changes reached the user.
  EXPECT_EQ(client.delegate.events, (std::vector<std::string>{"change Password expired", "change Too simple"}));
  EXPECT_EQ(client.delegate.changeRepeats, (std::vector<bool>{false, true}));
  // A refused change leaves the old password the current one.
  EXPECT_EQ(client.delegate.oldPrefills, (std::vector<std::string>{"old-secret", "old-secret"}));
  // In order: "none", the stored password, and the two change attempts.
  ASSERT_EQ(requests.size(), 4u);
  // The flag tells a change request, which carries a new password, from a plain password request.
  EXPECT_FALSE(requests[1].flag);
  EXPECT_EQ(requests[1].password, "old-secret");
  EXPECT_TRUE(requests[2].flag);
  EXPECT_EQ(requests[2].password, "old-secret");
  EXPECT_EQ(requests[2].newPassword, "new-1");
  EXPECT_TRUE(requests[3].flag);
  EXPECT_EQ(requests[3].password, "old-secret");
  EXPECT_EQ(requests[3].newPassword, "new-2");
  // What the session remembers is the password the server accepted in the end, not the stored one
  // or the refused "new-1".
  EXPECT_STREQ(settings.GetSessionPassword(), "new-2");
}

INSTANTIATE_TEST_SUITE_P(Cases, PasswordChangeTest,
                         ::testing::Values(_ChangeCase{"AnsweredTwice", {"new-1", "new-2"}, true},
                                           _ChangeCase{"Cancelled", {}, false}),
                         [](const auto& p) { return std::string(p.param.name); });

struct _BannerCase {
  friend void PrintTo(const _BannerCase& row, std::ostream* out) { *out << row.name; }
  const char* name;
  bool showBanner;
  std::string text;
  // Whether the callback is expected: showBanner must be set and the text must not be empty.
  bool shown;
};

class BannerTest : public ::testing::TestWithParam<_BannerCase> {};

TEST_P(BannerTest, ShownOnlyWhenWantedAndNotEmpty) {
  const _BannerCase& c = GetParam();
  ScriptedServerT server([&](ScriptedSessionT& s) {
    // Sends the banner between the "none" request and its success, so the client meets it while
    // waiting for the answer.
    return BeginLogin(s) && s.SendBanner(c.text) && s.SendUserauthSuccess() && s.ReadUntilClosed();
  });
  ClientT client;
  SessionT settings;
  Configure(&settings, AuthPassword, "secret");
  settings.SetShowBanner(c.showBanner);
  ASSERT_TRUE(client.Connect(server)) << server.Notes();
  // The server accepts "none": no prompt, stage 11.
  EXPECT_TRUE(client.Login(&settings));
  client.Hangup();
  ASSERT_TRUE(server.Join()) << server.Notes();
  // Compares the complete event list, so a password prompt would fail the test too. The text must
  // arrive unchanged, with its line end.
  EXPECT_EQ(client.delegate.events,
            c.shown ? std::vector<std::string>{"banner " + c.text} : std::vector<std::string>{});
  EXPECT_EQ(client.delegate.stages.back(), ProgressAuthenticated);
  const auto& requests = server.Session().userauthRequests;
  // The stored password was never sent, because "none" had already been enough.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "none");
  EXPECT_EQ(requests[0].user, "alice");
  EXPECT_EQ(requests[0].service, "ssh-connection");
}

INSTANTIATE_TEST_SUITE_P(Cases, BannerTest,
                         ::testing::Values(_BannerCase{"On", true, "Welcome to the scripted server\n", true},
                                           _BannerCase{"Off", false, "Welcome to the scripted server\n", false},
                                           _BannerCase{"Empty", true, "", false}),
                         [](const auto& p) { return std::string(p.param.name); });

struct _DisplayCase {
  friend void PrintTo(const _DisplayCase& row, std::ostream* out) { *out << row.name; }
  const char* name;
  std::string requestName;
  std::string instruction;
  // The complete list of expected callbacks; empty means that the user is shown nothing.
  std::vector<std::string> events;
};

class KeyboardDisplayTest : public ::testing::TestWithParam<_DisplayCase> {};

TEST_P(KeyboardDisplayTest, NoPromptsShowTheTextsOnce) {
  const _DisplayCase& c = GetParam();
  ScriptedServerT server([&](ScriptedSessionT& s) {
    // A request without prompts still needs an answer. The script reads that response before it
    // reports success, so a client that merely displayed the texts would leave it waiting.
    return BeginLogin(s) && s.SendUserauthFailure("keyboard-interactive") && s.ReadUserauthRequest() &&
           s.SendInfoRequest(c.requestName, c.instruction, {}) && s.ReadInfoResponse() && s.SendUserauthSuccess() &&
           s.ReadUntilClosed();
  });
  ClientT client;
  SessionT settings;
  Configure(&settings, AuthKeyboardInteractive);
  ASSERT_TRUE(client.Connect(server)) << server.Notes();
  EXPECT_TRUE(client.Login(&settings)) << client.error;
  client.Hangup();
  ASSERT_TRUE(server.Join()) << server.Notes();
  EXPECT_EQ(client.delegate.events, c.events);
  // The double braces mean one response that holds no answers, which differs from no response at
  // all.
  EXPECT_EQ(server.Session().infoResponses, std::vector<std::vector<std::string>>{{}});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeyboardDisplayTest,
    ::testing::Values(_DisplayCase{"NameAndInstruction", "Notice", "Read this", {"keyboard (none)|Notice|Read this"}},
                      _DisplayCase{"NameOnly", "Notice", "", {"keyboard (none)|Notice|"}},
                      _DisplayCase{"Neither", "", "", {}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(KeyboardInteractiveTest, StoredPasswordAnswersFirstThenTheUserIsAsked) {
  ScriptedServerT server([](ScriptedSessionT& s) {
    // The false marks the prompt as one whose answer isn't echoed.
    std::vector<std::pair<std::string, bool>> prompt = {{"Password: ", false}};
    return BeginLogin(s) && s.SendUserauthFailure("keyboard-interactive") && s.ReadUserauthRequest() &&
           s.SendInfoRequest("", "", prompt) && s.ReadInfoResponse() && s.SendUserauthFailure("keyboard-interactive") &&
           s.ReadUserauthRequest() && s.SendInfoRequest("", "", prompt) && s.ReadInfoResponse() &&
           s.SendUserauthSuccess() && s.ReadUntilClosed();
  });
  ClientT client;
  // A single typed answer is enough, because the first round must not reach the callback. If both
  // rounds asked the user, the second would find the list empty and be cancelled.
  client.delegate.keyboardAnswers = {"typed"};
  SessionT settings;
  Configure(&settings, AuthPassword, "stored");
  ASSERT_TRUE(client.Connect(server)) << server.Notes();
  EXPECT_TRUE(client.Login(&settings)) << client.error;
  client.Hangup();
  ASSERT_TRUE(server.Join()) << server.Notes();
  // One event for two rounds shows that the stored password answered the first without the user
  // being asked.
  EXPECT_EQ(client.delegate.events, std::vector<std::string>{"keyboard Password: ||"});
  EXPECT_EQ(server.Session().infoResponses, (std::vector<std::vector<std::string>>{{"stored"}, {"typed"}}));
  EXPECT_EQ(MethodsOf(server.Session()),
            (std::vector<std::string>{"none", "keyboard-interactive", "keyboard-interactive"}));
  // Neither the refused stored password nor the typed answer is kept as the session's password.
  EXPECT_STREQ(settings.GetSessionPassword(), "");
}

struct _OrderCase {
  friend void PrintTo(const _OrderCase& row, std::ostream* out) { *out << row.name; }
  const char* name;
  // What the server names in each of its refusals.
  std::string list;
  // Whether the session settings get a key. The tested login never succeeds by it, since the
  // server refuses "publickey".
  bool withKey;
  bool loggedIn;
  int error;
  std::vector<std::string> methods;
};

class MissingPasswordTest : public ::testing::TestWithParam<_OrderCase> {};

// Session method password, server without "password": 30001, then the
// server's methods in its order (keyboard-interactive succeeds here).
TEST_P(MissingPasswordTest, TriesTheServersMethodsInItsOrder) {
  const _OrderCase& c = GetParam();
  ScriptedServerT server([&](ScriptedSessionT& s) {
    if (!BeginLogin(s) || !s.SendUserauthFailure(c.list)) return false;
    _UserauthRequest request;
    // Ends when the client hangs up, as the read then fails. The limit of five requests, counting
    // "none", also stops a client that would go on trying forever.
    while (s.userauthRequests.size() < 5 && s.ReadUserauthRequest(&request)) {
      bool sent = request.method == "keyboard-interactive" ? s.SendUserauthSuccess() : s.SendUserauthFailure(c.list);
      if (!sent) return false;
    }
    return true;  // until the client hung up
  });
  ClientT client;
  SessionT settings;
  Configure(&settings, AuthPassword, "secret");
  if (c.withKey) {
    auto* key = new PublicKeyT();
    ASSERT_TRUE(key->GeneratePublicKey("ssh-rsa", 1024));
    settings.SetPublicKey(key);
  }
  ASSERT_TRUE(client.Connect(server)) << server.Notes();
  EXPECT_EQ(client.Login(&settings), c.loggedIn);
  if (!c.loggedIn) {
    // Checked in the failing case alone, as the successful cases have no code to compare.
    EXPECT_EQ(client.error, c.error);
  }
  client.Hangup();
  ASSERT_TRUE(server.Join()) << server.Notes();
  ASSERT_EQ(MethodsOf(server.Session()), c.methods);
  // Applies when the key was tried first after "none". The size check keeps the index valid for
  // the case that sends "none" and nothing else.
  if (c.methods.size() > 1 && c.methods[1] == "publickey") {
    EXPECT_FALSE(server.Session().userauthRequests[1].flag);  // the query, unsigned
    EXPECT_EQ(server.Session().userauthRequests[1].algorithm, "ssh-rsa");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MissingPasswordTest,
    ::testing::Values(
        _OrderCase{"PublicKeyThenKeyboard",
                   "publickey,keyboard-interactive",
                   true,
                   true,
                   0,
                   {"none", "publickey", "keyboard-interactive"}},
        _OrderCase{
            "KeyboardThenPublicKey", "keyboard-interactive,publickey", true, true, 0, {"none", "keyboard-interactive"}},
        // 30001 is set first, but the search sets 30000 before passing over each name.
        _OrderCase{"OnlyUnknownMethods", "hostbased", false, false, ConnectErrorAuthFailed, {"none"}}),
    [](const auto& p) { return std::string(p.param.name); });

class MalformedInfoRequestTest : public ::testing::TestWithParam<std::string> {};

// The session's method is password, so keyboard-interactive is the last
// method the search tries and its code is the one left.
TEST_P(MalformedInfoRequestTest, Ends30006) {
  ScriptedServerT server([](ScriptedSessionT& s) {
    return BeginLogin(s) && s.SendUserauthFailure("keyboard-interactive") && s.ReadUserauthRequest() &&
           s.SendMessage(GetParam()) && s.ReadUntilClosed();
  });
  ClientT client;
  SessionT settings;
  Configure(&settings, AuthPassword);
  ASSERT_TRUE(client.Connect(server)) << server.Notes();
  EXPECT_FALSE(client.Login(&settings));
  EXPECT_EQ(client.error, ConnectErrorKeyboardInteractiveMalformed);
  // The message is rejected before any of its texts reach the user, even when its name and
  // instruction could be read.
  EXPECT_TRUE(client.delegate.events.empty());
  client.Hangup();
  ASSERT_TRUE(server.Join()) << server.Notes();
  // A malformed request must not be answered either.
  EXPECT_TRUE(server.Session().infoResponses.empty());
}

// The first payload ends after the name, the second lacks the number of prompts, and the third
// announces a name of 1000 bytes but has just the five of "short".
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedInfoRequestTest,
    ::testing::Values(PayloadT(MsgUserauthInfoRequest).String("name").Bytes(),
                      PayloadT(MsgUserauthInfoRequest).String("name").String("instruction").String("").Bytes(),
                      PayloadT(MsgUserauthInfoRequest).Uint32(1000).Raw("short").Bytes()),
    [](const auto& p) { return "Case" + std::to_string(p.index); });

// ---- channels ----

const uint32_t kServerChannel = 7;

// Leaves the connection with one open channel that the server calls kServerChannel. Messages from
// the client must carry that number as their recipient. The defaults give a window of four full
// packets.
bool OpenOnServer(ScriptedSessionT& s, uint32_t window = 131072, uint32_t maximumPacket = 32768) {
  return s.Handshake() && s.AcceptChannelOpen(kServerChannel, window, maximumPacket);
}

// The parameter is the request's want-reply flag, and the same script runs for both values: the
// failure answer is expected even when no reply was asked for.
class GlobalRequestTest : public ::testing::TestWithParam<bool> {};

TEST_P(GlobalRequestTest, AnsweredWithRequestFailure) {
  ScriptedServerT server([](ScriptedSessionT& s) {
    return OpenOnServer(s) && s.SendGlobalRequest("keepalive@openssh.com", GetParam()) && s.Expect(MsgRequestFailure) &&
           s.ReadUntilClosed();
  });
  ClientT client;
  ASSERT_TRUE(client.Connect(server) && client.OpenChannel()) << server.Notes();
  EXPECT_TRUE(PumpConnection(client.connection));
  client.Hangup();
  EXPECT_TRUE(server.Join()) << server.Notes();
  // Exactly one message follows the channel open, so the answer wasn't sent twice and nothing else
  // was added.
  EXPECT_EQ(TypesAfter(server.Session(), MsgChannelOpen), std::vector<int>{MsgRequestFailure});
}

INSTANTIATE_TEST_SUITE_P(WantReply, GlobalRequestTest, ::testing::Bool());

TEST(ChannelTest, ServerChannelOpenIsRefusedToItsSenderChannel) {
  ScriptedServerT server([](ScriptedSessionT& s) {
    // 42 differs from the open channel's 7, so an answer sent to the wrong number can be noticed.
    return OpenOnServer(s) && s.SendChannelOpen("forwarded-tcpip", 42, 65536, 32768) && s.Expect(MsgChannelOpenFailure);
  });
  ClientT client;
  ASSERT_TRUE(client.Connect(server) && client.OpenChannel()) << server.Notes();
  EXPECT_TRUE(PumpConnection(client.connection));
  ASSERT_TRUE(server.Join()) << server.Notes();
  // The refusal is the last message the script read. Reading starts at offset 1 to pass the type
  // byte.
  PayloadReaderT reader(server.Session().received.back().payload, 1);
  uint32_t recipient = 0, reason = 0;
  ASSERT_TRUE(reader.Uint32(&recipient) && reader.Uint32(&reason));
  // The answer goes to the number the server gave its own end in the open message.
  EXPECT_EQ(recipient, 42u);
  EXPECT_EQ(reason, 2u);
}

class ChannelRequestTest : public ::testing::TestWithParam<bool> {};

TEST_P(ChannelRequestTest, WantReplyGetsChannelFailureOnTheRemoteNumber) {
  bool wantReply = GetParam();
  ScriptedServerT server([&](ScriptedSessionT& s) {
    return OpenOnServer(s) && s.SendChannelRequest("keepalive@openssh.com", wantReply) && s.ReadUntilClosed();
  });
  ClientT client;
  ASSERT_TRUE(client.Connect(server) && client.OpenChannel()) << server.Notes();
  // The pump's result follows the flag: true when a reply was wanted, and false without one, where
  // the request goes by unanswered.
  EXPECT_EQ(PumpConnection(client.connection), wantReply);
  client.Hangup();
  ASSERT_TRUE(server.Join()) << server.Notes();
  const ScriptedSessionT& s = server.Session();
  if (!wantReply) {
    // Without want-reply the client must stay silent.
    EXPECT_TRUE(TypesAfter(s, MsgChannelOpen).empty());
    return;
  }
  ASSERT_EQ(TypesAfter(s, MsgChannelOpen), std::vector<int>{MsgChannelFailure});
  PayloadReaderT reader(s.received.back().payload, 1);
  uint32_t recipient = 0;
  ASSERT_TRUE(reader.Uint32(&recipient));
  // Addressed to the server's number for the channel, not to the client's own.
  EXPECT_EQ(recipient, kServerChannel);
}

INSTANTIATE_TEST_SUITE_P(WantReply, ChannelRequestTest, ::testing::Bool());

// Sends go out in pieces of what the window allows: at most the window, the
// server's maximum packet and our own 32768, waiting only while the window
// is zero. The server reads one piece per "read" step and adds window in the
// "adjust" steps, in order.
struct _SendWindowCase {
  const char* name;
  uint32_t window;
  uint32_t maximumPacket;
  size_t bytes;
  std::vector<int64_t> steps;  // > 0: adjust by that much; 0: read one piece
  std::vector<size_t> pieces;
};

void PrintTo(const _SendWindowCase& c, std::ostream* out) { *out << c.name; }

class SendWindowTest : public ::testing::TestWithParam<_SendWindowCase> {};

TEST_P(SendWindowTest, PiecesFollowTheWindow) {
  const _SendWindowCase& c = GetParam();
  std::string received;
  ScriptedServerT server([&](ScriptedSessionT& s) {
    bool ok = OpenOnServer(s, c.window, c.maximumPacket);
    // Once a step has failed the remaining ones do nothing, so the first failure decides the
    // script's result.
    for (int64_t step : c.steps)
      ok = ok && (step > 0 ? s.SendWindowAdjust(static_cast<uint32_t>(step)) : s.ReadChannelData(&received));
    return ok && s.ReadUntilClosed();
  });
  ClientT client;
  ASSERT_TRUE(client.Connect(server) && client.OpenChannel()) << server.Notes();
  std::string data = RandomBytes(c.bytes);
  // Returns when all bytes have gone out, so this one call has to handle the adjusts that the
  // script sends in between.
  EXPECT_TRUE(client.Send(data));
  int64_t adjusted = 0;
  for (int64_t step : c.steps) adjusted += step;
  // What the server granted in total minus what was sent. In the HalfAdjusts case that is 65536 +
  // 65536 - 100000 = 31072.
  EXPECT_EQ(client.channel->remoteWindow, static_cast<int64_t>(c.window) + adjusted - static_cast<int64_t>(c.bytes));
  client.Hangup();
  ASSERT_TRUE(server.Join()) << server.Notes();
  // The size of each data message in order, which shows how the client cut the data.
  EXPECT_EQ(server.Session().channelDataSizes, c.pieces);
  // Compared as a bool, so a mismatch doesn't print two long binary strings.
  EXPECT_TRUE(received == data);
}

// HalfAdjusts uses up 65536 in two full pieces, sends 16384 for each half adjust, and has 100000 -
// 98304 = 1696 left. WindowBelowMaximumPacket is held to 24576 twice and ends with 60000 - 49152 =
// 10848. OurOwnLimit never runs out of window and is cut by the client's own limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, SendWindowTest,
    ::testing::Values(
        // Two half adjusts of an exhausted window are sent as they come.
        _SendWindowCase{"HalfAdjusts", 65536, 32768, 100000, {0, 0, 16384, 16384, 0, 0, 32768, 0},
                        {32768, 32768, 16384, 16384, 1696}},
        // Dropbear's defaults: a window smaller than the maximum packet.
        _SendWindowCase{"WindowBelowMaximumPacket", 24576, 32759, 60000, {0, 24576, 0, 24576, 0},
                        {24576, 24576, 10848}},
        // A server that allows larger packets than ours gets 32768 at most.
        _SendWindowCase{"OurOwnLimit", 1048576, 65536, 100000, {0, 0, 0, 0}, {32768, 32768, 32768, 1696}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ChannelTest, ReceiveTopsTheWindowUpOnceHalfOfItIsUsed) {
  // 40000 bytes, then 31 full packets (the window is half used within the
  // last of them), then 10000 more.
  std::string sent = RandomBytes(40000 + 31 * 32768 + 10000);
  ScriptedServerT server([&](ScriptedSessionT& s) {
    // The first 40000 go out as 32768 + 7232, so that no message is larger than 32768.
    bool ok = OpenOnServer(s) && s.SendChannelData(sent.substr(0, 32768)) && s.SendChannelData(sent.substr(32768, 7232));
    for (int i = 0; ok && i < 31; ++i) ok = s.SendChannelData(sent.substr(40000 + i * 32768, 32768));
    return ok && s.SendChannelData(sent.substr(40000 + 31 * 32768)) && s.ReadUntilClosed();
  });
  ClientT client;
  ASSERT_TRUE(client.Connect(server) && client.OpenChannel()) << server.Notes();
  std::string first, second;
  EXPECT_TRUE(client.Recv(40000, &first));
  // 40000 is far below half of the window, so nothing has been given back yet.
  EXPECT_EQ(client.channel->localWindow, 2097152 - 40000);
  // After 30 of the full packets 1023040 bytes are used, still short of the half at 1048576. The
  // next one brings it to 1055808 and sets off the top-up, and the last 10000 bytes are then taken
  // from a full window.
  EXPECT_TRUE(client.Recv(static_cast<int>(sent.size()) - 40000, &second));
  // Topped up by all that was read when it fell to half: 40000 + 31 * 32768.
  EXPECT_EQ(client.channel->localWindow, 2097152 - 10000);
  EXPECT_TRUE(first + second == sent);
  client.Hangup();
  ASSERT_TRUE(server.Join()) << server.Notes();
  const ScriptedSessionT& s = server.Session();
  // A single adjust for 40000 + 1015808 bytes, not one for each packet.
  EXPECT_EQ(s.windowAdjusts, std::vector<uint32_t>{1055808});
  // The adjust is also the last message the server read, and it must name the server's channel
  // number.
  PayloadReaderT reader(s.received.back().payload, 1);
  uint32_t recipient = 0;
  ASSERT_TRUE(reader.Uint32(&recipient));
  EXPECT_EQ(recipient, kServerChannel);
}

TEST(ChannelTest, DataBeyondTheWindowIsRefused) {
  ScriptedServerT server([&](ScriptedSessionT& s) {
    // Full packets fill the window exactly; one more byte breaks it.
    bool ok = OpenOnServer(s);
    // The count comes out even because the window is a whole number of 32768-byte packets.
    for (int i = 0; ok && i < kChannelInitialWindow / 32768; ++i) ok = s.SendChannelData(std::string(32768, 'w'));
    return ok && s.SendChannelData("x") && s.ReadUntilClosed();
  });
  ClientT client;
  ASSERT_TRUE(client.Connect(server) && client.OpenChannel()) << server.Notes();
  // One pump for each message. Nothing is received from the queue meanwhile, so no window is given
  // back and it runs down to exactly 0.
  for (int i = 0; i < kChannelInitialWindow / 32768; ++i) EXPECT_TRUE(PumpConnection(client.connection));
  EXPECT_EQ(client.channel->localWindow, 0);
  EXPECT_EQ(client.channel->queuedBytes, kChannelInitialWindow);
  EXPECT_FALSE(PumpConnection(client.connection));
  // The extra byte was dropped, not queued, and what had been queued before it is still there.
  EXPECT_EQ(client.channel->queuedBytes, kChannelInitialWindow);
  client.Hangup();
  EXPECT_TRUE(server.Join()) << server.Notes();
}

TEST(ChannelTest, SmallDataSharesBuffersAndEmptyDataIsDropped) {
  const int kMessages = 2000;
  ScriptedServerT server([&](ScriptedSessionT& s) {
    bool ok = OpenOnServer(s);
    // Even rounds send an empty message and odd ones "ab", so half of the messages carry data.
    for (int i = 0; ok && i < kMessages; ++i) ok = s.SendChannelData(i % 2 ? "ab" : "");
    return ok && s.ReadUntilClosed();
  });
  ClientT client;
  ASSERT_TRUE(client.Connect(server) && client.OpenChannel()) << server.Notes();
  // An empty message counts as handled too: the pump must succeed for each of the 2000.
  for (int i = 0; i < kMessages; ++i) ASSERT_TRUE(PumpConnection(client.connection)) << i;
  // 1000 two-byte messages sit in one buffer; the empty ones left nothing.
  int nodes = 0;
  // Walks the channel's linked queue to count its buffers.
  for (_QueuedMessage* node = client.channel->queueHead; node; node = node->next) ++nodes;
  EXPECT_EQ(nodes, 1);
  // 1000 messages of 2 bytes make 2000, which happens to equal the number of messages.
  EXPECT_EQ(client.channel->queuedBytes, kMessages);
  std::string data;
  EXPECT_TRUE(client.Recv(kMessages, &data));
  std::string expected;
  for (int i = 0; i < kMessages / 2; ++i) expected += "ab";
  EXPECT_EQ(data, expected);
  client.Hangup();
  EXPECT_TRUE(server.Join()) << server.Notes();
}

TEST(ChannelTest, WaitingSendKeepsTheServersWindowOpen) {
  // The server gives 32768 bytes of window, then fills the client's whole
  // window and waits for more of it before it opens its own again, as a
  // server whose reader is blocked on writing would.
  std::string received;
  // Each side would wait for the other's window if the client didn't serve incoming data during
  // its send. That deadlock is what the script provokes.
  ScriptedServerT server([&](ScriptedSessionT& s) {
    // Takes the first half of the 65536 bytes. The client's send now stands at a window of 0 until
    // the script opens it again.
    bool ok = OpenOnServer(s, 32768, 32768) && s.ReadChannelData(&received);
    for (int i = 0; ok && i < kChannelInitialWindow / 32768; ++i) ok = s.SendChannelData(std::string(32768, 'r'));
    _ReceivedMessage message;
    // The server opens its window only after the client has opened its own, so a client that
    // waited silently would never get to send the rest.
    ok = ok && s.Expect(SSH_MSG_CHANNEL_WINDOW_ADJUST, &message) && s.SendWindowAdjust(32768);
    // Further adjusts may come before the rest of the data.
    for (int i = 0; ok && i < 8 && message.type != MsgChannelData; ++i) ok = s.ReadMessage(&message);
    // Parsed by hand because ReadMessage has already consumed the message: after the type byte
    // come the recipient and the data string.
    PayloadReaderT reader(message.payload, 1);
    uint32_t recipient = 0;
    std::string rest;
    ok = ok && message.type == MsgChannelData && reader.Uint32(&recipient) && reader.String(&rest);
    received += rest;
    return ok && s.ReadUntilClosed();
  });
  ClientT client;
  ASSERT_TRUE(client.Connect(server) && client.OpenChannel()) << server.Notes();
  std::string data = RandomBytes(65536);
  EXPECT_TRUE(client.Send(data));
  // All the incoming data was put in the queue while Send waited, none of it lost.
  EXPECT_EQ(client.channel->queuedBytes, kChannelInitialWindow);
  client.Hangup();
  ASSERT_TRUE(server.Join()) << server.Notes();
  EXPECT_TRUE(received == data);
  // Nothing was read, yet the server was given room for all it sent.
  int64_t granted = 0;
  for (uint32_t adjust : server.Session().windowAdjusts) granted += adjust;
  EXPECT_GE(granted, kChannelInitialWindow / 2);
}

TEST(ChannelTest, SecondOpenOnAnOccupiedSlotFails) {
  ScriptedServerT server([](ScriptedSessionT& s) { return OpenOnServer(s) && s.ReadUntilClosed(); });
  ClientT client;
  ASSERT_TRUE(client.Connect(server) && client.OpenChannel()) << server.Notes();
  // A second channel on the same connection, whose one slot is taken by the first.
  _Channel* second = ChannelNew(client.connection);
  EXPECT_FALSE(ChannelOpen(second, "session", nullptr));
  // The failed open must leave the first channel in its place.
  EXPECT_EQ(client.connection->slot, client.channel);
  // ClientT knows just its own channel, so this one is freed by hand, before the destructor frees
  // the connection it was made from.
  ChannelFree(second);
  client.Hangup();
  ASSERT_TRUE(server.Join()) << server.Notes();
  // The refusal happened locally: no second open request was sent to the server.
  EXPECT_TRUE(TypesAfter(server.Session(), MsgChannelOpen).empty());
}

TEST(ChannelTest, RecvWithWouldBlockAndNothingOnTheWire) {
  ScriptedServerT server([](ScriptedSessionT& s) {
    std::string go;
    // Stays silent until "go" arrives, which guarantees that the first receive finds nothing to
    // read.
    return OpenOnServer(s) && s.ReadChannelData(&go) && go == "go" && s.SendChannelData("abcd") && s.ReadUntilClosed();
  });
  ClientT client;
  ASSERT_TRUE(client.Connect(server) && client.OpenChannel()) << server.Notes();
  SocketEvent(SessionSocket(client.session));  // non-blocking from here
  bool wouldBlock = false;
  std::string data;
  // Fails without waiting and says why in wouldBlock, which separates this from a real failure.
  EXPECT_FALSE(client.Recv(4, &data, &wouldBlock));
  EXPECT_TRUE(wouldBlock);
  EXPECT_TRUE(data.empty());
  // Nothing was consumed: the next data arrives whole.
  ASSERT_TRUE(client.Send("go"));
  // Without the wouldBlock argument the receive waits for the data, even though the socket is
  // non-blocking by now.
  EXPECT_TRUE(client.Recv(4, &data));
  EXPECT_EQ(data, "abcd");
  client.Hangup();
  EXPECT_TRUE(server.Join()) << server.Notes();
}

}  // namespace
