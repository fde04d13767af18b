// The store in a PostgreSQL database that several service instances share.
// Each call takes a connection from a bounded pool; every change is one
// transaction, and changes to the same account or file from two instances
// at once are ordered by row locks, so neither is lost or mixed, and the
// caps on an account's files, bytes and sessions hold across instances.
// A full disk (SQLSTATE 53100) refuses a change as noRoom. Unlike the
// SQLite store it keeps no reserve: the database's disk is not this
// process's to hold room on (docs/deploy.md says what to watch).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/error.hpp"
#include "server/store/store.hpp"

namespace server {

struct PostgresStoreLimits {
  std::size_t connections = 16;
  // How long a call waits for a connection when all are lent.
  std::chrono::milliseconds connectionWait{10000};
  // How long one statement, or connecting, may take; the health check
  // gives up sooner (kHealthDeadline).
  std::chrono::milliseconds timeout{10000};
  // Where content read out is spooled past memory: the service's data
  // folder, or the system's temporary folder when empty.
  std::string spoolFolder{};
};

// Connects to the database that the libpq connection string or URL names,
// brings its schema up to date, and prepares the statements. Credentials
// may come from libpq's environment (PGPASSWORD) or ~/.pgpass; no error
// repeats the URL.
// The health check's own deadline: a load balancer asks every few seconds
// and wants an answer sooner than a request's.
inline constexpr std::chrono::milliseconds kHealthDeadline{3000};

Result<std::unique_ptr<Store>> openPostgresStore(const std::string& url, PostgresStoreLimits limits = {});

}  // namespace server
