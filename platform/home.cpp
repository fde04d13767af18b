/*
 * Finds the home directory by asking three sources in turn, the next one only when the one before
 * gave nothing. The helpers report failure as nullopt, and homeDirectory makes an Error of it once
 * all three have failed. An answer is kept in a function-local static, so a later change of HOME
 * goes unseen.
 */
#include "platform/home.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/read_all.hpp"

extern char** environ;

namespace {

std::optional<std::string> homeFromEnvironment() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return std::nullopt;
  return std::string(home);
}

std::optional<std::string> homeFromUserDatabase() {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  while (true) {
    int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the entry did not fit, so the buffer doubles and the lookup repeats. Starting
    // from 16384 bytes it can grow to 1048576; a further ERANGE there counts as not found.
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
      return std::nullopt;
    }
    return std::string(found->pw_dir);
  }
}

// The last resort: where a shell's bare "cd" leads. The command is fixed;
// nothing from outside goes into it.
std::optional<std::string> homeFromShell() {
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Both pipe ends close on exec, but the copy that dup2 makes does not, so the shell keeps just
  // its standard output.
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  char* const arguments[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>("cd && pwd"),
                             nullptr};
  pid_t child = 0;
  int spawnError = ::posix_spawn(&child, "/bin/sh", &actions, nullptr, arguments, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeEnds[1]);
  if (spawnError != 0) {
    ::close(pipeEnds[0]);
    return std::nullopt;
  }
  // The parent's write end is closed by now; if it stayed open, the read below would never meet
  // the end of the output.
  std::string output;
  // A read that fails ends the output there; the shell's exit status and
  // what it printed decide.
  (void)readAll(pipeEnds[0], output);
  ::close(pipeEnds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    // A signal may interrupt the wait, which is then repeated so that the child is reaped.
    if (errno != EINTR) return std::nullopt;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  if (!output.empty() && output.back() == '\n') output.pop_back();
  if (output.empty()) return std::nullopt;
  return output;
}

}  // namespace

Result<std::string> homeDirectory() {
  static std::optional<std::string> remembered;
  if (remembered) return *remembered;
  std::optional<std::string> found = homeFromEnvironment();
  if (!found) found = homeFromUserDatabase();
  if (!found) found = homeFromShell();
  if (!found) return Error{"no home directory found"};
  remembered = found;
  return *found;
}
