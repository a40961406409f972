#include "tests/interop/TransportClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "common/Strings.h"
#include "connection/transport/Algorithms.h"
#include "tests/support/TestSupport.h"

namespace testsupport {

RecordingDelegateT::RecordingDelegateT()
    : delegate_{this, OnBanner, OnProgress, OnPassword, OnKeyboard, OnHostKey, OnPasswordChange} {}

void RecordingDelegateT::OnBanner(void* self, const char* text, SessionT*) {
  static_cast<RecordingDelegateT*>(self)->events.push_back(std::string("banner ") + text);
}

void RecordingDelegateT::OnProgress(void* self, int stage) {
  auto* me = static_cast<RecordingDelegateT*>(self);
  me->stages.push_back(stage);
  me->events.push_back("stage " + std::to_string(stage));
}

bool RecordingDelegateT::OnPassword(void* self, const char* host, char* username, int usernameSize, char* password,
                                    int passwordSize, bool* save) {
  auto* me = static_cast<RecordingDelegateT*>(self);
  me->events.push_back(std::string("password ") + host + " " + username);
  if (usernameSize != 257 || passwordSize != 257) me->events.push_back("bad buffer size");
  if (me->nextPassword_ >= me->passwordAnswers.size()) return false;
  CopyString(password, me->passwordAnswers[me->nextPassword_++].c_str(), static_cast<size_t>(passwordSize));
  *save = me->savePassword;
  return true;
}

bool RecordingDelegateT::OnKeyboard(void* self, const char*, const char*, const char* name, const char* instruction,
                                    const char* prompt, bool, char* answer, int answerSize) {
  auto* me = static_cast<RecordingDelegateT*>(self);
  me->events.push_back(std::string("keyboard-interactive ") + (prompt ? prompt : "(no prompt)") + "|" +
                       (name ? name : "") + "|" + (instruction ? instruction : ""));
  if (!prompt) return true;
  if (me->nextKeyboard_ >= me->keyboardAnswers.size()) return false;
  CopyString(answer, me->keyboardAnswers[me->nextKeyboard_++].c_str(), static_cast<size_t>(answerSize));
  return true;
}

bool RecordingDelegateT::OnHostKey(void* self, const char* host, _HostKeyMethod* method, const uint8_t*, int,
                                   const uint8_t* digest, int digestLength) {
  auto* me = static_cast<RecordingDelegateT*>(self);
  std::string fingerprint;
  for (int i = 0; i < digestLength; ++i) {
    char pair[4];
    FormatString(pair, sizeof pair, "%02x%s", digest[i], i + 1 < digestLength ? ":" : "");
    fingerprint += pair;
  }
  me->hostKeyFingerprints.push_back(fingerprint);
  me->events.push_back(std::string("hostkey ") + host + " " + method->name);
  return me->acceptHostKey;
}

bool RecordingDelegateT::OnPasswordChange(void* self, const char*, const char*, const char*, char*, char*, int,
                                          bool) {
  static_cast<RecordingDelegateT*>(self)->events.push_back("change");
  return false;
}

EchoServerT::EchoServerT() {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(listener_, 8);
  socklen_t length = sizeof address;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  if (pipe(stopPipe_) != 0) stopPipe_[0] = stopPipe_[1] = -1;
  thread_ = std::thread([this] { Serve(); });
}

EchoServerT::~EchoServerT() {
  if (stopPipe_[1] >= 0) {
    char c = 0;
    ssize_t ignored = write(stopPipe_[1], &c, 1);
    (void)ignored;
  }
  thread_.join();
  close(listener_);
  close(stopPipe_[0]);
  close(stopPipe_[1]);
}

void EchoServerT::Serve() {
  std::vector<int> clients;
  for (;;) {
    std::vector<pollfd> fds{{stopPipe_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    for (int c : clients) fds.push_back({c, POLLIN, 0});
    if (poll(fds.data(), fds.size(), 60000) <= 0) break;
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) clients.push_back(client);
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[65536];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      bool done = n <= 0;
      for (ssize_t sent = 0; !done && sent < n;) {
        ssize_t w = write(fds[i].fd, buffer + sent, static_cast<size_t>(n - sent));
        if (w <= 0) done = true;
        else sent += w;
      }
      if (done) {
        close(fds[i].fd);
        clients.erase(std::find(clients.begin(), clients.end(), fds[i].fd));
      }
    }
  }
  for (int c : clients) close(c);
}

bool EchoThroughChannel(_Channel* channel, const std::string& data) {
  // Send in pieces and read back as we go, so neither side's window fills.
  const size_t piece = 65536;
  std::string received;
  for (size_t offset = 0; offset < data.size(); offset += piece) {
    size_t n = std::min(piece, data.size() - offset);
    _Block* out = ConnectionTakeBlock(channel, static_cast<int32_t>(n));
    BlockPutBytes(out, data.data() + offset, static_cast<int32_t>(n));
    if (!ChannelSend(channel, out)) return false;
    _Block* in = BlockNew(static_cast<int32_t>(n));
    bool ok = ChannelRecv(channel, in, static_cast<int32_t>(n), nullptr);
    if (ok) received.append(reinterpret_cast<const char*>(in->data), static_cast<size_t>(in->length));
    BlockFree(in);
    if (!ok) return false;
  }
  return received == data;
}

std::string SshKeygenMd5Fingerprint(const std::string& publicKeyPath) {
  CommandResult result = RunCommand({"ssh-keygen", "-l", "-E", "md5", "-f", publicKeyPath});
  // "2048 MD5:aa:bb:... comment (RSA)"
  size_t start = result.out.find("MD5:");
  if (result.exitCode != 0 || start == std::string::npos) return "";
  start += 4;
  return result.out.substr(start, result.out.find(' ', start) - start);
}

}  // namespace testsupport
