#include "tests/fuzz/FuzzSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/Strings.h"
#include "connection/PublicKey.h"
#include "connection/transport/KeyExchange.h"
#include "connection/transport/SshSession.h"
#include "platform/debugout.h"

// A fatal internal error reached from input is a finding. The targets link
// with --wrap for FatalError, so that it ends in abort() under libFuzzer's
// own signal handler, which prints the stack and keeps the input; the real
// one would end the process by a plain SIGABRT with neither.
extern "C" [[noreturn]] void __wrap__Z10FatalErrorv() {
  static const char kText[] = "==fuzz== FatalError raised (misuse or an impossible state)\n";
  ssize_t ignored = write(STDERR_FILENO, kText, sizeof kText - 1);
  (void)ignored;
  abort();
}

namespace fuzzsupport {

namespace {

// Socket buffers large enough for any input a target accepts and for every
// reply the client makes to it; the kernel caps the request at its limit.
constexpr int kLinkBufferSize = 4 << 20;

// A fixed session identifier for sessions that stand after a key exchange.
constexpr int kSessionIdSize = 20;

void DiscardText(const char*, void*) {}

void TextToStandardError(const char* text, void*) {
  ssize_t ignored = write(STDERR_FILENO, text, strlen(text));
  (void)ignored;
}

[[noreturn]] void HarnessFailure(const char* what) {
  fprintf(stderr, "==fuzz== harness set-up failed: %s (%s)\n", what, strerror(errno));
  abort();
}

// The delegate's answers; userData is non-null when prompts are refused.
bool Refusing(void* userData) { return userData != nullptr; }

void FillText(char* buffer, int size, const char* text) {
  if (buffer && size > 0) CopyString(buffer, text, static_cast<size_t>(size));
}

void NoBanner(void*, const char*, SessionT*) {}
void NoProgress(void*, int) {}

bool AnswerPassword(void* userData, const char*, char* username, int usernameSize, char* password, int passwordSize,
                    bool* save) {
  if (Refusing(userData)) return false;
  FillText(username, usernameSize, "fuzz");
  FillText(password, passwordSize, "prompted");
  if (save) *save = false;
  return true;
}

bool AnswerKeyboardInteractive(void* userData, const char*, const char*, const char*, const char*, const char*, bool,
                               char* answer, int answerSize) {
  if (Refusing(userData)) return false;
  FillText(answer, answerSize, "answer");
  return true;
}

bool AcceptHostKey(void*, const char*, _HostKeyMethod*, const uint8_t*, int, const uint8_t*, int) { return true; }

bool AnswerPasswordChange(void* userData, const char*, const char*, const char*, char*, char* newPassword, int size,
                          bool) {
  if (Refusing(userData)) return false;
  FillText(newPassword, size, "changed");
  return true;
}

int g_refusingTag;

}  // namespace

_FuzzInput MakeFuzzInput(const uint8_t* data, size_t size) { return _FuzzInput{data, size, 0}; }

uint8_t TakeByte(_FuzzInput* input) {
  if (input->position >= input->size) return 0;
  return input->data[input->position++];
}

size_t RemainingBytes(const _FuzzInput* input) { return input->size - input->position; }

std::string TakeChunk(_FuzzInput* input) {
  size_t length = static_cast<size_t>(TakeByte(input)) << 8;
  length |= TakeByte(input);
  if (length > RemainingBytes(input)) length = RemainingBytes(input);
  std::string chunk(reinterpret_cast<const char*>(input->data + input->position), length);
  input->position += length;
  return chunk;
}

std::string TakeRest(_FuzzInput* input) {
  std::string rest(reinterpret_cast<const char*>(input->data + input->position), RemainingBytes(input));
  input->position = input->size;
  return rest;
}

void AppendChunk(std::string* out, const std::string& chunk) {
  if (chunk.size() > kMaxFramedPayload) HarnessFailure("chunk too long for its prefix");
  out->push_back(static_cast<char>(chunk.size() >> 8));
  out->push_back(static_cast<char>(chunk.size()));
  out->append(chunk);
}

void AppendPacket(std::string* out, const std::string& payload) {
  size_t used = 5 + payload.size();
  size_t padding = kFramingBlockSize - used % kFramingBlockSize;
  if (padding < 4) padding += kFramingBlockSize;
  uint32_t packetLength = static_cast<uint32_t>(1 + payload.size() + padding);
  out->push_back(static_cast<char>(packetLength >> 24));
  out->push_back(static_cast<char>(packetLength >> 16));
  out->push_back(static_cast<char>(packetLength >> 8));
  out->push_back(static_cast<char>(packetLength));
  out->push_back(static_cast<char>(padding));
  out->append(payload);
  out->append(padding, '\0');
}

std::string FramePayloads(_FuzzInput* input) {
  std::string stream;
  while (RemainingBytes(input) > 0) AppendPacket(&stream, TakeChunk(input));
  return stream;
}

void PrepareProcess() {
  signal(SIGPIPE, SIG_IGN);
  const char* debug = getenv("QUILLMERE_DEBUG");
  SetDebugOutputSink(debug && *debug ? TextToStandardError : DiscardText, nullptr);
}

UserInterfaceDelegateT MakeAnsweringDelegate(bool cancel) {
  UserInterfaceDelegateT delegate;
  delegate.userData = cancel ? &g_refusingTag : nullptr;
  delegate.banner = NoBanner;
  delegate.progress = NoProgress;
  delegate.passwordPrompt = AnswerPassword;
  delegate.keyboardInteractivePrompt = AnswerKeyboardInteractive;
  delegate.hostKeyCheck = AcceptHostKey;
  delegate.passwordChange = AnswerPasswordChange;
  return delegate;
}

_PeerLink OpenPeerLink(UserInterfaceDelegateT* delegate, const std::string& bytes, bool sessionId) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) HarnessFailure("socketpair");
  for (int end : ends) {
    int size = kLinkBufferSize;
    setsockopt(end, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(end, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (fcntl(end, F_SETFL, fcntl(end, F_GETFL) | O_NONBLOCK) != 0) HarnessFailure("O_NONBLOCK");
  }
  // Everything the server will ever say is in place before the client reads.
  // Bytes beyond what the buffer holds (far more than any target's input
  // limit) are left out.
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = send(ends[1], bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) HarnessFailure("send");
    written += static_cast<size_t>(n);
  }
  if (shutdown(ends[1], SHUT_WR) != 0) HarnessFailure("shutdown");

  _SshSession* session = SessionNew(delegate);
  session->socket->socket = ends[0];
  session->socket->connected = 1;
  if (sessionId) {
    _Block* id = BlockNew(kSessionIdSize);
    for (int i = 0; i < kSessionIdSize; ++i) BlockPutByte(id, static_cast<uint8_t>(0xA0 + i));
    session->keyExchange->sessionId = id;
  }
  return _PeerLink{session, ends[1]};
}

