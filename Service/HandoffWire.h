// The messages between a drive's front (a quillmere-mount that hands its
// drive over) and the process that serves the driver, over the user's local
// channel "QUILLMERE_DRIVES".
//
// A message is a 32-bit little-endian length, then that many bytes: a type
// byte and its fields (32-bit little-endian numbers, and byte strings as a
// 32-bit length and the bytes). Messages carry passwords and private keys,
// so every message lives in a block of secure memory, wiped when it goes.
//
// The conversation: the server greets; the front sends Mount with the drive's
// letter and session; while the drive connects the server passes on the
// connection's questions (banner, stage, password, keyboard-interactive,
// host key, password change), each question but the banner and the stage
// answered by one Answer; then Mounted with the folder, or Failed with the
// connect error code and the server's reason. From then on the front sends
// Unmount to end the drive, and the server sends Ended when it ends the
// drive by itself (the driver went, the server quits).
#pragma once

#include <cstdint>
#include <string>

class SessionT;

extern const char kHandoffChannel[];   // "QUILLMERE_DRIVES"
extern const char kHandoffGreeting[];  // what the server's greeting carries

enum HandoffType : uint8_t {
  HandoffGreeting = 1,
  HandoffMount = 2,
  HandoffBanner = 3,
  HandoffProgress = 4,
  HandoffPassword = 5,
  HandoffKeyboardInteractive = 6,
  HandoffHostKey = 7,
  HandoffPasswordChange = 8,
  HandoffAnswer = 9,
  HandoffMounted = 10,
  HandoffFailed = 11,
  HandoffUnmount = 12,
  HandoffEnded = 13,
};

enum : uint32_t { kHandoffMessageLimit = 65536 };

// One message being written or read. Reads past the end, or of a field
// longer than what is left, set the failed flag and give zeros or empty
// strings; a reader checks Failed() once at the end.
class HandoffMessageT {
 public:
  HandoffMessageT();
  ~HandoffMessageT();
  HandoffMessageT(const HandoffMessageT&) = delete;
  HandoffMessageT& operator=(const HandoffMessageT&) = delete;

  // Starts a new message of that type (for writing).
  void Begin(HandoffType type);
  void PutNumber(uint32_t value);
  void PutBytes(const void* data, uint32_t size);
  void PutText(const char* text);

  HandoffType Type() const { return static_cast<HandoffType>(length_ > 0 ? block_[0] : 0); }
  uint32_t TakeNumber();
  // Copies a string into buffer (cut to size - 1, always terminated).
  void TakeText(char* buffer, uint32_t size);
  std::string TakeString();
  // A string's bytes in place (valid while the message is); *size its length.
  const uint8_t* TakeBytes(uint32_t* size);
  bool Failed() const { return failed_; }

  // Whole messages over a local socket; false when the peer went or sent
  // something that is not a message.
  bool Send(int socket) const;
  bool Receive(int socket);

 private:
  bool Need(uint32_t count);

  uint8_t* block_;  // secure memory of kHandoffMessageLimit bytes
  uint32_t length_ = 0;
  uint32_t read_ = 0;
  bool failed_ = false;
};

// The settings a drive is connected with: server, port, user, method,
// password, private key (in OpenSSH's form, unencrypted: the message is
// secure memory and the socket the user's own), whether the agent takes part
// and the front's agent socket, remote folder, name encoding, creation mask,
// time-out and the proxy's own settings.
void PutHandoffSession(HandoffMessageT* message, const SessionT& session);
// False for a session that does not read back (a key that does not load).
bool TakeHandoffSession(HandoffMessageT* message, SessionT* session);
