// The file-system calls a program makes, as strace records them, and a check
// that a file was replaced durably: its new content written to a temporary
// file, that file flushed to disk, renamed over the old one, and the
// directory flushed after the rename, so that a crash at any moment leaves
// either the old content or the new.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testing_support {

// One finished system call.
struct Syscall {
  int pid = 0;
  std::string name;                  // "write", "fsync", "renameat2", …
  std::vector<std::string> fdPaths;  // what the descriptor arguments named, in order
  std::vector<std::string> strings;  // the quoted arguments (paths), in order
  std::string arguments;             // the argument text as strace wrote it
  long result = -1;
  std::string resultPath;  // what a descriptor that was returned names
};

// The strace command that writes such a record of the program it runs to
// `logPath`; prepend it to a program's arguments. Empty when strace is not
// installed.
std::vector<std::string> straceLauncher(const std::string& logPath);

// The calls in a log that straceLauncher made; paths that strace gave
// relative are made absolute against `workingDir`.
std::vector<Syscall> readSyscallLog(const std::string& logPath, const std::string& workingDir);

// What is wrong with how `target` (an absolute path) got `size` new bytes;
// empty when it was replaced durably as the header says. With
// `temporaryMode`, the temporary file must also have been created with those
// permission bits, so that the content is never readable by more people
// than it should be.
std::vector<std::string> replacementProblems(const std::vector<Syscall>& calls, const std::string& target,
                                             std::size_t size,
                                             std::optional<mode_t> temporaryMode = std::nullopt);

}  // namespace testing_support
