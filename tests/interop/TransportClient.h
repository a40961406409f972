// Drives the transport against a real server in tests: a delegate that
// records every callback and answers from settings, connect-and-login
// helpers, and a TCP echo server for channel traffic.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "connection/Session.h"
#include "connection/UserInterfaceDelegate.h"
#include "connection/transport/Channel.h"
#include "connection/transport/SshSession.h"

namespace testsupport {

class RecordingDelegateT {
 public:
  RecordingDelegateT();

  UserInterfaceDelegateT* Get() { return &delegate_; }

  // Everything the library reported, in order: "stage 3", "hostkey NAME ALG",
  // "password", "keyboard-interactive PROMPT", "banner TEXT", "change".
  std::vector<std::string> events;
  std::vector<int> stages;
  std::vector<std::string> hostKeyFingerprints;  // "xx:xx:..." per check

  bool acceptHostKey = true;
  // Answers of the prompts; an empty optional answer cancels.
  std::vector<std::string> passwordAnswers;
  std::vector<std::string> keyboardAnswers;
  bool savePassword = true;

 private:
  static void OnBanner(void* self, const char* text, SessionT* session);
  static void OnProgress(void* self, int stage);
  static bool OnPassword(void* self, const char* host, char* username, int usernameSize, char* password,
                         int passwordSize, bool* save);
  static bool OnKeyboard(void* self, const char* username, const char* host, const char* name,
                         const char* instruction, const char* prompt, bool echo, char* answer, int answerSize);
  static bool OnHostKey(void* self, const char* host, _HostKeyMethod* method, const uint8_t* blob, int blobLength,
                        const uint8_t* digest, int digestLength);
  static bool OnPasswordChange(void* self, const char* prompt, const char* host, const char* username,
                               char* oldPassword, char* newPassword, int size, bool repeat);

  UserInterfaceDelegateT delegate_;
  size_t nextPassword_ = 0;
  size_t nextKeyboard_ = 0;
};

// A TCP server on 127.0.0.1 that echoes everything back on each connection
// it accepts, until the peer closes. Stops when destroyed.
class EchoServerT {
 public:
  EchoServerT();
  ~EchoServerT();
  int GetPort() const { return port_; }

 private:
  void Serve();
  int listener_ = -1;
  int port_ = 0;
  int stopPipe_[2] = {-1, -1};
  std::thread thread_;
};

// Sends data through an open channel and reads the same number of bytes
// back; true when every byte came back unchanged.
bool EchoThroughChannel(_Channel* channel, const std::string& data);

// MD5 fingerprint of a public key file as ssh-keygen prints it, without "MD5:".
std::string SshKeygenMd5Fingerprint(const std::string& publicKeyPath);

}  // namespace testsupport
