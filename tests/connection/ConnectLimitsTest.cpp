// Connecting against a scripted server that stops answering at one stage
// after another: every stage ends within its time-out with its own code and
// message; the user's time at a prompt is not counted against the server;
// a packet with a bad MAC and the server's DISCONNECT end the connect with
// codes of their own and what the server said.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Service/ConnectTexts.h"
#include "connection/DriveConnection.h"
#include "connection/Session.h"
#include "connection/UserAuth.h"
#include "connection/UserInterfaceDelegate.h"
#include "connection/transport/SshSession.h"
#include "tests/fixtures/ScriptedServer.h"

namespace {

using namespace testsupport;

// Longer than any connect below may wait: a stage that is not limited
// would wait all of it, and then fail with another code.
constexpr int kSilenceMs = 6000;
constexpr int kTimeoutSeconds = 2;

// Accepts host keys, answers password prompts from its list after a pause
// (a user taking their time), and counts the prompts.
class PatientUserT {
 public:
  explicit PatientUserT(int pauseMs = 0) : pauseMs_(pauseMs) {}
  UserInterfaceDelegateT* Get() { return &delegate_; }
  std::vector<std::string> passwords;
  int hostKeyQuestions = 0;
  int passwordPrompts = 0;

 private:
  static PatientUserT* Me(void* self) { return static_cast<PatientUserT*>(self); }
  void Pause() const { std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs_)); }
  static bool OnHostKey(void* self, const char*, _HostKeyMethod*, const uint8_t*, int, const uint8_t*, int) {
    ++Me(self)->hostKeyQuestions;
    Me(self)->Pause();
    return true;
  }
  static bool OnPassword(void* self, const char*, char*, int, char* password, int size, bool*) {
    PatientUserT* me = Me(self);
    ++me->passwordPrompts;
    me->Pause();
    if (me->passwords.empty()) return false;
    snprintf(password, static_cast<size_t>(size), "%s", me->passwords.front().c_str());
    me->passwords.erase(me->passwords.begin());
    return true;
  }

  int pauseMs_;
  UserInterfaceDelegateT delegate_{this, nullptr, nullptr, OnPassword, nullptr, OnHostKey, nullptr};
};

void ConfigureSession(SessionT* session, int port) {
  session->SetServer("127.0.0.1");
  session->SetPort(port);
  session->SetUsername("tester");
  session->SetPassword("stored");
  session->SetConnectTimeout(kTimeoutSeconds);
}

// One connect of a fresh drive of the user's to 127.0.0.1:port: its status,
// connect error code, what the server gave as the reason, and how long it
// took.
struct _ConnectOutcome {
  DriveStatus status;
  int code;
  std::string detail;
  double seconds;
};

_ConnectOutcome ConnectOnce(PatientUserT* user, int port) {
  std::unique_ptr<_DriveConnection, void (*)(_DriveConnection*)> drive(CreateTarnwick(user->Get()),
                                                                        [](_DriveConnection* d) { d->Destroy(d); });
  SessionT session;
  ConfigureSession(&session, port);
  _ConnectOutcome outcome{Success, ConnectErrorGeneric, "", 0};
  auto start = std::chrono::steady_clock::now();
  outcome.status = drive->Connect(drive.get(), &session, &outcome.code);
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  char detail[kDrivePathSize];
  GetTarnwickConnectDetail(drive.get(), detail, sizeof detail);
  outcome.detail = detail;
  return outcome;
}

bool LoggedIn(ScriptedSessionT& s) {
  return s.Handshake() && s.AcceptService() && s.ReadUserauthRequest() && s.SendUserauthSuccess();
}

struct _SilentStage {
  const char* stage;
  ScriptedServerT::Script script;
  int code;
};

TEST(ConnectLimitsTest, EachStageOfASilentServerEndsWithinItsTimeOutWithItsOwnCode) {
  const _SilentStage stages[] = {
      {"before the version line", [](ScriptedSessionT& s) { return s.QuietFor(kSilenceMs); },
       ConnectErrorVersionTimedOut},
      {"in the key exchange",
       [](ScriptedSessionT& s) {
         return s.SendVersion("SSH-2.0-Scripted_1.0\r\n") && s.ReadClientVersion() && s.SendKexInit({}) &&
                s.ReadClientKexInit() && s.Expect(MsgKexDhInit) && s.QuietFor(kSilenceMs);
       },
       ConnectErrorKeyExchangeTimedOut},
      {"at the user-authentication service",
       [](ScriptedSessionT& s) { return s.Handshake() && s.Expect(MsgServiceRequest) && s.QuietFor(kSilenceMs); },
       ConnectErrorAuthTimedOut},
      {"in the login",
       [](ScriptedSessionT& s) {
         return s.Handshake() && s.AcceptService() && s.ReadUserauthRequest() && s.QuietFor(kSilenceMs);
       },
       ConnectErrorAuthTimedOut},
      {"at the SFTP channel's open",
       [](ScriptedSessionT& s) { return LoggedIn(s) && s.Expect(MsgChannelOpen) && s.QuietFor(kSilenceMs); },
       ConnectErrorSftpTimedOut},
      {"at the SFTP subsystem's start",
       [](ScriptedSessionT& s) {
         return LoggedIn(s) && s.AcceptChannelOpen(7, 1 << 20, 32768) && s.Expect(MsgChannelRequest) &&
                s.QuietFor(kSilenceMs);
       },
       ConnectErrorSftpTimedOut},
  };
  std::set<std::string> titles;
  for (const _SilentStage& c : stages) {
    SCOPED_TRACE(c.stage);
    ScriptedServerT server(c.script);
    PatientUserT user;
    _ConnectOutcome got = ConnectOnce(&user, server.GetPort());
    EXPECT_EQ(got.status, ConnectionLost);
    EXPECT_EQ(got.code, c.code);
    // Bounded by the time-out (twice it, for a loaded machine), long before
    // the server's silence ends.
    EXPECT_LT(got.seconds, 2.0 * kTimeoutSeconds);
    server.Join();
    titles.insert(GetConnectErrorMessage(got.code).title);
    EXPECT_STRNE(GetConnectErrorMessage(got.code).title, GetConnectErrorMessage(ConnectErrorGeneric).title);
  }
  // One message per kind of stage: versions, key exchange, login, SFTP.
  EXPECT_EQ(titles.size(), 4u);
}

