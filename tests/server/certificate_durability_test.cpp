// The self-signed certificate and its key, made on the first start of the
// built vorly-server, reach the disk whole before they take their names: each
// written to a temporary file (the key's never readable by others), flushed,
// renamed, and the folder flushed, as strace records it.
#include <csignal>
#include <fstream>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/server/service_harness.hpp"
#include "tests/support/syscall_trace.hpp"

namespace {

using namespace server_testing;

// The process strace started: the one its log begins with.
pid_t tracedProcess(const std::string& logPath) {
  std::ifstream log(logPath);
  pid_t pid = 0;
  log >> pid;
  return pid;
}

TEST(CertificateDurabilityTest, KeyAndCertificateAreWrittenThroughFlushedTemporaryFiles) {
  TempDir data, trace;
  std::string log = trace.path() + "/strace.log";
  std::vector<std::string> launcher = testing_support::straceLauncher(log);
  ASSERT_FALSE(launcher.empty()) << "strace is missing: scripts/install-deps installs it";
  {
    // LeakSanitizer cannot stop the world under a tracer.
    ServerProcess server({"--listen", "127.0.0.1:0", "--data", data.path()}, {"ASAN_OPTIONS=detect_leaks=0"}, "",
                         launcher);
    ASSERT_GT(server.waitUntilListening(), 0) << server.err;
    // strace leaves its process running when it is stopped itself: end the service.
    pid_t service = tracedProcess(log);
    ASSERT_GT(service, 0);
    ::kill(service, SIGTERM);
    EXPECT_EQ(server.wait(), 0) << server.err;
  }
  std::vector<testing_support::Syscall> calls = testing_support::readSyscallLog(log, data.path());
  struct Case {
    std::string file;
    std::optional<mode_t> temporaryMode;
  };
  const Case cases[] = {{"tls/key.pem", 0600}, {"tls/cert.pem", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string path = data.path() + "/" + c.file;
    std::vector<std::string> problems =
        testing_support::replacementProblems(calls, path, readWhole(path).size(), c.temporaryMode);
    EXPECT_TRUE(problems.empty()) << testing::PrintToString(problems);
  }
  struct stat key {};
  ASSERT_EQ(::stat((data.path() + "/tls/key.pem").c_str(), &key), 0);
  EXPECT_EQ(key.st_mode & 0777, 0600u);
}

}  // namespace
