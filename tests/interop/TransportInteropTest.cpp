// The SSH transport, channels and user authentication against Debian's
// OpenSSH server: every legacy method pair across server-initiated re-keys,
// every login method, host-key refusal, the connect error codes, the
// delegate's stage order, and a proxy chain through a direct-tcpip channel.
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
#include "platform/net.h"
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

_SshdOptions LegacyOptions() {
  _SshdOptions options;
  options.legacyAlgorithms = true;
  options.hostKeyTypes = {"rsa", "dsa"};
  return options;
}

std::string RandomBytes(size_t n) {
  std::string data(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(data.data()), static_cast<int>(n));
  return data;
}

void ConfigureAccount(SessionT* settings, SessionAuthOption method = AuthPassword) {
  settings->SetServer("127.0.0.1");
  settings->SetUsername(testsupport::kSshdTestUser);
  settings->SetPassword(testsupport::kSshdTestPassword);
  settings->SetAuthOption(method);
}

// Connects and logs in; null with *error set on failure.
SessionPtr ConnectAndLogin(const SshdFixtureT& server, RecordingDelegateT* delegate, SessionT* settings, int* error) {
  SessionPtr session(SessionNew(delegate->Get()));
  *error = ConnectErrorGeneric;
  if (!SessionConnect(session.get(), settings->GetServer(), server.GetPort(), nullptr, error)) return nullptr;
  if (!Login(session.get(), delegate->Get(), settings, "ssh-connection", error)) return nullptr;
  return session;
}

int CountStage(const RecordingDelegateT& delegate, int stage) {
  return static_cast<int>(std::count(delegate.stages.begin(), delegate.stages.end(), stage));
}

// ---- every legacy method pair, with re-keys in the middle of traffic ----

using MethodPair = std::tuple<const char*, const char*, const char*, const char*>;  // key type, host key, cipher, MAC

class LegacyMethodTest : public ::testing::TestWithParam<MethodPair> {};

TEST_P(LegacyMethodTest, TrafficSurvivesServerRekeys) {
  auto [keyType, hostKey, cipher, mac] = GetParam();
  EchoServerT echo;
  _SshdOptions options = LegacyOptions();
  options.hostKeyTypes = {keyType};
  options.kexAlgorithms = "diffie-hellman-group1-sha1";
  options.hostKeyAlgorithms = hostKey;
  options.ciphers = cipher;
  options.macs = mac;
  options.rekeyLimit = "32K";
  options.allowTcpForwarding = true;
  options.permitOpen = "127.0.0.1:" + std::to_string(echo.GetPort());
  SshdFixtureT server(options);
  ASSERT_TRUE(server.Start()) << server.GetError() << server.GetLogText();

  RecordingDelegateT delegate;
  SessionT settings;
  ConfigureAccount(&settings);
  int error = 0;
  SessionPtr session = ConnectAndLogin(server, &delegate, &settings, &error);
  ASSERT_TRUE(session) << "error " << error << "\n" << server.GetLogText();

  EXPECT_STREQ(session->keyExchange->current->name, "diffie-hellman-group1-sha1");
  EXPECT_STREQ(session->hostKeys->current->name, hostKey);
  for (int direction : {DirectionOutgoing, DirectionIncoming}) {
    EXPECT_STREQ(session->ciphers->current[direction]->name, cipher);
    EXPECT_STREQ(session->macs->current[direction]->name, mac);
  }
  std::string sessionId(reinterpret_cast<const char*>(GetSessionId(session.get())->data),
                        static_cast<size_t>(GetSessionId(session.get())->length));

  _ConnectionLayer* connection = ConnectionNew(session.get());
  _Channel* channel = ChannelNew(connection);
  ASSERT_TRUE(ChannelOpenDirectTcpip(channel, "127.0.0.1", echo.GetPort())) << server.GetLogText();
  EXPECT_TRUE(testsupport::EchoThroughChannel(channel, RandomBytes(512 * 1024))) << server.GetLogText();

  // The server re-keyed during the transfer; the session identifier stayed.
  EXPECT_GE(CountStage(delegate, ProgressNegotiatingAlgorithms), 3);
  EXPECT_EQ(CountStage(delegate, ProgressNegotiatingAlgorithms), CountStage(delegate, ProgressKeysExchanged));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(GetSessionId(session.get())->data),
                        static_cast<size_t>(GetSessionId(session.get())->length)),
            sessionId);

  ChannelClose(channel, false);
  ChannelFree(channel);
  ConnectionFree(connection);
  SendDisconnect(session.get(), 11, "");
}

