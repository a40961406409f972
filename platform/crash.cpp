// Unhandled-exception filter on POSIX signals.
//
// SetUnhandledExceptionFilter installs, once per process, handlers for the
// fatal signals. A handler (or RaiseException) builds an EXCEPTION_RECORD and
// runs the filter exactly once for the whole process: the first thread that
// gets there owns the crash; any other thread that crashes meanwhile parks
// until the owner ends the process, and a crash inside the filter itself ends
// the process at once. After the filter the process always ends by abort()
// with the default SIGABRT action, so nothing continues past a fatal error.
//
// Alternate signal stacks are per thread. Every thread that calls
// SetUnhandledExceptionFilter (start-up's main thread calls it first thing)
// gets a guarded 1 MiB alternate stack, enough for a filter that shows a
// message and writes a report, and a stack overflow on that thread still
// reaches the filter. Other threads run the handler on their own stack (or on
// one a sanitizer runtime gave them), which serves every fault except the
// overflow of that very stack.
//
// The report writer and the dispatch path use only async-signal-safe calls
// (write, open, read, close, sigaction, sigaltstack), apart from backtrace(),
// whose unwinder is loaded at install time so that it does not allocate or
// load libraries inside a handler.
#include "platform/crash.h"

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> g_filter{nullptr};
pthread_once_t g_installOnce = PTHREAD_ONCE_INIT;
// Kernel thread id of the thread that owns the crash; 0 until one happens.
std::atomic<long> g_crashOwner{0};

const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
enum : size_t { kAltStackSize = 1024 * 1024, kMaxFrames = 128 };

// ---- async-signal-safe output ----

bool WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t written = write(fd, data, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) return false;
    data += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

// A small fixed buffer of text built without the C library's formatter.
class LineT {
 public:
  LineT& Add(const char* text) {
    while (*text && length_ < sizeof buffer_) buffer_[length_++] = *text++;
    return *this;
  }
  LineT& AddDecimal(long long value) {
    char digits[24];
    int n = 0;
    unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                             : static_cast<unsigned long long>(value);
    do {
      digits[n++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude);
    if (value < 0) digits[n++] = '-';
    while (n > 0 && length_ < sizeof buffer_) buffer_[length_++] = digits[--n];
    return *this;
  }
  LineT& AddHex(unsigned long long value, int minDigits) {
    char digits[20];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[value & 0xf];
      value >>= 4;
    } while (value || n < minDigits);
    Add("0x");
    while (n > 0 && length_ < sizeof buffer_) buffer_[length_++] = digits[--n];
    return *this;
  }
  bool WriteTo(int fd) const { return WriteAll(fd, buffer_, length_); }

 private:
  char buffer_[256];
  size_t length_ = 0;
};

const char* SignalName(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

unsigned long long InstructionPointer(const void* context) {
#if defined(__x86_64__)
  return static_cast<unsigned long long>(static_cast<const ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<const ucontext_t*>(context)->uc_mcontext.pc;
#else
  (void)context;
  return 0;
#endif
}

// ---- ending the process ----

[[noreturn]] void EndProcess() {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(SIGABRT, &action, nullptr);
  sigset_t abortOnly;
  sigemptyset(&abortOnly);
  sigaddset(&abortOnly, SIGABRT);
  pthread_sigmask(SIG_UNBLOCK, &abortOnly, nullptr);
  abort();
}

[[noreturn]] void Dispatch(EXCEPTION_POINTERS* pointers) {
  long self = pointers->ExceptionRecord->ThreadId;
  long owner = 0;
  if (!g_crashOwner.compare_exchange_strong(owner, self)) {
    // The filter itself crashed: end now rather than run it again.
    if (owner == self) EndProcess();
    // Another thread is reporting; it ends the process when its filter is done.
    for (;;) pause();
  }
  LPTOP_LEVEL_EXCEPTION_FILTER filter = g_filter.load();
  if (filter) {
    filter(pointers);
  } else {
    const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
    LineT line;
    line.Add("fatal internal error (exception code ").AddHex(record->ExceptionCode, 8);
    if (record->SignalNumber) line.Add(", ").Add(SignalName(record->SignalNumber));
    line.Add(", thread ").AddDecimal(record->ThreadId).Add(")\n");
    line.WriteTo(STDERR_FILENO);
  }
  EndProcess();
}

void HandleFatalSignal(int signal, siginfo_t* info, void* context) {
  EXCEPTION_RECORD record;
  memset(&record, 0, sizeof record);
  record.ExceptionCode = 0;
  record.ExceptionFlags = 0;
  // Faults the kernel raised carry their address; a signal sent by a process
  // (raise, kill, abort) does not, so the interrupted instruction stands in.
  if (info && info->si_code > 0) record.ExceptionAddress = info->si_addr;
  else if (context) record.ExceptionAddress = reinterpret_cast<void*>(InstructionPointer(context));
  record.SignalNumber = signal;
  record.ThreadId = gettid();
  EXCEPTION_POINTERS pointers = {&record, context};
  Dispatch(&pointers);
}

// ---- installation ----

// The calling thread's alternate stack; given back when the thread ends.
struct AltStackT {
  void* mapping = nullptr;
  size_t mappingSize = 0;
  stack_t previous{};

  ~AltStackT() {
    if (!mapping) return;
    stack_t current;
    if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == static_cast<char*>(mapping) + GuardSize())
      sigaltstack(&previous, nullptr);
    munmap(mapping, mappingSize);
  }

  static size_t GuardSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

  void Ensure() {
    if (mapping) return;
    stack_t current;
    if (sigaltstack(nullptr, &current) != 0) return;
    // A big enough stack someone else set up (a sanitizer runtime) is kept.
    if (!(current.ss_flags & SS_DISABLE) && current.ss_size >= kAltStackSize) return;
    size_t guard = GuardSize();
    void* made = mmap(nullptr, kAltStackSize + guard, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                      -1, 0);
    if (made == MAP_FAILED) return;
    // Stacks grow down: an overflow of the handler runs into the guard page.
    mprotect(made, guard, PROT_NONE);
    stack_t stack;
    stack.ss_sp = static_cast<char*>(made) + guard;
    stack.ss_size = kAltStackSize;
    stack.ss_flags = 0;
    if (sigaltstack(&stack, nullptr) != 0) {
      munmap(made, kAltStackSize + guard);
      return;
    }
    mapping = made;
    mappingSize = kAltStackSize + guard;
    previous = current;
  }
};

thread_local AltStackT t_altStack;

void InstallSignalHandlers() {
  // Loads the unwinder now; its first use would otherwise allocate.
  void* frames[2];
  backtrace(frames, 2);

  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_sigaction = HandleFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  // Other fatal signals stay deliverable so that a fault inside the filter
  // comes back to the re-entry guard instead of being held.
  sigemptyset(&action.sa_mask);
  for (int signal : kFatalSignals) sigaction(signal, &action, nullptr);
}

}  // namespace

LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter) {
  t_altStack.Ensure();
  pthread_once(&g_installOnce, InstallSignalHandlers);
  return g_filter.exchange(filter);
}

void RaiseException(DWORD code, DWORD flags) {
  EXCEPTION_RECORD record;
  memset(&record, 0, sizeof record);
  record.ExceptionCode = code;
  // Nothing resumes after a raise here.
  record.ExceptionFlags = flags | EXCEPTION_NONCONTINUABLE;
  record.ExceptionAddress = __builtin_return_address(0);
  record.SignalNumber = 0;
  record.ThreadId = gettid();
  EXCEPTION_POINTERS pointers = {&record, nullptr};
  Dispatch(&pointers);
}

bool WriteCrashReport(int fd, const EXCEPTION_POINTERS* pointers) {
  if (fd < 0) return false;
  bool complete = true;
  complete &= WriteAll(fd, "Quillmere crash report\n", 23);
  const EXCEPTION_RECORD* record = pointers ? pointers->ExceptionRecord : nullptr;
  if (record) {
    LineT line;
    line.Add("Exception code: ").AddHex(record->ExceptionCode, 8).Add("\n");
    line.Add("Exception flags: ").AddHex(record->ExceptionFlags, 8).Add("\n");
    line.Add("Signal: ").AddDecimal(record->SignalNumber);
    if (record->SignalNumber) line.Add(" (").Add(SignalName(record->SignalNumber)).Add(")");
    line.Add("\n");
    complete &= line.WriteTo(fd);
    LineT where;
    where.Add("Address: ").AddHex(reinterpret_cast<uintptr_t>(record->ExceptionAddress), 16).Add("\n");
    if (pointers->ContextRecord)
      where.Add("Instruction pointer: ").AddHex(InstructionPointer(pointers->ContextRecord), 16).Add("\n");
    where.Add("Thread: ").AddDecimal(record->ThreadId).Add("\n");
    complete &= where.WriteTo(fd);
  } else {
    complete &= WriteAll(fd, "Exception: none\n", 16);
  }
  LineT process;
  process.Add("Process: ").AddDecimal(getpid()).Add("\n");
  process.Add("Reporting thread: ").AddDecimal(gettid()).Add("\n");
  complete &= process.WriteTo(fd);

  complete &= WriteAll(fd, "\nBacktrace:\n", 12);
  void* frames[kMaxFrames];
  int depth = backtrace(frames, kMaxFrames);
  if (depth > 0) backtrace_symbols_fd(frames, depth, fd);
  else complete = false;

  complete &= WriteAll(fd, "\nMemory map:\n", 13);
  int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps < 0) return false;
  char buffer[4096];
  for (;;) {
    ssize_t got = read(maps, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) complete = false;
    if (got <= 0) break;
    complete &= WriteAll(fd, buffer, static_cast<size_t>(got));
    if (!complete) break;
  }
  close(maps);
  return complete;
}