void ClosePeerLink(_PeerLink* link) {
  SessionFree(link->session);
  close(link->peer);
  link->session = nullptr;
  link->peer = -1;
}

std::string ServiceAccept(const char* service) {
  std::string payload(1, static_cast<char>(SSH_MSG_SERVICE_ACCEPT));
  uint32_t n = static_cast<uint32_t>(strlen(service));
  payload.push_back(static_cast<char>(n >> 24));
  payload.push_back(static_cast<char>(n >> 16));
  payload.push_back(static_cast<char>(n >> 8));
  payload.push_back(static_cast<char>(n));
  payload.append(service);
  return payload;
}

// Throwaway keys made for the fuzz harness with openssl genpkey; they guard
// nothing.
const char kHarnessRsaKeyPem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIICdgIBADANBgkqhkiG9w0BAQEFAASCAmAwggJcAgEAAoGBAMXTWSgiLPjlGJtC\n"
    "Qc47FNlAXbD1yfA9hddSUYI+rfXWzlhnEJysRjt175PYVjgK8pB9QN706WL40Jiz\n"
    "w0lqy+dJTbNwayU0OSLRuVnAMdNwtUl7HHhZXy5q8SqM5sjUCWUFjjqAdNrfTD2m\n"
    "ScacHu+kpZiQKNNeO51mcYwLTZrPAgMBAAECgYBND2QmjxGHru5j5G5v4HHhowIc\n"
    "IdKVA9I0KzvXCYWIQzHEG/nLngwJs4osxFPpptIQWMpBT5PuWtAe+79xxOlCMnPK\n"
    "uCQLM26JcuL0cMn9bqSpgaS5Qvy0dJSvUDkl1TKqxLHW6RiV7iNDKSnbexfP8hxk\n"
    "fTvSzslNs7IJ7G59KQJBAPHKSzxq/iJmyGCepT95eEjPrBvF1oewaS3UzV4+fvg0\n"
    "lsJCNDAfrD+SFLDzQi16lZmHIcnyQZp10Ufqv8Nr/hUCQQDRc5yMidxyqbOlHVGu\n"
    "aZ2QTjkudeZXjeemu3nxZJH0iOfR9OB9UpMa+iJqe5BJGt67cdREbhpeFFmujwEp\n"
    "qdJTAkBpPyQWrX/nm5PXMtc9VPN9xh/liu1B7REraPjn8A42njWNY2HyHKdOmJi3\n"
    "GXwR7c0WohKcI/5YbLZnNpC4UNatAkEAqiNzo2XJQQtA9nsegsMgTrx8DpWPCsgm\n"
    "yHW51LCRL0aWqSJ1yNduz5copb7BseC11SXd+8hEeu+k+fsIQsPEKQJAPHzMqWFe\n"
    "DNlZtXSRf7LgE0ouh6WT81aMSrqAFAOglsd6rgB2BFa3TW4/88p0AN3n5IqpK+NF\n"
    "XmyYFb6IiXpr+g==\n"
    "-----END PRIVATE KEY-----\n";

const char kHarnessDsaKeyPem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIBSwIBADCCASwGByqGSM44BAEwggEfAoGBAKoBsCA/VG5gjb9lAoX3TvTmR3Uf\n"
    "RgtPxy/nnydOsxAb2UEkN0zNcFzZJ1VIw+pNjfjdaEGfUXxyzG23Ccaj4CMbah68\n"
    "1h2xnxUR5jHJrkJkTyI55bCnqIv9mjj0VeQ101KIi7qz7X24A5cS7YKmgzztiIbM\n"
    "ErEiRfVm/Q4+S2HPAhUAi+Oxi4D+ypuXZ+zOTymc2I47DXECgYEAkvPlF6Ont1Yp\n"
    "+vWqt/6tIu/yZhPYfMbuc5vz8Vn0rodzjUlbWTboIdprTKlpk3AZH9MRi7IrLE7z\n"
    "NnAwB77InNA2B5kA5vl1EkWZL/1l+gL3H4FYwajqoDejfjRdC/2mNS72QgaBQNw7\n"
    "LQ6Eb8AunCj9cwhrIk9+VCqbqm36JH4EFgIUdGFIhEsZSfXWHqfo0PSFE0h4Cuc=\n"
    "-----END PRIVATE KEY-----\n";

PublicKeyT* LoadHarnessKey(const char* pem) {
  PublicKeyT* key = new PublicKeyT();
  if (!key->LoadPrivateKeyFromString(pem, nullptr, nullptr)) HarnessFailure("harness key does not load");
  return key;
}

}  // namespace fuzzsupport
