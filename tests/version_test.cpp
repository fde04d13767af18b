// Black-box tests of `vorly version`, a command beyond the help text: it
// prints the release that the build was made from and touches nothing else.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fake_service.hpp"
#include "tests/support/run_vorly.hpp"

namespace {

using testing_support::FakeService;
using testing_support::RunResult;
using testing_support::TempDir;

// Repeated here rather than shared with the program, so a changed usage text fails the test.
const std::string kVersionUsage =
    "Usage: vorly version\n"
    "  Prints the version of vorly, as in \"vorly 1.2.3\".\n";

// A registry that cannot be decoded: reading it would show in the output.
const std::string kCorruptRegistry = "{corrupt";

// Gives each test its own home folder with an undecodable registry, and its own service. Both
// members are built before the constructor body runs, so the folder exists when the registry is
// written.
class VersionTest : public ::testing::Test {
 protected:
  VersionTest() { testing_support::writeFile(home_.path() + "/.vorly.json", kCorruptRegistry); }

  // An empty binary name stands for the test build, as the trace label in the test below has it;
  // the shipped program is passed by path.
  RunResult run(const std::vector<std::string>& args, const std::string& binary = "") {
    return testing_support::runVorly(args, {.home = home_.path(),
                                            .serviceUrl = service_.baseUrl(),
                                            .certificateFile = service_.certificateFile(),
                                            .binary = binary});
  }

  TempDir home_;
  FakeService service_;
};

TEST_F(VersionTest, PrintsTheVersionOfTheBuild) {
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int status;
  };
  // Words after the command and a bare "--" are ignored, while an unknown option gives status 2.
  // The message names an option with a single dash however it was typed, so "--version" is
  // reported as "-version". Help goes to standard error but still ends with 0.
  const Case kCases[] = {
      {{"version"}, "vorly " VORLY_VERSION "\n", "", 0},
      {{"version", "extra", "words"}, "vorly " VORLY_VERSION "\n", "", 0},
      {{"version", "--"}, "vorly " VORLY_VERSION "\n", "", 0},
      {{"version", "-h"}, "", kVersionUsage, 0},
      {{"version", "--help"}, "", kVersionUsage, 0},
      {{"version", "-x"}, "", "flag provided but not defined: -x\n" + kVersionUsage, 2},
      {{"version", "--version"}, "", "flag provided but not defined: -version\n" + kVersionUsage, 2},
  };
  // The seven cases run against both programs, so the shipped one is held to the same output as
  // the test build.
  for (const std::string& binary : {std::string(), testing_support::vorlyShippedBinary()}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE((binary.empty() ? "vorly-test" : "shipped vorly") + std::string(": ") + c.args.back());
      RunResult result = run(c.args, binary);

      EXPECT_EQ(result.out, c.out);
      EXPECT_EQ(result.err, c.err);
      EXPECT_EQ(result.status, c.status);
    }
  }
  // Checked once after all 14 runs, since a request or a registry write by any of them would still
  // show here.
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_EQ(testing_support::readFile(home_.path() + "/.vorly.json"), kCorruptRegistry);
}

}  // namespace
