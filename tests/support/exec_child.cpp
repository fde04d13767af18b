/*
 * Prepares exec arguments, then replaces a forked child with another program or ends it with a
 * message. Messages go straight to descriptor 2, since stdio could wait forever on a lock another
 * thread held at the fork.
 */
#include "tests/support/exec_child.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace testing_support {
namespace {

void say(const char* who, const char* what, const char* detail, const char* lineEnd) {
  for (const char* part : {who, ": ", what, detail, lineEnd}) (void)!::write(2, part, std::strlen(part));
}

}  // namespace

std::vector<char*> execPointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  // Adding to `texts` afterwards could move the strings and leave these pointers dangling.
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

void execInChild(const char* dir, const char* binary, char** argv, char** envp,
                 const ExecFailureWords& words) {
  // An ignored signal and the signal mask both survive an exec, so each is reset here.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &action, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (*dir && ::chdir(dir) != 0) {
    say(words.who, "cannot enter the working directory", "", words.lineEnd);
    ::_exit(126);
  }
  if (envp) {
    ::execve(binary, argv, envp);
  } else {
    ::execv(binary, argv);
  }
  say(words.who, "cannot run ", words.program, words.lineEnd);
  ::_exit(127);
}

}  // namespace testing_support
