// Opening a connection to the SQLite store's database, set up alike for
// the writer and the readers: WAL mode, full synchronous commits (an
// acknowledged change survives a crash or power loss), foreign keys, and no
// checkpoint of the WAL inside a commit (the writer runs them between its
// batches).
#pragma once

#include <cstdint>
#include <string>

#include <sqlite3.h>

#include "platform/error.hpp"

namespace server {

// Only another process takes the write lock from the writer, or holds the
// database while the WAL is started over: copy-store, or an operator's
// sqlite3 shell. Long enough for one of them to finish a large write.
constexpr int kBusyTimeoutMs = 30000;

enum class ConnectionRole { writer, reader };

// `journalLimit`: the bytes SQLite leaves the WAL file at when it starts it
// over.
Result<sqlite3*> openConnection(const std::string& path, ConnectionRole role, std::uint64_t journalLimit);

}  // namespace server
