/*
 * Rewrites the environment of the calling process, so it has to run before the code under test
 * reads these variables, and the values stay in place for later tests in that process.
 */
#include "tests/support/in_process.hpp"

#include <cstdlib>

namespace testing_support {

void useServiceInProcess(const std::string& baseUrl, const std::string& certificateFile) {
  ::setenv("VORLY_TEST_SERVICE_URL", baseUrl.c_str(), 1);
  if (certificateFile.empty()) {
    ::unsetenv("SSL_CERT_FILE");
  } else {
    ::setenv("SSL_CERT_FILE", certificateFile.c_str(), 1);
  }
  for (const char* name : {"SSL_CERT_DIR", "http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::unsetenv(name);
  }
}

void useServiceInProcess(const FakeService& service) {
  useServiceInProcess(service.baseUrl(), service.certificateFile());
}

}  // namespace testing_support
