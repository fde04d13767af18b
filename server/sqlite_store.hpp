// The store in one SQLite database file, in WAL mode with full synchronous
// commits, so that an acknowledged change survives a crash or power loss.
// Each thread that calls takes a connection of its own from a small pool;
// the writers of the process take turns on a lock, and SQLite's busy
// time-out orders them against other processes. File content goes in and
// out with incremental blob I/O, a piece at a time.
#pragma once

#include <memory>
#include <string>

#include "platform/error.hpp"
#include "server/store.hpp"

namespace server {

// Opens (creating if needed) the database at `path` and its tables.
Result<std::unique_ptr<Store>> openSqliteStore(const std::string& path);

}  // namespace server
