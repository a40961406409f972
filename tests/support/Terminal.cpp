/*
 * Runs programs on a pseudo terminal of their own, so that tests can answer prompts as a user at a
 * keyboard would. RunOnTerminal plays a fixed list of prompts and answers, then collects the
 * remaining output and the exit code. TerminalProgramT keeps its program running between calls:
 * Start comes first, WaitFor gathers output, and the destructor kills and reaps whatever has not
 * been seen to end.
 */
#include "tests/support/Terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace testsupport {

namespace {

// Reads the terminal until what it showed after *from holds want; *from
// then points past it. False when the program ends or stays silent first.
bool ShowsNext(int terminal, const std::string& want, std::string* shown, size_t* from) {
  // At most 300 waits of 100 ms, about 30 seconds of silence.
  for (int round = 0; round < 300; ++round) {
    // Searched before reading, as one read may bring several prompts at once. Starting at *from
    // keeps an answered prompt from matching again.
    size_t at = shown->find(want, *from);
    if (at != std::string::npos) {
      *from = at + want.size();
      return true;
    }
    pollfd ready = {terminal, POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0) continue;
    char buffer[1024];
    ssize_t got = read(terminal, buffer, sizeof buffer);
    if (got <= 0) return false;
    shown->append(buffer, static_cast<size_t>(got));
  }
  return false;
}

}  // namespace

_TerminalRun RunOnTerminal(const std::string& program, const std::vector<std::string>& arguments,
                           const std::vector<_TerminalStep>& steps) {
  std::vector<char*> argv = {const_cast<char*>(program.c_str())};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  _TerminalRun run;
  int terminal = -1;
  pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (child < 0) {
    run.shown = "forkpty failed";
    return run;
  }
  if (child == 0) {
    execv(argv[0], argv.data());
    // _exit leaves out the exit handlers and stream buffers copied from the test process.
    _exit(127);
  }
  size_t from = 0;
  for (const _TerminalStep& step : steps) {
    bool asked = ShowsNext(terminal, step.prompt, &run.shown, &from);
    EXPECT_TRUE(asked) << step.prompt << "\n" << run.shown;
    if (!asked) {
      // Without the kill, the final read below would wait on a program still asking.
      kill(child, SIGKILL);
      break;
    }
    std::string line = step.answer + "\n";
    EXPECT_EQ(write(terminal, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // Everything up to the end (the terminal reports an error once the
  // program has gone), then its status.
  ShowsNext(terminal, "\x01never shown", &run.shown, &from);
  int status = 0;
  pid_t ended = 0;
  // Allows about 10 seconds for the exit; past that ended stays 0, and exitCode becomes -1 even
  // though the killed child is reaped.
  for (int round = 0; round < 100 && (ended = waitpid(child, &status, WNOHANG)) == 0; ++round) usleep(100000);
  if (ended == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  close(terminal);
  run.exitCode = ended > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace testsupport

namespace testsupport {

TerminalProgramT::~TerminalProgramT() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (terminal_ >= 0) close(terminal_);
}

bool TerminalProgramT::Start(const std::string& program, const std::vector<std::string>& arguments,
                             bool blockStopSignals) {
  std::vector<char*> argv = {const_cast<char*>(program.c_str())};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_ = forkpty(&terminal_, nullptr, nullptr, nullptr);
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    // A signal mask survives exec, so it is set either way and not left to what the test process
    // had.
    sigprocmask(blockStopSignals ? SIG_BLOCK : SIG_UNBLOCK, &stops, nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return true;
}

// Searches everything shown since the start, so text from before the call counts too.
bool TerminalProgramT::WaitFor(const std::string& text, int milliseconds) {
  for (int waited = 0; waited <= milliseconds; waited += 50) {
    if (shown_.find(text) != std::string::npos) return true;
    pollfd ready = {terminal_, POLLIN, 0};
    if (poll(&ready, 1, 50) <= 0) continue;
    char buffer[1024];
    ssize_t got = read(terminal_, buffer, sizeof buffer);
    if (got <= 0) return shown_.find(text) != std::string::npos;
    shown_.append(buffer, static_cast<size_t>(got));
  }
  return false;
}

// Sends the text as it is; a line feed must be part of it.
bool TerminalProgramT::Type(const std::string& text) {
  return write(terminal_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void TerminalProgramT::Signal(int signalNumber) {
  if (pid_ > 0) kill(pid_, signalNumber);
}

bool TerminalProgramT::WaitForEnd(int milliseconds, int* status) {
  for (int waited = 0; waited <= milliseconds; waited += 20) {
    if (waitpid(pid_, status, WNOHANG) == pid_) {
      // Once reaped, the pid may be reused, so Signal and the destructor must no longer use it.
      pid_ = -1;
      return true;
    }
    usleep(20000);
  }
  return false;
}

bool TerminalProgramT::Echoes() const {
  const char* name = ptsname(terminal_);
  // O_NOCTTY keeps this terminal from becoming the test's controlling one.
  int slave = name ? open(name, O_RDWR | O_NOCTTY) : -1;
  termios settings{};
  bool ok = slave >= 0 && tcgetattr(slave, &settings) == 0;
  if (slave >= 0) close(slave);
  // False also when the settings could not be read.
  return ok && (settings.c_lflag & ECHO) != 0;
}

}  // namespace testsupport
