// scripts/with-postgres, which gives the tests their PostgreSQL: the command
// reaches a working database, its exit status comes back, and the server and
// its folder are gone at the end, also when the script is stopped midway.
#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/run_vorly.hpp"

namespace {

constexpr const char* kInitdb = "/usr/lib/postgresql/15/bin/initdb";

std::string script() {
  std::string here = __FILE__;
  return here.substr(0, here.rfind("tests/server/")) + "scripts/with-postgres";
}

// Prints the server's folder and process id, and asks the database a sum.
const std::string kReport =
    "d=${VORLY_TEST_DATABASE#*host=}; d=${d%%&*}; echo \"dir=$d\"; "
    "echo \"pid=$(head -n 1 \"$d/data/postmaster.pid\")\"; "
    "/usr/lib/postgresql/15/bin/psql \"$VORLY_TEST_DATABASE\" -Atc 'SELECT 40 + 2'; ";

struct ScriptRun {
  int status = -1;  // exit status, 128 + signal, or -1 when it did not end in 60 s
  std::string out;

  std::string value(const std::string& name) const {
    auto at = out.find(name + "=");
    if (at == std::string::npos) return "";
    at += name.size() + 1;
    return out.substr(at, out.find('\n', at) - at);
  }
};

// Runs `scripts/with-postgres sh -c BODY`; with `stopAt`, sends SIGTERM to
// the script once that line has been printed.
ScriptRun runWithPostgres(const std::string& body, const std::string& stopAt = "") {
  int out[2];
  if (::pipe(out) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    std::string path = script();
    ::execl(path.c_str(), path.c_str(), "sh", "-c", body.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  ScriptRun run;
  bool stopped = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Until the script ends: a stopped command's own children may keep the
  // pipe open after it.
  while (run.status < 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{out[0], POLLIN, 0};
    if (::poll(&ready, 1, 10) > 0) {
      char buffer[1024];
      ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n > 0) run.out.append(buffer, static_cast<std::size_t>(n));
    }
    if (!stopAt.empty() && !stopped && run.out.find(stopAt + "\n") != std::string::npos) {
      ::kill(pid, SIGTERM);
      stopped = true;
    }
    int raw = 0;
    if (::waitpid(pid, &raw, WNOHANG) == pid)
      run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  }
  ::close(out[0]);
  if (run.status < 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return run;
}

// The server's last moments (and its parent's reaping of it) may outlast
// the script's end by a little: waits up to 10 seconds for it to go.
bool processStays(const std::string& pid) {
  for (int i = 0; i < 1000; ++i) {
    if (::kill(std::stoi(pid), 0) != 0 && errno == ESRCH) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(WithPostgresTest, TheCommandGetsADatabaseAndNothingIsLeftAfterwards) {
  if (::access(kInitdb, X_OK) != 0) GTEST_SKIP() << kInitdb << " is missing (Debian package postgresql-15)";
  struct Case {
    const char* what;
    std::string body;
    std::string stopAt;
    int status;
  };
  const Case cases[] = {
      {"the command ends by itself", kReport + "exit 3", "", 3},
      {"the script is stopped", kReport + "echo waiting; exec sleep 60", "waiting", 143},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptRun run = runWithPostgres(c.body, c.stopAt);
    EXPECT_EQ(run.status, c.status) << run.out;
    EXPECT_NE(run.out.find("\n42\n"), std::string::npos) << run.out;
    std::string dir = run.value("dir");
    ASSERT_EQ(dir.rfind("/tmp/vorly-pg.", 0), 0u) << run.out;
    EXPECT_FALSE(testing_support::fileExists(dir));
    std::string pid = run.value("pid");
    ASSERT_FALSE(pid.empty()) << run.out;
    EXPECT_FALSE(processStays(pid)) << "the server " << pid << " still runs";
  }
}

}  // namespace
