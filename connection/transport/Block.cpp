#include "connection/transport/Block.h"

#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "common/DebugLog.h"
#include "common/Fatal.h"
#include "common/Memory.h"
#include "platform/securememory.h"

namespace {

// The name-list array starts with room for this many pointers and grows by as many.
constexpr int kNameListStep = 16;

// A block whose fields contradict each other can only come from misuse.
const _Block* Checked(const _Block* block) {
  FATAL_UNLESS(block != nullptr && block->data != nullptr);
  FATAL_UNLESS(block->capacity >= 0 && block->length >= 0 && block->length <= block->capacity);
  FATAL_UNLESS(block->readPosition >= 0 && block->readPosition <= block->length);
  return block;
}

_Block* Checked(_Block* block) {
  Checked(static_cast<const _Block*>(block));
  return block;
}

int32_t Unread(const _Block* block) { return block->length - block->readPosition; }

// Secret storage starts a page of its own, which heap storage almost never
// does: only such storage is looked up.
bool IsSecretStorage(const uint8_t* data) {
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  return reinterpret_cast<uintptr_t>(data) % page == 0 && IsSecureMemory(data);
}

// Growth rule: when length + n exceeds the capacity, the capacity becomes
// length + n + slack. It never shrinks. Secret storage moves into a new
// secret block, and the old one is wiped.
void Grow(_Block* block, int32_t n) {
  FATAL_UNLESS(n >= 0);
  int64_t needed = static_cast<int64_t>(block->length) + n;
  if (needed <= block->capacity) return;
  int64_t capacity = needed + kBlockGrowthSlack;
  FATAL_UNLESS(capacity <= INT32_MAX);
  if (IsSecretStorage(block->data)) {
    uint8_t* moved = static_cast<uint8_t*>(MemAllocSecret(static_cast<size_t>(capacity)));
    memcpy(moved, block->data, static_cast<size_t>(block->capacity));
    MemFreeSecret(block->data);
    block->data = moved;
  } else {
    block->data = static_cast<uint8_t*>(MemRealloc(block->data, static_cast<size_t>(capacity)));
  }
  block->capacity = static_cast<int32_t>(capacity);
}

// The offset of bytes inside the block's own storage, or -1 when they lie
// elsewhere. Growing moves the storage, so such a source is kept by offset.
int64_t OwnOffset(const _Block* block, const void* bytes) {
  uintptr_t source = reinterpret_cast<uintptr_t>(bytes);
  uintptr_t start = reinterpret_cast<uintptr_t>(block->data);
  if (!bytes || source < start || source >= start + static_cast<uintptr_t>(block->capacity)) return -1;
  return static_cast<int64_t>(source - start);
}

// Appends n bytes taken from bytes, or from the block's own storage at
// offset when offset is not -1.
void AppendFrom(_Block* block, const void* bytes, int64_t offset, int32_t n) {
  FATAL_UNLESS(n >= 0 && (bytes != nullptr || n == 0));
  if (n == 0) return;
  Grow(block, n);
  const void* from = offset >= 0 ? block->data + offset : bytes;
  memmove(block->data + block->length, from, static_cast<size_t>(n));
  block->length += n;
}

void Append(_Block* block, const void* bytes, int32_t n) { AppendFrom(block, bytes, OwnOffset(block, bytes), n); }

void StoreUint32(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
}

uint32_t LoadUint32(const uint8_t* in) {
  return (static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16) |
         (static_cast<uint32_t>(in[2]) << 8) | static_cast<uint32_t>(in[3]);
}

// Reads a string's length field and checks that the whole string is unread.
// The read position stays after the length field even when the check fails.
bool TakeStringLength(_Block* block, int32_t* length) {
  uint32_t n;
  if (!BlockGetUint32(block, &n)) return false;
  if (n > static_cast<uint32_t>(Unread(block))) return false;
  *length = static_cast<int32_t>(n);
  return true;
}

}  // namespace

