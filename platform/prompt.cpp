#include "platform/prompt.hpp"

#include <csignal>
#include <iterator>
#include <termios.h>
#include <unistd.h>

#include "platform/output.hpp"
#include "platform/read_all.hpp"

namespace {

enum class ReadOutcome { kByte, kEnd, kError };

// Reads one byte of standard input, so that nothing after the answer is
// taken away from the next reader.
ReadOutcome readByte(char& byte) {
  ssize_t got = readSome(STDIN_FILENO, &byte, 1);
  if (got == 1) return ReadOutcome::kByte;
  if (got == 0) return ReadOutcome::kEnd;
  return ReadOutcome::kError;
}

// The terminal settings to put back when a signal ends the process while
// echo is off; read by the signal handler, so set before it is installed.
struct termios savedTerminal;

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void restoreTerminalAndDie(int signalNumber) {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  ::signal(signalNumber, SIG_DFL);
  ::raise(signalNumber);  // delivered with its default action once this handler returns
}

// Puts restoreTerminalAndDie in place for the signals that would end the
// process, and the previous handlers back when it goes. A signal that was
// ignored stays ignored.
class TerminalGuard {
 public:
  TerminalGuard() {
    struct sigaction restoring {};
    restoring.sa_handler = restoreTerminalAndDie;
    sigemptyset(&restoring.sa_mask);
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      installed_[i] = false;
      if (::sigaction(kEndingSignals[i], nullptr, &previous_[i]) != 0) continue;
      if (previous_[i].sa_handler == SIG_IGN) continue;
      installed_[i] = ::sigaction(kEndingSignals[i], &restoring, nullptr) == 0;
    }
  }
  ~TerminalGuard() {
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      if (installed_[i]) ::sigaction(kEndingSignals[i], &previous_[i], nullptr);
    }
  }
  TerminalGuard(const TerminalGuard&) = delete;
  TerminalGuard& operator=(const TerminalGuard&) = delete;

 private:
  struct sigaction previous_[std::size(kEndingSignals)];
  bool installed_[std::size(kEndingSignals)];
};

std::string readHiddenLine() {
  std::string line;
  for (;;) {
    char byte;
    // The end of input or a read error gives what was typed so far, which
    // is the empty text when nothing was.
    if (readByte(byte) != ReadOutcome::kByte) return line;
    if (byte == '\n') return line;
    if (byte == '\r') continue;
    line += byte;
  }
}

}  // namespace

std::string promptLine(std::string_view text) {
  writeOut(text);
  std::string line;
  char byte;
  while (readByte(byte) == ReadOutcome::kByte) {
    line += byte;
    if (byte == '\n') break;
  }
  return line;
}

std::string promptHidden(std::string_view text) {
  writeOut(text);
  struct termios original;
  if (::tcgetattr(STDIN_FILENO, &original) != 0) return "";
  struct termios hidden = original;
  hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  hidden.c_lflag |= ICANON | ISIG;
  hidden.c_iflag |= ICRNL;
  savedTerminal = original;
  // In place before echo goes off, so that no moment is left in which a
  // signal could end the process with the terminal silent.
  TerminalGuard guard;
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &hidden) != 0) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &original);  // a part may have been applied
    return "";
  }
  std::string line = readHiddenLine();
  ::tcsetattr(STDIN_FILENO, TCSANOW, &original);
  return line;
}
