// The unhandled-exception filter: fatal internal errors and fatal signals
// reach it once, the process then ends, and the crash report it can write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>

#include "common/Fatal.h"
#include "platform/crash.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::ReadFileText;
using testsupport::ScratchDirectory;

// Death-test children are fresh processes with a scratch directory of their
// own; the parent's path reaches them through the environment, which the
// child inherits and does not overwrite.
std::string SharedPath(const std::string& name) {
  std::string variable = "QUILLMERE_CRASH_TEST_" + name;
  setenv(variable.c_str(), (ScratchDirectory() + "/" + name).c_str(), 0);
  return getenv(variable.c_str());
}

// ---- the child's side ----

const char* g_logPath = nullptr;
bool g_crashInFilter = false;
pthread_t g_parkedThread;
long g_parkedThreadId = 0;

void Log(const char* format, ...) {
  char line[256];
  va_list arguments;
  va_start(arguments, format);
  int length = vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  int fd = open(g_logPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t ignored = write(fd, line, static_cast<size_t>(length));
  (void)ignored;
  close(fd);
}

// True once the thread is inside a handler of SIGSEGV (which blocks it).
bool InsideSegvHandler(long threadId) {
  std::ifstream status("/proc/self/task/" + std::to_string(threadId) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigBlk:", 0) == 0) {
      unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      return mask & (1ULL << (SIGSEGV - 1));
    }
  }
  return false;
}

LONG RecordingFilter(EXCEPTION_POINTERS* pointers) {
  Log("filter call\n");
  stack_t stack;
  sigaltstack(nullptr, &stack);
  Log("on alternate stack: %d\n", (stack.ss_flags & SS_ONSTACK) ? 1 : 0);
  Log("filter thread: %ld\n", static_cast<long>(gettid()));
  int fd = open(g_logPath, O_WRONLY | O_APPEND | O_CLOEXEC);
  bool written = WriteCrashReport(fd, pointers);
  close(fd);
  Log("report written: %d\n", written ? 1 : 0);

  if (g_crashInFilter) raise(SIGSEGV);
  if (g_parkedThreadId) {
    // A second thread crashes while this one is in the filter.
    pthread_kill(g_parkedThread, SIGSEGV);
    bool parked = false;
    for (int i = 0; i < 10000 && !parked; ++i) {
      parked = InsideSegvHandler(g_parkedThreadId);
      if (!parked) usleep(1000);
    }
    Log("second thread parked: %d\n", parked ? 1 : 0);
  }
  Log("filter done\n");
  return EXCEPTION_EXECUTE_HANDLER;
}

LONG UnusedFilter(EXCEPTION_POINTERS*) { return EXCEPTION_EXECUTE_HANDLER; }

void InstallRecordingFilter(const std::string& logPath) {
  g_logPath = logPath.c_str();
  SetUnhandledExceptionFilter(UnusedFilter);
  LPTOP_LEVEL_EXCEPTION_FILTER previous = SetUnhandledExceptionFilter(RecordingFilter);
  Log("previous filter returned: %d\n", previous == UnusedFilter ? 1 : 0);
}

void NoteCrashingThread() { Log("crashing thread: %ld\n", static_cast<long>(gettid())); }

void FaultAtSixteen() {
  NoteCrashingThread();
  volatile uintptr_t address = 16;
  *reinterpret_cast<volatile int*>(address) = 1;
}

// ---- the parent's side ----

int CountOf(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

std::string ValueAfter(const std::string& text, const std::string& label) {
  size_t at = text.find(label);
  if (at == std::string::npos) return "";
  at += label.size();
  return text.substr(at, text.find('\n', at) - at);
}

// What every report the filter wrote must show.
void ExpectOneFilterCallWithReport(const std::string& log) {
  EXPECT_EQ(1, CountOf(log, "filter call\n")) << log;
  EXPECT_EQ(1, CountOf(log, "Quillmere crash report\n"));
  EXPECT_NE(std::string::npos, log.find("report written: 1\n"));
  EXPECT_NE(std::string::npos, log.find("previous filter returned: 1\n"));
  // The filter runs on the crashing thread, and the report names it.
  std::string crashing = ValueAfter(log, "crashing thread: ");
  ASSERT_FALSE(crashing.empty()) << log;
  EXPECT_EQ(crashing, ValueAfter(log, "filter thread: "));
  EXPECT_EQ(crashing, ValueAfter(log, "\nThread: "));
  // Backtrace frames in backtrace_symbols form, one of them in this program;
  // the memory map shows where this program's code is loaded.
  EXPECT_TRUE(std::regex_search(log, std::regex("\nBacktrace:\n([^\n]*\\[0x[0-9a-f]+\\]\n)+"))) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex("\n[^\n]*platform_tests\\([^\n]*\\)\\[0x[0-9a-f]+\\]\n"))) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex("\nMemory map:\n[0-9a-f]+-[0-9a-f]+ [r-][w-][x-][ps] ")));
  EXPECT_TRUE(std::regex_search(log, std::regex("\n[0-9a-f]+-[0-9a-f]+ r-xp [^\n]*/platform_tests\n")));
}