INSTANTIATE_TEST_SUITE_P(
    EveryPair, LegacyMethodTest,
    ::testing::Values(MethodPair{"rsa", "ssh-rsa", "aes128-cbc", "hmac-sha1"},
                      MethodPair{"rsa", "ssh-rsa", "aes128-cbc", "hmac-md5"},
                      MethodPair{"rsa", "ssh-rsa", "3des-cbc", "hmac-sha1"},
                      MethodPair{"rsa", "ssh-rsa", "3des-cbc", "hmac-md5"},
                      MethodPair{"dsa", "ssh-dss", "aes128-cbc", "hmac-sha1"},
                      MethodPair{"dsa", "ssh-dss", "3des-cbc", "hmac-md5"}),
    [](const auto& param) {
      std::string name = std::string(std::get<1>(param.param)) + "_" + std::get<2>(param.param) + "_" +
                         std::get<3>(param.param);
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

// ---- what the client offers and the order of the delegate's calls ----

TEST(TransportInteropTest, KexInitOffersTheCatalogueAndStagesComeInOrder) {
  SshdFixtureT server(LegacyOptions());
  ASSERT_TRUE(server.Start()) << server.GetError();
  RecordingDelegateT delegate;
  SessionT settings;
  ConfigureAccount(&settings);
  int error = 0;
  SessionPtr session = ConnectAndLogin(server, &delegate, &settings, &error);
  ASSERT_TRUE(session) << "error " << error;
  SendDisconnect(session.get(), 11, "");

  EXPECT_EQ(delegate.stages, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(delegate.events[6], "stage 6");
  // Of the server's rsa and dsa keys the client prefers RSA with SHA-512;
  // the key is asked about between stages 8 and 9.
  EXPECT_EQ(delegate.events[9], "hostkey [127.0.0.1]:" + std::to_string(server.GetPort()) + " rsa-sha2-512");
  EXPECT_EQ(delegate.hostKeyFingerprints.at(0),
            testsupport::SshKeygenMd5Fingerprint(server.GetHostKeyPath("rsa") + ".pub"));

  // sshd logs the client's proposal: the old methods close each list, in
  // their order, after the modern ones.
  std::string log = server.GetLogText();
  for (const char* line : {",diffie-hellman-group1-sha1,ext-info-c,kex-strict-c-v00@openssh.com [preauth]",
                           ",rsa-sha2-512,rsa-sha2-256,ssh-dss,ssh-rsa [preauth]",
                           ",aes128-ctr,arcfour,3des-cbc,aes128-cbc [preauth]", ",hmac-sha2-512,hmac-md5,hmac-sha1 [preauth]",
                           "compression ctos: none,zlib@openssh.com,zlib [preauth]",
                           "compression stoc: none,zlib@openssh.com,zlib [preauth]"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST(TransportInteropTest, RefusedHostKeyEndsBeforeAuthentication) {
  SshdFixtureT server(LegacyOptions());
  ASSERT_TRUE(server.Start()) << server.GetError();
  RecordingDelegateT delegate;
  delegate.acceptHostKey = false;
  SessionPtr session(SessionNew(delegate.Get()));
  int error = ConnectErrorGeneric;
  EXPECT_FALSE(SessionConnect(session.get(), "127.0.0.1", server.GetPort(), nullptr, &error));
  EXPECT_EQ(error, ConnectErrorKeyExchange);
  EXPECT_EQ(delegate.stages.back(), ProgressExchangingKeys);
  EXPECT_EQ(delegate.hostKeyFingerprints.size(), 1u);
}

TEST(TransportInteropTest, ClosedPortAndUnknownHost) {
  RecordingDelegateT delegate;
  SessionPtr session(SessionNew(delegate.Get()));
  int port = 0;
  {  // a port that was listening a moment ago is closed now
    EchoServerT probe;
    port = probe.GetPort();
  }
  int error = ConnectErrorGeneric;
  EXPECT_FALSE(SessionConnect(session.get(), "127.0.0.1", port, nullptr, &error));
  EXPECT_EQ(error, ConnectErrorRefused);
  // Name lookups never leave the machine in tests: this one fails at once.
  SetHostLookupForTests([](const char*, uint32_t*) { return false; });
  error = ConnectErrorGeneric;
  EXPECT_FALSE(SessionConnect(session.get(), "no-such-host.invalid", 22, nullptr, &error));
  EXPECT_EQ(error, ConnectErrorHostUnknown);
  SetHostLookupForTests(nullptr);
}

// ---- logins ----

TEST(UserAuthInteropTest, PasswordLoginAndWrongPasswordPrompt) {
  SshdFixtureT server(LegacyOptions());
  ASSERT_TRUE(server.Start()) << server.GetError();
  {
    RecordingDelegateT delegate;
    SessionT settings;
    ConfigureAccount(&settings);
    int error = 0;
    EXPECT_TRUE(ConnectAndLogin(server, &delegate, &settings, &error)) << error;
    EXPECT_EQ(std::count_if(delegate.events.begin(), delegate.events.end(),
                            [](const std::string& e) { return e.rfind("password", 0) == 0; }),
              0);
  }
  {  // A wrong stored password asks once; the answer logs in and is kept.
    RecordingDelegateT delegate;
    delegate.passwordAnswers = {testsupport::kSshdTestPassword};
    delegate.savePassword = false;
    SessionT settings;
    ConfigureAccount(&settings);
    settings.SetPassword("wrong");
    int error = 0;
    EXPECT_TRUE(ConnectAndLogin(server, &delegate, &settings, &error)) << error;
    EXPECT_EQ(delegate.events.end() - std::find(delegate.events.begin(), delegate.events.end(),
                                                 std::string("password 127.0.0.1 ") + testsupport::kSshdTestUser),
              2);  // then stage 11 only
    EXPECT_STREQ(settings.GetSessionPassword(), testsupport::kSshdTestPassword);
    EXPECT_EQ(settings.GetPasswordState(), PasswordNotSaved);
  }
  {  // Cancelling the prompt ends with 30003 and tries nothing else.
    RecordingDelegateT delegate;
    SessionT settings;
    ConfigureAccount(&settings);
    settings.SetPassword("wrong");
    int error = 0;
    EXPECT_FALSE(ConnectAndLogin(server, &delegate, &settings, &error));
    EXPECT_EQ(error, ConnectErrorPasswordCancelled);
    EXPECT_EQ(delegate.events.back(), std::string("password 127.0.0.1 ") + testsupport::kSshdTestUser);
  }
}

TEST(UserAuthInteropTest, KeyboardInteractiveThroughPam) {
  _SshdOptions options = LegacyOptions();
  options.passwordAuthentication = false;
  SshdFixtureT server(options);
  ASSERT_TRUE(server.Start()) << server.GetError();
  {
    RecordingDelegateT delegate;
    delegate.keyboardAnswers = {testsupport::kSshdTestPassword};
    SessionT settings;
    ConfigureAccount(&settings, AuthKeyboardInteractive);
    int error = 0;
    EXPECT_TRUE(ConnectAndLogin(server, &delegate, &settings, &error)) << error << server.GetLogText();
    ASSERT_EQ(delegate.keyboardAnswers.size(), 1u);
    bool asked = std::any_of(delegate.events.begin(), delegate.events.end(), [](const std::string& e) {
      return e.rfind("keyboard-interactive Password", 0) == 0;
    });
    EXPECT_TRUE(asked);
  }
  {  // Method password with a stored password answers PAM's prompt unasked.
    RecordingDelegateT delegate;
    SessionT settings;
    ConfigureAccount(&settings, AuthPassword);
    int error = 0;
    EXPECT_TRUE(ConnectAndLogin(server, &delegate, &settings, &error)) << error;
    EXPECT_EQ(CountStage(delegate, ProgressAuthenticated), 1);
  }
  {  // Cancelled prompt: 30007.
    RecordingDelegateT delegate;
    SessionT settings;
    ConfigureAccount(&settings, AuthKeyboardInteractive);
    int error = 0;
    EXPECT_FALSE(ConnectAndLogin(server, &delegate, &settings, &error));
    EXPECT_EQ(error, ConnectErrorKeyboardInteractiveCancelled);
  }
}

class PublicKeyLoginTest : public ::testing::TestWithParam<const char*> {};

TEST_P(PublicKeyLoginTest, KeyLogsInAndForeignKeyFails) {
  const char* algorithm = GetParam();
  int bits = std::string(algorithm) == "ssh-dss" ? 1024 : 2048;
  auto* key = new PublicKeyT();
  ASSERT_TRUE(key->GeneratePublicKey(algorithm, bits));
  std::string directory = testsupport::MakeTempDirectory("userkey");
  ASSERT_TRUE(key->SavePublicKeyToFile((directory + "/id.pub").c_str(), "test"));

  _SshdOptions options = LegacyOptions();
  options.passwordAuthentication = false;
  options.kbdInteractiveAuthentication = false;
  options.authorizedKeys = testsupport::ReadFileText(directory + "/id.pub") + "\n";
  SshdFixtureT server(options);
  ASSERT_TRUE(server.Start()) << server.GetError();

  {
    RecordingDelegateT delegate;
    SessionT settings;
    ConfigureAccount(&settings, AuthPublicKey);
    settings.SetPublicKey(key);
    int error = 0;
    EXPECT_TRUE(ConnectAndLogin(server, &delegate, &settings, &error)) << error << server.GetLogText();
  }
  {
    RecordingDelegateT delegate;
    SessionT settings;
    ConfigureAccount(&settings, AuthPublicKey);
    auto* other = new PublicKeyT();
    ASSERT_TRUE(other->GeneratePublicKey(algorithm, bits));
    settings.SetPublicKey(other);
    int error = 0;
    // The server's FAILURE names only "publickey", already tried: the search
    // of that list leaves the generic code.
    EXPECT_FALSE(ConnectAndLogin(server, &delegate, &settings, &error));
    EXPECT_EQ(error, ConnectErrorAuthFailed);
  }
}

INSTANTIATE_TEST_SUITE_P(RsaAndDsa, PublicKeyLoginTest, ::testing::Values("ssh-rsa", "ssh-dss"),
                         [](const auto& param) { return std::string(param.param).substr(4); });

TEST(UserAuthInteropTest, MethodsTheServerDoesNotOffer) {
  _SshdOptions options = LegacyOptions();
  options.passwordAuthentication = false;
  options.kbdInteractiveAuthentication = false;  // publickey only
  SshdFixtureT server(options);
  ASSERT_TRUE(server.Start()) << server.GetError();
  struct {
    SessionAuthOption method;
    int expected;
  } cases[] = {
      // The wanted method is missing; public key is tried next and, with no key, fails.
      {AuthPassword, ConnectErrorPublicKeyFailed},
      {AuthKeyboardInteractive, ConnectErrorPublicKeyFailed},
  };
  for (auto& c : cases) {
    RecordingDelegateT delegate;
    SessionT settings;
    ConfigureAccount(&settings, c.method);
    int error = 0;
    EXPECT_FALSE(ConnectAndLogin(server, &delegate, &settings, &error));
    EXPECT_EQ(error, c.expected) << c.method;
  }

  _SshdOptions passwordOnly = LegacyOptions();
  passwordOnly.kbdInteractiveAuthentication = false;
  passwordOnly.pubkeyAuthentication = false;
  SshdFixtureT second(passwordOnly);
  ASSERT_TRUE(second.Start()) << second.GetError();
  RecordingDelegateT delegate;
  SessionT settings;
  ConfigureAccount(&settings, AuthPublicKey);
  settings.SetPassword("wrong");
  int error = 0;
  // 30008 is set, then password is tried and its prompt cancelled.
  EXPECT_FALSE(ConnectAndLogin(second, &delegate, &settings, &error));
  EXPECT_EQ(error, ConnectErrorPasswordCancelled);
}

// ---- proxy chaining ----

TEST(ProxyInteropTest, InnerServerThroughDirectTcpip) {
  _SshdOptions innerOptions = LegacyOptions();
  innerOptions.hostKeyTypes = {"rsa"};
  SshdFixtureT inner(innerOptions);
  ASSERT_TRUE(inner.Start()) << inner.GetError();
  _SshdOptions outerOptions = LegacyOptions();
  outerOptions.hostKeyTypes = {"dsa"};
  outerOptions.allowTcpForwarding = true;
  outerOptions.permitOpen = "localhost:" + std::to_string(inner.GetPort());
  SshdFixtureT outer(outerOptions);
  ASSERT_TRUE(outer.Start()) << outer.GetError();

  RecordingDelegateT delegate;
  SessionT proxySettings;
  ConfigureAccount(&proxySettings);
  int error = 0;
  SessionPtr outerSession = ConnectAndLogin(outer, &delegate, &proxySettings, &error);
  ASSERT_TRUE(outerSession) << error;

  _ConnectionLayer* connection = ConnectionNew(outerSession.get());
  _Channel* tunnel = ChannelNew(connection);
  ASSERT_TRUE(ChannelOpenDirectTcpip(tunnel, "localhost", inner.GetPort())) << outer.GetLogText();

  SessionT innerSettings;
  ConfigureAccount(&innerSettings);
  innerSettings.SetServer("localhost");
  SessionPtr innerSession(SessionNew(delegate.Get()));
  error = ConnectErrorGeneric;
  ASSERT_TRUE(SessionConnect(innerSession.get(), "localhost", 0, tunnel, &error)) << error;
  ASSERT_TRUE(Login(innerSession.get(), delegate.Get(), &innerSettings, "ssh-connection", &error)) << error;

  // The inner server's key is checked under the inner server's name (here
  // without its port, which the tunnelled session was not given).
  ASSERT_EQ(delegate.hostKeyFingerprints.size(), 2u);
  EXPECT_NE(std::find(delegate.events.begin(), delegate.events.end(),
                      "hostkey [127.0.0.1]:" + std::to_string(outer.GetPort()) + " ssh-dss"),
            delegate.events.end());
  EXPECT_NE(std::find(delegate.events.begin(), delegate.events.end(), "hostkey localhost rsa-sha2-512"),
            delegate.events.end());
  EXPECT_EQ(delegate.hostKeyFingerprints[1],
            testsupport::SshKeygenMd5Fingerprint(inner.GetHostKeyPath("rsa") + ".pub"));
  // Outer 0..11, inner 4..11 (no socket stages).
  EXPECT_EQ(delegate.stages, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 4, 5, 6, 7, 8, 9, 10, 11}));

  // The inner session carries a channel of its own.
  _ConnectionLayer* innerConnection = ConnectionNew(innerSession.get());
  _Channel* sftp = ChannelNew(innerConnection);
  EXPECT_TRUE(ChannelOpen(sftp, "session", nullptr));
  EXPECT_TRUE(ChannelRequestSubsystem(sftp, "sftp"));
  ChannelClose(sftp, false);
  ChannelFree(sftp);
  ConnectionFree(innerConnection);
  innerSession.reset();
  ConnectionFree(connection);
  SendDisconnect(outerSession.get(), 11, "");
}

}  // namespace
