// Runs the built vorly test binary as a user would: its own HOME, a working
// directory, standard input from a text, and the service it should talk to.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// A fresh temporary directory, removed with everything in it when it goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct RunOptions {
  std::string home;        // HOME and PWD default (required)
  std::string workingDir;  // empty: home
  std::string input;       // standard input, from a pipe; closed after it
  std::string serviceUrl;  // VORLY_TEST_SERVICE_URL
  std::string certificateFile;  // SSL_CERT_FILE; empty: not set
  // Extra environment entries, "NAME=value"; they replace the defaults above.
  std::vector<std::string> environment;
};

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// Runs vorly-test with the arguments (without the program name).
RunResult runVorly(const std::vector<std::string>& args, const RunOptions& options);

// The path of the vorly-test binary and of vorly-server, fixed by the build.
std::string vorlyTestBinary();
std::string vorlyServerBinary();

// Whole-file helpers for tests.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
bool fileExists(const std::string& path);

}  // namespace testing_support
