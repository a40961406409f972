// scripts/install into a temporary prefix from this build tree, with this
// process's own machine settings directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/registry.h"
#include "tests/support/TestSupport.h"

using namespace testsupport;

namespace {

// Runs the install script as a child process and checks what it leaves behind in two places: the
// files under the prefix and the values under HKEY_LOCAL_MACHINE. The helpers turn expected
// registry values into raw bytes, so type and data are compared exactly. The fixture gives each
// test a fresh prefix and uninstalls from it afterwards, even when an assertion ended the test
// early. The tests cover install, reinstall and uninstall in one run, a prefix that already holds
// foreign files, and arguments the script must refuse.
const char kServiceKey[] = "System\\CurrentControlSet\\Services\\Quillmere";
const char* const kPrograms[] = {"quillmere-sftp", "quillmere-mount", "quillmere-drives", "quillmere-fsd",
                                 "quillmere-install", "quillmere"};
const char* const kLibraries[] = {"libtarnwick.so", "libquillmereplatform.so", "libquillmereui.so",
                                  "libquillmereinstaller.so"};

// Type 0 doubles as "missing", which works because the service and settings values checked here
// have nonzero types.
struct _Value {
  DWORD type = 0;
  std::vector<unsigned char> data;
};

// The value, or type 0 when the key or value is missing.
_Value ReadMachineValue(const char* keyName, const char* valueName) {
  _Value value;
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, keyName, KEY_READ, &key) != ERROR_SUCCESS) return value;
  // The size goes in as the buffer's capacity and comes back as the bytes stored. When the query
  // fails, data keeps its 1024 bytes, so look at type before data.
  DWORD size = 1024;
  value.data.resize(size);
  DWORD type = 0;
  if (RegQueryValueExA(key, valueName, &type, value.data.data(), &size) == ERROR_SUCCESS) {
    value.type = type;
    value.data.resize(size);
  }
  RegCloseKey(key);
  return value;
}

// The bytes of a string value with its terminating NUL, which counts towards the stored size:
// Text("Network") is 8 bytes, not 7.
std::vector<unsigned char> Text(const std::string& text) {
  return std::vector<unsigned char>(text.c_str(), text.c_str() + text.size() + 1);
}

