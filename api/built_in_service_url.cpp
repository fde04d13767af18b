// The shipped vorly's service, fixed when it is built; VORLY_SERVICE_URL
// overrides it at run time.
#include "api/service_url.hpp"

#ifndef VORLY_SERVICE_URL
#error "VORLY_SERVICE_URL must be defined by the build"
#endif

namespace api {

std::string builtInServiceUrl() { return VORLY_SERVICE_URL; }

}  // namespace api
