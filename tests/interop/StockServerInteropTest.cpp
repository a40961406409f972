// Against Debian's OpenSSH server as it is installed: its default
// configuration and its default host keys (rsa, ecdsa, ed25519). Logins
// with ed25519, ECDSA and RSA user keys made by ssh-keygen and made and
// saved here, with and without a passphrase, and with a password; every host
// key type of the server, verified and fingerprinted as ssh-keygen does it;
// and, from the scripted server, an "ssh-rsa" signature where RSA with
// SHA-2 was agreed.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/Strings.h"
#include "connection/DriveConnection.h"
#include "connection/PublicKey.h"
#include "connection/Session.h"
#include "connection/UserAuth.h"
#include "connection/transport/Channel.h"
#include "connection/transport/KeyExchange.h"
#include "connection/transport/SshSession.h"
#include "tests/fixtures/ScriptedServer.h"
#include "tests/fixtures/SshdFixture.h"
#include "tests/interop/TransportClient.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::_SshdOptions;
using testsupport::RecordingDelegateT;
using testsupport::RunCommand;
using testsupport::SshdFixtureT;

struct SessionDeleter {
  void operator()(_SshSession* session) const { SessionFree(session); }
};
using SessionPtr = std::unique_ptr<_SshSession, SessionDeleter>;

