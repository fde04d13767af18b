// The service's own lines for its operator, on standard error.
#pragma once

#include <string>

namespace server {

// A problem the operator should see (never with secrets in it), as one
// line with the time in UTC, as the access log has it.
void logProblem(const std::string& text);

}  // namespace server
