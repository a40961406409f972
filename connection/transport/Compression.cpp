// Compression methods: "zlib" (one deflate or inflate stream for the whole
// life of the instance, flushed at every packet), "zlib@openssh.com" (the
// same, but in force only after user authentication, so that nothing an
// unauthenticated peer sends is inflated) and "none".
#include <cstdint>
#include <cstring>

#include <zlib.h>

#include "common/Fatal.h"
#include "common/Memory.h"
#include "common/Strings.h"
#include "connection/transport/Algorithms.h"

namespace {

const char kNoneName[] = "none";
const char kZlibName[] = "zlib";
const char kDelayedZlibName[] = "zlib@openssh.com";

enum {
  kModeCompress = 0,
  kModeDecompress = 1,
  // Output is collected in windows of this size.
  kWindowSize = 4096,
  // No peer may send a packet above 35000 bytes, so no genuine message
  // inflates to much more; anything beyond this is a decompression bomb.
  kInflatedPayloadLimit = 36000,
};

// The state behind _CompressionMethod::stream.
struct _ZlibState {
  z_stream stream;
  _Block* output;  // reused for every packet, so a steady stream allocates nothing
};

voidpf ZlibAlloc(voidpf, uInt items, uInt size) {
  FATAL_UNLESS(size == 0 || items <= SIZE_MAX / size);
  return MemAlloc(static_cast<size_t>(items) * size);
}

void ZlibFree(voidpf, voidpf address) {
  if (address) MemFree(address);
}

_ZlibState* StateOf(const _CompressionMethod* self) {
  FATAL_UNLESS(self != nullptr && self->stream != nullptr);
  return static_cast<_ZlibState*>(self->stream);
}

// Puts the new bytes in place of the payload's unread ones.
void ReplaceUnread(_Block* payload, const _Block* replacement) {
  BlockTruncate(payload, BlockRemaining(payload));
  BlockPutBytes(payload, BlockReadPointer(replacement), BlockRemaining(replacement));
}

_CompressionMethod* CompressionFactory(const _CompressionMethod* prototype) {
  FATAL_UNLESS(prototype != nullptr);
  _CompressionMethod* method = static_cast<_CompressionMethod*>(MemAlloc(sizeof(_CompressionMethod)));
  *method = *prototype;
  method->stream = nullptr;
  return method;
}

void CompressionKeep(_CompressionMethod* self) { FATAL_UNLESS(self != nullptr); }

// Every key exchange starts the compression context afresh, also when the
// same method stays in use (the peer restarts its streams at NEWKEYS).
void ZlibKeep(_CompressionMethod* self) {
  _ZlibState* state = StateOf(self);
  int result = self->mode == kModeCompress ? deflateReset(&state->stream) : inflateReset(&state->stream);
  FATAL_UNLESS(result == Z_OK);
}

// Operations of "zlib".

void ZlibInit(_CompressionMethod* self, int mode, int level) {
  FATAL_UNLESS(self != nullptr && self->stream == nullptr);
  FATAL_UNLESS(mode == kModeDecompress || (mode == kModeCompress && level >= -1 && level <= 9));
  _ZlibState* state = static_cast<_ZlibState*>(MemAlloc(sizeof(_ZlibState)));
  memset(&state->stream, 0, sizeof state->stream);
  state->stream.zalloc = ZlibAlloc;
  state->stream.zfree = ZlibFree;
  state->stream.opaque = nullptr;
  int result = mode == kModeCompress ? deflateInit(&state->stream, level) : inflateInit(&state->stream);
  FATAL_UNLESS(result == Z_OK);
  state->output = BlockNew(kWindowSize);
  self->mode = mode;
  self->stream = state;
}

void ZlibDestroy(_CompressionMethod* self) {
  FATAL_UNLESS(self != nullptr);
  if (self->stream) {
    _ZlibState* state = StateOf(self);
    if (self->mode == kModeCompress)
      deflateEnd(&state->stream);
    else
      inflateEnd(&state->stream);
    BlockFree(state->output);
    MemFree(state);
  }
  MemFree(self);
}

void ZlibCompress(_CompressionMethod* self, _Block* payload) {
  _ZlibState* state = StateOf(self);
  FATAL_UNLESS(self->mode == kModeCompress);
  z_stream* stream = &state->stream;
  _Block* output = state->output;
  BlockClear(output);
  stream->next_in = BlockReadPointer(payload);
  stream->avail_in = static_cast<uInt>(BlockRemaining(payload));
  // A call that fills its window may have more to give: go on with a new one.
  do {
    BlockReserve(output, kWindowSize);
    stream->next_out = BlockWritePointer(output);
    stream->avail_out = kWindowSize;
    int result = deflate(stream, Z_PARTIAL_FLUSH);
    // Z_BUF_ERROR only says that the last window happened to end exactly.
    FATAL_UNLESS(result == Z_OK || result == Z_BUF_ERROR);
    BlockExtend(output, kWindowSize - static_cast<int32_t>(stream->avail_out));
  } while (stream->avail_out == 0);
  FATAL_UNLESS(stream->avail_in == 0);
  ReplaceUnread(payload, output);
}

bool ZlibDecompress(_CompressionMethod* self, _Block* payload) {
  _ZlibState* state = StateOf(self);
  FATAL_UNLESS(self->mode == kModeDecompress);
  z_stream* stream = &state->stream;
  _Block* output = state->output;
  BlockClear(output);
  stream->next_in = BlockReadPointer(payload);
  stream->avail_in = static_cast<uInt>(BlockRemaining(payload));
  int result;
  do {
    // Room for one byte beyond the limit, so that an over-large result shows.
    int32_t room = kInflatedPayloadLimit + 1 - output->length;
    if (room <= 0) return false;
    int32_t window = room < kWindowSize ? room : kWindowSize;
    BlockReserve(output, window);
    stream->next_out = BlockWritePointer(output);
    stream->avail_out = static_cast<uInt>(window);
    result = inflate(stream, Z_SYNC_FLUSH);
    BlockExtend(output, window - static_cast<int32_t>(stream->avail_out));
  } while (result == Z_OK);
  // Z_BUF_ERROR is the normal end of a packet: all input taken, nothing more
  // to give. A stream end, bad data or anything else leaves the stream unusable.
  if (result != Z_BUF_ERROR || stream->avail_in != 0 || output->length > kInflatedPayloadLimit) return false;
  ReplaceUnread(payload, output);
  return true;
}

// Operations of "none".

void NoneInit(_CompressionMethod* self, int mode, int) {
  FATAL_UNLESS(self != nullptr && (mode == kModeCompress || mode == kModeDecompress));
  self->mode = mode;
}

void NoneDestroy(_CompressionMethod* self) {
  FATAL_UNLESS(self != nullptr);
  MemFree(self);
}

void NoneCompress(_CompressionMethod* self, _Block* payload) {
  FATAL_UNLESS(self != nullptr && self->mode == kModeCompress && payload != nullptr);
}

bool NoneDecompress(_CompressionMethod* self, _Block* payload) {
  FATAL_UNLESS(self != nullptr && self->mode == kModeDecompress && payload != nullptr);
  return true;
}

}  // namespace

_CompressionMethod* CreateCompressionPrototype(const char* name) {
  FATAL_UNLESS(name != nullptr);
  bool none = strcmp(name, kNoneName) == 0;
  bool delayed = strcmp(name, kDelayedZlibName) == 0;
  FATAL_UNLESS(none || delayed || strcmp(name, kZlibName) == 0);
  _CompressionMethod* method = static_cast<_CompressionMethod*>(MemAlloc(sizeof(_CompressionMethod)));
  memset(method, 0, sizeof(_CompressionMethod));
  CopyString(method->name, name, sizeof method->name);
  method->Factory = CompressionFactory;
  method->Keep = none ? CompressionKeep : ZlibKeep;
  method->Init = none ? NoneInit : ZlibInit;
  method->Destroy = none ? NoneDestroy : ZlibDestroy;
  method->Compress = none ? NoneCompress : ZlibCompress;
  method->Decompress = none ? NoneDecompress : ZlibDecompress;
  method->delayed = delayed ? 1 : 0;
  return method;
}
