/*
 * Turns sessions into flat byte messages and back, and moves those messages over a local socket. A
 * writer calls Begin, then the Put methods, then Send; a reader calls Receive, then the Take
 * methods in exactly the order of the Puts, because fields carry no tags. Both directions share
 * one fixed block, with length_ marking its filled part and read_ the next unread byte. Writing
 * past the block is fatal, while reading past the message sets a lasting failed flag. The session
 * functions build on this, sending the proxy as a second session behind a presence number.
 */
#include "Service/HandoffWire.h"

#include <cstdlib>
#include <cstring>

#include "common/Fatal.h"
#include "common/Strings.h"
#include "connection/Session.h"
#include "platform/byteorder.h"
#include "platform/localsocket.h"
#include "platform/securememory.h"

const char kHandoffChannel[] = "QUILLMERE_DRIVES";
const char kHandoffGreeting[] = "quillmere drive handoff 1";

namespace {

// Room for an OpenSSH private key of the largest RSA size we make, with
// the rest of two sessions around it.
enum : int { kKeyTextSize = 16384 };

// A private key as OpenSSH's text, or "" for none.
void PutKey(HandoffMessageT* message, PublicKeyT* key) {
  char* text = static_cast<char*>(AllocateSecureMemory(kKeyTextSize));
  FATAL_UNLESS(text != nullptr);
  // The size goes in as the room available, and the call may change it.
  int size = kKeyTextSize;
  // A key that cannot be exported goes out as "", which the reader takes as no key rather than as
  // an error.
  if (key && key->SavePrivateKeyToOpenSshString(text, &size, nullptr, "")) message->PutText(text);
  else message->PutText("");
  FreeSecureMemory(text);
}

// A key PutKey wrote: *key null for "", false for one that does not load.
bool TakeKey(HandoffMessageT* message, PublicKeyT** key) {
  *key = nullptr;
  uint32_t keySize = 0;
  const uint8_t* bytes = message->TakeBytes(&keySize);
  if (message->Failed()) return false;
  if (keySize == 0) return true;
  // The addition cannot wrap: TakeBytes has already limited keySize to what the message holds.
  char* keyText = static_cast<char*>(AllocateSecureMemory(keySize + 1));
  FATAL_UNLESS(keyText != nullptr);
  memcpy(keyText, bytes, keySize);
  PublicKeyT* loaded = new PublicKeyT();
  bool ok = loaded->LoadPrivateKeyFromString(keyText, nullptr, nullptr);
  FreeSecureMemory(keyText);
  if (!ok) {
    delete loaded;
    return false;
  }
  *key = loaded;
  return true;
}

// The order of these calls is the wire format. TakeOneSession must change in step with it, or each
// later field is read from the wrong place.
void PutOneSession(HandoffMessageT* message, const SessionT& session) {
  message->PutText(session.GetServer());
  message->PutNumber(static_cast<uint32_t>(session.GetPort()));
  message->PutText(session.GetUsername());
  message->PutNumber(static_cast<uint32_t>(session.GetAuthOption()));
  message->PutText(session.GetSessionPassword());
  message->PutNumber(static_cast<uint32_t>(session.GetPasswordState()));
  message->PutText(session.GetDirectory());
  message->PutNumber(session.GetNoUTF8() ? 1 : 0);
  message->PutNumber(session.IsCustomMask() ? 1 : 0);
  message->PutNumber(session.GetCreationMask());
  message->PutNumber(static_cast<uint32_t>(session.GetConnectTimeout()));
  // The front's agent, which the serving process (the same user) reaches
  // at the front's socket.
  message->PutNumber(session.GetUseAgent() ? 1 : 0);
  // The session's own agent socket wins over the environment's; getenv gives null when the
  // variable is not set, which is sent as "".
  const char* agent = session.GetAgentSocket()[0] ? session.GetAgentSocket() : getenv("SSH_AUTH_SOCK");
  message->PutText(session.GetUseAgent() && agent ? agent : "");
  PutKey(message, session.GetPublicKey());
  // The further identities the login offers after it.
  message->PutNumber(static_cast<uint32_t>(session.GetIdentityKeys().size()));
  for (const std::shared_ptr<PublicKeyT>& identity : session.GetIdentityKeys()) PutKey(message, identity.get());
}

// Fields are stored as they are read, so on false the session may be partly filled and should not
// be used. The early reads need no checks of their own: once one fails, the rest give zeros and
// empty strings until TakeKey notices.
bool TakeOneSession(HandoffMessageT* message, SessionT* session) {
  char text[kSessionTextSize];
  message->TakeText(text, sizeof text);
  session->SetServer(text);
  session->SetPort(static_cast<int>(message->TakeNumber()));
  message->TakeText(text, sizeof text);
  session->SetUsername(text);
  session->SetAuthOption(static_cast<SessionAuthOption>(message->TakeNumber()));
  // The password straight from the message's secure block into the
  // session's own, never through a buffer of ordinary memory.
  uint32_t passwordSize = 0;
  const uint8_t* password = message->TakeBytes(&passwordSize);
  // After a failed read the size is 0 and the pointer null, so one byte is allocated and nothing
  // is copied.
  char* copy = static_cast<char*>(AllocateSecureMemory(passwordSize + 1));
  FATAL_UNLESS(copy != nullptr);
  if (password) memcpy(copy, password, passwordSize);
  session->SetPassword(copy);
  FreeSecureMemory(copy);
  uint32_t state = message->TakeNumber();
  // A number beyond the last known state becomes PasswordNotSaved instead of an invalid enum
  // value.
  session->SetPasswordState(state <= PasswordNotSaved ? static_cast<SessionPasswordState>(state) : PasswordNotSaved);
  char directory[kSessionPathSize];
  message->TakeText(directory, sizeof directory);
  session->SetDirectory(directory);
  session->SetNoUTF8(message->TakeNumber() != 0);
  bool custom = message->TakeNumber() != 0;
  uint32_t mask = message->TakeNumber();
  session->SetFileCreationMask(mask, custom);
  session->SetConnectTimeout(static_cast<int>(message->TakeNumber()));
  session->SetUseAgent(message->TakeNumber() != 0);
  char agent[kSessionPathSize];
  message->TakeText(agent, sizeof agent);
  session->SetAgentSocket(agent);
  PublicKeyT* key = nullptr;
  if (!TakeKey(message, &key)) return false;
  if (key) session->SetPublicKey(key);
  uint32_t identities = message->TakeNumber();
  // A failed read also gives 0, which would otherwise pass for a session without further
  // identities.
  if (message->Failed()) return false;
  // The count comes from the peer but cannot make this run long: each key takes at least its four
  // length bytes, so an overstated count soon makes TakeKey fail.
  for (uint32_t i = 0; i < identities; ++i) {
    PublicKeyT* identity = nullptr;
    if (!TakeKey(message, &identity)) return false;
    if (identity) session->AddIdentityKey(identity);
  }
  return true;
}

}  // namespace

