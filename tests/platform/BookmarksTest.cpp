// The file managers' bookmarks file: a drive's line added and taken away
// while the user's own lines stay as they were.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/bookmarks.h"
#include "tests/support/TestSupport.h"

namespace {

// Adds and removes a drive's line in the GTK bookmarks file, where a line is a folder URI,
// optionally followed by a space and a label. The tests lay out the file under XDG_CONFIG_HOME,
// which must be set, call the add and remove functions and compare the whole text, so a change to
// a neighbouring line shows too. They share one path, so a test that needs a fresh start removes
// or rewrites the file first.
std::string BookmarksPath() { return std::string(getenv("XDG_CONFIG_HOME")) + "/gtk-3.0/bookmarks"; }

void WriteBookmarks(const std::string& text) {
  std::filesystem::create_directories(std::string(getenv("XDG_CONFIG_HOME")) + "/gtk-3.0");
  testsupport::WriteFileText(BookmarksPath(), text);
}

std::string ReadBookmarks() { return testsupport::ReadFileText(BookmarksPath()); }

// A slash at the end is dropped, and bytes outside ASCII are escaped one by one, so the two UTF-8
// bytes of the u with umlaut become %C3%BC. A percent sign must become %25 or decoding would give
// another path; a bare # or ? would end the path part of the URI.
TEST(BookmarksTest, FolderUrisEscapeEverythingButPlainPathCharacters) {
  struct Case {
    const char* folder;
    const char* uri;
  } cases[] = {
      {"/home/ann/Quillmere/Q", "file:///home/ann/Quillmere/Q"},
      {"/home/ann/My Drives/Q/", "file:///home/ann/My%20Drives/Q"},
      {"/home/z\xC3\xBC" "rich/Q", "file:///home/z%C3%BCrich/Q"},
      {"/tmp/a%b#c?d", "file:///tmp/a%25b%23c%3Fd"},
  };
  for (const Case& c : cases) EXPECT_EQ(MakeFolderUri(c.folder), c.uri) << c.folder;
}

TEST(BookmarksTest, AddAndRemoveKeepTheUsersLinesAndTheirOrder) {
  const std::string users =
      "file:///home/ann/Documents\n"
      "sftp://files.example.org/srv Server\n"
      "\n"
      "file:///home/ann/Music%20Box Music Box\n";
  struct Case {
    const char* what;
    std::string before;
    std::string folder;
    std::string label;
    std::string afterAdd;
  } cases[] = {
      {"no file yet", "", "/m/Q", "Work", "file:///m/Q Work\n"},
      {"user lines, last line without a line end", "file:///home/ann/Documents", "/m/Q", "Work",
       "file:///home/ann/Documents\nfile:///m/Q Work\n"},
      {"user lines of every kind", users, "/m/Q", "Work", users + "file:///m/Q Work\n"},
      {"a name with spaces, a folder that needs escaping", users, "/m nt/Q", "My Work Drive",
       users + "file:///m%20nt/Q My Work Drive\n"},
      {"the folder's old line is replaced where it is", "file:///a\nfile:///m/Q Old\nfile:///b\n", "/m/Q", "New",
       "file:///a\nfile:///m/Q New\nfile:///b\n"},
      {"a line end in the name cannot make a line of its own", "", "/m/Q", "Evil\nfile:///etc x",
       "file:///m/Q Evil file:///etc x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this the case with no file yet would find the file left by an earlier test or case.
    std::filesystem::remove(BookmarksPath());
    if (!c.before.empty()) WriteBookmarks(c.before);
    ASSERT_TRUE(AddFileManagerBookmark(c.folder, c.label));
    EXPECT_EQ(ReadBookmarks(), c.afterAdd);
    ASSERT_TRUE(AddFileManagerBookmark(c.folder, c.label));  // a second time changes nothing
    EXPECT_EQ(ReadBookmarks(), c.afterAdd);
    ASSERT_TRUE(RemoveFileManagerBookmark(c.folder));
    // Adding ends an unfinished last line, and removal leaves that line end in place, so the
    // result may be one character longer than before. The word "replaced" in a case's name selects
    // the other expectation below, so it must stay in that name and out of the others.
    std::string expected = c.before;
    if (!expected.empty() && expected.back() != '\n') expected += "\n";
    // The replaced line goes with the drive's own.
    if (std::string(c.what).find("replaced") != std::string::npos) expected = "file:///a\nfile:///b\n";
    EXPECT_EQ(ReadBookmarks(), expected);
  }
}

TEST(BookmarksTest, RemovalFindsTheFolderHoweverItsUriWasEscaped) {
  // A file manager may rewrite the line with its own escaping.
  WriteBookmarks("file:///home/ann/x\nfile:///m%20nt/%51 Work\nfile:///m%20nt/Q/ Work\nfile:///m nt/Q\n");
  // Matching works on the decoded path: %51 is Q and the slash at the end doesn't count, so the
  // second and third lines both name /m nt/Q and both go. In the fourth the bare space ends the
  // URI, which leaves nt/Q as its label.
  ASSERT_TRUE(RemoveFileManagerBookmark("/m nt/Q"));
  EXPECT_EQ(ReadBookmarks(), "file:///home/ann/x\nfile:///m nt/Q\n");  // the last names \"/m\"
}

TEST(BookmarksTest, TheFileKeepsItsModeAndALinkedFileIsWrittenWhereItPoints) {
  std::string target = testsupport::ScratchDirectory() + "/dotfiles-bookmarks";
  testsupport::WriteFileText(target, "file:///home/ann/Documents\n");
  chmod(target.c_str(), 0640);
  std::filesystem::create_directories(std::string(getenv("XDG_CONFIG_HOME")) + "/gtk-3.0");
  // Creating a symlink fails if the name exists. remove takes away a link itself and not its
  // target, which also makes it fit for the cleanup at the end.
  std::filesystem::remove(BookmarksPath());
  std::filesystem::create_symlink(target, BookmarksPath());

  ASSERT_TRUE(AddFileManagerBookmark("/m/Q", "Work"));
  // Replacing the file by renaming a new one over the bookmarks path would turn the link into a
  // plain file.
  EXPECT_TRUE(std::filesystem::is_symlink(BookmarksPath()));
  EXPECT_EQ(testsupport::ReadFileText(target), "file:///home/ann/Documents\nfile:///m/Q Work\n");
  struct stat status;
  ASSERT_EQ(stat(target.c_str(), &status), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions to compare.
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  ASSERT_TRUE(RemoveFileManagerBookmark("/m/Q"));
  EXPECT_EQ(testsupport::ReadFileText(target), "file:///home/ann/Documents\n");
  // No temporary file is left behind.
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(getenv("XDG_CONFIG_HOME")) + "/gtk-3.0"))
    files += entry.path().filename() != "bookmarks";
  EXPECT_EQ(files, 0);
  std::filesystem::remove(BookmarksPath());
}

}  // namespace
