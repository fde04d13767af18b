// What the black-box tests of the file commands share: a temporary HOME, a
// loopback fake service, a way to run vorly-test against both, and small
// checks of file modes, links and percent-encoded keys.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/percent.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/registry_text.hpp"
#include "tests/support/run_vorly.hpp"

namespace file_commands {

using testing_support::FakeService;
using testing_support::RecordedRequest;
using testing_support::RunResult;
using testing_support::ScriptedAnswer;
using testing_support::Entries;
using testing_support::registryText;
using testing_support::TempDir;

// The file-creation mask of this process, which vorly-test inherits.
inline mode_t currentUmask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

inline mode_t permissionBits(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

inline bool isSymbolicLink(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

class FileCommandTest : public ::testing::Test {
 protected:
  std::string homeDir() const { return home_.path(); }
  std::string registryPath() const { return home_.path() + "/.vorly.json"; }
  std::string registry() const { return testing_support::readFile(registryPath()); }
  bool registryExists() const { return testing_support::fileExists(registryPath()); }
  void writeRegistry(const std::string& text) const { testing_support::writeFile(registryPath(), text); }

  // Runs vorly-test with HOME at the temporary home and the fake as its service.
  // `environment` entries replace the defaults, as RunOptions says.
  RunResult run(const std::vector<std::string>& args, const std::string& input = "",
                const std::string& workingDir = "", const std::vector<std::string>& environment = {},
                bool unprivileged = false) const {
    testing_support::RunOptions options;
    options.unprivileged = unprivileged;
    options.environment = environment;
    options.home = home_.path();
    options.workingDir = workingDir;
    options.input = input;
    options.serviceUrl = service_.baseUrl();
    options.certificateFile = service_.certificateFile();
    return testing_support::runVorly(args, options);
  }

  std::vector<RecordedRequest> requests() const { return service_.requests(); }
  RecordedRequest onlyRequest() const { return testing_support::onlyRequest(service_); }

  TempDir home_;
  FakeService service_;
};

}  // namespace file_commands
