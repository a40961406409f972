#include "tests/support/Terminal.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

namespace {

// Reads the terminal until what it showed after *from holds want; *from
// then points past it. False when the program ends or stays silent first.
bool ShowsNext(int terminal, const std::string& want, std::string* shown, size_t* from) {
  for (int round = 0; round < 300; ++round) {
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
    _exit(127);
  }
  size_t from = 0;
  for (const _TerminalStep& step : steps) {
    bool asked = ShowsNext(terminal, step.prompt, &run.shown, &from);
    EXPECT_TRUE(asked) << step.prompt << "\n" << run.shown;
    if (!asked) {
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
