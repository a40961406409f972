// The daemon's table of the inodes it handed to the kernel: paths, lookup
// counts and forgets, renames and removals of open objects.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/NodeTable.h"

namespace {

_Attributes Folder() {
  _Attributes a;
  a.directory = true;
  return a;
}

_Attributes File(uint64_t size = 0) {
  _Attributes a;
  a.size = size;
  return a;
}

std::string PathOf(NodeTableT& table, uint64_t node) {
  std::string path;
  return table.PathOf(node, &path) ? path : "<none>";
}

// Many names, each looked up several times: a node lives exactly as long as
// the kernel's lookups of it (and the named children below it), and a name
// looked up again is the same node.
TEST(NodeTableTest, LookupsAndForgetsUnderManyNames) {
  NodeTableT table;
  constexpr int kFolders = 20, kFiles = 100, kLookups = 3;
  std::vector<uint64_t> folders, files;
  for (int f = 0; f < kFolders; ++f) {
    uint64_t folder = table.Remember(NodeTableT::kRoot, "d" + std::to_string(f), Folder());
    folders.push_back(folder);
    for (int i = 0; i < kFiles; ++i) {
      std::string name = "f" + std::to_string(i);
      uint64_t node = table.Remember(folder, name, File(i));
      for (int again = 1; again < kLookups; ++again) ASSERT_EQ(table.Remember(folder, name, File(i)), node);
      files.push_back(node);
    }
  }
  EXPECT_EQ(table.Count(), 1u + kFolders + kFolders * kFiles);
  EXPECT_EQ(PathOf(table, files[5 * kFiles + 7]), "/d5/f7");

  // The folders' own lookups go first: their named children hold them.
  for (uint64_t folder : folders) table.Forget(folder, 1);
  EXPECT_EQ(table.Count(), 1u + kFolders + kFolders * kFiles);
  EXPECT_EQ(PathOf(table, files.back()), "/d19/f99");

  // All but one lookup of every file: every node and path stays.
  for (uint64_t node : files) table.Forget(node, kLookups - 1);
  EXPECT_EQ(table.Count(), 1u + kFolders + kFolders * kFiles);
  EXPECT_EQ(PathOf(table, files[kFiles + 1]), "/d1/f1");
  _Attributes seen;
  ASSERT_TRUE(table.Find(folders[3], "f42", &seen));
  EXPECT_EQ(seen.size, 42u);

  // The last lookups: the files go, and with the last file of a folder the
  // folder too. The root stays.
  for (size_t i = 0; i < files.size(); ++i) {
    table.Forget(files[i], 1);
    if (i % kFiles == 0) {
      EXPECT_EQ(PathOf(table, folders[i / kFiles]), "/d" + std::to_string(i / kFiles));
    }
  }
  EXPECT_EQ(table.Count(), 1u);
  EXPECT_EQ(PathOf(table, files[0]), "<none>");
  EXPECT_FALSE(table.Find(folders[0], "f0", &seen));
  table.Forget(NodeTableT::kRoot, 1);
  EXPECT_EQ(PathOf(table, NodeTableT::kRoot), "/");

  // A name known again after it was forgotten is a new node: the kernel
  // never sees a number it let go of come back.
  uint64_t again = table.Remember(NodeTableT::kRoot, "d0", Folder());
  for (uint64_t old : folders) EXPECT_NE(again, old);
}

// Renames move a node and everything below it; a name removed or renamed
// onto while open leaves its node reachable through its open keys only,
// until the last key closes and the kernel forgets it.
TEST(NodeTableTest, RenamesAndRemovalsOfOpenObjects) {
  NodeTableT table;
  uint64_t a = table.Remember(NodeTableT::kRoot, "a", Folder());
  uint64_t b = table.Remember(a, "b", Folder());
  uint64_t file = table.Remember(b, "file", File());
  uint64_t other = table.Remember(NodeTableT::kRoot, "other", File());
  constexpr uint32_t kRead = 0x01, kWrite = 0x02;
  table.Opened(file, 100, kRead);

  table.Move(NodeTableT::kRoot, "a", NodeTableT::kRoot, "z");
  EXPECT_EQ(PathOf(table, file), "/z/b/file");
  std::string path;
  ASSERT_TRUE(table.ChildPath(b, "new", &path));
  EXPECT_EQ(path, "/z/b/new");
  _Attributes seen;
  EXPECT_FALSE(table.Find(NodeTableT::kRoot, "a", &seen));

  // Across folders, onto a name that was taken by an open file. A key is
  // chosen by what it was opened for.
  table.Opened(other, 200, kRead | kWrite);
  table.Opened(other, 300, kRead);
  uint64_t key = 0;
  ASSERT_TRUE(table.BorrowKey(other, &key, kWrite));
  EXPECT_EQ(key, 200u);
  EXPECT_FALSE(table.Return(other, 200)) << "a key given back while open stays open";
  EXPECT_TRUE(table.Closed(other, 300));
  table.Move(b, "file", NodeTableT::kRoot, "other");
  EXPECT_EQ(PathOf(table, file), "/other");
  EXPECT_EQ(PathOf(table, other), "<none>");
  table.Forget(other, 1);

  // A borrowed key released meanwhile is closed when it is given back; it
  // holds the node until then, and is not lent out again.
  ASSERT_TRUE(table.BorrowKey(other, &key)) << "the open key holds the node";
  EXPECT_EQ(key, 200u);
  size_t before = table.Count();
  EXPECT_FALSE(table.Closed(other, 200)) << "closed under a request that borrowed it";
  EXPECT_EQ(table.Count(), before);
  EXPECT_FALSE(table.BorrowKey(other, &key));
  EXPECT_TRUE(table.Return(other, 200)) << "closed once given back";
  EXPECT_EQ(table.Count(), before - 1);

  // Removed while open: reachable by its key, under no name.
  table.Unlink(NodeTableT::kRoot, "other");
  EXPECT_EQ(PathOf(table, file), "<none>");
  ASSERT_TRUE(table.BorrowKey(file, &key));
  EXPECT_EQ(key, 100u);
  EXPECT_FALSE(table.Return(file, 100));
  EXPECT_FALSE(table.BorrowKey(file, &key, kWrite)) << "its only key was opened for reading";
  EXPECT_FALSE(table.Find(NodeTableT::kRoot, "other", &seen));
  uint64_t newer = table.Remember(NodeTableT::kRoot, "other", File(7));
  EXPECT_NE(newer, file) << "a new file under the old name is another node";
  EXPECT_TRUE(table.Closed(file, 100));
  ASSERT_TRUE(table.AttributesOf(file, &seen)) << "the kernel still holds a lookup";
  table.Forget(file, 1);
  EXPECT_FALSE(table.AttributesOf(file, &seen));

  // The folders above the moved file let go once nothing below holds them.
  table.Forget(b, 1);
  table.Forget(a, 1);
  EXPECT_FALSE(table.AttributesOf(b, &seen));
  EXPECT_FALSE(table.AttributesOf(a, &seen));
  EXPECT_EQ(PathOf(table, newer), "/other");

  // A name that comes back as the other kind gets a node of its own.
  uint64_t folder = table.Remember(NodeTableT::kRoot, "other", Folder());
  EXPECT_NE(folder, newer);
  EXPECT_EQ(PathOf(table, folder), "/other");
  EXPECT_EQ(PathOf(table, newer), "<none>");
}

}  // namespace
