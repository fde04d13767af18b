// The client's writes reach the disk before they replace what was there: the
// built vorly-test run under strace, for the registry file and for pulled
// files, must write a temporary file, flush it, rename it over the old one
// and flush the directory, in that order.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/file_commands_fixture.hpp"
#include "tests/support/syscall_trace.hpp"

namespace file_commands {
namespace {

using testing_support::readFile;
using testing_support::replacementProblems;
using testing_support::Syscall;

class DurabilityTest : public FileCommandTest {
 protected:
  // Runs vorly-test under strace; the calls it made are in `calls`.
  RunResult runTraced(const std::vector<std::string>& args, const std::string& input) {
    std::string log = traceDir_.path() + "/strace.log";
    testing_support::RunOptions options;
    options.home = homeDir();
    options.input = input;
    options.serviceUrl = service_.baseUrl();
    options.certificateFile = service_.certificateFile();
    options.launcher = testing_support::straceLauncher(log);
    // LeakSanitizer cannot stop the world under a tracer.
    options.environment = {"ASAN_OPTIONS=detect_leaks=0"};
    EXPECT_FALSE(options.launcher.empty()) << "strace is missing: scripts/install-deps installs it";
    RunResult result = testing_support::runVorly(args, options);
    calls = testing_support::readSyscallLog(log, homeDir());
    return result;
  }

  std::vector<Syscall> calls;

 private:
  TempDir traceDir_;
};

struct Case {
  std::string name;
  std::vector<std::string> args;
  std::string input;
  std::string registryBefore;      // empty: no registry file
  std::string pulledBefore;        // ~/conf/vimrc before the run; empty: none
  std::vector<std::string> files;  // below HOME: each must have been replaced durably
};

TEST_F(DurabilityTest, RegistryAndPulledFilesAreFlushedBeforeTheyReplaceTheOldOnes) {
  service_.answerWith([](const RecordedRequest& request) -> ScriptedAnswer {
    if (request.method == "POST") return {200, "", {}, "token-1"};
    if (request.target == "/files") return {200, "", {}, "[]"};
    return {200, "", {{"Default-Path", "~/conf/vimrc"}}, std::string(100000, 'v') + "end"};
  });
  const std::string known = registryText("tok", {{"vimrc", "~/conf/vimrc"}});
  const Case cases[] = {
      {"login creates the registry", {"login"}, "al@example.org\n", "", "", {".vorly.json"}},
      {"login replaces the registry", {"login"}, "al@example.org\n", known, "", {".vorly.json"}},
      {"update stores the registry", {"update"}, "", known, "", {".vorly.json"}},
      {"pull of a new key",
       {"pull", "-k", "vimrc"},
       "\n",
       registryText("tok", {}),
       "",
       {"conf/vimrc", ".vorly.json"}},
      {"pull over an existing file",
       {"pull", "-k", "vimrc"},
       "",
       known,
       "old",
       {"conf/vimrc", ".vorly.json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(registryPath().c_str());
    if (!c.registryBefore.empty()) writeRegistry(c.registryBefore);
    std::remove((homeDir() + "/conf/vimrc").c_str());
    if (!c.pulledBefore.empty()) {
      ::mkdir((homeDir() + "/conf").c_str(), 0777);
      testing_support::writeFile(homeDir() + "/conf/vimrc", c.pulledBefore);
    }
    RunResult result = runTraced(c.args, c.input);
    ASSERT_EQ(result.status, 0) << result.err;
    ASSERT_FALSE(calls.empty()) << "strace recorded nothing";
    for (const std::string& file : c.files) {
      SCOPED_TRACE(file);
      std::string path = homeDir() + "/" + file;
      std::vector<std::string> problems = replacementProblems(calls, path, readFile(path).size());
      EXPECT_TRUE(problems.empty()) << testing::PrintToString(problems);
    }
  }
}

}  // namespace
}  // namespace file_commands
