// Runs the built vorly test binary as a user would: its own HOME, a working
// directory, standard input from a text, and the service it should talk to.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.hpp"
#include "tests/support/terminal.hpp"

namespace testing_support {

// Every member has an initializer, so designated initializers such as
// {.home = dir.path(), .input = "y\n"} may leave any of them out.
struct RunOptions {
  std::string home{};             // HOME and PWD default (required)
  std::string workingDir{};       // empty: home
  std::string input{};            // standard input, from a pipe; closed after it
  std::string serviceUrl{};       // VORLY_TEST_SERVICE_URL
  std::string certificateFile{};  // SSL_CERT_FILE; empty: not set
  // Extra environment entries, "NAME=value"; they replace the defaults above.
  // An entry "NAME" without "=" removes that variable.
  std::vector<std::string> environment{};
  // When the tests run as root, which permission bits do not stop, the child
  // runs as user nobody instead: the home and the certificate are handed to
  // that user first. If that user cannot reach the binary, the run ends with
  // kUnreachableAsNobody.
  bool unprivileged = false;
  std::string binary{};  // the program to run; empty: vorly-test
  // A program and its arguments that run vorly-test in their turn, such as
  // strace and its options; empty: vorly-test is run directly.
  std::vector<std::string> launcher{};
  // When set, vorly-test runs under vorly-peak-memory, which writes the peak
  // resident set size of the run, in KiB, and its time to this file (see
  // peakMemoryOf).
  std::string peakMemoryFile{};
};

constexpr int kUnreachableAsNobody = 77;

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// Runs vorly-test with the arguments (without the program name) and a clean
// environment: PATH, HOME, PWD, VORLY_TEST_SERVICE_URL (when given),
// SSL_CERT_FILE (when given), LANG=C and the sanitizers' *_OPTIONS, then
// options.environment. A run longer than 60 s is killed and fails the test.
RunResult runVorly(const std::vector<std::string>& args, const RunOptions& options);

// Runs vorly-test as runVorly does, but on a new pseudo-terminal, typing the
// answers as their prompts show (options.input is not used). A run that does
// not go as the answers say (a prompt that never shows, a time-out) fails the
// test with the reason, which is also in the result.
TerminalResult runVorlyOnTerminal(const std::vector<std::string>& args, const RunOptions& options,
                                  const std::vector<TerminalAnswer>& answers);

// The figure that a run with options.peakMemoryFile left there, in bytes;
// 0 when there is none.
long peakMemoryOf(const std::string& peakMemoryFile);

// Whether peak memory figures tell anything in this build: the sanitizers'
// shadow memory swamps them.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kMeasuresPeakMemory = false;
#else
inline constexpr bool kMeasuresPeakMemory = true;
#endif

// runVorly under vorly-peak-memory: fails the test when no figure came or,
// where kMeasuresPeakMemory, when the run's peak reached `boundBytes`.
RunResult runVorlyWithin(long boundBytes, const std::vector<std::string>& args, RunOptions options);

// The path of the vorly-test binary, of the shipped vorly (with its built-in
// service URL) and of vorly-server, fixed by the build.
std::string vorlyTestBinary();
std::string vorlyShippedBinary();
std::string vorlyServerBinary();

// Whole-file helpers for tests, byte-exact. readFile and writeFile fail the
// test when the file cannot be read or written; fileExists does not follow a
// final symbolic link.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
bool fileExists(const std::string& path);

}  // namespace testing_support