HandoffMessageT::HandoffMessageT() : block_(static_cast<uint8_t*>(AllocateSecureMemory(kHandoffMessageLimit))) {
  FATAL_UNLESS(block_ != nullptr);
}

HandoffMessageT::~HandoffMessageT() { FreeSecureMemory(block_); }

// Clears what the last message used, which must happen before length_ is reset because length_
// says how much that is. Reading starts at 1, behind the type byte.
void HandoffMessageT::Begin(HandoffType type) {
  memset(block_, 0, length_);
  length_ = 0;
  read_ = 1;
  failed_ = false;
  block_[length_++] = type;
}

void HandoffMessageT::PutNumber(uint32_t value) {
  FATAL_UNLESS(length_ + 4 <= kHandoffMessageLimit);
  StoreLe32(block_ + length_, value);
  length_ += 4;
}

void HandoffMessageT::PutBytes(const void* data, uint32_t size) {
  // The size is tested by itself first because the sum could wrap: with size 0xFFFFFFFE, 4 + size
  // would be 2 and pass the second test.
  FATAL_UNLESS(size <= kHandoffMessageLimit - 4 && length_ + 4 + size <= kHandoffMessageLimit);
  PutNumber(size);
  if (size) memcpy(block_ + length_, data, size);
  length_ += size;
}

