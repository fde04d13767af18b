// The HTTP side of the service: maps each request of the protocol to its
// handler and writes the handler's reply. No SQL and no account logic here.
#pragma once

#include <cstddef>

#include <httplib.h>

#include "server/context.hpp"

namespace server {

void installRoutes(httplib::Server& http, Context& context, std::size_t maxUpload, bool accessLog);

// The sentence of a 413 answer.
std::string tooLargeSentence(std::size_t maxUpload, bool forFile);

}  // namespace server
