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

// A target "/files/KEY/versions" or "/files/KEY/versions/N".
struct VersionsTarget {
  std::string key;      // decoded
  std::string version;  // N as sent; empty for the list
};

// nullopt when the target has another form or its key is badly encoded.
std::optional<VersionsTarget> versionsTargetOf(std::string_view target);

}  // namespace server
