// The SSH transport against Paramiko as a second real server: "zlib"
// compression both ways (Debian's sshd offers only the delayed variant),
// keyboard-interactive requests and banners as a real peer sends them, and a
// server GLOBAL_REQUEST in the middle of channel traffic.
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "connection/DriveConnection.h"
#include "connection/PublicKey.h"
#include "connection/Session.h"
#include "connection/UserAuth.h"
#include "connection/transport/Channel.h"
#include "connection/transport/KeyExchange.h"
#include "connection/transport/SshSession.h"
#include "tests/fixtures/ParamikoServer.h"
#include "tests/interop/TransportClient.h"
#include "tests/support/TestSupport.h"


namespace {

using testsupport::ParamikoServerT;
using testsupport::RecordingDelegateT;

// These tests run the client end to end against a Paramiko server and check each run from both
// sides: the session and the recording delegate show what the client saw, and the text returned by
// Finish shows what the server saw. A test collects command-line options, starts the server, logs
// in through ConnectAndLogin, echoes data over an SftpChannelT, disconnects and only then matches
// the server's output. Lifetimes follow declaration order: delegate and settings are declared
// before the session so that they outlive it, and a channel lives in an inner scope so that it is
// gone before the disconnect.
const char kUser[] = "quillmere-test";
const char kPassword[] = "Paramiko-Test-Pw-0815";

// Lets a failed ASSERT, which returns from the test at once, still release the session.
struct SessionDeleter {
  void operator()(_SshSession* session) const { SessionFree(session); }
};
using SessionPtr = std::unique_ptr<_SshSession, SessionDeleter>;

// Sets the password whatever the method, so a public-key test has to clear it afterwards.
void ConfigureAccount(SessionT* settings, SessionAuthOption method) {
  settings->SetServer("127.0.0.1");
  settings->SetUsername(kUser);
  settings->SetPassword(kPassword);
  settings->SetAuthOption(method);
}

// Returns null if connecting or logging in fails, and the half-made session is then freed on the
// way out. The delegate must outlive the returned session, because a later key exchange still
// reports its stages to it.
SessionPtr ConnectAndLogin(const ParamikoServerT& server, RecordingDelegateT* delegate, SessionT* settings,
                           int* error) {
  SessionPtr session(SessionNew(delegate->Get()));
  *error = ConnectErrorGeneric;
  // The error already holds the generic code here, so a step that fails without setting one still
  // leaves a reason. Success is told by the returned pointer, not by the error value.
  if (!SessionConnect(session.get(), "127.0.0.1", server.GetPort(), nullptr, error)) return nullptr;
  if (!Login(session.get(), delegate->Get(), settings, "ssh-connection", error)) return nullptr;
  return session;
}

// An "sftp" session channel on a logged-in session, closed and freed with it.
class SftpChannelT {
 public:
  explicit SftpChannelT(_SshSession* session)
      : connection_(ConnectionNew(session)), channel_(ChannelNew(connection_)) {}
  // Tears down in reverse order of construction: the channel goes before the connection layer it
  // was made on. The session must still be alive at this point.
  ~SftpChannelT() {
    ChannelClose(channel_, false);
    ChannelFree(channel_);
    ConnectionFree(connection_);
  }
  // The subsystem is requested only if the channel opened, since && stops at the first failure.
  bool Open() { return ChannelOpen(channel_, "session", nullptr) && ChannelRequestSubsystem(channel_, "sftp"); }
  _Channel* Get() { return channel_; }

