// The manager's crash filter, through death tests: the message reaches the
// headless UI record (printed on standard error), the report is written into
// the installation directory only after OK, and without an installation
// directory neither happens.
#include "Service/CrashReport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/Fatal.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/ui/headless.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::FileExists;
using testsupport::ReadFileText;

// Death-test children are fresh processes with a scratch directory of their
// own; the parent's directory reaches them through the environment.
std::string SharedDirectory() {
  setenv("QUILLMERE_CRASH_REPORT_TEST_DIR", testsupport::ScratchDirectory().c_str(), 0);
  return getenv("QUILLMERE_CRASH_REPORT_TEST_DIR");
}

std::string InstallDirectory() { return SharedDirectory() + "/install"; }
std::string ShownLogPath() { return SharedDirectory() + "/shown.log"; }

void SetInstallDirectory(const std::string& directory) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillmere", KEY_ALL_ACCESS, &key, nullptr), ERROR_SUCCESS);
  if (directory.empty()) {
    RegDeleteValue(key, "Install_Dir");
  } else {
    ASSERT_EQ(RegSetValueExA(key, "Install_Dir", REG_SZ, directory.c_str(), static_cast<DWORD>(directory.size() + 1)),
              ERROR_SUCCESS);
  }
  RegCloseKey(key);
}

// In the child: answers the message box with OK and notes, in a log the
// parent reads, the box's caption and style and how big the report was while
// the box was up.
void InstallChildHandlers() {
  InstallCrashHandler();
  SetMessageBoxResponder([](const _UiEvent& shown) {
    struct stat report;
    long size = stat((InstallDirectory() + "/report.dmp").c_str(), &report) == 0 ? static_cast<long>(report.st_size)
                                                                                : -1;
    FILE* log = fopen(ShownLogPath().c_str(), "a");
    if (log) {
      fprintf(log, "caption=%s style=%u report size while shown=%ld\n", shown.caption.c_str(), shown.style, size);
      fclose(log);
    }
    return IDOK;
  });
}

[[noreturn]] void FatalErrorOnWorker() {
  InstallChildHandlers();
  QueueUserWorkItem(
      [](void*) -> DWORD {
        FatalError();
      },
      nullptr);
  HANDLE never = CreateEvent(true, false);
  WaitForSingleObject(never, 60000);
  _exit(3);
}

[[noreturn]] void SegmentationFault() {
  InstallChildHandlers();
  volatile uintptr_t address = 16;
  *reinterpret_cast<volatile int*>(address) = 1;
  _exit(3);
}

const char kMessage[] =
    "Quillmere has closed unexpectedly\n\nPlease notify support@quillmere.example if this issue persists.\n"
    "We work hard to make Quillmere as bug free and appreciate always appreciate feedback and suggestions.\n\n"
    "To assist us, you can find a crash report file in ";

class CrashReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir(InstallDirectory().c_str(), 0700);
    unlink(ShownLogPath().c_str());
  }
};

TEST_F(CrashReportTest, MessageThenReportAfterOk) {
  struct Case {
    const char* name;
    void (*crash)();
    const char* reportLine;
  } cases[] = {
      {"fatal internal error on a worker", FatalErrorOnWorker, "Signal: 0\n"},
      {"segmentation fault", SegmentationFault, "Signal: 11 (SIGSEGV)\n"},
  };
  SetInstallDirectory(InstallDirectory());
  std::string report = InstallDirectory() + "/report.dmp";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::WriteFileText(report, "an older report\n");
    unlink(ShownLogPath().c_str());
    EXPECT_EXIT(c.crash(), ::testing::KilledBySignal(SIGABRT),
                "closed unexpectedly(.|\n)*crash report file in " + InstallDirectory() + "/report.dmp");
    EXPECT_EQ(ReadFileText(ShownLogPath()), "caption=Error style=16 report size while shown=0\n");
    std::string written = ReadFileText(report);
    EXPECT_EQ(written.rfind("Quillmere crash report\n", 0), 0u) << written;
    EXPECT_NE(written.find(c.reportLine), std::string::npos) << written;
    EXPECT_EQ(written.find("an older report"), std::string::npos);
  }
}

TEST_F(CrashReportTest, TextNamesTheSupportContactAndTheReport) {
  SetInstallDirectory(InstallDirectory());
  // The whole message, as the headless record prints it.
  std::string expected = std::string(kMessage) + InstallDirectory() +
                         "/report.dmp to send along if you wish. It will be generated after you hit OK";
  std::string pattern;
  for (char ch : expected) {
    if (strchr(".[]()*+?{}|^$\\", ch)) pattern += '\\';
    pattern += ch;
  }
  EXPECT_EXIT(SegmentationFault(), ::testing::KilledBySignal(SIGABRT), pattern);
}

TEST_F(CrashReportTest, WithoutInstallDirectoryNeitherMessageNorReport) {
  SetInstallDirectory("");
  for (void (*crash)() : {FatalErrorOnWorker, SegmentationFault}) {
    EXPECT_EXIT(crash(), ::testing::KilledBySignal(SIGABRT), "");
    EXPECT_FALSE(FileExists(ShownLogPath()));
    EXPECT_FALSE(FileExists(InstallDirectory() + "/report.dmp"));
  }
}

}  // namespace
