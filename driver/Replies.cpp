#include "driver/Replies.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "driver/Driver.h"
#include "platform/codepage.h"

namespace {

_Attributes AttributesFromEntry(const uint8_t* e) {
  _Attributes a;
  a.directory = (LoadLe32(e + DriverReply::kEntryAttributes) & FILE_ATTRIBUTE_DIRECTORY) != 0;
  a.size = LoadLe64(e + DriverReply::kEntryEndOfFile);
  a.accessTime = SecondsFromFileTime(LoadLe64(e + DriverReply::kEntryLastAccessTime));
  a.modificationTime = SecondsFromFileTime(LoadLe64(e + DriverReply::kEntryLastWriteTime));
  a.changeTime = SecondsFromFileTime(LoadLe64(e + DriverReply::kEntryChangeTime));
  return a;
}

// The name of a listing entry as UTF-8. *named is false for a name that
// cannot be a name here: empty, with a separator or a NUL in it (the kernel
// refuses a whole listing with an empty name, and a name cut at a NUL
// would stand for another file), not valid UTF-16 (a lone surrogate would
// become U+FFFD, a name that opens something else), or longer than 255
// bytes in UTF-8.
std::string EntryName(const uint8_t* entry, bool* named) {
  *named = false;
  uint32_t bytes = LoadLe32(entry + DriverReply::kEntryNameBytes);
  int units = static_cast<int>(bytes / 2);
  if (units == 0 || (bytes & 1) || units > static_cast<int>(kMaxEntryNameUnits)) return std::string();
  char16_t wide[kMaxEntryNameUnits];
  for (int k = 0; k < units; ++k) {
    wide[k] = static_cast<char16_t>(entry[DriverReply::kEntryName + 2 * k] | entry[DriverReply::kEntryName + 2 * k + 1] << 8);
    if (wide[k] == 0 || wide[k] == u'/' || wide[k] == u'\\') return std::string();
  }
  char name[3 * kMaxEntryNameUnits + 1];
  int length = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, units, name, sizeof name - 1);
  if (length <= 0 || length > static_cast<int>(kMaxNameBytes)) return std::string();
  *named = true;
  return std::string(name, static_cast<size_t>(length));
}

}  // namespace

int64_t SecondsFromFileTime(uint64_t fileTime) {
  return static_cast<int64_t>(fileTime / 10000000) - 11644473600LL;
}

_Attributes AttributesFromReply(const std::vector<uint8_t>& reply) {
  const uint8_t* r = reply.data();
  _Attributes a;
  a.directory = r[DriverReply::kDirectory] != 0 || (LoadLe32(r + DriverReply::kAttributes) & FILE_ATTRIBUTE_DIRECTORY) != 0;
  a.size = LoadLe64(r + DriverReply::kEndOfFile);
  a.accessTime = SecondsFromFileTime(LoadLe64(r + DriverReply::kLastAccessTime));
  a.modificationTime = SecondsFromFileTime(LoadLe64(r + DriverReply::kLastWriteTime));
  a.changeTime = SecondsFromFileTime(LoadLe64(r + DriverReply::kChangeTime));
  return a;
}

size_t ReadReplyLength(const std::vector<uint8_t>& reply, size_t wanted) {
  return std::min<size_t>(
      {LoadLe32(reply.data() + DriverReply::kByteCount), wanted, reply.size() - DriverReply::kReadData});
}

size_t WriteReplyLength(const std::vector<uint8_t>& reply, size_t wanted) {
  return std::min<size_t>(LoadLe32(reply.data() + DriverReply::kByteCount), wanted);
}

uint32_t TakeListingBatch(const std::vector<uint8_t>& reply, uint32_t status, std::vector<_ListedName>* names,
                          bool* end) {
  *end = reply[DriverReply::kEndOfListing] != 0 || status == STATUS_NO_MORE_FILES;
  uint32_t count = std::min<uint32_t>(LoadLe32(reply.data() + DriverReply::kEntryCount), kMaxReplyEntries);
  count = std::min<uint32_t>(count, static_cast<uint32_t>((reply.size() - DriverReply::kEntries) / kReplyEntrySize));
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* entry = reply.data() + DriverReply::kEntries + kReplyEntrySize * i;
    bool named = false;
    std::string name = EntryName(entry, &named);
    if (!named) {
      fprintf(stderr, "quillmere-fsd: a listing entry of %u bytes is left out: not a usable name\n",
              static_cast<unsigned>(LoadLe32(entry + DriverReply::kEntryNameBytes)));
      continue;
    }
    names->push_back(_ListedName{std::move(name), AttributesFromEntry(entry)});
  }
  return count;
}
