// The shell stand-in against a fake xdg-open and a fake program that record
// how they were run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "platform/environment.h"
#include "platform/shell.h"
#include "tests/support/TestSupport.h"

using namespace testsupport;

namespace {

// Writes its argument count, its arguments, its working directory and
// whether descriptor 50 reached it, one per line, to $RECORD_FILE.
const char kRecorder[] =
    "#!/bin/sh\n"
    "{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; pwd\n"
    "  if [ -e /proc/$$/fd/50 ]; then echo inherited; else echo closed; fi; } > \"$RECORD_FILE.tmp\"\n"
    "mv \"$RECORD_FILE.tmp\" \"$RECORD_FILE\"\n";

std::string CurrentDirectory() {
  char path[PATH_MAX];
  return getcwd(path, sizeof path) ? path : "";
}

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_ = MakeTempDirectory("tools");
    WriteFileText(tools_ + "/xdg-open", kRecorder);
    WriteFileText(tools_ + "/program", kRecorder);
    chmod((tools_ + "/xdg-open").c_str(), 0755);
    chmod((tools_ + "/program").c_str(), 0755);
    oldPath_ = getenv("PATH");
    setenv("PATH", (tools_ + ":" + oldPath_).c_str(), 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    record_ = MakeTempDirectory("record") + "/args";
    setenv("RECORD_FILE", record_.c_str(), 1);
    // A descriptor the caller leaves open without close-on-exec.
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(dup2(fd, 50), 50);
    close(fd);
  }
  void TearDown() override {
    close(50);
    setenv("PATH", oldPath_.c_str(), 1);
  }

  // The record of the one run, waited for (the child is not waited on by
  // the caller) and removed.
  std::string TakeRecord() {
    for (int tries = 0; tries < 2000 && !FileExists(record_); ++tries) usleep(5000);
    std::string text = FileExists(record_) ? ReadFileText(record_) : "(not run)";
    unlink(record_.c_str());
    return text;
  }

  static intptr_t Run(const char* verb, const std::string& file, const char* parameters = nullptr,
                      const char* directory = nullptr) {
    return reinterpret_cast<intptr_t>(ShellExecuteA(nullptr, verb, file.c_str(), parameters, directory, SW_SHOWNORMAL));
  }

  std::string tools_;
  std::string oldPath_;
  std::string record_;
};

TEST_F(ShellTest, FoldersAndDocumentsNeedADesktopAndArriveAsOneArgument) {
  std::string folder = MakeTempDirectory("shown") + "/it's a \"dir\"; rm -rf $HOME `x` * \\";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  std::string document = MakeTempDirectory("document") + "/quillmere_1.8.0_amd64 $(x).deb";
  WriteFileText(document, "package");
  std::string mountRoot = GetMountRootDirectory();
  ASSERT_TRUE(EnsureDirectory(mountRoot + "/Q/sub dir", 0755));

  // Without a desktop nothing is run, whatever the verb; a run would leave
  // a record of another folder than the first one asked for below.
  std::string refused = MakeTempDirectory("refused");
  for (const char* verb : {"explore", "open", static_cast<const char*>(nullptr)}) {
    EXPECT_EQ(Run(verb, refused), SE_ERR_NOASSOC) << (verb ? verb : "(no verb)");
  }
  EXPECT_EQ(Run("open", document), SE_ERR_NOASSOC);

  setenv("DISPLAY", ":99.fake", 1);
  struct _Case {
    const char* verb;
    std::string file;
    std::string argument;
  } cases[] = {
      {"explore", folder, folder},
      {"open", folder, folder},
      {"explore", "q:\\sub dir\\", mountRoot + "/Q/sub dir"},
      {"explore", "Q:", mountRoot + "/Q"},
      {"open", document, document},
      {nullptr, document, document},
  };
  std::string cwd = CurrentDirectory();
  for (const _Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_GT(Run(c.verb, c.file), 32);
    // Exactly one run: the ones refused above left no record behind.
    EXPECT_EQ(TakeRecord(), "1\n" + c.argument + "\n" + cwd + "\nclosed\n");
  }
  unsetenv("DISPLAY");
  setenv("WAYLAND_DISPLAY", "wayland-fake", 1);
  EXPECT_GT(Run("explore", folder), 32);
  EXPECT_EQ(TakeRecord(), "1\n" + folder + "\n" + cwd + "\nclosed\n");
}

TEST_F(ShellTest, RefusalsRunNothing) {
  setenv("DISPLAY", ":99.fake", 1);
  std::string plain = MakeTempDirectory("plain") + "/notes.txt";
  WriteFileText(plain, "text");
  EXPECT_EQ(Run("explore", "/nonexistent/folder"), SE_ERR_FNF);
  EXPECT_EQ(Run("explore", tools_ + "/program"), SE_ERR_NOASSOC);  // not a folder
  EXPECT_EQ(Run("print", tools_), SE_ERR_NOASSOC);
  EXPECT_EQ(Run("explore", plain), SE_ERR_NOASSOC);  // not a folder
  EXPECT_EQ(Run("open", tools_ + "/program", nullptr, "/nonexistent"), SE_ERR_PNF);
  // A run now is the first one to leave a record.
  EXPECT_GT(Run("open", tools_ + "/program", "only"), 32);
  EXPECT_EQ(TakeRecord(), "1\nonly\n" + CurrentDirectory() + "\nclosed\n");
}

TEST_F(ShellTest, ProgramsGetTheirWordsAndDirectory) {
  std::string directory = MakeTempDirectory("work dir");
  EXPECT_GT(Run("open", tools_ + "/program", "/SILENT \"two words\" say\\\"hi\\\" ;$(x)", directory.c_str()), 32);
  EXPECT_EQ(TakeRecord(), "4\n/SILENT\ntwo words\nsay\"hi\"\n;$(x)\n" + directory + "\nclosed\n");

  PROCESS_INFORMATION info = {};
  ASSERT_TRUE(CreateProcessA(nullptr, "program \"a b\" c", directory.c_str(), &info));
  EXPECT_GT(info.dwProcessId, 0u);
  EXPECT_EQ(TakeRecord(), "2\na b\nc\n" + directory + "\nclosed\n");

  EXPECT_FALSE(CreateProcessA("/nonexistent/program", "program", nullptr, &info));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(CreateProcessA(nullptr, "", nullptr, &info));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
