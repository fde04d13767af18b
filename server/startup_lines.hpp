// What the service says at start, so that an operator sees what it runs
// with: one line each for the certificate (unless self-signed), the store (a password in its URL hidden),
// registration, the access log, the limits set to other than their
// defaults, and the load balancers trusted; and the warnings about
// VORLY_ variables that name no setting.
#pragma once

#include <string>
#include <vector>

#include "server/settings.hpp"

namespace server {

std::vector<std::string> startupLines(const ParsedSettings& parsed);

// One warning for each of `names` (environment variables) that begins with
// VORLY_ and is no setting of the service nor a variable of the client.
std::vector<std::string> unknownVariableWarnings(const std::vector<std::string>& names);

}  // namespace server
