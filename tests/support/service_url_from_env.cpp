// The test build of vorly talks to whatever service the test started:
// VORLY_TEST_SERVICE_URL names it. The shipped binary never links this file.
#include <cstdlib>

#include "api/service_url.hpp"

namespace api {

std::string serviceBaseUrl() {
  const char* url = std::getenv("VORLY_TEST_SERVICE_URL");
  return url ? url : "";
}

}  // namespace api
