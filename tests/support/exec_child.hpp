// The last steps of a forked child before it becomes the program a test
// runs: signal handling as a new process has it, the working directory, the
// exec. Only async-signal-safe calls, so that a child forked from a process
// with threads may make them. Plain POSIX, like the terminal runner that
// uses it.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

// The argv or envp of an exec: a pointer to each text and a null pointer at
// the end. Made before the fork, as it allocates; the texts must outlive it.
std::vector<char*> execPointers(std::vector<std::string>& texts);

// How a child that cannot become the program says so on its standard error:
// "WHO: cannot enter the working directory" or "WHO: cannot run PROGRAM",
// each followed by `lineEnd` ("\r\n" on a terminal).
struct ExecFailureWords {
  const char* who;
  const char* program;
  const char* lineEnd;
};

// In a forked child: puts SIGPIPE back to its default action and unblocks
// every signal, so that a caller that ignores SIGPIPE or blocks signals does
// not pass that on; enters `dir` (empty: stays); runs `binary` with `argv`
// and `envp` (nullptr: this process's environment). Ends the child with 126
// when the directory cannot be entered and 127 when the exec fails.
[[noreturn]] void execInChild(const char* dir, const char* binary, char** argv, char** envp,
                              const ExecFailureWords& words);

}  // namespace testing_support