namespace {

_Block* NewBlockWith(uint8_t* data, int32_t capacity) {
  _Block* block = static_cast<_Block*>(MemAlloc(sizeof(_Block)));
  block->data = data;
  block->capacity = capacity;
  block->length = 0;
  block->readPosition = 0;
  block->mark = 0;
  return block;
}

}  // namespace

_Block* BlockNew(int32_t capacity) {
  FATAL_UNLESS(capacity >= 0);
  return NewBlockWith(static_cast<uint8_t*>(MemAlloc(static_cast<size_t>(capacity))), capacity);
}

_Block* BlockNewSecret(int32_t capacity) {
  FATAL_UNLESS(capacity >= 0);
  return NewBlockWith(static_cast<uint8_t*>(MemAllocSecret(static_cast<size_t>(capacity))), capacity);
}

void BlockFree(_Block* block) {
  FATAL_UNLESS(block != nullptr);
  if (IsSecretStorage(block->data)) MemFreeSecret(block->data);
  else MemFree(block->data);
  MemFree(block);
}

void BlockClear(_Block* block) {
  Checked(block);
  block->length = 0;
  block->readPosition = 0;
  block->mark = 0;
}

void BlockReserve(_Block* block, int32_t n) { Grow(Checked(block), n); }

void BlockExtend(_Block* block, int32_t n) {
  Grow(Checked(block), n);
  block->length += n;
}

void BlockTruncate(_Block* block, int32_t n) {
  Checked(block);
  FATAL_UNLESS(n >= 0 && n <= block->length);
  block->length -= n;
  // Keep the cursor and the mark inside the written bytes.
  if (block->readPosition > block->length) block->readPosition = block->length;
  if (block->mark > block->length) block->mark = block->length;
}

bool BlockSkip(_Block* block, int32_t n) {
  Checked(block);
  if (n < 0 || n > Unread(block)) return false;
  block->readPosition += n;
  return true;
}

bool BlockRewind(_Block* block, int32_t n) {
  Checked(block);
  if (n < 0 || n > block->readPosition) return false;
  block->readPosition -= n;
  return true;
}

void BlockSetMark(_Block* block) { Checked(block)->mark = block->readPosition; }

void BlockToMark(_Block* block) {
  Checked(block);
  // A mark set before a truncation or clear may lie past the end.
  block->readPosition = block->mark >= 0 && block->mark <= block->length ? block->mark : block->length;
}

int32_t BlockRemaining(const _Block* block) { return Unread(Checked(block)); }

uint8_t* BlockReadPointer(const _Block* block) { return Checked(block)->data + block->readPosition; }

uint8_t* BlockWritePointer(const _Block* block) { return Checked(block)->data + block->length; }

void BlockDump(const _Block* block) {
  Checked(block);
  const uint8_t* bytes = BlockReadPointer(block);
  int32_t count = Unread(block);
  // One log call per line of 16 bytes, so that no dump is cut by the log's limit.
  char line[64];
  size_t used = 0;
  for (int32_t i = 0; i < count; ++i) {
    static const char kHex[] = "0123456789abcdef";
    line[used++] = kHex[bytes[i] >> 4];
    line[used++] = kHex[bytes[i] & 0x0f];
    if (i + 1 < count) {
      if ((i + 1) % 2 == 0) line[used++] = ' ';
      if ((i + 1) % 16 == 0) {
        line[used++] = '\n';
        line[used] = '\0';
        DebugLog(1, "%s", line);
        used = 0;
      }
    }
  }
  line[used] = '\0';
  DebugLog(1, "%s (%d bytes)\n\n", line, count);
}

void BlockPutByte(_Block* block, uint8_t value) { Append(Checked(block), &value, 1); }

void BlockPutBool(_Block* block, bool value) { BlockPutByte(block, value ? 1 : 0); }

void BlockPutUint32(_Block* block, uint32_t value) {
  uint8_t bytes[4];
  StoreUint32(bytes, value);
  Append(Checked(block), bytes, 4);
}

