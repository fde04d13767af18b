#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include "platform/prompt.hpp"

namespace {

constexpr int kWaitMillis = 10000;  // bounds every wait, so a broken prompt fails the test

// Puts another descriptor in place of fd (standard input or output) for the
// life of the object, and the original back afterwards.
class Redirect {
 public:
  Redirect(int fd, int replacement) : fd_(fd), saved_(::dup(fd)) { ::dup2(replacement, fd); }
  ~Redirect() {
    ::dup2(saved_, fd_);
    ::close(saved_);
  }
  Redirect(const Redirect&) = delete;
  Redirect& operator=(const Redirect&) = delete;

 private:
  int fd_;
  int saved_;
};

// Everything readable from fd until its end, without waiting past the bound.
std::string drain(int fd) {
  std::string text;
  char buffer[256];
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, kWaitMillis) <= 0) return text;
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) return text;
    text.append(buffer, static_cast<size_t>(got));
  }
}

// Standard input from a pipe that holds `input` and then ends, and standard
// output into a pipe, for the prompts run by `body`. Gives what was written
// to standard output; `leftOver` receives what the prompts left unread.
std::string withPipes(const std::string& input, const std::function<void()>& body,
                      std::string* leftOver = nullptr) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) {
    ADD_FAILURE() << "pipe";
    return "";
  }
  if (::write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    ADD_FAILURE() << "write";
  }
  ::close(in[1]);
  {
    Redirect stdinFromPipe(STDIN_FILENO, in[0]);
    Redirect stdoutToPipe(STDOUT_FILENO, out[1]);
    body();
  }
  ::close(out[1]);
  std::string written = drain(out[0]);
  if (leftOver) *leftOver = drain(in[0]);
  ::close(in[0]);
  ::close(out[0]);
  return written;
}

TEST(PromptLineTest, SuccessivePromptsGetSuccessiveLines) {
  std::string first, second, leftOver;
  std::string written = withPipes(
      "first answer\n second \r\nthe rest\n",
      [&] {
        first = promptLine("Enter Email: ");
        second = promptLine("Local path: ");
      },
      &leftOver);
  EXPECT_EQ(first, "first answer\n");
  EXPECT_EQ(second, " second \r\n");  // as read: trimming is the caller's
  EXPECT_EQ(leftOver, "the rest\n");
  EXPECT_EQ(written, "Enter Email: Local path: ");
}

TEST(PromptLineTest, EndOfInputEndsTheLine) {
  struct Case {
    std::string input, first, second;
  };
  const Case cases[] = {
      {"", "", ""},
      {"last", "last", ""},
      {"\n", "\n", ""},
      {"one\nlast", "one\n", "last"},
      {std::string("a\0b\xff\n", 5), std::string("a\0b\xff\n", 5), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    std::string first, second;
    std::string written = withPipes(c.input, [&] {
      first = promptLine("? ");
      second = promptLine("");
    });
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(second, c.second);
    EXPECT_EQ(written, "? ");
  }
}

TEST(PromptLineTest, ReadErrorEndsTheLineLikeEndOfInput) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  int writeOnly = ::open("/dev/null", O_WRONLY);  // reading it fails
  ASSERT_GE(writeOnly, 0);
  std::string answer = "unset";
  {
    Redirect stdinUnreadable(STDIN_FILENO, writeOnly);
    Redirect stdoutToPipe(STDOUT_FILENO, out[1]);
    answer = promptLine("Enter Email: ");
  }
  ::close(writeOnly);
  ::close(out[1]);
  EXPECT_EQ(answer, "");
  EXPECT_EQ(drain(out[0]), "Enter Email: ");
  ::close(out[0]);
}

TEST(PromptHiddenTest, WithoutTerminalReadsNothing) {
  std::string answer = "unset", leftOver;
  std::string written =
      withPipes("secret\nnext\n", [&] { answer = promptHidden("Enter Password: "); }, &leftOver);
  EXPECT_EQ(answer, "");
  EXPECT_EQ(written, "Enter Password: ");
  EXPECT_EQ(leftOver, "secret\nnext\n");
}

// A child process with a pseudo-terminal as its controlling terminal and
// standard streams. The parent plays the user on the master side and keeps
// the slave open to look at its settings.
class PseudoTerminalTest : public testing::Test {
 protected:
  void TearDown() override { reset(); }

  // Ends the child and closes everything, ready for the next start().
  void reset() {
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
    for (int fd : {master_, slave_, report_}) {
      if (fd >= 0) ::close(fd);
    }
    child_ = master_ = slave_ = report_ = -1;
    screen_.clear();
  }

