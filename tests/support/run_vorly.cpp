/*
 * Runs a program as a child process for a test and gives back its output and end status, over
 * three pipes or on a terminal. On the pipe path, all texts and pointers are made before the fork,
 * the child only rewires descriptors, gives up root when asked and execs, and the parent first
 * exchanges input and output, then waits for the end. One deadline covers both of those stages.
 * Trouble in the harness itself is added as a test failure rather than thrown.
 */
#include "tests/support/run_vorly.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include <gtest/gtest.h>

#include "tests/support/exec_child.hpp"

namespace testing_support {
namespace {

namespace fs = std::filesystem;

// A hung vorly-test must fail its test, not hang the whole run.
constexpr auto kRunLimit = std::chrono::seconds(60);

// Without "=", find gives npos and the whole entry is the name, so "LANG" and "LANG=C" both yield
// "LANG".
std::string variableName(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// Sets or, for an entry without "=", removes the variable.
void putEntry(std::vector<std::string>& environment, const std::string& entry) {
  std::string name = variableName(entry);
  // Old entries of that name go first, so a name never stands twice: over "LANG=C", "LANG=de"
  // leaves only the new value and plain "LANG" leaves none.
  std::erase_if(environment, [&](const std::string& e) { return variableName(e) == name; });
  if (entry.find('=') != std::string::npos) environment.push_back(entry);
}

// Starts from an empty list, not from the test process's environment, so that only what is named
// here reaches the child.
std::vector<std::string> childEnvironment(const RunOptions& options) {
  std::vector<std::string> environment;
  const char* path = std::getenv("PATH");
  environment.push_back(std::string("PATH=") + (path ? path : "/usr/local/bin:/usr/bin:/bin"));
  environment.push_back("HOME=" + options.home);
  environment.push_back("PWD=" + (options.workingDir.empty() ? options.home : options.workingDir));
  if (!options.serviceUrl.empty()) environment.push_back("VORLY_TEST_SERVICE_URL=" + options.serviceUrl);
  if (!options.certificateFile.empty()) environment.push_back("SSL_CERT_FILE=" + options.certificateFile);
  environment.push_back("LANG=C");
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
  }
  // Last, so that a test's own entries replace or remove the defaults above.
  for (const auto& entry : options.environment) putEntry(environment, entry);
  return environment;
}

// The test process must survive a child that exits before it has read all
// of its input; the child itself gets the default action back before exec.
void ignoreBrokenPipes() {
  static std::once_flag once;
  // With the signal ignored, the write in exchange fails with EPIPE instead, and the input is
  // closed there.
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// Hands the tree to user nobody, links not followed.
void giveToNobody(const fs::path& path) {
  ::lchown(path.c_str(), kOrdinaryUser, kOrdinaryUser);
  // Errors only end the walk at that point; they do not fail the test.
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(path, ec))) return;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) giveToNobody(it->path());
}

// Lets user nobody read the certificate (its private key stays closed).
void shareCertificate(const std::string& file) {
  // The parent directory is opened as well, since a file cannot be reached without search
  // permission on its directory.
  if (file.empty()) return;
  ::chmod(fs::path(file).parent_path().c_str(), 0755);
  ::chmod(file.c_str(), 0644);
}

// Runs in the forked child: only async-signal-safe calls until exec.
[[noreturn]] void execChild(int in, int out, int err, const char* dir, const char* binary, char** argv,
                            char** envp, bool asNobody) {
  // The copies made by dup2 stay open across the exec, while the original pipe ends are
  // close-on-exec and vanish.
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
  if (asNobody) {
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOrdinaryUser) != 0 || ::setuid(kOrdinaryUser) != 0) {
      ::_exit(126);
    }
    // Checked as the new user, so that a binary nobody cannot reach has a status of its own,
    // distinct from a failed exec.
    if (::access(binary, X_OK) != 0) ::_exit(kUnreachableAsNobody);
  }
  execInChild(dir, binary, argv, envp, {"run_vorly", "vorly-test", "\n"});
}

// The -1 makes a second close harmless and lets poll pass over the entry.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads what is there; closes the pipe at its end.
void drain(int& fd, std::string& into) {
  char buffer[65536];
  ssize_t got = ::read(fd, buffer, sizeof buffer);
  if (got > 0) {
    into.append(buffer, static_cast<std::size_t>(got));
  } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
    closeFd(fd);
  }
}

// Feeds the input and collects both outputs until the child closes them,
// killing it when it runs too long.
void exchange(pid_t child, int& in, int& out, int& err, const std::string& input,
              std::chrono::steady_clock::time_point deadline, RunResult& result) {
  std::size_t written = 0;
  if (input.empty()) closeFd(in);
  bool killed = false;
  // Only the outputs keep the loop going; a child may end without having read its input.
  while (out >= 0 || err >= 0) {
    pollfd fds[3] = {{in, POLLOUT, 0}, {out, POLLIN, 0}, {err, POLLIN, 0}};
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // After the kill the time left is zero or less, and a timeout of 0 would spin, so poll then
    // waits without limit for the pipes to end.
    int timeout = killed ? -1 : static_cast<int>(std::max<long>(0, left.count()));
    int ready = ::poll(fds, 3, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0 && !killed) {
      ADD_FAILURE() << "vorly-test ran longer than " << kRunLimit.count() << " s and was killed";
      ::kill(child, SIGKILL);
      killed = true;
      closeFd(in);
      continue;
    }
    // Also true on an error event, when the child has closed its input: the write then fails and
    // the pipe is closed.
    if (in >= 0 && fds[0].revents != 0) {
      // The pipe does not block, so a write may take only part. If 65536 of 100000 bytes fit, a
      // later round sends the other 34464. A blocking write could stall both sides, the child
      // being stuck on a full output pipe that nobody reads.
      ssize_t put = ::write(in, input.data() + written, input.size() - written);
      if (put > 0) written += static_cast<std::size_t>(put);
      if ((put < 0 && errno != EINTR && errno != EAGAIN) || written == input.size()) closeFd(in);
    }
    if (out >= 0 && fds[1].revents != 0) drain(out, result.out);
    if (err >= 0 && fds[2].revents != 0) drain(err, result.err);
  }
  closeFd(in);
}

