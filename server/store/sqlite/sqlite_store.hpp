// The store in one SQLite database file, in WAL mode with full synchronous
// commits, so that an acknowledged change survives a crash or power loss.
// Every change goes through one writer (sqlite_writer.hpp), which
// commits what is waiting together; reads take a connection of their own
// from a small pool and never wait for writes. File content sits in a table
// of its own and goes in and out with incremental blob I/O, a piece at a
// time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/error.hpp"
#include "server/store/store.hpp"

namespace server {

struct SqliteSettings {
  // The size the WAL is kept under in normal running (see sqlite_writer.hpp).
  std::uint64_t walLimit = 64ull * 1024 * 1024;
};

// Opens (creating if needed) the database at `path` and its tables.
Result<std::unique_ptr<Store>> openSqliteStore(const std::string& path, const SqliteSettings& settings = {});

}  // namespace server