_SshdOptions StockOptions() {
  _SshdOptions options;
  options.hostKeyTypes = {"rsa", "ecdsa", "ed25519"};
  return options;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The account's settings for a login by password or by the given key.
void Configure(SessionT* settings, SessionAuthOption method, PublicKeyT* key = nullptr) {
  settings->SetServer("127.0.0.1");
  settings->SetUsername(testsupport::kSshdTestUser);
  settings->SetAuthOption(method);
  settings->SetPassword(method == AuthPassword ? testsupport::kSshdTestPassword : "");
  settings->SetPublicKey(key);
}

SessionPtr ConnectAndLogin(const SshdFixtureT& server, RecordingDelegateT* delegate, SessionT* settings, int* error) {
  SessionPtr session(SessionNew(delegate->Get()));
  *error = ConnectErrorGeneric;
  if (!SessionConnect(session.get(), "127.0.0.1", server.GetPort(), nullptr, error)) return nullptr;
  if (!Login(session.get(), delegate->Get(), settings, "ssh-connection", error)) return nullptr;
  return session;
}

// Opens and closes a session channel. sshd answers it only once its
// authentication is over and logged ("Accepted ..."), so the log can be read.
bool OpenSessionChannel(_SshSession* session) {
  _ConnectionLayer* connection = ConnectionNew(session);
  _Channel* channel = ChannelNew(connection);
  bool opened = ChannelOpen(channel, "session", nullptr);
  if (opened) ChannelClose(channel, false);
  ChannelFree(channel);
  ConnectionFree(connection);
  return opened;
}

// The stock server and our preference meet at these.
void ExpectModernMethods(_SshSession* session) {
  EXPECT_STREQ("curve25519-sha256", session->keyExchange->current->name);
  EXPECT_STREQ("ssh-ed25519", session->hostKeys->current->name);
  for (int direction : {DirectionOutgoing, DirectionIncoming}) {
    EXPECT_STREQ("chacha20-poly1305@openssh.com", session->ciphers->current[direction]->name);
    EXPECT_STREQ("none", session->macs->current[direction]->name);  // the AEAD cipher authenticates
  }
  EXPECT_TRUE(SessionIsStrictKex(session));
}

// What the delegate was asked about the host key ("hostkey HOST METHOD").
std::vector<std::string> HostKeyEvents(const RecordingDelegateT& delegate) {
  std::vector<std::string> events;
  for (const std::string& event : delegate.events)
    if (event.rfind("hostkey ", 0) == 0) events.push_back(event);
  return events;
}

// ssh-keygen's fingerprint of a public key file: "MD5:..." or "SHA256:...".
std::string SshKeygenFingerprint(const std::string& path, const char* hash) {
  testsupport::CommandResult result = RunCommand({"ssh-keygen", "-l", "-E", hash, "-f", path});
  std::string prefix = hash == std::string("md5") ? "MD5:" : "SHA256:";
  size_t start = result.out.find(prefix);
  EXPECT_EQ(0, result.exitCode) << result.err;
  if (start == std::string::npos) return "";
  return result.out.substr(start, result.out.find(' ', start) - start);
}

// "type base64" of a public key line, without the comment.
std::string KeyOfLine(const std::string& line) {
  size_t space = line.find(' ');
  return line.substr(0, line.find_first_of(" \n", space + 1));
}

// ---- logins with user keys ----

struct _UserKeyCase {
  const char* keyType;  // the PublicKeyT type
  const char* keygenType;
  int bits;
  bool madeHere;  // GeneratePublicKey and the OpenSSH file written here, else ssh-keygen
  const char* passphrase;
  const char* signedWith;  // the signature algorithm sshd sees
};

void PrintTo(const _UserKeyCase& c, std::ostream* out) {
  *out << c.keyType << (c.madeHere ? " made here" : " by ssh-keygen") << (*c.passphrase ? ", encrypted" : "");
}

struct _Passphrase {
  const char* text;
  int asked;
};

int GivePassphrase(char* buffer, int size, int, void* data) {
  auto* passphrase = static_cast<_Passphrase*>(data);
  ++passphrase->asked;
  CopyString(buffer, passphrase->text, static_cast<size_t>(size));
  return static_cast<int>(strlen(buffer));
}

class UserKeyLoginTest : public ::testing::TestWithParam<_UserKeyCase> {};

TEST_P(UserKeyLoginTest, StockServerAcceptsTheKey) {
  const _UserKeyCase& c = GetParam();
  std::string path = testsupport::MakeTempDirectory("userkey") + "/id";
  if (c.madeHere) {
    PublicKeyT made;
    ASSERT_TRUE(made.GeneratePublicKey(c.keyType, c.bits));
    ASSERT_TRUE(made.SavePrivateKeyToOpenSshFile(path.c_str(), c.passphrase, "made@here"));
    ASSERT_TRUE(made.SavePublicKeyToFile((path + ".pub").c_str(), "made@here"));
    // ssh-keygen reads the private key file and finds the same public key.
    testsupport::CommandResult derived = RunCommand({"ssh-keygen", "-y", "-P", c.passphrase, "-f", path});
    ASSERT_EQ(0, derived.exitCode) << derived.err;
    EXPECT_EQ(KeyOfLine(testsupport::ReadFileText(path + ".pub")), KeyOfLine(derived.out));
  } else {
    std::vector<std::string> argv{"ssh-keygen", "-q", "-t", c.keygenType, "-N", c.passphrase, "-C", "made@keygen",
                                  "-f", path};
    if (strcmp(c.keygenType, "ed25519") != 0) argv.insert(argv.end(), {"-b", std::to_string(c.bits)});
    testsupport::CommandResult made = RunCommand(argv);
    ASSERT_EQ(0, made.exitCode) << made.err;
  }
  std::string line = testsupport::ReadFileText(path + ".pub");

  auto* key = new PublicKeyT();
  _Passphrase passphrase{c.passphrase, 0};
  char comment[64];
  bool loaded = key->LoadPrivateKeyFromFile(path.c_str(), GivePassphrase, &passphrase, comment, sizeof comment);
  SessionT settings;
  Configure(&settings, AuthPublicKey, key);  // owns the key from here
  ASSERT_TRUE(loaded);
  EXPECT_STREQ(c.keyType, key->GetPublicKeyMethod());
  EXPECT_STREQ(c.madeHere ? "made@here" : "made@keygen", comment);
  EXPECT_EQ(*c.passphrase ? 1 : 0, passphrase.asked);

  _SshdOptions options = StockOptions();
  options.authorizedKeys = line;
  SshdFixtureT server(options);
  ASSERT_TRUE(server.Start()) << server.GetError() << server.GetLogText();
  RecordingDelegateT delegate;
  int error = 0;
  SessionPtr session = ConnectAndLogin(server, &delegate, &settings, &error);
  ASSERT_TRUE(session) << "error " << error << "\n" << server.GetLogText();
  ExpectModernMethods(session.get());
  EXPECT_TRUE(OpenSessionChannel(session.get())) << server.GetLogText();
  SendDisconnect(session.get(), 11, "");
  session.reset();

  // The key did it, signed as expected.
  std::string log = server.GetLogText();
  EXPECT_TRUE(Contains(log, std::string("have ") + c.signedWith + " signature for")) << log;
  EXPECT_TRUE(Contains(log, "Accepted publickey for " + server.GetUser())) << log;
}

INSTANTIATE_TEST_SUITE_P(
    EveryKeyType, UserKeyLoginTest,
    ::testing::Values(
        _UserKeyCase{"ssh-ed25519", "ed25519", 256, false, "", "ssh-ed25519"},
        _UserKeyCase{"ssh-ed25519", "ed25519", 256, false, "Pass phrase 1", "ssh-ed25519"},
        _UserKeyCase{"ecdsa-sha2-nistp256", "ecdsa", 256, false, "", "ecdsa-sha2-nistp256"},
        _UserKeyCase{"ecdsa-sha2-nistp384", "ecdsa", 384, false, "Pass phrase 2", "ecdsa-sha2-nistp384"},
        _UserKeyCase{"ecdsa-sha2-nistp521", "ecdsa", 521, false, "", "ecdsa-sha2-nistp521"},
        _UserKeyCase{"ssh-rsa", "rsa", 3072, false, "", "rsa-sha2-512"},
        _UserKeyCase{"ssh-rsa", "rsa", 3072, false, "Pass phrase 3", "rsa-sha2-512"},
        _UserKeyCase{"ssh-ed25519", "", 0, true, "", "ssh-ed25519"},
        _UserKeyCase{"ecdsa-sha2-nistp256", "", 256, true, "Pass phrase 4", "ecdsa-sha2-nistp256"},
        _UserKeyCase{"ecdsa-sha2-nistp384", "", 384, true, "", "ecdsa-sha2-nistp384"},
        _UserKeyCase{"ecdsa-sha2-nistp521", "", 521, true, "Pass phrase 5", "ecdsa-sha2-nistp521"},
        _UserKeyCase{"ssh-rsa", "", 2048, true, "", "rsa-sha2-512"},
        _UserKeyCase{"ssh-rsa", "", 3072, true, "Pass phrase 6", "rsa-sha2-512"}),
    [](const auto& param) {
      std::string name = std::string(param.param.keyType) + "_" + std::to_string(param.param.bits) +
                         (param.param.madeHere ? "_here" : "_keygen") + (*param.param.passphrase ? "_encrypted" : "");
      for (char& ch : name)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

TEST(StockServerLoginTest, PasswordLogsInOverTheModernMethods) {
  SshdFixtureT server(StockOptions());
  ASSERT_TRUE(server.Start()) << server.GetError();
  RecordingDelegateT delegate;
  SessionT settings;
  Configure(&settings, AuthPassword);
  int error = 0;
  SessionPtr session = ConnectAndLogin(server, &delegate, &settings, &error);
  ASSERT_TRUE(session) << "error " << error << "\n" << server.GetLogText();
  ExpectModernMethods(session.get());
  EXPECT_TRUE(OpenSessionChannel(session.get())) << server.GetLogText();
  SendDisconnect(session.get(), 11, "");
  session.reset();
  EXPECT_TRUE(Contains(server.GetLogText(), "Accepted password for " + server.GetUser())) << server.GetLogText();
}

// ---- every host key type of the server ----

struct _HostKeyCase {
  const char* algorithm;  // forced on the server
  const char* keyFile;    // the fixture's key of that type
};

void PrintTo(const _HostKeyCase& c, std::ostream* out) { *out << c.algorithm; }

class StockHostKeyTest : public ::testing::TestWithParam<_HostKeyCase> {};

TEST_P(StockHostKeyTest, ServerKeyIsVerifiedAndFingerprintedAsSshKeygenDoes) {
  const _HostKeyCase& c = GetParam();
  _SshdOptions options = StockOptions();
  options.hostKeyAlgorithms = c.algorithm;
  SshdFixtureT server(options);
  ASSERT_TRUE(server.Start()) << server.GetError();
  RecordingDelegateT delegate;
  SessionPtr session(SessionNew(delegate.Get()));
  int error = ConnectErrorGeneric;
  ASSERT_TRUE(SessionConnect(session.get(), "127.0.0.1", server.GetPort(), nullptr, &error))
      << "error " << error << "\n" << server.GetLogText();

  std::string publicKey = server.GetHostKeyPath(c.keyFile) + ".pub";
  _HostKeyMethod* hostKey = session->hostKeys->current;
  EXPECT_STREQ(c.algorithm, hostKey->name);
  // A server on a port other than 22 is named as OpenSSH names it.
  EXPECT_EQ(std::vector<std::string>{"hostkey [127.0.0.1]:" + std::to_string(server.GetPort()) + " " +
                                     std::string(c.algorithm)},
            HostKeyEvents(delegate));
  ASSERT_EQ(1u, delegate.hostKeyFingerprints.size());
  EXPECT_EQ("MD5:" + delegate.hostKeyFingerprints[0], SshKeygenFingerprint(publicKey, "md5"));
  char sha256[kFingerprintSha256Size];
  ASSERT_TRUE(hostKey->key->GeneratePublicKeyFingerprintSha256(sha256, sizeof sha256));
  EXPECT_EQ(SshKeygenFingerprint(publicKey, "sha256"), sha256);
  SendDisconnect(session.get(), 11, "");
  session.reset();
  EXPECT_TRUE(Contains(server.GetLogText(), std::string("kex: host key algorithm: ") + c.algorithm));
}

INSTANTIATE_TEST_SUITE_P(EveryServerKey, StockHostKeyTest,
                         ::testing::Values(_HostKeyCase{"ssh-ed25519", "ed25519"},
                                           _HostKeyCase{"ecdsa-sha2-nistp256", "ecdsa"},
                                           _HostKeyCase{"rsa-sha2-512", "rsa"}, _HostKeyCase{"rsa-sha2-256", "rsa"}),
                         [](const auto& param) {
                           std::string name = param.param.algorithm;
                           for (char& ch : name)
                             if (ch == '-') ch = '_';
                           return name;
                         });

// ---- a signature under another name than the one agreed ----

// The scripted server always signs with "ssh-rsa" (RSA with SHA-1) whatever
// it offered; only where "ssh-rsa" itself was agreed does that pass.
TEST(DowngradedSignatureTest, SshRsaSignatureIsRefusedWhereRsaWithSha2WasAgreed) {
  const struct {
    const char* offered;
    bool connects;
  } cases[] = {{"rsa-sha2-512", false}, {"rsa-sha2-256", false}, {"ssh-rsa", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    testsupport::_ScriptedKexLists lists;
    lists.hostKeys = c.offered;
    testsupport::ScriptedServerT server([&](testsupport::ScriptedSessionT& s) { return s.Handshake(lists); });
    RecordingDelegateT delegate;
    SessionPtr session(SessionNew(delegate.Get()));
    int error = ConnectErrorGeneric;
    EXPECT_EQ(c.connects, SessionConnect(session.get(), "127.0.0.1", server.GetPort(), nullptr, &error));
    EXPECT_EQ(c.connects, server.Join()) << server.Notes();
    EXPECT_EQ(c.offered, server.Session().negotiated[1]);
    // The key was asked about under the agreed name before its signature was checked.
    EXPECT_EQ(std::vector<std::string>{"hostkey [127.0.0.1]:" + std::to_string(server.GetPort()) + " " +
                                       std::string(c.offered)},
              HostKeyEvents(delegate));
    // A signature that does not verify has its own code.
    if (!c.connects) {
      EXPECT_EQ(ConnectErrorHostKeySignature, error);
    }
  }
}

}  // namespace
