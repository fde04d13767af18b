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

void installRoutes(httplib::Server& http, Context& context, std::size_t maxUpload, bool accessLog);

// The sentence of a 413 answer.
std::string tooLargeSentence(std::size_t maxUpload, bool forFile);

}  // namespace server