 private:
  // Must stay declared before channel_: members are initialised in declaration order, and
  // ChannelNew takes this pointer.
  _ConnectionLayer* connection_;
  _Channel* channel_;
};

// The length is passed to OpenSSL as an int, so n must fit in one.
std::string RandomBytes(size_t n) {
  std::string data(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(data.data()), static_cast<int>(n));
  return data;
}

// Whole lines are added until there are at least n bytes, then the surplus is cut, so the last
// line may be partial. With n = 40, two lines of 30 bytes make 60, trimmed to 40. The number runs
// from 0 to 96, so the text repeats every 10 * 30 + 87 * 31 = 2997 bytes, well inside deflate's 32
// KB window.
std::string CompressibleText(size_t n) {
  std::string text;
  for (int line = 0; text.size() < n; ++line) text += "line " + std::to_string(line % 97) + " of a directory listing\n";
  text.resize(n);
  return text;
}

// Matches a whole line, not a part of one: "echoed 52" is not found in "echoed 524288". The
// newline put in front lets the first line match too; a last line without its newline does not.
bool Contains(const std::string& output, const std::string& line) {
  return ("\n" + output).find("\n" + line + "\n") != std::string::npos;
}

// ---- "zlib" both ways ----

struct _ZlibCase {
  const char* name;
  const char* hostKeyType;  // the script's --host-key
  // The name the negotiation must end with; in a public-key case it is also the type of the user
  // key to generate.
  const char* hostKey;
  const char* cipher;
  const char* mac;
  SessionAuthOption method;
  int rekeyAfter;  // echoed bytes before the server starts a key exchange; 0: none
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// _ZlibCase.
void PrintTo(const _ZlibCase& c, std::ostream* os) { *os << c.name; }

class ParamikoZlibTest : public ::testing::TestWithParam<_ZlibCase> {};

TEST_P(ParamikoZlibTest, CompressedEchoBothWays) {
  const _ZlibCase& c = GetParam();
  std::vector<std::string> options = {"--compression", "zlib", "--host-key", c.hostKeyType};
  options.insert(options.end(), {"--ciphers", c.cipher, "--macs", c.mac});
  SessionT settings;
  ConfigureAccount(&settings, c.method);
  if (c.rekeyAfter) options.insert(options.end(), {"--rekey-after", std::to_string(c.rekeyAfter)});
  if (c.method == AuthPublicKey) {
    auto* key = new PublicKeyT();
    // The settings own the key from here. Handing it over before the first assertion means an
    // early return does not leak it.
    settings.SetPublicKey(key);
    // A user key of the host key's type.
    ASSERT_TRUE(key->GeneratePublicKey(c.hostKey, std::string(c.hostKey) == "ssh-dss" ? 1024 : 2048));
    // The server is given the path of the public key, so the file is written before the server
    // starts.
    std::string path = testsupport::MakeTempDirectory("userkey") + "/id.pub";
    ASSERT_TRUE(key->SavePublicKeyToFile(path.c_str(), "test"));
    options.insert(options.end(), {"--auth", "publickey", "--authorized-key", path});
    settings.SetPassword("");
  }
  ParamikoServerT server(options, {std::string("PARAMIKO_SERVER_PASSWORD=") + kPassword});
  ASSERT_TRUE(server.Start()) << server.GetLogText();

  RecordingDelegateT delegate;
  int error = 0;
  SessionPtr session = ConnectAndLogin(server, &delegate, &settings, &error);
  ASSERT_TRUE(session) << "error " << error << "\n" << server.GetLogText();
  EXPECT_STREQ(session->keyExchange->current->name, "diffie-hellman-group1-sha1");
  EXPECT_STREQ(session->hostKeys->current->name, c.hostKey);
  // SSH negotiates these methods separately for each direction, so one direction proves nothing
  // about the other.
  for (int direction : {DirectionOutgoing, DirectionIncoming}) {
    EXPECT_STREQ(session->compression->current[direction]->name, "zlib");
    EXPECT_STREQ(session->ciphers->current[direction]->name, c.cipher);
    EXPECT_STREQ(session->macs->current[direction]->name, c.mac);
  }

  _Block* id = GetSessionId(session.get());
  // Copied, because the block belongs to the session and the value has to be compared after a
  // possible second key exchange. The identifier comes from the first exchange and must not change
  // with later ones.
  std::string sessionId(reinterpret_cast<const char*>(id->data), static_cast<size_t>(id->length));

  // Text that deflates well and random bytes that grow a little, each larger
  // than one maximum packet, so full packets pass compressed both ways.
  std::string data = CompressibleText(256 * 1024) + RandomBytes(256 * 1024);
  {
    SftpChannelT channel(session.get());
    ASSERT_TRUE(channel.Open()) << server.GetLogText();
    EXPECT_TRUE(testsupport::EchoThroughChannel(channel.Get(), data)) << server.GetLogText();
  }
  // A key exchange in the middle of the traffic keeps "zlib" and the session.
  int exchanges = static_cast<int>(std::count(delegate.stages.begin(), delegate.stages.end(), ProgressKeysExchanged));
  // The login accounts for one exchange. The rekeyed case adds exactly one more, started after
  // 131072 of the 524288 echoed bytes, so plenty of traffic follows under the new keys.
  EXPECT_EQ(exchanges, c.rekeyAfter ? 2 : 1);
  id = GetSessionId(session.get());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(id->data), static_cast<size_t>(id->length)), sessionId);
  for (int direction : {DirectionOutgoing, DirectionIncoming})
    EXPECT_STREQ(session->compression->current[direction]->name, "zlib");
  SendDisconnect(session.get(), 11, "");

