// The test build of vorly talks to whatever service the test started:
// VORLY_TEST_SERVICE_URL names it, in place of the shipped binary's built-in
// URL. VORLY_SERVICE_URL overrides it as it does in the shipped binary. The
// shipped binary never links this file.
#include <cstdlib>

#include "api/service_url.hpp"

namespace api {

std::string builtInServiceUrl() {
  const char* url = std::getenv("VORLY_TEST_SERVICE_URL");
  return url ? url : "";
}

}  // namespace api