// Waits for the child's end, killing it when the run limit has passed.
int waitFor(pid_t child, std::chrono::steady_clock::time_point deadline) {
  int status = 0;
  for (;;) {
    // Does not block, so that the deadline can be checked between tries.
    pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (done < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "vorly-test did not end after closing its output; killed";
      ::kill(child, SIGKILL);
      // Reports and kills only once; the loop goes on to reap the child.
      deadline = std::chrono::steady_clock::time_point::max();
    }
    ::usleep(2000);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // As a shell gives it: SIGKILL, 9, becomes 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

RunResult runVorly(const std::vector<std::string>& args, const RunOptions& options) {
  ignoreBrokenPipes();
  RunResult result;
  std::string program = options.binary.empty() ? vorlyTestBinary() : options.binary;
  std::vector<std::string> launcher = options.launcher;
  if (!options.peakMemoryFile.empty()) {
    // The measuring program goes outermost. With launcher {"nice"} and args {"list"}, argv becomes
    // the measuring program, its file, "nice", the program, "list".
    launcher.insert(launcher.begin(), {VORLY_PEAK_MEMORY_BINARY, options.peakMemoryFile});
  }
  std::string binary = launcher.empty() ? program : launcher[0];
  std::vector<std::string> argvTexts = launcher;
  argvTexts.push_back(program);
  argvTexts.insert(argvTexts.end(), args.begin(), args.end());
  std::vector<std::string> envTexts = childEnvironment(options);
  // The pointers lead into the texts, so neither vector of texts may change from here to the fork.
  std::vector<char*> argv = execPointers(argvTexts);
  std::vector<char*> envp = execPointers(envTexts);
  std::string dir = options.workingDir.empty() ? options.home : options.workingDir;

  int in[2], out[2], err[2];
  // Close-on-exec matters for the child too: if it kept the write end of its own input, it would
  // never see that input end.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return result;
  }
  // Only root can become another user; for anyone else the option changes nothing.
  bool asNobody = options.unprivileged && ::geteuid() == 0;
  if (asNobody) {
    giveToNobody(options.home);
    shareCertificate(options.certificateFile);
  }
  // The parent then closes its copies of the child's ends, or the outputs would never come to an
  // end.
  pid_t child = ::fork();
  if (child == 0) {
    execChild(in[0], out[1], err[1], dir.c_str(), binary.c_str(), argv.data(), envp.data(), asNobody);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (child < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    for (int fd : {in[1], out[0], err[0]}) ::close(fd);
    return result;
  }
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  auto deadline = std::chrono::steady_clock::now() + kRunLimit;
  exchange(child, in[1], out[0], err[0], options.input, deadline, result);
  result.status = waitFor(child, deadline);
  return result;
}

// Takes only the environment and the directory from the options; input, launcher, binary and
// unprivileged have no effect here.
TerminalResult runVorlyOnTerminal(const std::vector<std::string>& args, const RunOptions& options,
                                  const std::vector<TerminalAnswer>& answers) {
  TerminalProgram program;
  program.argv = {vorlyTestBinary()};
  program.argv.insert(program.argv.end(), args.begin(), args.end());
  program.environment = childEnvironment(options);
  program.workingDir = options.workingDir.empty() ? options.home : options.workingDir;
  program.answers = answers;
  TerminalResult result = runOnTerminal(program);
  if (!result.failure.empty()) ADD_FAILURE() << "vorly-test on a terminal: " << result.failure;
  return result;
}

// Reads the first number of the line, in KiB: "2048 1500000" gives 2097152 bytes. A missing or
// unreadable file gives 0.
long peakMemoryOf(const std::string& peakMemoryFile) {
  std::ifstream file(peakMemoryFile);
  long kibibytes = 0;
  if (!(file >> kibibytes)) return 0;
  return kibibytes * 1024;
}

// The options are a copy, so the caller's stay as they were. The temporary directory must live
// until the figure has been read.
RunResult runVorlyWithin(long boundBytes, const std::vector<std::string>& args, RunOptions options) {
  TempDir measurement;
  options.peakMemoryFile = measurement.path() + "/peak";
  RunResult result = runVorly(args, options);
  long peak = peakMemoryOf(options.peakMemoryFile);
  EXPECT_GT(peak, 0);
  if (kMeasuresPeakMemory) {
    EXPECT_LT(peak, boundBytes) << "peak memory of vorly " << testing::PrintToString(args);
  }
  return result;
}

std::string vorlyTestBinary() { return VORLY_TEST_BINARY; }
std::string vorlyShippedBinary() { return VORLY_SHIPPED_BINARY; }
std::string vorlyServerBinary() { return VORLY_SERVER_BINARY; }

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    ADD_FAILURE() << "cannot read " << path;
    return "";
  }
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(content.data(), static_cast<std::streamsize>(content.size()));
  file.close();
  // Checked after the close, so that an error in flushing the last bytes counts too.
  if (!file) ADD_FAILURE() << "cannot write " << path;
}

bool fileExists(const std::string& path) {
  struct stat info;
  // Does not follow links, so a dangling link exists; any failure of lstat counts as absent.
  return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace testing_support
