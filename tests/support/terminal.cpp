#include "tests/support/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "tests/support/exec_child.hpp"

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;

// One poll of the master side lasts at most this long, so deadlines are
// checked often.
constexpr int kPollMs = 50;

// Where argv[0] lives: as given when it holds a "/", otherwise the first
// executable of that name in PATH. Empty when there is none.
std::string findProgram(const std::string& name, const std::optional<std::vector<std::string>>& environment) {
  if (name.find('/') != std::string::npos) return name;
  std::string path;
  if (environment) {
    for (const std::string& entry : *environment) {
      if (entry.rfind("PATH=", 0) == 0) path = entry.substr(5);
    }
  } else if (const char* own = std::getenv("PATH")) {
    path = own;
  }
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) return "";
    start = end + 1;
  }
}

// Shows a text in a failure message: control bytes as escapes, and no more
// than the last part of a long transcript.
std::string quoted(std::string_view text) {
  constexpr std::size_t kMost = 400;
  std::string out = "\"";
  if (text.size() > kMost) {
    out += "...";
    text.remove_prefix(text.size() - kMost);
  }
  for (unsigned char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      static const char* kHex = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The program on the slave side, seen from the master side.
class Session {
 public:
  Session(const TerminalProgram& program, TerminalResult& result) : program_(program), result_(result) {}
  ~Session() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      int ignored = 0;
      while (::waitpid(pid_, &ignored, 0) < 0 && errno == EINTR) {
      }
    }
    if (master_ >= 0) ::close(master_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool start() {
    if (program_.argv.empty()) return fail("no program to run");
    std::string binary = findProgram(program_.argv[0], program_.environment);
    if (binary.empty()) return fail("cannot find " + program_.argv[0] + " in PATH");
    // Built before the fork: the child only calls exec.
    std::vector<std::string> argvTexts = program_.argv;
    std::vector<char*> argv = execPointers(argvTexts);
    std::vector<std::string> envTexts = program_.environment.value_or(std::vector<std::string>{});
    std::vector<char*> envp = execPointers(envTexts);
    // A fixed size, so that what a program lays out does not depend on the
    // caller's terminal.
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      execInChild(program_.workingDir.c_str(), binary.c_str(), argv.data(),
                  program_.environment ? envp.data() : nullptr, {"terminal", "the program", "\r\n"});
    }
    if (pid_ < 0) return fail(std::string("forkpty: ") + std::strerror(errno));
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    // Non-blocking, so that typing into a full terminal waits only as long
    // as the bound allows.
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    return true;
  }

  // Reads until `prompt` shows after the part of the transcript that earlier
  // prompts took; the next search starts after it.
  bool waitForPrompt(const std::string& prompt) {
    auto deadline = Clock::now() + std::chrono::milliseconds(program_.waitLimitMs);
    for (;;) {
      std::size_t found = result_.transcript.find(prompt, searchFrom_);
      if (found != std::string::npos) {
        searchFrom_ = found + prompt.size();
        return true;
      }
      if (ended_) return fail("the program ended before it showed " + quoted(prompt) + "; the terminal showed " +
                              quoted(result_.transcript));
      if (Clock::now() > deadline) {
        return fail("the program did not show " + quoted(prompt) + " within " + seconds() +
                    "; the terminal showed " + quoted(result_.transcript));
      }
      readSome();
    }
  }

  // Waits until the program has switched the terminal's echo off, reading
  // on meanwhile so that the program never blocks on a full terminal.
  bool waitForEchoOff(const std::string& prompt) {
    auto deadline = Clock::now() + std::chrono::milliseconds(program_.waitLimitMs);
    for (;;) {
      if (!echoOn()) return true;
      if (ended_) return fail("the program ended before it switched echo off for " + quoted(prompt));
      if (Clock::now() > deadline) {
        return fail("the program showed " + quoted(prompt) + " but did not switch echo off within " + seconds());
      }
      readSome();
    }
  }

  bool type(const std::string& text) {
    std::string keys = text + "\r";
    std::size_t written = 0;
    auto deadline = Clock::now() + std::chrono::milliseconds(program_.waitLimitMs);
    while (written < keys.size()) {
      ssize_t put = ::write(master_, keys.data() + written, keys.size() - written);
      if (put > 0) {
        written += static_cast<std::size_t>(put);
        continue;
      }
      if (put < 0 && errno != EINTR && errno != EAGAIN) {
        return fail(std::string("cannot type on the terminal: ") + std::strerror(errno));
      }
      if (Clock::now() > deadline) return fail("the terminal took no input within " + seconds());
      readSome();
    }
    return true;
  }

  // Reads until every slave descriptor is closed, which is when the
  // program has ended (or handed its terminal to nobody else).
  bool readToEnd() {
    auto deadline = Clock::now() + std::chrono::milliseconds(program_.waitLimitMs);
    while (!ended_) {
      if (Clock::now() > deadline) {
        return fail("the program did not end within " + seconds() + " after its last answer; the terminal showed " +
                    quoted(result_.transcript));
      }
      readSome();
    }
    return true;
  }

  bool waitForExit() {
    auto deadline = Clock::now() + std::chrono::milliseconds(program_.waitLimitMs);
    for (;;) {
      int raw = 0;
      pid_t done = ::waitpid(pid_, &raw, WNOHANG);
      if (done == pid_) {
        reaped_ = true;
        result_.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : -1;
        result_.echoAtEnd = echoOn();
        return true;
      }
      if (done < 0 && errno != EINTR) return fail(std::string("waitpid: ") + std::strerror(errno));
      if (Clock::now() > deadline) return fail("the program closed its terminal but did not exit within " + seconds());
      ::poll(nullptr, 0, 10);
    }
  }

  // After a failure: the program is killed, and its status and what it
  // still showed are kept.
  void finishAfterFailure() {
    if (pid_ <= 0 || reaped_) return;
    ::kill(pid_, SIGKILL);
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    result_.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : -1;
    // What is still buffered; a bounded few polls, since a child of the
    // program may keep the terminal open.
    for (int i = 0; i < 20 && !ended_; ++i) readSome();
  }

 private:
  bool fail(const std::string& why) {
    if (result_.failure.empty()) result_.failure = why;
    return false;
  }

  std::string seconds() const {
    int ms = program_.waitLimitMs;
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  }

  bool echoOn() const {
    // On the master side, tcgetattr reads the settings of the slave, which
    // are what the program has set.
    termios settings{};
    if (::tcgetattr(master_, &settings) != 0) return false;
    return (settings.c_lflag & ECHO) != 0;
  }

  // One poll and, when something is there, one read. A poll time-out is not
  // the end; callers' deadlines decide. The end is EIO (or 0): every slave
  // descriptor is closed.
  void readSome() {
    if (ended_) return;
    pollfd fd{master_, POLLIN, 0};
    int ready = ::poll(&fd, 1, kPollMs);
    if (ready == 0 || (ready < 0 && errno == EINTR)) return;
    if (ready < 0) {
      ended_ = true;
      return;
    }
    char buffer[4096];
    ssize_t got = ::read(master_, buffer, sizeof buffer);
    if (got > 0) {
      std::string_view piece(buffer, static_cast<std::size_t>(got));
      result_.transcript.append(piece);
      if (program_.onOutput) program_.onOutput(piece);
      return;
    }
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
    ended_ = true;
  }

  const TerminalProgram& program_;
  TerminalResult& result_;
  pid_t pid_ = -1;
  int master_ = -1;
  bool ended_ = false;
  bool reaped_ = false;
  std::size_t searchFrom_ = 0;
};

bool answerAll(Session& session, const std::vector<TerminalAnswer>& answers) {
  for (const TerminalAnswer& answer : answers) {
    if (!session.waitForPrompt(answer.prompt)) return false;
    // Typed too early, a hidden answer would be echoed by the terminal
    // before the program has switched echo off.
    if (answer.hidden && !session.waitForEchoOff(answer.prompt)) return false;
    if (!session.type(answer.text)) return false;
  }
  return true;
}

}  // namespace

TerminalResult runOnTerminal(const TerminalProgram& program) {
  TerminalResult result;
  Session session(program, result);
  if (!session.start()) return result;
  if (answerAll(session, program.answers) && session.readToEnd() && session.waitForExit()) return result;
  session.finishAfterFailure();
  return result;
}

}  // namespace testing_support
