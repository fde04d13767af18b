// The service base URL, such as "https://localhost:8443": the environment
// variable VORLY_SERVICE_URL when it is set and not empty, otherwise the URL
// built in. The shipped vorly has its built-in URL fixed at build time; the
// test build takes it from VORLY_TEST_SERVICE_URL. Both honour the override
// through the same code here.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace api {

// The URL that requests go to, or the error of an override that is no
// https:// URL; with that error nothing may be sent.
Result<std::string> serviceBaseUrl();

// The choice itself, on values: `override` is VORLY_SERVICE_URL (nullptr:
// not set). An override must be "https://" and a host, optionally a port and
// a path, without white space, query or fragment; closing slashes are
// dropped, since request paths begin with one.
Result<std::string> chooseServiceUrl(const char* override, std::string_view builtIn);

// The URL built into this binary (defined once per binary).
std::string builtInServiceUrl();

}  // namespace api
