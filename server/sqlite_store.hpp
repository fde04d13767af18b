// The store in one SQLite database file, in WAL mode with full synchronous
// commits, so that an acknowledged change survives a crash or power loss.
// Each thread that calls takes a connection of its own from a small pool;
// SQLite's busy time-out orders the writers.
#pragma once

#include <memory>
#include <string>

#include "platform/error.hpp"
#include "server/store.hpp"

namespace server {

// Opens (creating if needed) the database at `path` and its tables.
Result<std::unique_ptr<Store>> openSqliteStore(const std::string& path);

}  // namespace server