void BlockPutUint64(_Block* block, uint64_t value) {
  BlockPutUint32(block, static_cast<uint32_t>(value >> 32));
  BlockPutUint32(block, static_cast<uint32_t>(value));
}

void BlockPutBytes(_Block* block, const void* bytes, int32_t n) { Append(Checked(block), bytes, n); }

void BlockPutString(_Block* block, const void* bytes, int32_t n) {
  Checked(block);
  FATAL_UNLESS(n >= 0);
  int64_t offset = OwnOffset(block, bytes);
  BlockPutUint32(block, static_cast<uint32_t>(n));
  AppendFrom(block, bytes, offset, n);
}

void BlockPutCString(_Block* block, const char* text) {
  FATAL_UNLESS(text != nullptr);
  size_t length = strlen(text);
  FATAL_UNLESS(length <= INT32_MAX);
  BlockPutString(block, text, static_cast<int32_t>(length));
}

void BlockPutRemainder(_Block* block, const _Block* other) {
  Checked(other);
  // BlockPutString copes with other being this block.
  BlockPutString(block, BlockReadPointer(other), Unread(other));
}

void BlockPutNameList(_Block* block, const char* const* texts, int count) {
  Checked(block);
  FATAL_UNLESS(count >= 0 && (texts != nullptr || count == 0));
  int64_t total = count > 0 ? count - 1 : 0;
  for (int i = 0; i < count; ++i) {
    FATAL_UNLESS(texts[i] != nullptr);
    total += static_cast<int64_t>(strlen(texts[i]));
    FATAL_UNLESS(total <= INT32_MAX);
  }
  BlockPutUint32(block, static_cast<uint32_t>(total));
  for (int i = 0; i < count; ++i) {
    if (i > 0) BlockPutByte(block, ',');
    Append(block, texts[i], static_cast<int32_t>(strlen(texts[i])));
  }
}

void BlockPutMpint(_Block* block, const BIGNUM* number) {
  Checked(block);
  FATAL_UNLESS(number != nullptr);
  int size = BN_bn2mpi(number, nullptr);
  FATAL_UNLESS(size >= 4);
  BlockReserve(block, size);
  FATAL_UNLESS(BN_bn2mpi(number, BlockWritePointer(block)) == size);
  BlockExtend(block, size);
}

bool BlockGetByte(_Block* block, uint8_t* out) {
  FATAL_UNLESS(out != nullptr);
  return BlockGetBytes(block, out, 1);
}

bool BlockGetBool(_Block* block, bool* out) {
  FATAL_UNLESS(out != nullptr);
  uint8_t value;
  if (!BlockGetByte(block, &value)) return false;
  *out = value != 0;
  return true;
}

bool BlockGetUint32(_Block* block, uint32_t* out) {
  FATAL_UNLESS(out != nullptr);
  uint8_t bytes[4];
  if (!BlockGetBytes(block, bytes, 4)) return false;
  *out = LoadUint32(bytes);
  return true;
}

bool BlockGetUint64(_Block* block, uint64_t* out) {
  FATAL_UNLESS(out != nullptr);
  uint8_t bytes[8];
  if (!BlockGetBytes(block, bytes, 8)) return false;
  *out = (static_cast<uint64_t>(LoadUint32(bytes)) << 32) | LoadUint32(bytes + 4);
  return true;
}

bool BlockGetBytes(_Block* block, void* destination, int32_t n) {
  Checked(block);
  FATAL_UNLESS(n >= 0 && (destination != nullptr || n == 0));
  if (n > Unread(block)) return false;
  if (n > 0) memcpy(destination, BlockReadPointer(block), static_cast<size_t>(n));
  block->readPosition += n;
  return true;
}

