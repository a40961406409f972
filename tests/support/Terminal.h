// Programs run on a pseudo-terminal of their own, their prompts answered as
// a person at the terminal would answer them.
#pragma once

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
