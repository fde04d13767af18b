// The HTTP side of the service: maps each request of the protocol to its
// handler and writes the handler's reply. No SQL and no account logic here.
#pragma once

#include <cstddef>

#include <httplib.h>

#include "platform/error.hpp"
#include "server/context.hpp"

namespace server {

// Fails when the HTTP library decodes percent signs in header values or the
// path of requests: keys and default paths must arrive exactly as sent.
Status checkRequestsKeptAsSent();

// Every request of the protocol on `http`, with bodies over `maxUpload`
// bytes refused, and one line per request on stdout when `accessLog`.
void installRoutes(httplib::Server& http, Context& context, std::size_t maxUpload, bool accessLog);

}  // namespace server
