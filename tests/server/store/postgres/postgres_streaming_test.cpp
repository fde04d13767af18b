// Large content through vorly-server on PostgreSQL moves a chunk at a
// time: the process's peak memory stays far below the size of a file that
// goes in, is replaced (so kept as a version) and comes out again.
#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/server/service_harness.hpp"
#include "tests/server/test_database.hpp"

namespace {

using namespace server_testing;

// The child of this process that runs `program`, or -1.
pid_t childRunning(const std::string& program) {
  pid_t found = -1;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (dirent* entry = ::readdir(proc)) {
    std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    std::getline(stat, line);
    // "PID (COMM) STATE PPID ...": the name may hold spaces, so read past ')'.
    std::size_t close = line.rfind(')');
    std::size_t open = line.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid() && line.substr(open + 1, close - open - 1) == program.substr(0, 15)) {
      found = static_cast<pid_t>(std::stol(pid));
    }
  }
  ::closedir(proc);
  return found;
}

// Starts a process's peak resident set afresh from its present size.
bool resetPeakMemory(pid_t pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// The peak resident set of a process, in bytes, or -1.
long peakMemoryOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) * 1024;
  }
  return -1;
}

// Content that no two chunks share, so that a mixed-up chunk shows.
std::string numberedContent(std::size_t size) {
  std::string content(size, 'x');
  for (std::size_t i = 0; i < size; i += 4096) {
    std::string number = std::to_string(i);
    content.replace(i, std::min(number.size(), size - i), number);
  }
  return content;
}

TEST(PostgresStreamingTest, LargeFilesGoInAndOutWithinBoundedMemory) {
  TestDatabase database;
  if (!database.available()) GTEST_SKIP() << kNoTestDatabase;
  TempDir data;
  ServerProcess server({"--listen", "127.0.0.1:0", "--data", data.path(), "--database", database.url()});
  int port = server.waitUntilListening();
  ASSERT_GT(port, 0) << server.err;
  pid_t pid = childRunning("vorly-server");
  ASSERT_GT(pid, 0);
  Caller api(port, data.path() + "/tls/cert.pem");
  std::string token = api.newAccount("al@example.org");
  // Hashing the password takes far more memory than content should.
  ASSERT_TRUE(resetPeakMemory(pid));
  long start = peakMemoryOf(pid);

  constexpr std::size_t kSize = 48 * 1024 * 1024;
  const std::string first = numberedContent(kSize);
  const std::string second = "2" + first.substr(1);
  ASSERT_EQ(api.add(token, "large", "~/large", first).status, 200);
  ASSERT_EQ(api.push(token, "large", second).status, 200);
  Answer current = api.fetch(token, "large");
  EXPECT_EQ(current.status, 200);
  EXPECT_TRUE(current.body == second);
  Answer kept = api.withToken(token, "GET", "/files/large/versions/1");
  EXPECT_EQ(kept.status, 200);
  EXPECT_TRUE(kept.body == first);

  long peak = peakMemoryOf(pid);
  ASSERT_GT(peak, 0);
  long grown = peak - start;
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer holds freed memory back for a while, so its peak says
  // nothing of what the service keeps.
  GTEST_SKIP() << "peak memory is not measured under AddressSanitizer (grew by " << grown << " bytes)";
#else
  // A few chunks and spool buffers at a time, far below one whole file.
  EXPECT_LT(grown, static_cast<long>(kSize / 4)) << peak << " bytes at the peak, " << start << " before";
#endif
}

}  // namespace
