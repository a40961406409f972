// The modern transport against Debian's OpenSSH server in its default
// configuration and with its default host keys: every new key
// exchange, cipher and MAC carrying data across server-initiated re-keys,
// strict key exchange with its sequence-number resets, the first KEXINIT's
// offer, the server's EXT_INFO, and delayed zlib compression.
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "connection/DriveConnection.h"
#include "connection/Session.h"
#include "connection/UserAuth.h"
#include "connection/transport/Channel.h"
#include "connection/transport/KeyExchange.h"
#include "connection/transport/SshSession.h"
#include "tests/fixtures/SshdFixture.h"
#include "tests/interop/TransportClient.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::_SshdOptions;
using testsupport::EchoServerT;
using testsupport::RecordingDelegateT;
using testsupport::SshdFixtureT;

struct SessionDeleter {
  void operator()(_SshSession* session) const { SessionFree(session); }
};
using SessionPtr = std::unique_ptr<_SshSession, SessionDeleter>;

// sshd's defaults and the host keys a Debian installation makes.
_SshdOptions StockOptions() {
  _SshdOptions options;
  options.hostKeyTypes = {"rsa", "ecdsa", "ed25519"};
  return options;
}

std::string RandomBytes(size_t n) {
  std::string data(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(data.data()), static_cast<int>(n));
  return data;
}

std::string SessionIdOf(_SshSession* session) {
  _Block* id = GetSessionId(session);
  return std::string(reinterpret_cast<const char*>(id->data), static_cast<size_t>(id->length));
}

int CountStage(const RecordingDelegateT& delegate, int stage) {
  return static_cast<int>(std::count(delegate.stages.begin(), delegate.stages.end(), stage));
}

bool Login(_SshSession* session, RecordingDelegateT* delegate, int* error) {
  SessionT settings;
  settings.SetServer("127.0.0.1");
  settings.SetUsername(testsupport::kSshdTestUser);
  settings.SetPassword(testsupport::kSshdTestPassword);
  settings.SetAuthOption(AuthPassword);
  return ::Login(session, delegate->Get(), &settings, "ssh-connection", error);
}

// Echoes data through a direct-tcpip channel to an echo server.
bool EchoThroughServer(_SshSession* session, const EchoServerT& echo, const std::string& data) {
  _ConnectionLayer* connection = ConnectionNew(session);
  _Channel* channel = ChannelNew(connection);
  bool ok = ChannelOpenDirectTcpip(channel, "127.0.0.1", echo.GetPort()) &&
            testsupport::EchoThroughChannel(channel, data);
  ChannelClose(channel, false);
  ChannelFree(channel);
  ConnectionFree(connection);
  return ok;
}

// ---- every new method, with re-keys in the middle of traffic ----

struct _Methods {
  const char* kex;
  const char* cipher;
  const char* mac;  // "": an AEAD cipher, which negotiates no MAC
};

class ModernMethodTest : public ::testing::TestWithParam<_Methods> {};

