// For tests that call the client's code in the test process itself (not the
// built binary): point it at a fake service by setting the environment that
// the test build reads.
#pragma once

#include <string>

#include "tests/support/fake_service.hpp"

namespace testing_support {

// VORLY_TEST_SERVICE_URL := the service's base URL, SSL_CERT_FILE := its
// certificate; SSL_CERT_DIR and the proxy variables are removed, so that the
// loopback request goes straight to the service.
void useServiceInProcess(const FakeService& service);

// The same for any base URL and certificate file ("" leaves SSL_CERT_FILE unset).
void useServiceInProcess(const std::string& baseUrl, const std::string& certificateFile);

}  // namespace testing_support
