// Two machines of one account for the tests of status, diff, sync, history
// and restore: the real service in this process on a free loopback port,
// and the built vorly-test run with two throwaway homes.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/folder_names.hpp"
#include "tests/server/service_harness.hpp"
#include "tests/support/registry_text.hpp"
#include "tests/support/run_vorly.hpp"

namespace server_testing {

using testing_support::Entries;
using testing_support::readFile;
using testing_support::RunResult;
using testing_support::writeFile;

class TwoMachinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.ok());
    token = api.newAccount("al@example.org");
    writeFile(a.path() + "/.vorly.json", testing_support::registryText(token, {}));
    writeFile(b.path() + "/.vorly.json", testing_support::registryText(token, {}));
  }

  RunResult vorly(const TempDir& home, const std::vector<std::string>& args, const std::string& input = "",
                  const std::vector<std::string>& environment = {}) {
    testing_support::RunOptions options{.home = home.path(),
                                        .input = input,
                                        .serviceUrl = "https://localhost:" + std::to_string(api.port()),
                                        .certificateFile = service.certificate(),
                                        .environment = environment};
    return testing_support::runVorly(args, options);
  }
  // Runs and expects success with exactly this standard output.
  void expectRun(const TempDir& home, const std::vector<std::string>& args, const std::string& out,
                 const std::string& input = "") {
    // The command's error text is attached to the output check, so a failed run shows its reason
    // next to the difference.
    RunResult run = vorly(home, args, input);
    EXPECT_EQ(run.out, out) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
  }

  // The key added on a from a file of that name in its home, and taken by b at the same path.
  void share(const std::string& key, const std::string& content) {
    writeFile(a.path() + "/" + key, content);
    expectRun(a, {"add", "-k", key, "-f", key}, "Added " + key + " (" + key + ")\n");
    expectRun(b, {"pull", "-k", key},
              key + " is a new key.\nEnter a path for this file on this machine (~/" + key + "): Pulled " +
                  key + ".\n",
              "\n");
  }

  static std::string registry(const TempDir& home) { return readFile(home.path() + "/.vorly.json"); }
  static std::string backupFolder(const TempDir& home, const std::string& encodedKey) {
    return home.path() + "/.local/state/vorly/backups/" + encodedKey;
  }
  // The contents of the backups of a key, oldest first.
  static std::vector<std::string> backups(const TempDir& home, const std::string& encodedKey) {
    std::string folder = backupFolder(home, encodedKey);
    std::vector<std::string> contents;
    for (const std::string& name : sortedNamesIn(folder).names)
      contents.push_back(readFile(folder + "/" + name));
    return contents;
  }
  static unsigned modeOf(const std::string& path) {
    struct stat status {};
    ::stat(path.c_str(), &status);
    return status.st_mode & 07777;
  }

  TempDir data;
  InProcessService service{testSettings(data.path())};
  Caller api = service.caller();
  std::string token;
  TempDir a;
  TempDir b;
};

}  // namespace server_testing