  std::string output = server.Finish();
  EXPECT_TRUE(Contains(output, std::string("host-key ") + c.hostKey)) << output;
  EXPECT_TRUE(Contains(output, "compression zlib zlib")) << output;
  EXPECT_TRUE(Contains(output, std::string("cipher ") + c.cipher + " " + c.cipher)) << output;
  EXPECT_TRUE(Contains(output, "subsystem sftp")) << output;
  // The size is that of the data before compression: 2 * 262144 = 524288.
  EXPECT_TRUE(Contains(output, "echoed " + std::to_string(data.size()))) << output << server.GetLogText();
}

// Both cipher block sizes, both host-key types, two login methods, and a
// server key exchange in the middle of compressed traffic.
const _ZlibCase kZlibCases[] = {
    {"rsa_aes128_sha1_password", "rsa", "rsa-sha2-512", "aes128-cbc", "hmac-sha1", AuthPassword, 0},
    {"dss_3des_md5_publickey", "dss", "ssh-dss", "3des-cbc", "hmac-md5", AuthPublicKey, 0},
    {"rsa_aes128_sha1_rekeyed", "rsa", "rsa-sha2-512", "aes128-cbc", "hmac-sha1", AuthPassword, 128 * 1024},
};

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Pairs, ParamikoZlibTest, ::testing::ValuesIn(kZlibCases),
                         [](const auto& param) { return std::string(param.param.name); });

// ---- keyboard-interactive requests and the banner ----

TEST(ParamikoUserAuthTest, KeyboardInteractiveNoticeThenTwoPromptsAndBanner) {
  const char kBanner[] = "Authorised use only.\n";
  // What the delegate records: the notice shows its name and instruction;
  // the prompts come in a request of their own, with empty ones.
  const std::string kNotice = "keyboard-interactive (no prompt)|Welcome|Answer two questions.";
  const std::string kPasswordPrompt = "keyboard-interactive Password: ||";
  const std::string kCodePrompt = "keyboard-interactive Code: ||";
  // One server serves all the cases below, one connection each, so --connections must equal their
  // number. The expected answers travel in one variable, separated by a newline, in the order of
  // the prompts.
  ParamikoServerT server(
      {"--auth", "keyboard-interactive", "--banner", kBanner, "--kbd-notice", "Welcome", "Answer two questions.",
       "--kbd-prompt", "Password: ", "--kbd-prompt", "Code: ", "--connections", "3"},
      {std::string("PARAMIKO_SERVER_ANSWERS=") + kPassword + "\n4711"});
  ASSERT_TRUE(server.Start()) << server.GetLogText();
  const std::string kHostKey = "hostkey [127.0.0.1]:" + std::to_string(server.GetPort()) + " rsa-sha2-512";

  struct {
    bool showBanner;
    std::vector<std::string> answers;
    int expectedError;                // 0: logged in
    std::vector<std::string> events;  // what the delegate saw, stages left out
  } cases[] = {
      {true,
       {kPassword, "4711"},
       0,
       {kHostKey, std::string("banner ") + kBanner, kNotice, kPasswordPrompt, kCodePrompt}},
      {false, {kPassword, "4711"}, 0, {kHostKey, kNotice, kPasswordPrompt, kCodePrompt}},
      // Refused answers: the method starts again from its notice and the
      // cancelled prompt ends the login.
      {false,
       {"wrong", "4711"},
       ConnectErrorKeyboardInteractiveCancelled,
       {kHostKey, kNotice, kPasswordPrompt, kCodePrompt, kNotice, kPasswordPrompt}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.answers[0] + (c.showBanner ? " with banner" : " without banner"));
    RecordingDelegateT delegate;
    // Two answers last for one round of prompts. In the refused case "wrong" and "4711" are used
    // up in the first round, so the second password prompt finds none left and counts as
    // cancelled; that is why its events end before a second code prompt.
    delegate.keyboardAnswers = c.answers;
    SessionT settings;
    ConfigureAccount(&settings, AuthKeyboardInteractive);
    settings.SetShowBanner(c.showBanner);
    int error = 0;
    SessionPtr session = ConnectAndLogin(server, &delegate, &settings, &error);
    if (c.expectedError == 0) {
      ASSERT_TRUE(session) << "error " << error << "\n" << server.GetLogText();
      SftpChannelT channel(session.get());
      EXPECT_TRUE(channel.Open());
      EXPECT_TRUE(testsupport::EchoThroughChannel(channel.Get(), "after login"));
    } else {
      EXPECT_FALSE(session);
      EXPECT_EQ(error, c.expectedError);
    }
    // Only a successful login leaves a session to disconnect; its channel was already closed at
    // the end of the block above.
    if (session) SendDisconnect(session.get(), 11, "");
    // Answers the server refused are not offered again.
    EXPECT_STREQ(settings.GetSessionPassword(), c.expectedError ? "" : kPassword);
    std::vector<std::string> events;
    for (const std::string& e : delegate.events)
      if (e.rfind("stage ", 0) != 0) events.push_back(e);
    EXPECT_EQ(events, c.events);
  }

  std::string output = server.Finish();
  // A request without prompts still has to be answered, with a response that carries zero answers.
  EXPECT_TRUE(Contains(output, "notice-responses 0")) << output;
  size_t accepted = 0;
  // Counts the successes, each search starting one past the last hit. The first two cases log in
  // and the third does not, hence 2.
  for (size_t at = output.find("auth keyboard-interactive ok"); at != std::string::npos;
       at = output.find("auth keyboard-interactive ok", at + 1))
    ++accepted;
  EXPECT_EQ(accepted, 2u) << output;
  EXPECT_TRUE(Contains(output, "auth keyboard-interactive failed")) << output;
}

