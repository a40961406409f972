// What quillmere-fsd takes from the client's reply records (the layout is in
// README.md): an object's attributes, a read's byte count and the entries
// of a listing batch. Every reply the daemon accepts holds at least
// kReplyHeaderSize bytes (shorter ones are dropped when they arrive); the
// readers never look past the record they are given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Seconds since 1970 from a FILETIME.
int64_t SecondsFromFileTime(uint64_t fileTime);

// What the client said of an object: from an information reply or from a
// listing entry.
struct _Attributes {
  bool directory = false;
  uint64_t size = 0;
  int64_t accessTime = 0;
  int64_t modificationTime = 0;
  int64_t changeTime = 0;
};

_Attributes AttributesFromReply(const std::vector<uint8_t>& reply);

// The data bytes of a read reply that count: what it says it carries, at
// most wanted and at most what the record holds after the count.
size_t ReadReplyLength(const std::vector<uint8_t>& reply, size_t wanted);
// The bytes a write reply says were written, at most wanted.
size_t WriteReplyLength(const std::vector<uint8_t>& reply, size_t wanted);

// One named entry of a listing.
struct _ListedName {
  std::string name;  // UTF-8, 1 to 255 bytes, never with a NUL, '/' or '\\'
  _Attributes attributes;
};

// One listing batch, answered with status: appends the entries it carries
// to names, leaving out (with a line on standard error) the ones that
// cannot be named on this side: empty, not UTF-16, longer than 255 bytes in
// UTF-8, or holding a NUL, a '/' or a '\\'. Returns how many entries the batch carried
// (at most a batch, at most what the record holds); *end tells whether the
// listing ends with it.
uint32_t TakeListingBatch(const std::vector<uint8_t>& reply, uint32_t status, std::vector<_ListedName>* names,
                          bool* end);
