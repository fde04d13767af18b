// Changes to what this machine tracks that leave the account alone: a key
// forgotten here, and the account's keys that this machine does not track
// taken at their default paths (sync -a).
#pragma once

#include <string>

#include "platform/error.hpp"

namespace api {

// Stops tracking the key on this machine: its registry entry and its record
// of the last sync go; the local file and the account's copy stay as they
// are. Gives the path that was recorded for the key.
Result<std::string> Forget(const std::string& key);

}  // namespace api