// ---- a server GLOBAL_REQUEST in the middle of traffic ----

class ParamikoGlobalRequestTest : public ::testing::TestWithParam<bool> {};

// The request is due after 32768 of 262144 bytes, so most of the echo is still to come when it
// arrives. An intact echo shows that it did not disturb the channel data.
TEST_P(ParamikoGlobalRequestTest, AnsweredWithFailureAndTrafficGoesOn) {
  bool wantReply = GetParam();
  std::vector<std::string> options = {"--global-request", "keepalive@openssh.com", "--global-after", "32768"};
  if (wantReply) options.push_back("--global-want-reply");
  ParamikoServerT server(options, {std::string("PARAMIKO_SERVER_PASSWORD=") + kPassword});
  ASSERT_TRUE(server.Start()) << server.GetLogText();

  RecordingDelegateT delegate;
  SessionT settings;
  ConfigureAccount(&settings, AuthPassword);
  int error = 0;
  SessionPtr session = ConnectAndLogin(server, &delegate, &settings, &error);
  ASSERT_TRUE(session) << "error " << error << "\n" << server.GetLogText();
  std::string data = RandomBytes(256 * 1024);
  {
    SftpChannelT channel(session.get());
    ASSERT_TRUE(channel.Open()) << server.GetLogText();
    EXPECT_TRUE(testsupport::EchoThroughChannel(channel.Get(), data)) << server.GetLogText();
  }
  SendDisconnect(session.get(), 11, "");

  std::string output = server.Finish();
  EXPECT_TRUE(
      Contains(output, std::string("global-request keepalive@openssh.com want-reply=") + (wantReply ? "1" : "0")))
      << output;
  EXPECT_TRUE(Contains(output, "global-replies failure=1 success=0")) << output;
  EXPECT_TRUE(Contains(output, "echoed " + std::to_string(data.size()))) << output;
}

// Bool() supplies false and true, so the test runs once without and once with the want-reply
// option.
INSTANTIATE_TEST_SUITE_P(WantReply, ParamikoGlobalRequestTest, ::testing::Bool(),
                         [](const auto& param) { return param.param ? "WantReply" : "NoReplyWanted"; });

}  // namespace
