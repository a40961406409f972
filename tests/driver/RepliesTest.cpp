// The daemon's readers of the client's replies: what a listing batch hands
// to the kernel, and the byte counts of reads and writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/Driver.h"
#include "driver/Replies.h"

namespace {

// A listing reply carrying one entry per name, each name as UTF-16LE.
std::vector<uint8_t> ListingReply(const std::vector<std::u16string>& names) {
  std::vector<uint8_t> reply(24 + kReplyEntrySize * names.size(), 0);
  if (reply.size() < kReplyHeaderSize) reply.resize(kReplyHeaderSize);
  StoreLe32(reply.data() + 20, static_cast<uint32_t>(names.size()));
  for (size_t i = 0; i < names.size(); ++i) {
    uint8_t* entry = reply.data() + 24 + kReplyEntrySize * i;
    StoreLe64(entry + 40, 1000 + i);
    StoreLe32(entry + 60, static_cast<uint32_t>(names[i].size() * 2));
    for (size_t k = 0; k < names[i].size(); ++k) StoreLe16(entry + DriverReply::kEntryName + 2 * k, names[i][k]);
  }
  return reply;
}

TEST(RepliesTest, ListingLeavesOutEntriesThatCannotBeNamed) {
  const std::u16string nul(1, u'\0');
  std::vector<std::u16string> names = {u"kept",         u"",           nul + u"hidden", u"cut" + nul + u"off",
                                       u"with/slash",   u"back\\slash", std::u16string(1, static_cast<char16_t>(0xD800)),
                                       std::u16string(128, u'\u00e9'), u"\u00e9t\u00e9"};
  std::vector<_ListedName> listed;
  bool end = true;
  EXPECT_EQ(TakeListingBatch(ListingReply(names), STATUS_SUCCESS, &listed, &end), names.size());
  EXPECT_FALSE(end);
  std::vector<std::string> got;
  for (const _ListedName& name : listed) got.push_back(name.name);
  EXPECT_EQ(got, (std::vector<std::string>{"kept", "\xc3\xa9t\xc3\xa9"}));
  EXPECT_EQ(listed[0].attributes.size, 1000u);
  EXPECT_EQ(listed[1].attributes.size, 1000u + names.size() - 1);
}

TEST(RepliesTest, CountsStayWithinTheRecordAndTheRequest) {
  std::vector<uint8_t> reply(kReplyHeaderSize + 100, 0);
  StoreLe32(reply.data() + 16, 5000);
  EXPECT_EQ(ReadReplyLength(reply, 4096), reply.size() - 20);
  EXPECT_EQ(ReadReplyLength(reply, 50), 50u);
  EXPECT_EQ(WriteReplyLength(reply, 4096), 4096u);
  EXPECT_EQ(WriteReplyLength(reply, 8192), 5000u);
  // A batch that says it holds more entries than the record does.
  std::vector<uint8_t> listing = ListingReply({u"a", u"b"});
  StoreLe32(listing.data() + 20, 40);
  std::vector<_ListedName> listed;
  bool end = false;
  EXPECT_EQ(TakeListingBatch(listing, STATUS_NO_MORE_FILES, &listed, &end), 2u);
  EXPECT_TRUE(end);
  EXPECT_EQ(listed.size(), 2u);
}

}  // namespace