bool BlockGetStringInto(_Block* block, void* destination, int32_t* size) {
  Checked(block);
  FATAL_UNLESS(size != nullptr && *size >= 0 && (destination != nullptr || *size == 0));
  int32_t n;
  if (!TakeStringLength(block, &n)) return false;
  int32_t copied = n < *size ? n : *size;
  if (copied > 0) memcpy(destination, BlockReadPointer(block), static_cast<size_t>(copied));
  block->readPosition += n;
  *size = n;
  return true;
}

bool BlockGetText(_Block* block, char* buffer, int32_t capacity) {
  Checked(block);
  FATAL_UNLESS(buffer != nullptr && capacity >= 1);
  int32_t n;
  if (!TakeStringLength(block, &n)) return false;
  int32_t copied = n < capacity - 1 ? n : capacity - 1;
  memcpy(buffer, BlockReadPointer(block), static_cast<size_t>(copied));
  buffer[copied] = '\0';
  block->readPosition += n;
  return true;
}

bool BlockGetTextCopy(_Block* block, char** out) {
  Checked(block);
  FATAL_UNLESS(out != nullptr);
  int32_t n;
  // The length is checked against the unread bytes before anything is allocated.
  if (!TakeStringLength(block, &n)) return false;
  char* text = static_cast<char*>(MemAlloc(static_cast<size_t>(n) + 1));
  memcpy(text, BlockReadPointer(block), static_cast<size_t>(n));
  text[n] = '\0';
  block->readPosition += n;
  *out = text;
  return true;
}

bool BlockGetStringBlock(_Block* block, _Block** out) {
  Checked(block);
  FATAL_UNLESS(out != nullptr);
  int32_t n;
  if (!TakeStringLength(block, &n)) return false;
  _Block* copy = BlockNew(n);
  Append(copy, BlockReadPointer(block), n);
  block->readPosition += n;
  *out = copy;
  return true;
}

bool BlockGetNameList(_Block* block, char*** names, int* count) {
  FATAL_UNLESS(names != nullptr && count != nullptr);
  *names = nullptr;
  *count = 0;
  char* text;
  if (!BlockGetTextCopy(block, &text)) return false;

  // Every name needs at least its separator, so the count is bounded by the
  // text length; the array is still kept within the allocator's limit.
  constexpr size_t kMaxNames = kMaxAllocation / sizeof(char*);
  int room = kNameListStep;
  char** list = static_cast<char**>(MemAlloc(sizeof(char*) * static_cast<size_t>(room)));
  int found = 0;
  char* name = text;
  for (;;) {
    if (found == room) {
      if (static_cast<size_t>(room) + kNameListStep > kMaxNames) {
        MemFree(list);
        MemFree(text);
        return false;
      }
      room += kNameListStep;
      list = static_cast<char**>(MemRealloc(list, sizeof(char*) * static_cast<size_t>(room)));
    }
    list[found++] = name;
    char* comma = strchr(name, ',');
    if (!comma) break;
    *comma = '\0';
    name = comma + 1;
  }
  *names = list;
  *count = found;
  return true;
}

bool BlockGetMpint(_Block* block, BIGNUM** out) {
  Checked(block);
  FATAL_UNLESS(out != nullptr);
  uint32_t n;
  if (!BlockGetUint32(block, &n)) return false;
  BlockRewind(block, 4);
  if (n > static_cast<uint32_t>(Unread(block) - 4)) return false;
  int size = static_cast<int>(n) + 4;
  BIGNUM* number = BN_mpi2bn(BlockReadPointer(block), size, nullptr);
  if (!number) return false;
  block->readPosition += size;
  *out = number;
  return true;
}

void NameListFree(char** names, int count) {
  FATAL_UNLESS(count >= 0);
  // The names all point into one copied text, which starts at the first.
  if (count > 0) MemFree(names[0]);
  MemFree(names);
}

bool NameListContains(const char* name, char* const* names, int count) {
  FATAL_UNLESS(name != nullptr && count >= 0 && (names != nullptr || count == 0));
  for (int i = 0; i < count; ++i)
    if (names[i] && strcmp(names[i], name) == 0) return true;
  return false;
}
