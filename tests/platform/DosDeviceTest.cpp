#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/dosdevice.h"
#include "tests/support/TestSupport.h"

namespace {

const char kTarget[] = "\\Device\\Quillmere\\;X:\\Quillmere0\\Root";

// The target of a name, or "<none>" with the last error kept.
std::string Query(const char* name, DWORD* error = nullptr) {
  char buffer[512];
  SetLastError(0);
  DWORD n = QueryDosDeviceA(name, buffer, sizeof buffer);
  if (error) *error = GetLastError();
  if (n == 0) return "<none>";
  EXPECT_GE(n, 2u);
  EXPECT_EQ('\0', buffer[n - 1]);
  EXPECT_EQ('\0', buffer[n - 2]);
  return std::string(buffer, n - 2);
}

std::string List() {
  char buffer[512];
  DWORD n = QueryDosDeviceA(nullptr, buffer, sizeof buffer);
  EXPECT_NE(0u, n);
  return std::string(buffer, n);
}

class DosDeviceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char* name : {"D:", "X:", "Y:", "Z:", "Q:"}) DefineDosDeviceA(DDD_REMOVE_DEFINITION, name, nullptr);
  }
};

TEST_F(DosDeviceTest, DefineQueryAndList) {
  EXPECT_EQ(std::string("\0", 1), List());
  ASSERT_TRUE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, "x:", kTarget));
  EXPECT_EQ(kTarget, Query("X:"));
  EXPECT_EQ(kTarget, Query("x:"));

  // Kept the way Wine keeps them: a link whose text is the raw target, which
  // any program of the user can read.
  std::string link = std::string(getenv("QUILLMERE_RUNTIME")) + "/dosdevices/X:";
  testsupport::CommandResult read = testsupport::RunCommand({"readlink", link});
  EXPECT_EQ(0, read.exitCode);
  EXPECT_EQ(std::string(kTarget) + "\n", read.out);

  // Exactly the room for the target and its two terminators.
  char buffer[64];
  DWORD size = sizeof kTarget + 1;
  EXPECT_EQ(size, QueryDosDeviceA("X:", buffer, size));
  SetLastError(0);
  EXPECT_EQ(0u, QueryDosDeviceA("X:", buffer, size - 1));
  EXPECT_EQ(DWORD(ERROR_INSUFFICIENT_BUFFER), GetLastError());

  DWORD error = 0;
  EXPECT_EQ("<none>", Query("Y:", &error));
  EXPECT_EQ(DWORD(ERROR_FILE_NOT_FOUND), error);

  // A DOS path target is kept in its NT form.
  ASSERT_TRUE(DefineDosDeviceA(0, "d:", "C:\\work"));
  EXPECT_EQ("\\??\\C:\\work", Query("D:"));
  EXPECT_EQ(std::string("D:\0X:\0\0", 7), List());
}

TEST_F(DosDeviceTest, DefiningADefinedNameIsRefused) {
  ASSERT_TRUE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, "X:", kTarget));
  SetLastError(0);
  EXPECT_FALSE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, "x:", "\\Device\\Other"));
  EXPECT_EQ(DWORD(ERROR_ALREADY_EXISTS), GetLastError());
  EXPECT_EQ(kTarget, Query("X:"));
}

TEST_F(DosDeviceTest, Removal) {
  const DWORD exact = DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE;
  const struct {
    const char* what;
    DWORD flags;
    const char* target;
    bool removed;
  } cases[] = {
      {"exact match", exact, kTarget, true},
      {"exact match, other target", exact, "\\Device\\Other", false},
      {"exact match, a prefix only", exact, "\\Device\\Quillmere", false},
      {"exact match, other case", exact, "\\device\\quillmere\\;x:\\quillmere0\\root", false},
      {"prefix match", DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION, "\\Device\\Quillmere", true},
      {"prefix match, other target", DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION, "\\Device\\Other", false},
      {"no target", DDD_REMOVE_DEFINITION, nullptr, true},
      {"no broadcast", exact | DDD_NO_BROADCAST_SYSTEM, kTarget, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, "X:", kTarget));
    SetLastError(0);
    EXPECT_EQ(c.removed ? TRUE : FALSE, DefineDosDeviceA(c.flags, "x:", c.target));
    EXPECT_EQ(c.removed ? DWORD(0) : DWORD(ERROR_FILE_NOT_FOUND), GetLastError());
    EXPECT_EQ(c.removed ? "<none>" : kTarget, Query("X:"));
    DefineDosDeviceA(DDD_REMOVE_DEFINITION, "X:", nullptr);
  }
  SetLastError(0);
  EXPECT_FALSE(DefineDosDeviceA(exact, "X:", kTarget));
  EXPECT_EQ(DWORD(ERROR_FILE_NOT_FOUND), GetLastError());
}

TEST_F(DosDeviceTest, BadArgumentsFail) {
  const struct {
    const char* what;
    DWORD flags;
    const char* name;
    const char* target;
  } cases[] = {
      {"no name", DDD_RAW_TARGET_PATH, nullptr, kTarget},
      {"empty name", DDD_RAW_TARGET_PATH, "", kTarget},
      {"name with a slash", DDD_RAW_TARGET_PATH, "a/b", kTarget},
      {"dot name", DDD_RAW_TARGET_PATH, "..", kTarget},
      {"no target", DDD_RAW_TARGET_PATH, "X:", nullptr},
      {"empty target", DDD_RAW_TARGET_PATH, "X:", ""},
      {"unknown flag", DDD_RAW_TARGET_PATH | 0x10, "X:", kTarget},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetLastError(0);
    EXPECT_FALSE(DefineDosDeviceA(c.flags, c.name, c.target));
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
  }
  EXPECT_EQ(std::string("\0", 1), List());
}

TEST_F(DosDeviceTest, ARuntimeDirectoryThatIsNotADirectoryIsRefused) {
  std::string saved = getenv("QUILLMERE_RUNTIME");
  std::string file = testsupport::MakeTempDirectory("runtime") + "/file";
  testsupport::WriteFileText(file, "x");
  setenv("QUILLMERE_RUNTIME", file.c_str(), 1);
  SetLastError(0);
  BOOL defined = DefineDosDeviceA(DDD_RAW_TARGET_PATH, "X:", kTarget);
  DWORD error = GetLastError();
  setenv("QUILLMERE_RUNTIME", saved.c_str(), 1);
  EXPECT_FALSE(defined);
  EXPECT_EQ(DWORD(ERROR_ACCESS_DENIED), error);
}

TEST_F(DosDeviceTest, AnotherProcessSeesTheDefinitions) {
  ASSERT_TRUE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, "X:", kTarget));
  // A forked child (not a re-executed one, which would get a runtime
  // directory of its own) sees the parent's definition and defines one.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool seen = Query("x:") == kTarget;
    bool defined = DefineDosDeviceA(DDD_RAW_TARGET_PATH, "Z:", "\\Device\\Child");
    _exit(seen && defined ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ("\\Device\\Child", Query("Z:"));
}

}  // namespace
