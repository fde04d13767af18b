// Runs a program on a new pseudo-terminal and answers its prompts as a person
// would: each answer is typed only after the prompt has shown, a hidden one
// only once the terminal's echo is off, and each ends with Enter. Programs
// that read passwords with echo switched off need this: on a pipe they get
// no password at all.
//
// Every wait is bounded, so a program that never asks, or never ends, gives
// a failure that says what was missing instead of a hang. Uses only POSIX and
// the standard library, so that the vorly-type tool can be built from it too.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

struct TerminalAnswer {
  std::string prompt;   // text that must show before the answer is typed
  std::string text;     // typed, then Enter ("\r")
  bool hidden = false;  // typed only once echo is off, so the terminal never shows it
};

// Every member has an initializer, so designated initializers may leave any
// of them out.
struct TerminalProgram {
  // argv[0] is a path, or a name looked up in the PATH of the environment.
  std::vector<std::string> argv{};
  // The program's whole environment; nullopt: this process's own.
  std::optional<std::vector<std::string>> environment{};
  std::string workingDir{};  // empty: this process's
  std::vector<TerminalAnswer> answers{};
  // The bound of each single wait: for a prompt, for echo to go off, for the
  // end of the output, and for the program's exit.
  int waitLimitMs = 60000;
  // Called with each piece of the transcript as it arrives (may be empty).
  std::function<void(std::string_view)> onOutput{};
};

struct TerminalResult {
  int status = -1;  // exit status, or 128 + signal number; -1: not known
  // Everything the terminal showed: the program's output and the echo of
  // what was typed, with the terminal's "\r\n" line ends.
  std::string transcript;
  bool echoAtEnd = false;  // whether the terminal's echo was on once the program had ended
  std::string failure;     // empty, or why the run did not go as the answers said
};

// Runs the program to its end. When a prompt does not show, echo does not go
// off, or the program does not end within the bound, the program is killed
// and `failure` says which.
TerminalResult runOnTerminal(const TerminalProgram& program);

}  // namespace testing_support
