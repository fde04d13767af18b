/*
 * Starts a child with posix_spawnp and blocks in waitpid until it ends, turning a failure of
 * either into Error text.
 */
#include "platform/process.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;

Result<int> runProgram(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error{"no program to run"};
  std::vector<char*> pointers;
  for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);
  pid_t child = 0;
  // posix_spawnp returns the error number itself, so the message is built from that and not from
  // errno.
  int failed = ::posix_spawnp(&child, argv[0].c_str(), nullptr, nullptr, pointers.data(), environ);
  if (failed != 0) return Error{"run " + argv[0] + ": " + systemReason(failed)};
  int raw = 0;
  while (::waitpid(child, &raw, 0) < 0) {
    if (errno != EINTR) return Error{"wait for " + argv[0] + ": " + systemReason(errno)};
  }
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  // A child ended by SIGKILL (9) gives 137.
  return 128 + WTERMSIG(raw);
}
