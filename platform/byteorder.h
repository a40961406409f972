// Little-endian fields at any offset of a byte buffer: the records and
// frames whose layout is fixed (driver requests and replies, device and
// window-directory frames) are read and written byte by byte through these.
#pragma once

#include <cstdint>

inline uint32_t LoadLe32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
         static_cast<uint32_t>(at[3]) << 24;
}
inline uint64_t LoadLe64(const uint8_t* at) { return LoadLe32(at) | static_cast<uint64_t>(LoadLe32(at + 4)) << 32; }
inline void StoreLe16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}
inline void StoreLe32(uint8_t* at, uint32_t value) {
  StoreLe16(at, static_cast<uint16_t>(value));
  StoreLe16(at + 2, static_cast<uint16_t>(value >> 16));
}
inline void StoreLe64(uint8_t* at, uint64_t value) {
  StoreLe32(at, static_cast<uint32_t>(value));
  StoreLe32(at + 4, static_cast<uint32_t>(value >> 32));
}
