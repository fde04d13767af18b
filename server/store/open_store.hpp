// Chooses and opens the store that the settings or a database URL name,
// and the throttles' counts that go with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/error.hpp"
#include "server/guard/attempt_counters.hpp"
#include "server/store/store.hpp"
#include "server/store/store_tables.hpp"

namespace server {

// What the stores take of the service's settings (filled in by the top).
struct StoreSettings {
  // sqlite:PATH or a postgresql:// URL; empty: sqlite:<dataDir>/vorly.db.
  std::string database;
  // The data folder: the default database's, and where content read out of
  // a PostgreSQL store is spooled.
  std::string dataDir;
  // The size the SQLite store's WAL is kept under in normal running.
  std::uint64_t walLimit = 64ull * 1024 * 1024;
  // How long a PostgreSQL statement, connecting, or the wait for a pooled
  // connection may take.
  std::chrono::milliseconds databaseTimeout{10000};
};

// The database URL, or sqlite:<data>/vorly.db without one.
std::string databaseUrl(const StoreSettings& settings);

// Opens the store of a URL that parseDatabaseUrl accepts. A PostgreSQL
// store spools content it reads out in `spoolFolder` (the system's
// temporary folder when empty).
Result<std::unique_ptr<Store>> openStore(const std::string& url, const std::string& spoolFolder = {},
                                         std::chrono::milliseconds databaseTimeout = std::chrono::seconds(10));

Result<std::unique_ptr<Store>> openStore(const StoreSettings& settings);

// The throttles' counts for the store a URL names: in the database, shared
// by every instance, for PostgreSQL; in this process's memory for SQLite,
// whose store has only one instance.
Result<std::unique_ptr<AttemptCounters>> openAttemptCounters(
    const std::string& url, std::chrono::milliseconds databaseTimeout = std::chrono::seconds(10));

// Every table of the store a URL names, for copying it; the database must
// exist with its schema.
Result<std::unique_ptr<StoreTables>> openStoreTables(const std::string& url);

}  // namespace server