std::string MethodsName(const ::testing::TestParamInfo<_Methods>& info) {
  std::string name = std::string(info.param.kex) + "_" + info.param.cipher + (*info.param.mac ? "_" : "") +
                     info.param.mac;
  for (char& c : name)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

TEST_P(ModernMethodTest, TrafficSurvivesServerRekeys) {
  const _Methods methods = GetParam();
  EchoServerT echo;
  _SshdOptions options = StockOptions();
  options.kexAlgorithms = methods.kex;
  options.ciphers = methods.cipher;
  if (*methods.mac) options.macs = methods.mac;
  options.rekeyLimit = "32K";
  options.allowTcpForwarding = true;
  options.permitOpen = "127.0.0.1:" + std::to_string(echo.GetPort());
  SshdFixtureT server(options);
  ASSERT_TRUE(server.Start()) << server.GetError() << server.GetLogText();

  RecordingDelegateT delegate;
  SessionPtr session(SessionNew(delegate.Get()));
  int error = ConnectErrorGeneric;
  ASSERT_TRUE(SessionConnect(session.get(), "127.0.0.1", server.GetPort(), nullptr, &error))
      << "error " << error << "\n" << server.GetLogText();
  ASSERT_TRUE(Login(session.get(), &delegate, &error)) << "error " << error << "\n" << server.GetLogText();

  EXPECT_STREQ(methods.kex, session->keyExchange->current->name);
  for (int direction : {DirectionOutgoing, DirectionIncoming}) {
    EXPECT_STREQ(methods.cipher, session->ciphers->current[direction]->name);
    EXPECT_STREQ(*methods.mac ? methods.mac : "none", session->macs->current[direction]->name);
  }
  EXPECT_TRUE(SessionIsStrictKex(session.get()));
  std::string sessionId = SessionIdOf(session.get());

  std::string data = RandomBytes(256 * 1024);
  EXPECT_TRUE(EchoThroughServer(session.get(), echo, data)) << server.GetLogText();

  // The server re-keyed during the transfer; the session identifier stayed.
  EXPECT_GE(CountStage(delegate, ProgressNegotiatingAlgorithms), 3);
  EXPECT_EQ(CountStage(delegate, ProgressNegotiatingAlgorithms), CountStage(delegate, ProgressKeysExchanged));
  EXPECT_EQ(sessionId, SessionIdOf(session.get()));
  SendDisconnect(session.get(), 11, "");
}

INSTANTIATE_TEST_SUITE_P(
    EveryMethod, ModernMethodTest,
    ::testing::Values(_Methods{"curve25519-sha256", "chacha20-poly1305@openssh.com", ""},
                      _Methods{"curve25519-sha256@libssh.org", "aes256-gcm@openssh.com", ""},
                      _Methods{"ecdh-sha2-nistp256", "aes128-gcm@openssh.com", ""},
                      _Methods{"ecdh-sha2-nistp384", "aes256-ctr", "hmac-sha2-256-etm@openssh.com"},
                      _Methods{"ecdh-sha2-nistp521", "aes192-ctr", "hmac-sha2-512-etm@openssh.com"},
                      _Methods{"diffie-hellman-group16-sha512", "aes128-ctr", "hmac-sha2-256"},
                      _Methods{"diffie-hellman-group14-sha256", "aes256-ctr", "hmac-sha2-512"},
                      _Methods{"curve25519-sha256", "aes128-ctr", "hmac-sha2-512-etm@openssh.com"},
                      _Methods{"diffie-hellman-group14-sha256", "chacha20-poly1305@openssh.com", ""},
                      _Methods{"ecdh-sha2-nistp256", "aes128-cbc", "hmac-sha2-256-etm@openssh.com"},
                      _Methods{"diffie-hellman-group1-sha1", "aes256-gcm@openssh.com", ""}),
    MethodsName);

// ---- the stock server: what is offered and agreed ----

TEST(ModernTransportInteropTest, StrictKeyExchangeOfferAndExtInfoWithTheStockServer) {
  SshdFixtureT server(StockOptions());
  ASSERT_TRUE(server.Start()) << server.GetError();
  RecordingDelegateT delegate;
  SessionPtr session(SessionNew(delegate.Get()));
  int error = ConnectErrorGeneric;
  ASSERT_TRUE(SessionConnect(session.get(), "127.0.0.1", server.GetPort(), nullptr, &error)) << error;

  // The server offered strict key exchange: both sequence numbers started
  // again at 0 with the new keys (KEXINIT, KEX_ECDH_INIT and NEWKEYS went
  // each way, and the EXT_INFO that follows is not read yet).
  EXPECT_TRUE(SessionIsStrictKex(session.get()));
  EXPECT_EQ(0u, session->sendSequence);
  EXPECT_EQ(0u, session->receiveSequence);
  EXPECT_STREQ("curve25519-sha256", session->keyExchange->current->name);
  EXPECT_STREQ("ssh-ed25519", session->hostKeys->current->name);
  for (int direction : {DirectionOutgoing, DirectionIncoming}) {
    EXPECT_STREQ("chacha20-poly1305@openssh.com", session->ciphers->current[direction]->name);
    EXPECT_STREQ("none", session->compression->current[direction]->name);
  }
  int count = 0;
  EXPECT_EQ(nullptr, SessionServerSigAlgs(session.get(), &count));

  ASSERT_TRUE(Login(session.get(), &delegate, &error)) << error;
  char* const* names = SessionServerSigAlgs(session.get(), &count);
  std::vector<std::string> sigAlgs(names, names + count);
  for (const char* expected : {"ssh-ed25519", "rsa-sha2-256", "rsa-sha2-512"})
    EXPECT_NE(sigAlgs.end(), std::find(sigAlgs.begin(), sigAlgs.end(), expected)) << expected;
  SendDisconnect(session.get(), 11, "");

  // sshd logs the client's proposal: the lists exactly as offered, modern
  // methods first, the markers at the end of the first kex list.
  std::string log = server.GetLogText();
  for (const char* line :
       {"KEX algorithms: curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,"
        "ecdh-sha2-nistp521,diffie-hellman-group16-sha512,diffie-hellman-group14-sha256,diffie-hellman-group1-sha1,"
        "ext-info-c,kex-strict-c-v00@openssh.com [preauth]",
        "host key algorithms: ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,"
        "rsa-sha2-256,ssh-dss,ssh-rsa [preauth]",
        "ciphers ctos: chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes128-gcm@openssh.com,aes256-ctr,"
        "aes192-ctr,aes128-ctr,arcfour,3des-cbc,aes128-cbc [preauth]",
        "MACs stoc: hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,hmac-sha2-256,hmac-sha2-512,"
        "hmac-md5,hmac-sha1 [preauth]",
        "compression ctos: none,zlib@openssh.com,zlib [preauth]"})
    EXPECT_NE(std::string::npos, log.find(line)) << line << log;
}

TEST(ModernTransportInteropTest, RekeysOfferNoMarkersAndKeepTheStrictRules) {
  EchoServerT echo;
  _SshdOptions options = StockOptions();
  options.rekeyLimit = "16K";
  options.allowTcpForwarding = true;
  options.permitOpen = "127.0.0.1:" + std::to_string(echo.GetPort());
  SshdFixtureT server(options);
  ASSERT_TRUE(server.Start()) << server.GetError();
  RecordingDelegateT delegate;
  SessionPtr session(SessionNew(delegate.Get()));
  int error = ConnectErrorGeneric;
  ASSERT_TRUE(SessionConnect(session.get(), "127.0.0.1", server.GetPort(), nullptr, &error)) << error;
  ASSERT_TRUE(Login(session.get(), &delegate, &error)) << error;
  EXPECT_TRUE(EchoThroughServer(session.get(), echo, RandomBytes(128 * 1024))) << server.GetLogText();
  int exchanges = CountStage(delegate, ProgressKeysExchanged);
  EXPECT_GE(exchanges, 3);
  SendDisconnect(session.get(), 11, "");

  // Every exchange was logged with the client's kex list; only the first
  // carried the markers.
  std::string log = server.GetLogText();
  int proposals = 0, marked = 0;
  for (size_t at = log.find("KEX algorithms: curve25519-sha256,"); at != std::string::npos;
       at = log.find("KEX algorithms: curve25519-sha256,", at + 1)) {
    ++proposals;
    std::string line = log.substr(at, log.find('\n', at) - at);
    if (line.find("kex-strict-c-v00@openssh.com") != std::string::npos) ++marked;
  }
  EXPECT_EQ(exchanges, proposals);
  EXPECT_EQ(1, marked);
}

// ---- delayed compression ----

TEST(ModernTransportInteropTest, DelayedZlibCompressesAfterLoginAcrossRekeys) {
  EchoServerT echo;
  _SshdOptions options = StockOptions();
  options.compression = "delayed";
  options.rekeyLimit = "32K";
  options.allowTcpForwarding = true;
  options.permitOpen = "127.0.0.1:" + std::to_string(echo.GetPort());
  SshdFixtureT server(options);
  ASSERT_TRUE(server.Start()) << server.GetError();

  RecordingDelegateT delegate;
  SessionPtr session(SessionNew(delegate.Get()));
  ASSERT_TRUE(CompressionSetPrefer(session->compression, "zlib@openssh.com"));
  int error = ConnectErrorGeneric;
  ASSERT_TRUE(SessionConnect(session.get(), "127.0.0.1", server.GetPort(), nullptr, &error))
      << error << server.GetLogText();
  for (int direction : {DirectionOutgoing, DirectionIncoming})
    EXPECT_STREQ("zlib@openssh.com", session->compression->current[direction]->name);
  ASSERT_TRUE(Login(session.get(), &delegate, &error)) << error << server.GetLogText();

  // Compression starts only once the login succeeded, in both directions:
  // sshd inflates nothing before and everything after, so the login and
  // the echoed data get through only when the client does the same. Text
  // that compresses well, then random bytes that do not.
  std::string data;
  while (data.size() < 192 * 1024) data += "SSH_FXP_WRITE handle offset " + std::to_string(data.size()) + "\n";
  data += RandomBytes(32 * 1024);
  EXPECT_TRUE(EchoThroughServer(session.get(), echo, data)) << server.GetLogText();
  EXPECT_GE(CountStage(delegate, ProgressKeysExchanged), 3);
  SendDisconnect(session.get(), 11, "");
}

}  // namespace
