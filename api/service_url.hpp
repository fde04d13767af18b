// The service base URL, such as "https://localhost:8443". The shipped vorly
// has it fixed at build time; the test build reads it from the environment.
#pragma once

#include <string>

namespace api {

std::string serviceBaseUrl();

}  // namespace api
