// libFuzzer target: reply records as quillmere-fsd reads them
// (driver/Replies.h). The first byte picks what the reply answers (see
// ReplyKind), the next two the bytes a read or write asked for; the rest
// is the record, which, as the daemon does, is taken only when it holds at
// least a reply header.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/Driver.h"
#include "driver/Replies.h"
#include "tests/fuzz/FuzzSupport.h"

using namespace fuzzsupport;

namespace {

[[noreturn]] void Broken(const char* what) {
  fprintf(stderr, "==fuzz== %s\n", what);
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  PrepareProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  _FuzzInput input = MakeFuzzInput(data, size);
  uint8_t kind = TakeByte(&input);
  size_t wanted = static_cast<size_t>(TakeByte(&input)) << 9 | static_cast<size_t>(TakeByte(&input)) << 1;
  std::string rest = TakeRest(&input);
  std::vector<uint8_t> reply(rest.begin(), rest.end());
  if (reply.size() < kReplyHeaderSize) return 0;
  uint32_t status = LoadLe32(reply.data() + 8);
  switch (kind % kReplyKindCount) {
    case ReplyInformation: {
      _Attributes attributes = AttributesFromReply(reply);
      (void)attributes;
      break;
    }
    case ReplyRead:
      if (ReadReplyLength(reply, wanted) > wanted || ReadReplyLength(reply, wanted) > reply.size() - 20)
        Broken("a read counts more bytes than asked or carried");
      break;
    case ReplyWrite:
      if (WriteReplyLength(reply, wanted) > wanted) Broken("a write counts more bytes than asked");
      break;
    case ReplyListing: {
      std::vector<_ListedName> names;
      bool end = false;
      uint32_t count = TakeListingBatch(reply, status, &names, &end);
      if (count > kMaxReplyEntries || 24 + static_cast<size_t>(count) * kReplyEntrySize > reply.size())
        Broken("a batch counts entries the record does not hold");
      if (names.size() > count) Broken("more names than entries");
      for (const _ListedName& listed : names) {
        if (listed.name.empty()) Broken("an entry without a name");
        if (listed.name.find('/') != std::string::npos) Broken("an entry name with a '/'");
        if (listed.name.find_first_of(std::string("\0\\", 2)) != std::string::npos)
          Broken("an entry name with a NUL or a backslash");
        if (listed.name.size() > kMaxNameBytes) Broken("an entry name longer than a name may be");
      }
      break;
    }
  }
  return 0;
}
