// The JSON of status --json: every tracked key with its state, its paths and
// what is known of each side, then the account's keys not tracked here. The
// schema is in docs/protocol.md.
#pragma once

#include <string>

#include "api/account_files.hpp"

namespace api {

// One JSON object and a line feed. Reads the local files' sizes, and walks
// the tracked folders: `foldersDiffer` tells whether any of their files is
// not up to date.
std::string statusJson(const AccountView& view, bool& foldersDiffer);

}  // namespace api