// A listener whose accept queue is full: the kernel drops further SYNs, so
// a TCP connect to it waits as one to an unreachable host does.
class FullListenerT {
 public:
  FullListenerT() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 0);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    for (int& filler : fillers_) {
      filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ~FullListenerT() {
    for (int filler : fillers_) close(filler);
    close(listener_);
  }
  int GetPort() const { return port_; }

 private:
  int listener_ = -1;
  int fillers_[3] = {-1, -1, -1};
  int port_ = 0;
};

TEST(ConnectLimitsTest, ATcpConnectThatGetsNoAnswerEndsWithinTheTimeOut) {
  FullListenerT server;
  PatientUserT user;
  _ConnectOutcome got = ConnectOnce(&user, server.GetPort());
  EXPECT_EQ(got.status, ConnectionLost);
  EXPECT_EQ(got.code, ConnectErrorTimedOut);
  EXPECT_LT(got.seconds, 2.0 * kTimeoutSeconds);
}

TEST(ConnectLimitsTest, TheUsersTimeAtAPromptIsNotTheServers) {
  // Both the host-key question and the password prompt take longer than
  // the time-out; the server itself answers at once.
  ScriptedServerT server([](ScriptedSessionT& s) {
    return s.Handshake() && s.AcceptService() && s.ReadUserauthRequest() && s.SendUserauthFailure("password") &&
           s.ReadUserauthRequest() && s.SendUserauthSuccess() && s.ReadUntilClosed();
  });
  PatientUserT user(kTimeoutSeconds * 1000 + 700);
  user.passwords = {"typed"};
  _SshSession* ssh = SessionNew(user.Get());
  SessionSetConnectTimeout(ssh, kTimeoutSeconds * 1000);
  SessionT settings;
  ConfigureSession(&settings, server.GetPort());
  settings.SetPassword("");
  int code = ConnectErrorGeneric;
  EXPECT_TRUE(SessionConnect(ssh, "127.0.0.1", server.GetPort(), nullptr, &code)) << code;
  EXPECT_TRUE(Login(ssh, user.Get(), &settings, "ssh-connection", &code)) << code;
  // A successful login leaves no code for what follows to inherit.
  EXPECT_EQ(code, ConnectErrorGeneric);
  EXPECT_EQ(user.hostKeyQuestions, 1);
  EXPECT_EQ(user.passwordPrompts, 1);
  SocketClose(ssh->socket);
  server.Join();
  SessionFree(ssh);
}

TEST(ConnectLimitsTest, ABadMacAndTheServersDisconnectEndTheConnectWithTheirOwnCodes) {
  const struct {
    const char* name;
    ScriptedServerT::Script script;
    int code;
    const char* detail;
  } cases[] = {
      {"a packet whose MAC is wrong, in the login",
       [](ScriptedSessionT& s) {
         _PacketFlaws flaws;
         flaws.corruptMac = true;
         return s.Handshake() && s.AcceptService() && s.ReadUserauthRequest() &&
                s.SendRawBytes(s.FramePacket(PayloadT(MsgUserauthSuccess).Bytes(), flaws)) && s.ReadUntilClosed();
       },
       ConnectErrorCorruptedPacket, "integrity check (MAC)"},
      {"the server's DISCONNECT, at the SFTP start",
       [](ScriptedSessionT& s) {
         return LoggedIn(s) && s.Expect(MsgChannelOpen) &&
                s.SendMessage(PayloadT(MsgDisconnect)
                                  .Uint32(11)
                                  .String("maintenance \x1b[2Jat noon")
                                  .String("")
                                  .Bytes());
       },
       ConnectErrorServerDisconnected,
       // Control characters from the server never reach a terminal.
       "the server said: maintenance ?[2Jat noon (disconnect reason 11)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServerT server(c.script);
    PatientUserT user;
    _ConnectOutcome got = ConnectOnce(&user, server.GetPort());
    EXPECT_EQ(got.status, ConnectionLost);
    EXPECT_EQ(got.code, c.code);
    EXPECT_NE(got.detail.find(c.detail), std::string::npos) << got.detail;
    server.Join();
  }
}

}  // namespace
