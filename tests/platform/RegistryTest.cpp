/*
 * Tests a registry API of keys, values and handles that keeps each hive in an SQLite file found
 * through environment variables. The fixture points both variables at new temporary directories,
 * so a test starts with empty hives. Checks go through the API itself and, where that cannot show
 * enough, look at the file's mode, its journal files or its rows. The tests that need another
 * process start this same binary again on a single child test, which takes its role and hive from
 * the environment and reports back through its exit code and a log.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry.h"
#include "tests/support/TestSupport.h"

extern char** environ;

namespace {

using testsupport::FileExists;
using testsupport::MakeTempDirectory;

// Child processes: the test binary itself, running one child test whose role
// and hive come from the environment.
pid_t SpawnChild(const std::string& test, const std::string& role, const std::string& home, const std::string& extra,
                 const std::string& log) {
  // The child inherits these through environ, so they must be set before the spawn. They are
  // removed again below: if they stayed, RegistryChild.Run would act as a child when this process
  // itself gets to it, instead of skipping.
  setenv("QUILLMERE_TEST_CHILD", role.c_str(), 1);
  setenv("QUILLMERE_TEST_HOME", home.c_str(), 1);
  setenv("QUILLMERE_TEST_EXTRA", extra.c_str(), 1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The order counts: descriptor 1 is opened on the log first, and only then can 2 be made a copy
  // of it. Both streams then share one file offset and do not overwrite each other.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::string program = "/proc/self/exe";
  std::string filter = "--gtest_filter=" + test;
  // argv wants writable char pointers, which is why the two strings are named locals and not
  // literals.
  char* argv[] = {program.data(), filter.data(), nullptr};
  pid_t pid = -1;
  // posix_spawn returns its error and leaves pid unspecified then, so pid is set back to -1, the
  // value WaitChild turns into a failure.
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  unsetenv("QUILLMERE_TEST_CHILD");
  unsetenv("QUILLMERE_TEST_HOME");
  unsetenv("QUILLMERE_TEST_EXTRA");
  return pid;
}

int WaitChild(pid_t pid) {
  int status = 0;
  // The sign test comes first because waitpid(-1) would wait for any child at all. A child killed
  // by a signal also gives -1, so a crash cannot pass for exit code 0.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Blocks until the file appears (bounded), so that two children start their
// work at the same moment.
bool WaitForFile(const std::string& path) {
  // 2000 rounds of 10 ms give up after about 20 seconds, so a child whose parent died does not
  // wait forever.
  for (int i = 0; i < 2000; ++i) {
    if (FileExists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

mode_t FileMode(const std::string& path) {
  struct stat st;
  // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky, so
  // a regular file of mode 0600 gives 0600. A file that cannot be examined gives 0, which matches
  // none of the modes expected here.
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Create and Open record their handles in the fixture for TearDown, so a test closes by hand only
// those handles it got by calling the API directly.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedHome_ = getenv("QUILLMERE_HOME");
    savedMachine_ = getenv("QUILLMERE_MACHINE_HOME");
    home_ = MakeTempDirectory("user");
    // Only the temporary directory exists at this point, not the two levels below it. The machine
    // hive test relies on that to show that reads make nothing.
    machine_ = MakeTempDirectory("machine") + "/etc/quillmere";  // made on first write
    setenv("QUILLMERE_HOME", home_.c_str(), 1);
    setenv("QUILLMERE_MACHINE_HOME", machine_.c_str(), 1);
  }
  void TearDown() override {
    // Handles are closed while the variables still name this test's directories.
    for (HKEY key : opened_) RegCloseKey(key);
    setenv("QUILLMERE_HOME", savedHome_.c_str(), 1);
    setenv("QUILLMERE_MACHINE_HOME", savedMachine_.c_str(), 1);
  }

  // Uses EXPECT because ASSERT returns without a value and cannot stand in a function that returns
  // one. On failure the caller gets null and the test goes on with the failure recorded.
  HKEY Create(HKEY parent, const char* path, REGSAM access = KEY_ALL_ACCESS) {
    HKEY key = nullptr;
    EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyEx(parent, path, access, &key, nullptr)) << path;
    if (key) opened_.push_back(key);
    return key;
  }
  HKEY Open(HKEY parent, const char* path, REGSAM access = KEY_READ) {
    HKEY key = nullptr;
    EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyEx(parent, path, access, &key)) << path;
    if (key) opened_.push_back(key);
    return key;
  }
  static void SetText(HKEY key, const char* name, const std::string& text) {
    // The size counts the terminator, so "yes" is stored as 4 bytes. Expected strings elsewhere
    // are built with that extra byte for the same reason.
    EXPECT_EQ(ERROR_SUCCESS, RegSetValueExA(key, name, REG_SZ, text.c_str(), static_cast<DWORD>(text.size() + 1)));
  }
  // The stored bytes of a value, or "<error N>".
  static std::string Query(HKEY key, const char* name, DWORD* type = nullptr) {
    // A value longer than 512 bytes comes back as an error text, not cut short.
    char buffer[512];
    DWORD size = sizeof buffer;
    LONG rc = RegQueryValueExA(key, name, type, buffer, &size);
    if (rc != ERROR_SUCCESS) return "<error " + std::to_string(rc) + ">";
    // Built from the returned size, so zero bytes inside the data and a stored terminator stay in
    // the result.
    return std::string(buffer, size);
  }

  std::string home_, machine_;
  std::string savedHome_, savedMachine_;
  std::vector<HKEY> opened_;
};

TEST_F(RegistryTest, CreatesOpensAndClosesKeysWithoutRegardToCase) {
  HKEY key = nullptr;
  DWORD disposition = 0;
  ASSERT_EQ(ERROR_SUCCESS,
            RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\Quillmere\\Sessions", KEY_ALL_ACCESS, &key, &disposition));
  EXPECT_EQ(REG_CREATED_NEW_KEY, disposition);
  EXPECT_EQ(0600u, FileMode(home_ + "/user.db"));
  SetText(key, "Session Name", "first");

  HKEY again = nullptr;
  // Differs from the first path in case and by one trailing backslash, and must still reach the
  // same key.
  ASSERT_EQ(ERROR_SUCCESS,
            RegCreateKeyEx(HKEY_CURRENT_USER, "SOFTWARE\\quillmere\\SESSIONS\\", KEY_ALL_ACCESS, &again, &disposition));
  EXPECT_EQ(REG_OPENED_EXISTING_KEY, disposition);
  EXPECT_EQ(std::string("first", 6), Query(again, "session name"));
  EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(again));

  // Names keep the spelling they were made with.
  HKEY parent = Open(HKEY_CURRENT_USER, "software\\QUILLMERE");
  char name[64];
  DWORD nameSize = sizeof name;
  // The second create spelled the key "SESSIONS"; finding "Sessions" shows that opening an
  // existing key does not rename it.
  ASSERT_EQ(ERROR_SUCCESS, RegEnumKeyEx(parent, 0, name, &nameSize));
  EXPECT_STREQ("Sessions", name);

  // Starts as a non-null dummy so that the check below proves the failed open itself stored null.
  HKEY missing = reinterpret_cast<HKEY>(1);
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyEx(HKEY_CURRENT_USER, "Software\\Nobody", KEY_READ, &missing));
  EXPECT_EQ(nullptr, missing);
  // A leading backslash, an empty component in the middle and a lone backslash are refused; the
  // single trailing one used above is accepted.
  for (const char* bad : {"\\Software", "Software\\\\Quillmere", "\\"})
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegCreateKeyEx(HKEY_CURRENT_USER, bad, KEY_ALL_ACCESS, &missing, nullptr))
        << bad;

  EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(key));
  // A handle that was already closed, or is null, must be reported as invalid. The predefined
  // roots differ: closing one succeeds and it can still be used, as the query after it shows.
  EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(key));
  EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(nullptr));
  EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(HKEY_CURRENT_USER));
  EXPECT_EQ(ERROR_SUCCESS, RegQueryInfoKey(HKEY_CURRENT_USER, nullptr, nullptr));

  // The hive follows the environment at the time a key is opened from a
  // root; keys opened earlier stay with their hive.
  std::string other = MakeTempDirectory("other-user");
  setenv("QUILLMERE_HOME", other.c_str(), 1);
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyEx(HKEY_CURRENT_USER, "Software\\Quillmere", KEY_READ, &missing));
  // disposition is reused here as the subkey count. The earlier handle still sees "Sessions" in
  // the old hive, so it gives 1, while the new hive has no such path.
  EXPECT_EQ(ERROR_SUCCESS, RegQueryInfoKey(parent, &disposition, nullptr));
  EXPECT_EQ(1u, disposition);
  setenv("QUILLMERE_HOME", home_.c_str(), 1);
  EXPECT_EQ(std::string("first", 6), Query(Open(HKEY_CURRENT_USER, "Software\\Quillmere\\Sessions"), "Session Name"));
}

TEST_F(RegistryTest, EnumeratesSubkeysInSortedOrderIgnoringCase) {
  HKEY key = Create(HKEY_CURRENT_USER, "Software\\Quillmere\\Sessions");
  // Made in mixed order and case. Sorting by plain bytes would put "Session 002" and "Zeta" before
  // "alpha2", so the expected list can only come from a comparison that ignores case.
  for (const char* name : {"session 010", "Zeta", "beta", "Session 002", "yacht", "alpha2", "ALPHA"}) Create(key, name);
  Create(key, "zeta");  // the same key again
  const std::vector<std::string> expected = {"ALPHA", "alpha2", "beta", "Session 002", "session 010", "yacht", "Zeta"};

  // values starts at 9 so that the 0 expected below must have been written by the call.
  DWORD subKeys = 0, values = 9;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKey(key, &subKeys, &values));
  EXPECT_EQ(expected.size(), subKeys);
  EXPECT_EQ(0u, values);
  for (DWORD i = 0; i < expected.size(); ++i) {
    char name[261];
    DWORD size = sizeof name;
    ASSERT_EQ(ERROR_SUCCESS, RegEnumKeyEx(key, i, name, &size)) << i;
    EXPECT_EQ(expected[i], name);
    // On return the size leaves out the terminator, while the size passed in has to include it:
    // "ALPHA" returns 5 but needs room for 6.
    EXPECT_EQ(expected[i].size(), size);
  }
  char name[261];
  DWORD size = sizeof name;
  // Indexes run from 0 to 6 for the seven keys, so 7 is the first one past the end. Callers can
  // loop until this code appears.
  EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumKeyEx(key, static_cast<DWORD>(expected.size()), name, &size));

  // "session 010" at index 4: its 11 characters need 12 with the terminator.
  size = 11;
  EXPECT_EQ(ERROR_MORE_DATA, RegEnumKeyEx(key, 4, name, &size));
  size = 12;
  EXPECT_EQ(ERROR_SUCCESS, RegEnumKeyEx(key, 4, name, &size));
  EXPECT_STREQ("session 010", name);

  SetText(key, "One", "1");
  SetText(key, "Two", "2");
  SetText(key, "two", "2 again");
  // "two" replaced "Two", so three writes leave two values.
  ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKey(key, nullptr, &values));
  EXPECT_EQ(2u, values);
}

TEST_F(RegistryTest, StoresValuesAndFollowsTheQuerySizeRules) {
  HKEY key = Create(HKEY_CURRENT_USER, "Software\\Quillmere\\Values");
  const DWORD port = 22;
  // The bytes carry explicit lengths because several contain zeros, at which a plain literal would
  // be cut. The cases cover text with and without a terminator, binary data with zeros at both
  // ends, an empty value and the unnamed default value.
  struct Case {
    const char* name;
    DWORD type;
    std::string bytes;
  } cases[] = {
      {"Session Name", REG_SZ, std::string("drive one\0", 10)},
      {"Unterminated", REG_SZ, "abc"},
      {"ImagePath", REG_EXPAND_SZ, std::string("system32\\DRIVERS\\Quillmere.sys\0", 31)},
      {"Hostkey", REG_BINARY, std::string("\0\x01\xff\0", 4)},
      {"Port", REG_DWORD, std::string(reinterpret_cast<const char*>(&port), 4)},
      {"Empty", REG_BINARY, ""},
      {"", REG_SZ, std::string("default\0", 8)},
  };
  // All the values are stored before the first is read, so each query has to find its own among
  // the others.
  for (const Case& c : cases)
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, c.name, c.type, c.bytes.data(), static_cast<DWORD>(c.bytes.size())));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Values that no case uses. With a null buffer the incoming size must not matter: the call
    // succeeds and replaces 12345 with the stored size.
    DWORD type = 99, size = 12345;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, c.name, &type, nullptr, &size));
    EXPECT_EQ(c.type, type);
    EXPECT_EQ(c.bytes.size(), size);
    // With no outputs at all the query serves as a plain test that the value exists.
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, c.name, nullptr, nullptr, nullptr));

    // Four guard bytes follow the data. "drive one" with its terminator takes 10 bytes of a
    // 14-byte buffer, so buffer[10] must still be '#' after a read with the exact size.
    std::string buffer(c.bytes.size() + 4, '#');
    size = static_cast<DWORD>(c.bytes.size());
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, c.name, nullptr, buffer.data(), &size));
    EXPECT_EQ(c.bytes, buffer.substr(0, size));
    EXPECT_EQ('#', buffer[c.bytes.size()]);  // nothing written past the data

    if (!c.bytes.empty()) {
      // One byte too few: the call fails, but still reports the type and the full size, so a
      // caller can grow its buffer and ask again. The empty value is left out because its size
      // cannot be reduced.
      size = static_cast<DWORD>(c.bytes.size() - 1);
      type = 99;
      EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueExA(key, c.name, &type, buffer.data(), &size));
      EXPECT_EQ(c.bytes.size(), size);
      EXPECT_EQ(c.type, type);
    }
  }

  // A null name means the same default value that was stored under the empty name.
  EXPECT_EQ(std::string("default\0", 8), Query(key, nullptr));
  // The three bytes come back as they were stored; no terminator is added for the caller.
  EXPECT_EQ(std::string("abc"), Query(key, "UNTERMINATED"));
  EXPECT_EQ("<error 2>", Query(key, "Missing"));
  DWORD size = 0;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExA(key, "Missing", nullptr, nullptr, &size));

  // A value set again takes the new type and data.
  SetText(key, "PORT", "twenty-two");
  DWORD type = 0;
  // Written as "PORT" and read as "Port", so the write replaced the DWORD and did not add a second
  // value.
  EXPECT_EQ(std::string("twenty-two", 11), Query(key, "Port", &type));
  EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);

  char buffer[4];
  // A buffer without a size is refused because the call could not know how much to write. Likewise
  // null data is refused when the size says there are bytes to read.
  EXPECT_EQ(ERROR_INVALID_PARAMETER, RegQueryValueExA(key, "Port", nullptr, buffer, nullptr));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, RegSetValueExA(key, "Null", REG_BINARY, nullptr, 4));
}

TEST_F(RegistryTest, WideStringsKeepTheirCharactersThroughUtf8) {
  HKEY key = Create(HKEY_CURRENT_USER, "Software\\Quillmere\\Sessions\\Session 000");
  const std::u16string path = u"C:\\Ümlaut\\ä€😀.ico";
  // The path is 18 UTF-16 units, as the emoji takes a surrogate pair; with the terminator that
  // makes 19 units or 38 bytes. The same text in UTF-8 takes 25 bytes, so the wide query must
  // report the converted size and not the stored one.
  const DWORD wideSize = static_cast<DWORD>((path.size() + 1) * sizeof(char16_t));
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, "Icon Path", REG_SZ, path.c_str(), wideSize));

  // Kept as UTF-8 with the terminator the caller gave.
  EXPECT_EQ(std::string("C:\\Ümlaut\\ä€😀.ico") + '\0', Query(key, "Icon Path"));

  DWORD type = 0, size = 0;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, "Icon Path", &type, nullptr, &size));
  EXPECT_EQ(wideSize, size);
  EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
  char16_t wide[261];
  // One unit short, 36 bytes instead of 38. The size handed back must again be in UTF-16 bytes.
  size = wideSize - 2;
  EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueExW(key, "Icon Path", nullptr, wide, &size));
  EXPECT_EQ(wideSize, size);
  size = sizeof wide;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, "Icon Path", nullptr, wide, &size));
  EXPECT_EQ(wideSize, size);
  EXPECT_EQ(path, std::u16string(wide));

  // UTF-8 written through the "A" side reads back as UTF-16; binary data is
  // never converted; a lone surrogate survives the trip.
  SetText(key, "Greeting", "Grüße");
  size = sizeof wide;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, "Greeting", nullptr, wide, &size));
  // size counts bytes with the terminator: 12 / 2 - 1 gives the 5 characters of the text.
  EXPECT_EQ(u"Grüße", std::u16string(wide, size / 2 - 1));
  EXPECT_EQ(12u, size);

  const char16_t raw[] = {0x00FC, 0x0041};
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, "Raw", REG_BINARY, raw, sizeof raw));
  // REG_BINARY skips the conversion even on the wide side, so the narrow query sees the same four
  // bytes.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw), sizeof raw), Query(key, "Raw"));

  // 0xD800 is a high surrogate that needs a low one after it, and 'x' is not one. Strict UTF-8 has
  // no form for it, so a strict converter would replace or refuse it.
  const char16_t lone[] = {0xD800, u'x', 0};
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, "Lone", REG_SZ, lone, sizeof lone));
  size = sizeof wide;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, "Lone", nullptr, wide, &size));
  // Checked before the memcmp, so that the comparison covers only bytes the query wrote.
  ASSERT_EQ(sizeof lone, size);
  EXPECT_EQ(0, memcmp(lone, wide, sizeof lone));

  // Three bytes are one and a half UTF-16 units, so the size is refused before it could split a
  // character.
  EXPECT_EQ(ERROR_INVALID_PARAMETER, RegSetValueExW(key, "Odd", REG_SZ, path.c_str(), 3));
}

TEST_F(RegistryTest, DeletesValuesKeysAndTrees) {
  HKEY tree = Create(HKEY_CURRENT_USER, "Software\\Quillmere\\Tree");
  // Creating a deep path also makes the keys on the way, so this leaves A with A1 and A2 below it,
  // A1x below A1, and B beside A.
  for (const char* path : {"A\\A1\\A1x", "A\\A2", "B"}) SetText(Create(tree, path), "Inside", path);
  SetText(tree, "Keep", "k");

  EXPECT_EQ(ERROR_SUCCESS, RegDeleteValue(tree, "KEEP"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteValue(tree, "Keep"));

  EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKey(tree, "A"));  // it has subkeys
  // B has a value but no subkeys, and that is enough for RegDeleteKey; values do not hold a key
  // back.
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteKey(tree, "b"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteKey(tree, "B"));
  HKEY gone = nullptr;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyEx(tree, "B", KEY_READ, &gone));

  // Deletes from the root by a path in another case, while the open handle to the parent stays
  // valid and sees the change.
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteTree(HKEY_CURRENT_USER, "software\\quillmere\\tree\\a"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyEx(tree, "A\\A1", KEY_READ, &gone));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteTree(tree, "A"));
  DWORD subKeys = 9, values = 9;
  // A and B are both gone, by different calls. The presets of 9 make sure the counts were really
  // filled in.
  ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKey(tree, &subKeys, &values));
  EXPECT_EQ(0u, subKeys);

  // Without a subkey everything below the key goes, values included; the
  // key itself stays.
  SetText(Create(tree, "C\\D"), "Deep", "d");
  SetText(tree, "Top", "t");
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteTree(tree, nullptr));
  ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKey(tree, &subKeys, &values));
  EXPECT_EQ(0u, subKeys);
  EXPECT_EQ(0u, values);
  // Opens the key afresh by path, since the old handle alone would not prove that the path still
  // leads to it.
  Open(HKEY_CURRENT_USER, "Software\\Quillmere\\Tree");
  // A list rewritten after the delete starts from nothing.
  HKEY recreated = Create(tree, "C");
  ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKey(recreated, &subKeys, &values));
  EXPECT_EQ(0u, subKeys + values);

  // Emptying the whole hive leaves no rows behind in the file: lists are
  // rewritten on every save, so anything left over would pile up.
  SetText(Create(tree, "E\\F\\G"), "Deep", "g");
  // A predefined root with no subkey empties the whole hive. Unlike the case above, the tree key
  // is now itself below the emptied key, so its handle reports a deleted key.
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteTree(HKEY_CURRENT_USER, nullptr));
  EXPECT_EQ(ERROR_KEY_DELETED, RegQueryInfoKey(tree, &subKeys, &values));
  // Reads the tables with the sqlite3 tool because rows without a parent could not be reached
  // through the API. Adding both counts gives a single number that must be 0.
  testsupport::CommandResult rows = testsupport::RunCommand(
      {"sqlite3", home_ + "/user.db", "SELECT (SELECT COUNT(*) FROM keys) + (SELECT COUNT(*) FROM vals);"});
  EXPECT_EQ("0\n", rows.out) << rows.err;
}

TEST_F(RegistryTest, HandleOfDeletedKeyReportsKeyDeleted) {
  HKEY doomed = Create(HKEY_CURRENT_USER, "Software\\Doomed\\Child");
  SetText(doomed, "Value", "v");
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteTree(HKEY_CURRENT_USER, "Software\\Doomed"));
  // The same path made again is a new key; the old handle does not reach it.
  Create(HKEY_CURRENT_USER, "Software\\Doomed\\Child");

  char buffer[64];
  DWORD size = sizeof buffer;
  DWORD count = 0;
  HKEY sub = nullptr;
  // The elements of a braced list are evaluated in order, so the index printed on failure names
  // the call. A handle that looked its key up by path would reach the new key here and succeed.
  const LONG results[] = {
      RegSetValueExA(doomed, "Value", REG_SZ, "w", 2),
      RegQueryValueExA(doomed, "Value", nullptr, buffer, &size),
      RegDeleteValue(doomed, "Value"),
      RegEnumKeyEx(doomed, 0, buffer, &size),
      RegQueryInfoKey(doomed, &count, nullptr),
      RegCreateKeyEx(doomed, "Sub", KEY_ALL_ACCESS, &sub, nullptr),
      RegOpenKeyEx(doomed, nullptr, KEY_READ, &sub),
      RegDeleteTree(doomed, nullptr),
      RegDeleteKey(doomed, ""),
  };
  for (size_t i = 0; i < std::size(results); ++i) EXPECT_EQ(ERROR_KEY_DELETED, results[i]) << "operation " << i;
  // The failed create and the failed open must not leave a handle behind.
  EXPECT_EQ(nullptr, sub);
}

TEST_F(RegistryTest, ReadOnlyHandleRefusesWrites) {
  HKEY writer = Create(HKEY_CURRENT_USER, "Software\\Quillmere");
  Create(writer, "Sub");
  SetText(writer, "Kept", "yes");
  HKEY reader = Open(HKEY_CURRENT_USER, "Software\\Quillmere", KEY_READ);

  HKEY sub = nullptr;
  const char16_t wide[] = u"x";
  // Each call would change the key or what lies below it. Creating "New" asks only for KEY_READ,
  // but adding a subkey writes to the parent, so the parent handle's rights decide.
  const LONG results[] = {
      RegSetValueExA(reader, "Kept", REG_SZ, "no", 3),
      RegSetValueExW(reader, "Wide", REG_SZ, wide, sizeof wide),
      RegDeleteValue(reader, "Kept"),
      RegCreateKeyEx(reader, "New", KEY_READ, &sub, nullptr),
      RegDeleteTree(reader, nullptr),
      RegDeleteTree(reader, "Sub"),
      RegDeleteKey(reader, "Sub"),
  };
  for (size_t i = 0; i < std::size(results); ++i) EXPECT_EQ(ERROR_ACCESS_DENIED, results[i]) << "operation " << i;

  EXPECT_EQ(std::string("yes", 4), Query(reader, "Kept"));
  DWORD subKeys = 0;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKey(reader, &subKeys, nullptr));
  // One subkey means that "New" was not made and that "Sub" outlived both attempts to delete it.
  EXPECT_EQ(1u, subKeys);
  // An existing subkey opens through it.
  EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyEx(reader, "Sub", KEY_READ, &sub, nullptr));
  EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(sub));
}

TEST_F(RegistryTest, MachineHiveIsEmptyWhenMissingAndRefusesWritesWhenReadOnly) {
  // Reading a hive that does not exist makes nothing.
  HKEY key = nullptr;
  char name[64];
  DWORD size = sizeof name, subKeys = 9, values = 9;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillmere", KEY_READ, &key));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExA(HKEY_LOCAL_MACHINE, "Install_Dir", nullptr, nullptr, &size));
  EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumKeyEx(HKEY_LOCAL_MACHINE, 0, name, &size));
  ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKey(HKEY_LOCAL_MACHINE, &subKeys, &values));
  EXPECT_EQ(0u, subKeys + values);
  // Neither the failed lookups nor the successful count may create the directory as a side effect.
  EXPECT_FALSE(FileExists(machine_));

  HKEY machine = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillmere");
  SetText(machine, "Install_Dir", "/opt/quillmere");
  // The first write makes the missing directories and the file, both private to the owner.
  EXPECT_EQ(0700u, FileMode(machine_));
  EXPECT_EQ(0600u, FileMode(machine_ + "/machine.db"));

  // As for a user who is not an administrator.
  ASSERT_EQ(0, chmod((machine_ + "/machine.db").c_str(), 0444));
  const DWORD one = 1;
  HKEY refused = nullptr;
  // Write access is refused when the key is opened, not at the first write. The second call asks
  // only to read, but its key is missing and would have to be made. The last three go through the
  // predefined root, where no open took place that could have refused.
  const LONG results[] = {
      RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillmere", KEY_ALL_ACCESS, &refused, nullptr),
      RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Other", KEY_READ, &refused, nullptr),
      RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillmere", KEY_WRITE, &refused),
      RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillmere", KEY_SET_VALUE, &refused),
      RegSetValueExA(HKEY_LOCAL_MACHINE, "Auto_Update", REG_DWORD, &one, sizeof one),
      RegDeleteTree(HKEY_LOCAL_MACHINE, "SOFTWARE"),
      RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillmere"),
  };
  for (size_t i = 0; i < std::size(results); ++i) EXPECT_EQ(ERROR_ACCESS_DENIED, results[i]) << "operation " << i;
  EXPECT_EQ(nullptr, refused);
  // Reading must go on working in the read-only hive after all the refusals.
  EXPECT_EQ(std::string("/opt/quillmere", 15), Query(Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillmere"), "Install_Dir"));
  // The user's hive is not affected.
  SetText(Create(HKEY_CURRENT_USER, "Software\\Quillmere"), "Hide Directory Option", "1");

  // A hive that would have to be made in a directory the caller cannot
  // write is refused too, and nothing is made.
  std::string locked = MakeTempDirectory("locked");
  ASSERT_EQ(0, chmod(locked.c_str(), 0555));
  // In the first case the directory exists but the file cannot be made in it; in the second even
  // the directory cannot be made.
  for (const std::string& home : {locked, locked + "/below"}) {
    setenv("QUILLMERE_MACHINE_HOME", home.c_str(), 1);
    EXPECT_EQ(ERROR_ACCESS_DENIED,
              RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillmere", KEY_ALL_ACCESS, &refused, nullptr))
        << home;
    EXPECT_FALSE(FileExists(home + "/machine.db"));
  }
  chmod(locked.c_str(), 0700);
}

// An installed machine hive is readable by every user; the writers that come
// after the installer keep it so, with a rollback journal and no WAL files
// (WAL readers need write access to the shared-memory file).
TEST_F(RegistryTest, AHiveOthersMayReadKeepsARollbackJournal) {
  SetText(Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillmere"), "Install_Dir", "/opt/quillmere");
  const std::string hive = machine_ + "/machine.db";
  EXPECT_TRUE(FileExists(hive + "-wal"));  // private: WAL

  std::string shared = MakeTempDirectory("shared");
  ASSERT_EQ(0, chmod(shared.c_str(), 0755));
  std::string copy = shared + "/machine.db";
  {
    sqlite3* from = nullptr;
    sqlite3* to = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(hive.c_str(), &from));
    // VACUUM INTO writes one complete database. Copying the main file alone could miss changes
    // that are still in the WAL file.
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(from, ("VACUUM INTO '" + copy + "'").c_str(), nullptr, nullptr, nullptr));
    sqlite3_close(from);
    ASSERT_EQ(SQLITE_OK, sqlite3_open(copy.c_str(), &to));
    // The copy must be in rollback mode and closed before the registry opens it, as the test is
    // about whether the next writer leaves that mode alone.
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(to, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr));
    sqlite3_close(to);
  }
  // Group and others may read this file, unlike the 0600 hive made above.
  ASSERT_EQ(0, chmod(copy.c_str(), 0644));
  setenv("QUILLMERE_MACHINE_HOME", shared.c_str(), 1);
  // This write is the one under test. A writer that switched the hive to WAL would leave the mode
  // changed in the file, and the checks below would see it.
  SetText(Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillmere"), "Auto_Update", "1");
  EXPECT_EQ(std::string("/opt/quillmere", 15), Query(Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillmere"), "Install_Dir"));
  EXPECT_FALSE(FileExists(copy + "-wal"));
  EXPECT_FALSE(FileExists(copy + "-shm"));
  EXPECT_EQ(0644u, FileMode(copy));
  sqlite3* check = nullptr;
  // A separate read-only connection, so that the check cannot alter the mode it reports.
  ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(copy.c_str(), &check, SQLITE_OPEN_READONLY, nullptr));
  std::string mode;
  sqlite3_exec(
      check, "PRAGMA journal_mode",
      [](void* out, int, char** values, char**) {
        *static_cast<std::string*>(out) = values[0] ? values[0] : "";
        // Any other value would make sqlite3_exec stop with an error. If the query fails, mode
        // stays empty and the comparison below fails.
        return 0;
      },
      &mode, nullptr);
  sqlite3_close(check);
  EXPECT_EQ(mode, "delete");
}

// Runs inside a child process started by the tests below.
TEST(RegistryChild, Run) {
  // This test does without the RegistryTest fixture, whose SetUp would put an empty directory in
  // place of the parent's hive. In an ordinary run there is no role and the test skips itself.
  const char* role = getenv("QUILLMERE_TEST_CHILD");
  if (!role) GTEST_SKIP() << "runs only as a child of another registry test";
  setenv("QUILLMERE_HOME", getenv("QUILLMERE_TEST_HOME"), 1);
  std::string extra = getenv("QUILLMERE_TEST_EXTRA");

  if (strcmp(role, "persist") == 0) {
    HKEY key = nullptr;
    // Opens and does not create, so the child fails unless the parent's key is already visible to
    // another process.
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyEx(HKEY_CURRENT_USER, "Software\\Quillmere\\Shared", KEY_ALL_ACCESS, &key));
    char buffer[64];
    DWORD size = sizeof buffer;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "From Parent", nullptr, buffer, &size));
    EXPECT_EQ(std::string("hello", 6), std::string(buffer, size));
    const DWORD seven = 7;
    EXPECT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "From Child", REG_DWORD, &seven, sizeof seven));
    HKEY sub = nullptr;
    EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyEx(key, "Made By Child", KEY_ALL_ACCESS, &sub, nullptr));
    RegCloseKey(sub);
    RegCloseKey(key);
    // Keeps this role from running into the writer's part below.
    return;
  }

  ASSERT_STREQ("writer", role);
  // extra: "<worker>:<go file>"
  std::string worker = extra.substr(0, extra.find(':'));
  ASSERT_TRUE(WaitForFile(extra.substr(extra.find(':') + 1)));
  constexpr int kThreads = 2;
  constexpr int kItems = 150;
  // One slot per thread, so the counters need no lock. The test reads them only after the threads
  // are joined.
  int failures[kThreads] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; what is captured by reference
    // outlives the threads, since they are joined below.
    threads.emplace_back([&, t] {
      std::string owner = "W" + worker + " T" + std::to_string(t);
      for (int i = 0; i < kItems; ++i) {
        char item[32];
        // Three digits keep the names at one length, "Item 007". The parent builds the same names
        // to look them up.
        snprintf(item, sizeof item, "Item %03d", i);
        HKEY shared = nullptr, own = nullptr;
        // Every worker makes the same deep path at once.
        if (RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\Quillmere\\Race\\Shared\\Deep", KEY_ALL_ACCESS, &shared,
                           nullptr) != ERROR_SUCCESS) {
          ++failures[t];
          continue;
        }
        // Names such as "W0 T1 Item 042" are unique over both processes and serve as the value
        // too, so a lost or mixed-up write can be told from the value alone.
        std::string name = owner + " " + item;
        if (RegSetValueExA(shared, name.c_str(), REG_SZ, name.c_str(), static_cast<DWORD>(name.size() + 1)) !=
            ERROR_SUCCESS)
          ++failures[t];
        RegCloseKey(shared);
        std::string path = "Software\\Quillmere\\Race\\" + owner + "\\" + item;
        DWORD index = static_cast<DWORD>(i);
        // The value is written only if the key was made. After a failure own is null, and closing
        // null merely returns an error.
        if (RegCreateKeyEx(HKEY_CURRENT_USER, path.c_str(), KEY_ALL_ACCESS, &own, nullptr) != ERROR_SUCCESS ||
            RegSetValueExA(own, "Index", REG_DWORD, &index, sizeof index) != ERROR_SUCCESS)
          ++failures[t];
        RegCloseKey(own);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(0, failures[t]) << "thread " << t;
}

TEST_F(RegistryTest, PersistsAcrossProcesses) {
  HKEY key = Create(HKEY_CURRENT_USER, "Software\\Quillmere\\Shared");
  SetText(key, "From Parent", "hello");
  std::string log = home_ + "/child.log";
  // Blocks until the child has finished, so its writes are complete before the checks start.
  int code = WaitChild(SpawnChild("RegistryChild.Run", "persist", home_, "", log));
  ASSERT_EQ(0, code) << testsupport::ReadFileText(log);

  DWORD type = 0;
  const DWORD seven = 7;
  // key was opened before the child ran, so this also shows that an open handle sees what another
  // process wrote later.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&seven), 4), Query(key, "From Child", &type));
  EXPECT_EQ(static_cast<DWORD>(REG_DWORD), type);
  Open(key, "Made By Child");
}

TEST_F(RegistryTest, TwoProcessesWritingAtOnceLoseNothing) {
  std::string go = home_ + "/go";
  pid_t children[2];
  std::string logs[2];
  for (int w = 0; w < 2; ++w) {
    logs[w] = home_ + "/writer" + std::to_string(w) + ".log";
    children[w] = SpawnChild("RegistryChild.Run", "writer", home_, std::to_string(w) + ":" + go, logs[w]);
    // Stops here if a child did not start, because the counts below need the work of both.
    ASSERT_GT(children[w], 0);
  }
  // Written only after both children are spawned; they poll for this file and so begin to write at
  // about the same time.
  testsupport::WriteFileText(go, "go");
  for (int w = 0; w < 2; ++w) {
    int code = WaitChild(children[w]);
    EXPECT_EQ(0, code) << testsupport::ReadFileText(logs[w]);
  }

  // kThreads and kItems must match the constants in RegistryChild.Run, and kWorkers the number of
  // children started above.
  constexpr int kWorkers = 2, kThreads = 2, kItems = 150;
  HKEY race = Open(HKEY_CURRENT_USER, "Software\\Quillmere\\Race");
  DWORD subKeys = 0, values = 0;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKey(race, &subKeys, nullptr));
  // 1 + 2 * 2 = 5. More would mean that racing creates had made "Shared" twice.
  EXPECT_EQ(1u + kWorkers * kThreads, subKeys);  // "Shared" and one key per thread
  HKEY shared = Open(race, "Shared\\Deep");
  ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKey(shared, &subKeys, &values));
  // 2 * 2 * 150 = 600 values in the one key that all the threads wrote to.
  EXPECT_EQ(static_cast<DWORD>(kWorkers * kThreads * kItems), values);

  // Counts mismatches instead of expecting each item, as a broken run could otherwise print up to
  // 1200 failures.
  int wrong = 0;
  for (int w = 0; w < kWorkers; ++w) {
    for (int t = 0; t < kThreads; ++t) {
      std::string owner = "W" + std::to_string(w) + " T" + std::to_string(t);
      HKEY own = Open(race, owner.c_str());
      ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKey(own, &subKeys, nullptr));
      EXPECT_EQ(static_cast<DWORD>(kItems), subKeys) << owner;
      for (int i = 0; i < kItems; ++i) {
        char item[32];
        snprintf(item, sizeof item, "Item %03d", i);
        std::string name = owner + " " + item;
        // The stored text includes its terminator, so one is added to the name before comparing.
        if (Query(shared, name.c_str()) != name + '\0') ++wrong;
        HKEY itemKey = nullptr;
        DWORD index = 0, size = sizeof index;
        // The order matters: the value is read only through a handle that opened, and index is
        // compared only after a successful read. For item 0 the preset would match by itself, so
        // the return codes have to decide.
        if (RegOpenKeyEx(own, item, KEY_READ, &itemKey) != ERROR_SUCCESS ||
            RegQueryValueExA(itemKey, "Index", nullptr, &index, &size) != ERROR_SUCCESS ||
            index != static_cast<DWORD>(i))
          ++wrong;
        // Closed at once, so that the 600 item handles do not pile up until TearDown.
        RegCloseKey(itemKey);
      }
    }
  }
  EXPECT_EQ(0, wrong);

  // Lets SQLite check the file itself, since damage to its pages or indexes need not show in the
  // lookups above.
  testsupport::CommandResult check =
      testsupport::RunCommand({"sqlite3", home_ + "/user.db", "PRAGMA integrity_check;"});
  EXPECT_EQ(0, check.exitCode) << check.err;
  EXPECT_EQ("ok\n", check.out);
}

}  // namespace