// Least significant byte first, as a REG_DWORD is stored: Dword(1) gives 1, 0, 0, 0.
std::vector<unsigned char> Dword(DWORD value) {
  return {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
          static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
}

// Cuts at the last slash, so "/a/b/usr local" gives "/a/b". A path without a slash comes back
// whole.
std::string DirectoryOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// The regular file check matters because a directory with search permission would also pass X_OK.
bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

class InstallScriptTest : public ::testing::Test {
 protected:
  // The space in the last component makes any unquoted use of the prefix in the script split into
  // two words. Only the parent directory is created here.
  void SetUp() override { prefix_ = MakeTempDirectory("prefix") + "/usr local"; }
  // Whatever happened, the driver service and its daemon go.
  void TearDown() override { RunScript({"--uninstall"}); }

  CommandResult RunScript(std::vector<std::string> arguments) {
    std::vector<std::string> argv = {"bash", QUILLMERE_INSTALL_SCRIPT, "--prefix", prefix_};
    // An uninstall gets the prefix alone, without the build tree options. It is recognised only as
    // the first argument, so "--uninstall" has to lead the list.
    if (arguments.empty() || arguments[0] != "--uninstall") {
      argv.insert(argv.end(), {"--build", QUILLMERE_BUILD_DIR, "--no-build"});
    }
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunCommand(argv);
  }

  void ExpectServiceValues(bool present) {
    struct _Expected {
      const char* name;
      DWORD type;
      std::vector<unsigned char> data;
    } expected[] = {
        {"DisplayName", REG_SZ, Text("Quillmere")},
        {"ErrorControl", REG_DWORD, Dword(1)},
        {"Group", REG_SZ, Text("Network")},
        {"ImagePath", REG_EXPAND_SZ, Text("system32\\DRIVERS\\Quillmere.sys")},
        {"Start", REG_DWORD, Dword(1)},
        {"Type", REG_DWORD, Dword(2)},
    };
    // Type and data are compared separately because a REG_SZ and a REG_EXPAND_SZ can hold the same
    // bytes. For absence only the type counts, so this passes both for an emptied key and for one
    // that is gone.
    for (const _Expected& e : expected) {
      SCOPED_TRACE(e.name);
      _Value value = ReadMachineValue(kServiceKey, e.name);
      if (present) {
        EXPECT_EQ(value.type, e.type);
        EXPECT_EQ(value.data, e.data);
      } else {
        EXPECT_EQ(value.type, 0u);
      }
    }
  }

  std::string prefix_;
};

TEST_F(InstallScriptTest, InstallsRegistersAndRemovesAgain) {
  // Twice: a second installation over the first changes nothing.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    CommandResult installed = RunScript({});
    ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.err;

    for (const char* program : kPrograms) {
      // A program this build tree doesn't have is skipped, not failed. quillmere-sftp and
      // quillmere-install are needed all the same, as both are run from the prefix below.
      if (!FileExists(std::string(QUILLMERE_BUILD_DIR) + "/bin/" + program)) continue;
      EXPECT_TRUE(IsExecutableFile(prefix_ + "/bin/" + program)) << program;
    }
    for (const char* library : kLibraries) {
      EXPECT_TRUE(FileExists(prefix_ + "/lib/" + library)) << library;
    }
    // A manual page for every program, and the tools' completion under each
    // tool's name where bash-completion looks.
    for (const char* page : {"quillmere", "quillmere-fsd", "quillmere-sftp", "quillmere-mount", "quillmere-drives",
                             "quillmere-install"}) {
      std::string path = prefix_ + "/share/man/man1/" + page + ".1";
      ASSERT_TRUE(FileExists(path)) << page;
      // Searching backwards from position 0 can match only at the very start, so the page has to
      // begin with its title macro.
      EXPECT_EQ(ReadFileText(path).rfind(".TH ", 0), 0u) << page;
    }
    for (const char* tool : {"quillmere-sftp", "quillmere-mount", "quillmere-drives", "quillmere-install"}) {
      std::string path = prefix_ + "/share/bash-completion/completions/" + tool;
      ASSERT_TRUE(FileExists(path)) << tool;
      // Adding 10 skips "quillmere-", so "quillmere-sftp" must register the function
      // _quillmere_sftp.
      EXPECT_NE(ReadFileText(path).find(std::string("complete -F _quillmere_") + (tool + 10)), std::string::npos)
          << tool;
    }
    // The icons go into the desktop's icon theme, the menu entry beside the
    // other programs' entries, naming the program and its icon.
    for (const char* icon : {"quillmere", "quillmere-tray", "quillmere-tray-busy"}) {
      std::string path = prefix_ + "/share/icons/hicolor/scalable/apps/" + icon + ".svg";
      ASSERT_TRUE(FileExists(path)) << icon;
      EXPECT_NE(ReadFileText(path).find("<svg"), std::string::npos) << icon;
    }
    std::string entry = ReadFileText(prefix_ + "/share/applications/quillmere.desktop");
    // The leading newline ties a key to the start of its line and the trailing one ends its value,
    // so "Exec=quillmere-sftp" would not pass for "Exec=quillmere". Categories has no trailing
    // newline, which leaves its value open.
    for (const char* line : {"[Desktop Entry]\n", "\nName=Quillmere\n", "\nExec=quillmere\n", "\nIcon=quillmere\n",
                             "\nCategories="}) {
      EXPECT_NE(entry.find(line), std::string::npos) << line << " in\n" << entry;
    }
    // The installed program finds its libraries beside it, not in the build.
    CommandResult usage = RunCommand({prefix_ + "/bin/quillmere-sftp", "--help"});
    EXPECT_EQ(usage.exitCode, 0) << usage.err;
    EXPECT_NE(usage.out.find("usage: quillmere-sftp"), std::string::npos) << usage.out;
    CommandResult query = RunCommand({prefix_ + "/bin/quillmere-install", "--query"});
    EXPECT_EQ(query.exitCode, 0) << query.err;
    EXPECT_EQ(query.out, prefix_ + "\n");

    _Value installDir = ReadMachineValue("SOFTWARE\\Quillmere", "Install_Dir");
    EXPECT_EQ(installDir.type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(installDir.data, Text(prefix_));
    ExpectServiceValues(true);

    // Every user may read the machine settings; only their owner may write.
    if (geteuid() == 0) {
      // Mode 0711 lets another user pass through these directories to the installed program
      // without listing them. Switching to that user needs root, hence the condition.
      ASSERT_EQ(chmod(ScratchDirectory().c_str(), 0711), 0);
      ASSERT_EQ(chmod(DirectoryOf(prefix_).c_str(), 0711), 0);
      // Clearing the supplementary groups keeps root's group memberships from granting access that
      // an ordinary user would lack.
      std::vector<std::string> asNobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                           prefix_ + "/bin/quillmere-install"};
      asNobody.push_back("--query");
      CommandResult read = RunCommand(asNobody);
      EXPECT_EQ(read.exitCode, 0) << read.err;
      EXPECT_EQ(read.out, prefix_ + "\n");
      // Replaces "--query" in the last place with a directory, which turns the same command from a
      // read into a write.
      asNobody.back() = "/elsewhere";
      CommandResult written = RunCommand(asNobody);
      EXPECT_EQ(written.exitCode, 1);
      EXPECT_NE(written.err.find("cannot write the machine settings"), std::string::npos) << written.err;
    }
    struct stat st;
    ASSERT_EQ(stat((GetMachineHomeDirectory() + "/machine.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // Others need search permission on the directory to reach machine.db, and must lack write
    // permission, since that would let them replace the file despite its own mode.
    ASSERT_EQ(stat(GetMachineHomeDirectory().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
  }

  CommandResult removed = RunScript({"--uninstall"});
  ASSERT_EQ(removed.exitCode, 0) << removed.out << removed.err;
  EXPECT_EQ(ReadMachineValue("SOFTWARE\\Quillmere", "Install_Dir").type, 0u);
  ExpectServiceValues(false);
  HKEY key = nullptr;
  // The key itself has to be gone; the value checks above would also accept an empty one.
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kServiceKey, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  // The prefix is as it was before: every file and directory made went.
  EXPECT_TRUE(FileExists(prefix_));
  for (const char* directory : {"bin", "lib", "share"}) {
    EXPECT_FALSE(FileExists(prefix_ + "/" + directory)) << directory;
  }
}

// Foreign files sit in bin and share/quillmere before the install, so the uninstall has to remove
// its own files one by one and keep directories that still hold something. lib held only installed
// files and must go.
TEST_F(InstallScriptTest, KeepsWhatItDidNotInstall) {
  ASSERT_TRUE(EnsureDirectory(prefix_ + "/bin", 0755));
  ASSERT_TRUE(EnsureDirectory(prefix_ + "/share/quillmere", 0755));
  WriteFileText(prefix_ + "/bin/other-tool", "#!/bin/sh\n");
  WriteFileText(prefix_ + "/share/quillmere/notes", "mine\n");
  CommandResult installed = RunScript({});
  ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.err;
  CommandResult removed = RunScript({"--uninstall"});
  ASSERT_EQ(removed.exitCode, 0) << removed.out << removed.err;
  EXPECT_TRUE(FileExists(prefix_ + "/bin/other-tool"));
  EXPECT_TRUE(FileExists(prefix_ + "/share/quillmere/notes"));
  EXPECT_FALSE(FileExists(prefix_ + "/bin/quillmere-sftp"));
  EXPECT_FALSE(FileExists(prefix_ + "/lib"));
}

TEST_F(InstallScriptTest, RefusesABadCommandLineAndAMissingTree) {
  // These run the script directly because RunScript would supply a valid prefix. A bad command
  // line exits with 2, a failed installation with 1.
  EXPECT_EQ(RunCommand({"bash", QUILLMERE_INSTALL_SCRIPT, "--prefix"}).exitCode, 2);
  EXPECT_EQ(RunCommand({"bash", QUILLMERE_INSTALL_SCRIPT, "--frobnicate"}).exitCode, 2);
  std::string empty = MakeTempDirectory("not-a-build");
  CommandResult missing =
      RunCommand({"bash", QUILLMERE_INSTALL_SCRIPT, "--prefix", prefix_, "--build", empty, "--no-build"});
  EXPECT_EQ(missing.exitCode, 1);
  // The missing tree has to be noticed before the script creates bin in the prefix.
  EXPECT_FALSE(FileExists(prefix_ + "/bin"));
}

}  // namespace
