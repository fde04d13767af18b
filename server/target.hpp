// The key in a request's path. The client sends it as one percent-encoded
// segment after "/files/"; it is decoded here from the target exactly as it
// came, so that an encoded "/", "?", "#", "%", "." or ".." stands for itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace server {

// The key of a target "/files/KEY" (any query after "?" left out), decoded;
// nullopt when the target does not start with "/files/" or is badly encoded.
std::optional<std::string> keyOfTarget(std::string_view target);

}  // namespace server
