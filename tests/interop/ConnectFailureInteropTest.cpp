// Connects that fail after the login, or in it, against OpenSSH set up the
// way real servers are: each names the stage that failed with its own code
// and message (never the login's), with what the server said; and a login
// without a stored password asks before it sends any password.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "Service/ConnectTexts.h"
#include "connection/DriveConnection.h"
#include "connection/PublicKey.h"
#include "connection/Session.h"
#include "tests/fixtures/SshdFixture.h"
#include "tests/interop/TransportClient.h"
#include "tests/sftp/DriveTestSupport.h"

namespace {

using sftptest::DrivePtr;
using testsupport::_SshdOptions;
using testsupport::SshdFixtureT;

// A loopback port nobody listens on (taken and given back at once).
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

void LogIn(SessionT* session, int port) {
  session->SetServer("127.0.0.1");
  session->SetPort(port);
  session->SetUsername(testsupport::kSshdTestUser);
  session->SetPassword(testsupport::kSshdTestPassword);
  session->SetAuthOption(AuthPassword);
}

struct _FailureCase {
  const char* name;
  std::function<void(_SshdOptions*)> server;
  // Set: the drive goes through a proxy server set up so.
  std::function<void(_SshdOptions*)> proxy;
  // The session after the password login to the server has been set.
  std::function<void(SessionT*, const SshdFixtureT&)> session;
  std::vector<std::string> passwordAnswers;  // none: every prompt is cancelled
  int code;
  const char* detail;  // what the server said, or "" for nothing
};

TEST(ConnectFailureInteropTest, EachFailedStageHasItsOwnCodeAndTheServersReason) {
  const _FailureCase cases[] = {
      {"the remote directory does not exist", nullptr, nullptr,
       [](SessionT* s, const SshdFixtureT& server) {
         s->SetDirectory((server.GetRemoteDirectory() + "/not-there").c_str());
       },
       {}, ConnectErrorDirectoryNotFound, ""},
      {"the proxy does not allow forwarding", nullptr,
       [](_SshdOptions* o) { o->allowTcpForwarding = false; }, nullptr, {}, ConnectErrorProxyRefused,
       "administratively prohibited"},
      {"the destination's port is closed behind the proxy", nullptr,
       [](_SshdOptions* o) { o->allowTcpForwarding = true; },
       [](SessionT* s, const SshdFixtureT&) { s->SetPort(ClosedPort()); }, {}, ConnectErrorProxyUnreachable,
       "Connection refused"},
      {"the server has no SFTP subsystem", [](_SshdOptions* o) { o->sftp = testsupport::SshdSubsystem::None; },
       nullptr, nullptr, {}, ConnectErrorSftpChannel, ""},
      {"the server's SFTP program fails",
       [](_SshdOptions* o) {
         o->sftp = testsupport::SshdSubsystem::None;
         o->extraConfig.push_back("Subsystem sftp /bin/false");
       },
       nullptr, nullptr, {}, ConnectErrorSftpServerEnded, ""},
      {"the server refuses the key, and the password prompt that follows is cancelled", nullptr, nullptr,
       [](SessionT* s, const SshdFixtureT&) {
         auto* key = new PublicKeyT();
         ASSERT_TRUE(key->GeneratePublicKey("ssh-rsa", 2048));
         s->SetPublicKey(key);
         s->SetAuthOption(AuthPublicKey);
         s->SetPassword("");
       },
       {}, ConnectErrorPublicKeyFailed, "Permission denied (publickey,password,keyboard-interactive)"},
      {"the server gives up after too many wrong passwords",
       [](_SshdOptions* o) { o->extraConfig.push_back("MaxAuthTries 2"); }, nullptr,
       [](SessionT* s, const SshdFixtureT&) { s->SetPassword("wrong-1"); },
       {"wrong-2", "wrong-3", "wrong-4"}, ConnectErrorServerDisconnected, "Too many authentication failures"},
  };
  for (const _FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    _SshdOptions serverOptions = sftptest::LegacyServerOptions();
    if (c.server) c.server(&serverOptions);
    SshdFixtureT server(serverOptions);
    ASSERT_TRUE(server.Start()) << server.GetError();
    std::unique_ptr<SshdFixtureT> proxy;
    SessionT session;
    LogIn(&session, server.GetPort());
    session.SetDirectory("");
    if (c.proxy) {
      _SshdOptions proxyOptions = sftptest::LegacyServerOptions();
      proxyOptions.sftp = testsupport::SshdSubsystem::None;
      c.proxy(&proxyOptions);
      proxy = std::make_unique<SshdFixtureT>(proxyOptions);
      ASSERT_TRUE(proxy->Start()) << proxy->GetError();
      auto* hop = new SessionT();
      LogIn(hop, proxy->GetPort());
      session.SetProxy(hop);  // owned by the session
    }
    if (c.session) c.session(&session, server);

    testsupport::RecordingDelegateT delegate;
    delegate.passwordAnswers = c.passwordAnswers;
    DrivePtr drive(CreateTarnwick(delegate.Get()));
    int code = ConnectErrorGeneric;
    EXPECT_EQ(drive->Connect(drive.get(), &session, &code), ConnectionLost);
    EXPECT_EQ(code, c.code) << server.GetLogText();
    // The stage's own message, never the generic one or the login's.
    _ConnectErrorMessage message = GetConnectErrorMessage(code);
    EXPECT_STRNE(message.title, GetConnectErrorMessage(ConnectErrorGeneric).title);
    if (c.code != ConnectErrorPublicKeyFailed) {
      EXPECT_STRNE(message.title, GetConnectErrorMessage(ConnectErrorPublicKeyFailed).title);
    }
    char detail[kDrivePathSize];
    GetTarnwickConnectDetail(drive.get(), detail, sizeof detail);
    if (c.detail[0]) {
      EXPECT_NE(std::string(detail).find(c.detail), std::string::npos) << detail;
    } else {
      EXPECT_STREQ(detail, "");
    }
  }
}

TEST(ConnectFailureInteropTest, NoPasswordIsSentBeforeTheUserIsAsked) {
  SshdFixtureT server(sftptest::LegacyServerOptions());
  ASSERT_TRUE(server.Start()) << server.GetError();
  SessionT session;
  LogIn(&session, server.GetPort());
  session.SetPassword("");  // nothing stored
  testsupport::RecordingDelegateT delegate;
  delegate.passwordAnswers = {testsupport::kSshdTestPassword};
  DrivePtr drive(CreateTarnwick(delegate.Get()));
  int code = ConnectErrorGeneric;
  ASSERT_EQ(drive->Connect(drive.get(), &session, &code), Success) << code << server.GetLogText();
  drive->Disconnect(drive.get(), 0);
  // Asked once, and the server saw one password, the right one: no empty
  // password went ahead of the prompt to cost an attempt.
  int prompts = 0;
  for (const std::string& event : delegate.events) prompts += event.rfind("password ", 0) == 0;
  EXPECT_EQ(prompts, 1);
  std::string log = server.GetLogText();
  EXPECT_EQ(log.find("Failed password"), std::string::npos) << log;
  EXPECT_NE(log.find("Accepted password"), std::string::npos) << log;
}

}  // namespace
