// The one message the network provider and the manager exchange: 1048 bytes
// in a named file mapping, guarded by a named mutex and signalled by two
// named events. The same bytes carry the request (provider to manager) and
// the answer (manager to provider). Strings are 8-bit, zero-terminated and
// cut to fit their field. Both sides read and write the fields at their
// offsets, never through a struct.
#pragma once

#include <cstdint>
#include <cstring>

namespace providermessage {

// The named objects of the user's session; the manager creates them.
inline constexpr char kMutexName[] = "QUILLMERE_NP_SHARED_MEMORY_MUTEX";
inline constexpr char kReadyEventName[] = "QUILLMERE_NP_MESSAGE_READY_EVENT";
inline constexpr char kProcessedEventName[] = "QUILLMERE_NP_MESSAGE_PROCESSED_EVENT";
inline constexpr char kMappingName[] = "QUILLMERE_NP_SHARED_MEMORY";

inline constexpr uint32_t kMessageSize = 1048;

// Field offsets and widths.
inline constexpr uint32_t kKindOffset = 0;
inline constexpr uint32_t kResultOffset = 4;
inline constexpr uint32_t kForceOffset = 8;
inline constexpr uint32_t kLetterOffset = 9;
inline constexpr uint32_t kPasswordOffset = 10;  // written as zeros, never read
inline constexpr uint32_t kPasswordSize = 257;
inline constexpr uint32_t kUserOffset = 267;
inline constexpr uint32_t kUserSize = 257;
inline constexpr uint32_t kNameOffset = 524;  // session name, "X:" or host
inline constexpr uint32_t kNameSize = 257;
inline constexpr uint32_t kDirectoryOffset = 781;
inline constexpr uint32_t kDirectorySize = 261;
inline constexpr uint32_t kHandleOffset = 1044;

// Message kinds.
enum : uint32_t {
  MsgPing = 1,
  MsgAddConnection = 2,
  MsgGetConnection = 3,
  MsgCancelConnection = 5,
  MsgOpenEnum = 6,
  MsgEnumNext = 7,
  MsgCloseEnum = 8,
};

// Enumeration handles are 1..kEnumSlots.
inline constexpr int kEnumSlots = 16;

// How long the provider waits for the mutex and for the answer.
inline constexpr uint32_t kTransactionWaitMs = 5000;

inline uint32_t GetU32(const uint8_t* message, uint32_t offset) {
  return uint32_t(message[offset]) | uint32_t(message[offset + 1]) << 8 | uint32_t(message[offset + 2]) << 16 |
         uint32_t(message[offset + 3]) << 24;
}

inline void PutU32(uint8_t* message, uint32_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) message[offset + i] = uint8_t(value >> (8 * i));
}

// Copies text into a field of size bytes: cut to size - 1 bytes, the rest of
// the field zero.
inline void PutText(uint8_t* message, uint32_t offset, uint32_t size, const char* text) {
  size_t length = text ? strnlen(text, size - 1) : 0;
  memset(message + offset, 0, size);
  if (length) memcpy(message + offset, text, length);
}

// Reads a field as text, terminated within the field whatever the bytes say.
inline void GetText(const uint8_t* message, uint32_t offset, uint32_t size, char* text) {
  size_t length = strnlen(reinterpret_cast<const char*>(message + offset), size - 1);
  memcpy(text, message + offset, length);
  text[length] = '\0';
}

}  // namespace providermessage
