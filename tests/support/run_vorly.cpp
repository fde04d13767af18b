#include "tests/support/run_vorly.hpp"
// Not built yet.
namespace testing_support {
TempDir::TempDir() {}
TempDir::~TempDir() {}
RunResult runVorly(const std::vector<std::string>&, const RunOptions&) { return {}; }
std::string vorlyTestBinary() { return VORLY_TEST_BINARY; }
std::string vorlyServerBinary() { return VORLY_SERVER_BINARY; }
std::string readFile(const std::string&) { return ""; }
void writeFile(const std::string&, const std::string&) {}
bool fileExists(const std::string&) { return false; }
}  // namespace testing_support