// Null is sent like an empty string. The terminator is not sent: "root" takes 8 bytes, 4 for the
// length and 4 for the letters.
void HandoffMessageT::PutText(const char* text) {
  PutBytes(text ? text : "", text ? static_cast<uint32_t>(strlen(text)) : 0);
}

// Compares count with what is left instead of adding it to read_, a sum that a huge count from the
// peer could wrap. Once failed_ is set even a count of 0 is refused.
bool HandoffMessageT::Need(uint32_t count) {
  if (!failed_ && count <= length_ - read_) return true;
  failed_ = true;
  return false;
}

uint32_t HandoffMessageT::TakeNumber() {
  if (!Need(4)) return 0;
  uint32_t value = LoadLe32(block_ + read_);
  read_ += 4;
  return value;
}

const uint8_t* HandoffMessageT::TakeBytes(uint32_t* size) {
  *size = 0;
  uint32_t count = TakeNumber();
  // If the length itself could not be read, count is 0, and it is the failed flag that makes this
  // return null. A valid empty string gives a pointer that is not null and size 0.
  if (!Need(count)) return nullptr;
  const uint8_t* at = block_ + read_;
  read_ += count;
  *size = count;
  return at;
}

void HandoffMessageT::TakeText(char* buffer, uint32_t size) {
  FATAL_UNLESS(buffer != nullptr && size > 0);
  uint32_t count = 0;
  const uint8_t* at = TakeBytes(&count);
  // Only the copy is cut; TakeBytes has already stepped over the whole field, so the next read
  // still starts in the right place.
  if (count > size - 1) count = size - 1;
  if (count) memcpy(buffer, at, count);
  buffer[count] = '\0';
}

std::string HandoffMessageT::TakeString() {
  uint32_t count = 0;
  const uint8_t* at = TakeBytes(&count);
  return count ? std::string(reinterpret_cast<const char*>(at), count) : std::string();
}

// The length sent counts the type byte but not the four header bytes.
bool HandoffMessageT::Send(int socket) const {
  uint8_t header[4];
  StoreLe32(header, length_);
  return SendLocal(socket, header, sizeof header) && SendLocal(socket, block_, length_);
}

bool HandoffMessageT::Receive(int socket) {
  memset(block_, 0, length_);
  length_ = 0;
  read_ = 1;
  failed_ = false;
  uint8_t header[4];
  if (!ReceiveLocal(socket, header, sizeof header)) return false;
  uint32_t length = LoadLe32(header);
  // A message has at least its type byte, and a longer one than the block would overrun it, so
  // both are refused before the body is read.
  if (length == 0 || length > kHandoffMessageLimit) return false;
  if (!ReceiveLocal(socket, block_, length)) return false;
  // Set only once the whole body has arrived; after a failure the message stays empty and Type()
  // gives 0.
  length_ = length;
  return true;
}

// Only one level is sent: a proxy set on the proxy itself is left out.
void PutHandoffSession(HandoffMessageT* message, const SessionT& session) {
  PutOneSession(message, session);
  SessionT* proxy = session.GetProxy();
  message->PutNumber(proxy ? 1 : 0);
  if (proxy) PutOneSession(message, *proxy);
}

bool TakeHandoffSession(HandoffMessageT* message, SessionT* session) {
  if (!TakeOneSession(message, session)) return false;
  // Zero means either no proxy or a failed read, and Failed() tells the two apart.
  if (message->TakeNumber() == 0) return !message->Failed();
  SessionT* proxy = new SessionT();
  session->SetProxy(proxy);  // owned by the session from here on
  return TakeOneSession(message, proxy) && !message->Failed();
}
