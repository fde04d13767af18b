// The hidden prompt on a real pseudo-terminal: vorly-test login runs on the
// slave side, the test types on the master side and reads what the terminal
// shows there.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fake_service.hpp"
#include "tests/support/run_vorly.hpp"

namespace {

using testing_support::FakeService;
using testing_support::TempDir;

// Every wait is bounded by this many poll time-outs of kPollMs.
constexpr int kPollMs = 50;
constexpr int kMaxPolls = 400;

// vorly-test running on the slave side of a pseudo-terminal.
class TerminalRun {
 public:
  TerminalRun(const std::vector<std::string>& args, const std::string& dir,
              const std::vector<std::string>& environment) {
    std::vector<std::string> argv = {testing_support::vorlyTestBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    // Built before the fork: the child only calls exec.
    std::vector<char*> argvPointers, envPointers;
    for (std::string& arg : argv) argvPointers.push_back(arg.data());
    argvPointers.push_back(nullptr);
    std::vector<std::string> env = environment;
    for (std::string& entry : env) envPointers.push_back(entry.data());
    envPointers.push_back(nullptr);

    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      if (chdir(dir.c_str()) != 0) _exit(126);
      execve(argvPointers[0], argvPointers.data(), envPointers.data());
      _exit(127);
    }
  }
  ~TerminalRun() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  bool started() const { return pid_ > 0 && master_ >= 0; }

  // Reads what the terminal shows until `text` has appeared in the whole
  // transcript, or the bound is reached. Returns whether it appeared.
  bool readUntil(const std::string& text) {
    for (int i = 0; i < kMaxPolls; ++i) {
      if (transcript_.find(text) != std::string::npos) return true;
      if (!readSome()) return transcript_.find(text) != std::string::npos;
    }
    return false;
  }
  // Reads until the slave side is closed (the program has ended).
  void readToEnd() {
    for (int i = 0; i < kMaxPolls && readSome(); ++i) {
    }
  }
  bool type(const std::string& text) {
    return write(master_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  // Waits, in bounded steps, until the terminal's echo setting is `on`.
  bool waitForEcho(bool on) {
    for (int i = 0; i < kMaxPolls; ++i) {
      if (echoOn() == on) return true;
      poll(nullptr, 0, kPollMs);
    }
    return false;
  }
  bool echoOn() const {
    termios settings{};
    if (tcgetattr(master_, &settings) != 0) return false;
    return (settings.c_lflag & ECHO) != 0;
  }
  // The exit status, or -1 when the program has not ended within the bound.
  int wait() {
    for (int i = 0; i < kMaxPolls; ++i) {
      int status = 0;
      pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      poll(nullptr, 0, kPollMs);
    }
    return -1;
  }
  const std::string& transcript() const { return transcript_; }

 private:
  // One poll and, when something is there, one read. False once the slave side
  // has closed (the program has ended); a poll time-out is not the end, the
  // caller's bound decides.
  bool readSome() {
    pollfd fd{master_, POLLIN, 0};
    int ready = poll(&fd, 1, kPollMs);
    if (ready == 0 || (ready < 0 && errno == EINTR)) return true;
    if (ready < 0) return false;
    char buffer[512];
    ssize_t n = read(master_, buffer, sizeof buffer);
    if (n <= 0) return false;  // EIO: every slave descriptor is closed
    transcript_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  bool exited_ = false;
  std::string transcript_;
};

// The environment runVorly would give: a home, the service, LANG=C, the
// search path and the sanitizers' settings.
std::vector<std::string> terminalEnvironment(const TempDir& home, const FakeService& service) {
  std::vector<std::string> environment = {
      "HOME=" + home.path(),
      "PWD=" + home.path(),
      "VORLY_TEST_SERVICE_URL=" + service.baseUrl(),
      "SSL_CERT_FILE=" + service.certificateFile(),
  };
  environment.push_back("LANG=C");
  for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
  }
  return environment;
}

TEST(TerminalPromptTest, PasswordIsHiddenAndEchoComesBack) {
  TempDir home;
  FakeService service;
  service.answerAlways({200, "", {}, "token-1"});

  TerminalRun run({"login"}, home.path(), terminalEnvironment(home, service));
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.readUntil("Enter Email: ")) << run.transcript();
  ASSERT_TRUE(run.type("al@example.org\r"));
  ASSERT_TRUE(run.readUntil("Enter Password: ")) << run.transcript();
  // Typed only once echo is off, as a person would after seeing the prompt;
  // otherwise the terminal itself could echo it before vorly switches echo off.
  ASSERT_TRUE(run.waitForEcho(false));
  ASSERT_TRUE(run.type("secret\r"));
  run.readToEnd();
  int status = run.wait();

  EXPECT_EQ(status, 0) << run.transcript();
  const std::string& shown = run.transcript();
  EXPECT_EQ(shown.find("secret"), std::string::npos) << shown;
  // The email was echoed as typed; neither the password nor its Enter was: the
  // next thing shown is vorly's own line feed.
  EXPECT_NE(shown.find("Enter Email: al@example.org\r\n"), std::string::npos) << shown;
  const std::string afterPrompt = "Enter Password: \r\nLogin successful.\r\n";
  ASSERT_GE(shown.size(), afterPrompt.size());
  EXPECT_EQ(shown.substr(shown.size() - afterPrompt.size()), afterPrompt) << shown;
  EXPECT_TRUE(run.echoOn());

  std::vector<testing_support::RecordedRequest> requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"email":"al@example.org","password":"secret"})");
  EXPECT_NE(testing_support::readFile(home.path() + "/.vorly.json").find("token-1"),
            std::string::npos);
}

// change-password asks twice without echo; its own line feeds put the second
// prompt and the result on lines of their own, and the answers go out trimmed.
TEST(TerminalPromptTest, ChangePasswordAsksTwiceOnSeparateLines) {
  TempDir home;
  FakeService service;

  TerminalRun run({"change-password"}, home.path(), terminalEnvironment(home, service));
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.readUntil("Enter current password: ")) << run.transcript();
  ASSERT_TRUE(run.waitForEcho(false));
  ASSERT_TRUE(run.type("  old pass\t\r"));
  ASSERT_TRUE(run.readUntil("Enter new password: ")) << run.transcript();
  ASSERT_TRUE(run.waitForEcho(false));
  ASSERT_TRUE(run.type(" new-one \r"));
  run.readToEnd();
  int status = run.wait();

  EXPECT_EQ(status, 0) << run.transcript();
  EXPECT_EQ(run.transcript(),
            "Enter current password: \r\nEnter new password: \r\nPassword change successful.\r\n");
  EXPECT_TRUE(run.echoOn());

  std::vector<testing_support::RecordedRequest> requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"currentPassword":"old pass","password":"new-one"})");
  EXPECT_FALSE(testing_support::fileExists(home.path() + "/.vorly.json"));
}

}  // namespace
