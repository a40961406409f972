// _Block: the byte buffer of the connection library. Holds bytes with a
// written end and a read cursor, grows on demand and reads and writes the SSH
// data types (byte, boolean, uint32, uint64, string, mpint, name-list).
// Sizes are signed 32-bit. Its layout crosses the exported key interface.
#pragma once

#include <cstdint>

#include <openssl/bn.h>

#include "connection/Export.h"

struct _Block {
  uint8_t* data;
  int32_t capacity;
  int32_t length;
  int32_t readPosition;
  int32_t mark;
};

enum { kBlockDefaultCapacity = 64, kBlockGrowthSlack = 64, kBlockPoolCapacity = 32768 };

// The whole _Block interface is exported with the key methods that take it.
#pragma GCC visibility push(default)

// Management and cursor
_Block* BlockNew(int32_t capacity = kBlockDefaultCapacity);
// A block for secrets (private key material): its storage is secret memory
// (MemAllocSecret), left out of core dumps and wiped when it grows and when
// the block is freed.
_Block* BlockNewSecret(int32_t capacity = kBlockDefaultCapacity);
void BlockFree(_Block* block);
void BlockClear(_Block* block);
void BlockReserve(_Block* block, int32_t n);
void BlockExtend(_Block* block, int32_t n);
void BlockTruncate(_Block* block, int32_t n);
bool BlockSkip(_Block* block, int32_t n);
bool BlockRewind(_Block* block, int32_t n);
void BlockSetMark(_Block* block);
void BlockToMark(_Block* block);
int32_t BlockRemaining(const _Block* block);
uint8_t* BlockReadPointer(const _Block* block);
uint8_t* BlockWritePointer(const _Block* block);
void BlockDump(const _Block* block);

// Writers
void BlockPutByte(_Block* block, uint8_t value);
void BlockPutBool(_Block* block, bool value);
void BlockPutUint32(_Block* block, uint32_t value);
void BlockPutUint64(_Block* block, uint64_t value);
void BlockPutBytes(_Block* block, const void* bytes, int32_t n);
void BlockPutString(_Block* block, const void* bytes, int32_t n);
void BlockPutCString(_Block* block, const char* text);
void BlockPutRemainder(_Block* block, const _Block* other);
void BlockPutNameList(_Block* block, const char* const* texts, int count);
void BlockPutMpint(_Block* block, const BIGNUM* number);

// Readers: true on success; a false read leaves the outputs unspecified.
bool BlockGetByte(_Block* block, uint8_t* out);
bool BlockGetBool(_Block* block, bool* out);
bool BlockGetUint32(_Block* block, uint32_t* out);
bool BlockGetUint64(_Block* block, uint64_t* out);
bool BlockGetBytes(_Block* block, void* destination, int32_t n);
bool BlockGetStringInto(_Block* block, void* destination, int32_t* size);
bool BlockGetText(_Block* block, char* buffer, int32_t capacity);
bool BlockGetTextCopy(_Block* block, char** out);
bool BlockGetStringBlock(_Block* block, _Block** out);
bool BlockGetNameList(_Block* block, char*** names, int* count);
bool BlockGetMpint(_Block* block, BIGNUM** out);

// Name lists read by BlockGetNameList
void NameListFree(char** names, int count);
bool NameListContains(const char* name, char* const* names, int count);

#pragma GCC visibility pop
