// Black-box tests of a registry file that cannot be read or written, across
// the commands: each ends the run with the registry's own message and status
// (1 unreadable, 2 unwritable) instead of the command's failure line, and an
// unreadable one stops the command before its request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/file_commands_fixture.hpp"

namespace file_commands {
namespace {

using RegistryFailureTest = FileCommandTest;

TEST_F(RegistryFailureTest, UnwritableAfterTheServiceAcceptedGivesStatus2AndNoSuccessLine) {
  const std::string missingHome = homeDir() + "/no/such/home";
  testing_support::writeFile(homeDir() + "/x", "x");
  const std::vector<std::vector<std::string>> cases = {
      {"add", "-k", "a", "-f", "x"}, {"rm", "-k", "a"}, {"update"}, {"logout"}, {"logout", "-a"},
  };
  std::size_t sent = 0;
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    RunResult result = run(args, "", homeDir(), {"HOME=" + missingHome});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "open " + missingHome + "/.vorly.json: no such file or directory\n");
    EXPECT_EQ(requests().size(), ++sent) << "the registry is stored after the service's answer";
  }

  // Ending the other sessions stores nothing, so nothing fails.
  RunResult others = run({"logout", "-o"}, "", homeDir(), {"HOME=" + missingHome});
  EXPECT_EQ(others.status, 0) << others.err;
  EXPECT_EQ(others.out, "Logout successful.\n");
}

TEST_F(RegistryFailureTest, UnreadableStopsTheSyncCommandsBeforeTheirRequest) {
  const std::string corrupt = "{\"accessToken\": \"t\", \"configs\": [";
  writeRegistry(corrupt);
  const std::vector<std::vector<std::string>> cases = {
      {"status"}, {"diff", "-k", "a"}, {"sync"}, {"sync", "-n"}, {"history", "-k", "a"},
      {"restore", "-k", "a", "-v", "1"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    RunResult result = run(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Unable to read config file. May be corrupted.\n");
  }
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(registry(), corrupt);
}

}  // namespace
}  // namespace file_commands
