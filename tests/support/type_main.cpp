// vorly-type: runs a program on a new pseudo-terminal and types its answers,
// for the walk-through, which has no person at the keyboard:
//
//   vorly-type 'Enter Email: =al@example.org' 'Enter Password: =*secret' -- vorly register
//
// Each answer is typed once the text before its first "=" has shown; an
// answer that begins with "*" is hidden: typed only once the program has
// switched echo off, so that the terminal never shows it. What the terminal
// showed goes to standard output as it comes, and the program's exit status
// becomes vorly-type's.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/terminal.hpp"

namespace {

constexpr int kUsageStatus = 2;
// The answers could not all be typed: not a status the program gave.
constexpr int kDriverFailedStatus = 125;

constexpr char kUsage[] =
    "usage: vorly-type 'PROMPT=ANSWER'... -- PROGRAM [ARGUMENT...]\n"
    "Runs PROGRAM on a new terminal and types each ANSWER, then Enter, once its\n"
    "PROMPT has shown; an ANSWER that begins with \"*\" is typed without echo.\n";

void writeAll(std::string_view text) {
  while (!text.empty()) {
    ssize_t put = ::write(STDOUT_FILENO, text.data(), text.size());
    if (put <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(put));
  }
}

// Copies the transcript with the terminal's "\r\n" as "\n", so that it reads
// the same in a log file as on the screen (a terminal adds its own "\r").
// A "\r" at the end of one piece waits for the next.
class Copier {
 public:
  void add(std::string_view piece) {
    std::string out;
    for (char c : piece) {
      if (pendingReturn_ && c != '\n') out += '\r';
      pendingReturn_ = c == '\r';
      if (!pendingReturn_) out += c;
    }
    writeAll(out);
  }
  void finish() {
    if (pendingReturn_) writeAll("\r");
    pendingReturn_ = false;
  }

 private:
  bool pendingReturn_ = false;
};

bool parseAnswer(const std::string& arg, testing_support::TerminalAnswer& answer) {
  auto equals = arg.find('=');
  if (equals == std::string::npos || equals == 0) return false;
  answer.prompt = arg.substr(0, equals);
  answer.text = arg.substr(equals + 1);
  answer.hidden = !answer.text.empty() && answer.text[0] == '*';
  if (answer.hidden) answer.text.erase(0, 1);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that goes away must not end vorly-type while its program runs;
  // the program itself gets the default action back.
  std::signal(SIGPIPE, SIG_IGN);
  testing_support::TerminalProgram program;
  int i = 1;
  for (; i < argc && std::string_view(argv[i]) != "--"; ++i) {
    testing_support::TerminalAnswer answer;
    if (!parseAnswer(argv[i], answer)) {
      std::fprintf(stderr, "vorly-type: an answer is PROMPT=ANSWER, not \"%s\"\n%s", argv[i], kUsage);
      return kUsageStatus;
    }
    program.answers.push_back(answer);
  }
  if (i + 1 >= argc) {
    std::fputs(kUsage, stderr);
    return kUsageStatus;
  }
  program.argv.assign(argv + i + 1, argv + argc);
  Copier copier;
  program.onOutput = [&copier](std::string_view piece) { copier.add(piece); };

  testing_support::TerminalResult result = testing_support::runOnTerminal(program);
  copier.finish();
  if (!result.failure.empty()) {
    std::fprintf(stderr, "\nvorly-type: %s\n", result.failure.c_str());
    return kDriverFailedStatus;
  }
  return result.status < 0 ? kDriverFailedStatus : result.status;
}