TEST(CrashDeathTest, FatalErrorReachesTheFilterOnceAndEndsTheProcess) {
  std::string log = SharedPath("fatal.log");
  unlink(log.c_str());
  EXPECT_EXIT(
      {
        InstallRecordingFilter(log);
        NoteCrashingThread();
        FatalError();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  std::string text = ReadFileText(log);
  ExpectOneFilterCallWithReport(text);
  EXPECT_NE(std::string::npos, text.find("filter done\n"));
  EXPECT_NE(std::string::npos, text.find("Exception code: 0x00000000\n"));
  EXPECT_NE(std::string::npos, text.find("Exception flags: 0x00000001\n"));
  EXPECT_NE(std::string::npos, text.find("Signal: 0\n"));
  // A raise has no signal context.
  EXPECT_EQ(std::string::npos, text.find("Instruction pointer:"));
}

struct SignalCase {
  const char* name;
  int signal;
  bool onWorkerThread;
  std::function<void()> crash;
};

void PrintTo(const SignalCase& c, std::ostream* out) { *out << c.name; }

class CrashSignalDeathTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(CrashSignalDeathTest, FatalSignalReachesTheFilterOnce) {
  const SignalCase& c = GetParam();
  std::string log = SharedPath(std::string(c.name) + ".log");
  unlink(log.c_str());
  EXPECT_EXIT(
      {
        InstallRecordingFilter(log);
        if (c.onWorkerThread) {
          std::thread worker(c.crash);
          worker.join();
        } else {
          c.crash();
        }
      },
      ::testing::KilledBySignal(SIGABRT), "");
  std::string text = ReadFileText(log);
  ExpectOneFilterCallWithReport(text);
  EXPECT_NE(std::string::npos, text.find("Exception code: 0x00000000\n"));
  EXPECT_NE(std::string::npos, text.find("Signal: " + std::to_string(c.signal) + " (")) << text;
  EXPECT_NE(std::string::npos, text.find("Instruction pointer: 0x"));
  std::string thread = ValueAfter(text, "crashing thread: ");
  if (c.onWorkerThread) {
    EXPECT_NE(ValueAfter(text, "Process: "), thread);
  } else {
    // The installing thread handles signals on the alternate stack.
    EXPECT_NE(std::string::npos, text.find("on alternate stack: 1\n"));
  }
  if (c.signal == SIGSEGV && !c.onWorkerThread) {
    // A real fault carries the address it touched.
    EXPECT_NE(std::string::npos, text.find("Address: 0x0000000000000010\n")) << text;
  }
}

void RaiseNoted(int signal) {
  NoteCrashingThread();
  raise(signal);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, CrashSignalDeathTest,
    ::testing::Values(SignalCase{"segv_fault", SIGSEGV, false, FaultAtSixteen},
                      SignalCase{"segv_worker", SIGSEGV, true, [] { RaiseNoted(SIGSEGV); }},
                      SignalCase{"bus", SIGBUS, false, [] { RaiseNoted(SIGBUS); }},
                      SignalCase{"ill", SIGILL, true, [] { RaiseNoted(SIGILL); }},
                      SignalCase{"fpe", SIGFPE, false, [] { RaiseNoted(SIGFPE); }},
                      SignalCase{"abort", SIGABRT, false,
                                 [] {
                                   NoteCrashingThread();
                                   abort();
                                 }}),
    [](const ::testing::TestParamInfo<SignalCase>& param) { return std::string(param.param.name); });

TEST(CrashDeathTest, CrashInsideTheFilterDoesNotRunItAgain) {
  std::string log = SharedPath("reentry.log");
  unlink(log.c_str());
  EXPECT_EXIT(
      {
        InstallRecordingFilter(log);
        g_crashInFilter = true;
        NoteCrashingThread();
        FatalError();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  std::string text = ReadFileText(log);
  ExpectOneFilterCallWithReport(text);
  EXPECT_EQ(std::string::npos, text.find("filter done\n"));
}

TEST(CrashDeathTest, SecondThreadCrashingDuringTheFilterWaits) {
  std::string log = SharedPath("concurrent.log");
  unlink(log.c_str());
  EXPECT_EXIT(
      {
        InstallRecordingFilter(log);
        std::atomic<long> workerId{0};
        std::thread worker([&] {
          workerId = gettid();
          for (int i = 0; i < 60000; ++i) usleep(1000);
        });
        for (int i = 0; i < 10000 && workerId == 0; ++i) usleep(1000);
        g_parkedThread = worker.native_handle();
        g_parkedThreadId = workerId;
        NoteCrashingThread();
        FatalError();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  std::string text = ReadFileText(log);
  ExpectOneFilterCallWithReport(text);
  EXPECT_NE(std::string::npos, text.find("second thread parked: 1\n")) << text;
  EXPECT_NE(std::string::npos, text.find("filter done\n"));
}

TEST(CrashDeathTest, WithoutAFilterASignalIsReportedOnStandardError) {
  EXPECT_EXIT(
      {
        SetUnhandledExceptionFilter(UnusedFilter);
        SetUnhandledExceptionFilter(nullptr);
        raise(SIGSEGV);
      },
      ::testing::KilledBySignal(SIGABRT), "fatal internal error \\(exception code 0x00000000, SIGSEGV, thread [0-9]+\\)");
}

TEST(CrashReportTest, WritesExceptionThreadBacktraceAndMap) {
  std::string path = ScratchDirectory() + "/direct-report.txt";
  struct Case {
    bool withRecord;
  } cases[] = {{true}, {false}};
  for (const Case& c : cases) {
    EXCEPTION_RECORD record = {0x1234, EXCEPTION_NONCONTINUABLE, reinterpret_cast<void*>(0xdeadbeef), SIGBUS, 4242};
    EXCEPTION_POINTERS pointers = {&record, nullptr};
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(WriteCrashReport(fd, c.withRecord ? &pointers : nullptr));
    close(fd);
    std::string text = ReadFileText(path);
    if (c.withRecord) {
      EXPECT_NE(std::string::npos, text.find("Exception code: 0x00001234\n"));
      EXPECT_NE(std::string::npos, text.find("Exception flags: 0x00000001\n"));
      EXPECT_NE(std::string::npos, text.find("Signal: " + std::to_string(SIGBUS) + " (SIGBUS)\n"));
      EXPECT_NE(std::string::npos, text.find("Address: 0x00000000deadbeef\n"));
      EXPECT_NE(std::string::npos, text.find("\nThread: 4242\n"));
    } else {
      EXPECT_NE(std::string::npos, text.find("Exception: none\n"));
    }
    EXPECT_EQ(std::to_string(getpid()), ValueAfter(text, "Process: "));
    EXPECT_TRUE(std::regex_search(text, std::regex("\n[^\n]*platform_tests\\([^\n]*\\)\\[0x[0-9a-f]+\\]\n")));
    EXPECT_TRUE(std::regex_search(text, std::regex("\n[0-9a-f]+-[0-9a-f]+ r-xp [^\n]*/platform_tests\n")));
    // The map is copied whole: it ends with the last line of the live map.
    std::string liveMap = ReadFileText("/proc/self/maps");
    std::string lastLine = liveMap.substr(liveMap.rfind('\n', liveMap.size() - 2) + 1);
    EXPECT_EQ(lastLine, text.substr(text.size() - lastLine.size()));
  }
}

TEST(CrashReportTest, ReportsWhenItCouldNotWrite) {
  EXPECT_FALSE(WriteCrashReport(-1, nullptr));
  int readOnly = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(readOnly, 0);
  EXPECT_FALSE(WriteCrashReport(readOnly, nullptr));
  close(readOnly);
  int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full >= 0) {
    EXPECT_FALSE(WriteCrashReport(full, nullptr));
    close(full);
  }
}

}  // namespace