  // Runs `body` in the child; what it writes to its descriptor argument the
  // parent gets from report().
  void start(const std::function<void(int)>& body) {
    ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    int reportPipe[2];
    ASSERT_EQ(::pipe(reportPipe), 0);
    child_ = ::fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      ::close(master_);
      ::close(reportPipe[0]);
      if (::login_tty(slave_) != 0) ::_exit(99);
      struct rlimit noCore {};
      ::setrlimit(RLIMIT_CORE, &noCore);  // SIGQUIT must not leave core files about
      body(reportPipe[1]);
      ::close(reportPipe[1]);
      ::_exit(0);
    }
    ::close(reportPipe[1]);
    report_ = reportPipe[0];
  }

  // Reads the master until the screen shows `text`; false after the bound.
  bool waitForScreen(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMillis);
    while (screen_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd ready{master_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      char buffer[256];
      ssize_t got = ::read(master_, buffer, sizeof buffer);
      if (got > 0) screen_.append(buffer, static_cast<size_t>(got));
    }
    return true;
  }

  // Waits until the terminal's echo is `on`; false after the bound.
  bool waitForEcho(bool on) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMillis);
    for (;;) {
      struct termios settings;
      if (::tcgetattr(slave_, &settings) == 0 && ((settings.c_lflag & ECHO) != 0) == on) {
        return true;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void type(const std::string& keys) {
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  std::string report() { return drain(report_); }

  // The child's wait status, or -1 when it has not ended within the bound.
  int waitForExit() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMillis);
    for (;;) {
      int status = 0;
      if (::waitpid(child_, &status, WNOHANG) == child_) {
        child_ = -1;
        return status;
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Everything the master has shown so far, and whatever comes within a
  // short while.
  std::string screen() {
    pollfd ready{master_, POLLIN, 0};
    while (::poll(&ready, 1, 100) > 0) {
      char buffer[256];
      ssize_t got = ::read(master_, buffer, sizeof buffer);
      if (got <= 0) break;
      screen_.append(buffer, static_cast<size_t>(got));
    }
    return screen_;
  }

  int master_ = -1, slave_ = -1, report_ = -1;
  pid_t child_ = -1;
  std::string screen_;
};

void writeText(int fd, const std::string& text) {
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(98);
}

bool echoOn() {
  struct termios settings;
  return ::tcgetattr(STDIN_FILENO, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
}

TEST_F(PseudoTerminalTest, HidesTheTypedAnswerAndRestoresEcho) {
  start([](int reportFd) {
    std::string answer = promptHidden("Enter Password: ");
    // What the child reports: echo state, whether SIGTERM is back to its
    // default, then the line prompt's answer and the hidden one.
    struct sigaction term {};
    ::sigaction(SIGTERM, nullptr, &term);
    std::string state = std::string(echoOn() ? "echo " : "silent ") +
                        (term.sa_handler == SIG_DFL ? "default " : "handled ");
    std::string next = promptLine("Next: ");
    writeText(reportFd, state + "[" + next + "][" + answer + "]");
  });
  ASSERT_TRUE(waitForScreen("Enter Password: "));
  ASSERT_TRUE(waitForEcho(false));
  type("secret\r");
  ASSERT_TRUE(waitForScreen("Next: "));
  type("next\r");
  std::string reported = report();
  EXPECT_EQ(reported, "echo default [next\n][secret]");
  EXPECT_EQ(waitForExit(), 0);
  std::string shown = screen();
  EXPECT_EQ(shown.find("secret"), std::string::npos) << shown;
  // The Enter after the password is not echoed: the next prompt follows on
  // the same line, and the line prompt's answer is echoed again.
  EXPECT_NE(shown.find("Enter Password: Next: next"), std::string::npos) << shown;
}

TEST_F(PseudoTerminalTest, EndOfInputGivesWhatWasTyped) {
  struct Case {
    std::string keys, answer;
  };
  const Case cases[] = {
      {"\x04", ""},            // Ctrl-D on an empty line
      {"abc\x04\x04", "abc"},  // the first Ctrl-D only hands over "abc"
      {"a\x7f" "b\r", "b"},    // canonical line editing: erase
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.keys));
    reset();
    start([](int reportFd) {
      std::string answer = promptHidden("Enter Password: ");
      writeText(reportFd, std::string(echoOn() ? "echo " : "silent ") + "[" + answer + "]");
    });
    ASSERT_TRUE(waitForScreen("Enter Password: "));
    ASSERT_TRUE(waitForEcho(false));
    type(c.keys);
    EXPECT_EQ(report(), "echo [" + c.answer + "]");
    EXPECT_EQ(waitForExit(), 0);
  }
}

TEST_F(PseudoTerminalTest, SignalDuringTheReadRestoresEchoAndEndsTheProcess) {
  struct Case {
    std::string keys;  // typed, or empty to send SIGTERM
    int signalNumber;
  };
  const Case cases[] = {{"\x03", SIGINT}, {"\x1c", SIGQUIT}, {"", SIGTERM}, {"", SIGHUP}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signalNumber);
    reset();
    start([](int reportFd) {
      promptHidden("Enter Password: ");
      writeText(reportFd, "returned");
    });
    ASSERT_TRUE(waitForScreen("Enter Password: "));
    ASSERT_TRUE(waitForEcho(false));
    if (c.keys.empty()) {
      ::kill(child_, c.signalNumber);
    } else {
      type(c.keys);
    }
    int status = waitForExit();
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFSIGNALED(status));
    if (WIFSIGNALED(status)) {
      EXPECT_EQ(WTERMSIG(status), c.signalNumber);
    }
    EXPECT_EQ(report(), "");
    struct termios settings;
    ASSERT_EQ(::tcgetattr(slave_, &settings), 0);
    EXPECT_NE(settings.c_lflag & ECHO, 0u);
  }
}

TEST_F(PseudoTerminalTest, IgnoredSignalStaysIgnored) {
  start([](int reportFd) {
    ::signal(SIGHUP, SIG_IGN);
    std::string answer = promptHidden("Enter Password: ");
    struct sigaction hup {};
    ::sigaction(SIGHUP, nullptr, &hup);
    writeText(reportFd, std::string(hup.sa_handler == SIG_IGN ? "ignored " : "changed ") + "[" +
                            answer + "]");
  });
  ASSERT_TRUE(waitForScreen("Enter Password: "));
  ASSERT_TRUE(waitForEcho(false));
  ::kill(child_, SIGHUP);
  type("pw\r");
  EXPECT_EQ(report(), "ignored [pw]");
  EXPECT_EQ(waitForExit(), 0);
}

}  // namespace
