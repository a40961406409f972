// Programs run on a pseudo-terminal of their own, their prompts answered as
// a person at the terminal would answer them.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

struct _TerminalStep {
  const char* prompt;  // what the program shows before the answer is typed
  std::string answer;
};

struct _TerminalRun {
  int exitCode = -1;  // -1 when it could not start, was killed or did not end
  std::string shown;  // everything the terminal showed
};

// Runs the program on a pseudo-terminal and types each answer once its
// prompt has shown after the previous one (typed ahead, an answer would be
// echoed before the program turns echo off); then reads everything up to
// the program's end. A prompt that never shows fails the test and the
// program is killed.
_TerminalRun RunOnTerminal(const std::string& program, const std::vector<std::string>& arguments,
                           const std::vector<_TerminalStep>& steps);

}  // namespace testsupport

namespace testsupport {

// A program running on a pseudo-terminal of its own while the test looks
// at what it shows and sends it signals. Killed when destroyed.
class TerminalProgramT {
 public:
  TerminalProgramT() = default;
  ~TerminalProgramT();
  TerminalProgramT(const TerminalProgramT&) = delete;
  TerminalProgramT& operator=(const TerminalProgramT&) = delete;

  // Starts the program; with blockStopSignals it inherits SIGINT and SIGTERM
  // blocked, as from a parent that takes them on a thread of its own.
  bool Start(const std::string& program, const std::vector<std::string>& arguments, bool blockStopSignals);
  // Waits up to milliseconds until the terminal has shown text.
  bool WaitFor(const std::string& text, int milliseconds);
  // Types the text (a line end is not added).
  bool Type(const std::string& text);
  void Signal(int signalNumber);
  // Waits up to milliseconds for the program's end; true when it ended,
  // with its wait status.
  bool WaitForEnd(int milliseconds, int* status);
  // Whether the terminal echoes what is typed (read from its slave side).
  bool Echoes() const;
  const std::string& Shown() const { return shown_; }

 private:
  int terminal_ = -1;
  pid_t pid_ = -1;
  std::string shown_;
};

}  // namespace testsupport
