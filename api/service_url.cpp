#include "api/service_url.hpp"

#ifndef VORLY_SERVICE_URL
#error "VORLY_SERVICE_URL must be defined by the build"
#endif

namespace api {

std::string serviceBaseUrl() { return VORLY_SERVICE_URL; }

}  // namespace api
