/*
 * Turns settings or a URL into an open store, its tables or its attempt counters. Each function
 * parses the URL, branches on its kind and passes the location to that kind's opener. Errors from
 * the PostgreSQL openers get the redacted URL put in front; parse errors and SQLite errors pass
 * through unchanged.
 */
#include "server/store/open_store.hpp"

#include "server/guard/throttle.hpp"
#include "server/store/database_url.hpp"
#include "server/store/postgres/postgres_attempts.hpp"
#include "server/store/postgres/postgres_store.hpp"
#include "server/store/sqlite/sqlite_store.hpp"
#include "server/store/store_tables.hpp"

namespace server {
namespace {

// The store's own texts begin "database: "; this one says which.
Error namingDatabase(const std::string& url, const Error& error) {
  std::string reason = error.text;
  if (reason.rfind("database: ", 0) == 0) reason.erase(0, 10);
  return Error{"database " + redactDatabaseUrl(url) + ": " + reason};
}

}  // namespace

std::string databaseUrl(const StoreSettings& settings) {
  if (!settings.database.empty()) return settings.database;
  return "sqlite:" + settings.dataDir + "/vorly.db";
}

Result<std::unique_ptr<Store>> openStore(const std::string& url, const std::string& spoolFolder,
                                         std::chrono::milliseconds databaseTimeout) {
  auto parsed = parseDatabaseUrl(url);
  if (!parsed.ok()) return parsed.error();
  // SQLite uses neither the spool folder nor the timeout.
  if (parsed.value().kind == StoreKind::sqlite) return openSqliteStore(parsed.value().location);
  // The one timeout bounds both the wait for a connection and the work on it.
  auto store = openPostgresStore(parsed.value().location, {.connectionWait = databaseTimeout,
                                                           .timeout = databaseTimeout,
                                                           .spoolFolder = spoolFolder});
  if (!store.ok()) return namingDatabase(url, store.error());
  return store;
}

Result<std::unique_ptr<AttemptCounters>> openAttemptCounters(const std::string& url,
                                                             std::chrono::milliseconds databaseTimeout) {
  auto parsed = parseDatabaseUrl(url);
  if (!parsed.ok()) return parsed.error();
  if (parsed.value().kind == StoreKind::sqlite) {
    // These counts start empty with each call, so callers that should share them must share the
    // object.
    return std::unique_ptr<AttemptCounters>(std::make_unique<MemoryAttemptCounters>());
  }
  auto counters = openPostgresAttemptCounters(parsed.value().location, databaseTimeout);
  if (!counters.ok()) return namingDatabase(url, counters.error());
  return counters;
}

Result<std::unique_ptr<StoreTables>> openStoreTables(const std::string& url) {
  auto parsed = parseDatabaseUrl(url);
  if (!parsed.ok()) return parsed.error();
  if (parsed.value().kind == StoreKind::sqlite) return openSqliteTables(parsed.value().location);
  auto tables = openPostgresTables(parsed.value().location);
  if (!tables.ok()) return namingDatabase(url, tables.error());
  return tables;
}

Result<std::unique_ptr<Store>> openStore(const StoreSettings& settings) {
  std::string url = databaseUrl(settings);
  auto parsed = parseDatabaseUrl(url);
  // Only this way does walLimit reach the SQLite store; the overload that takes a URL leaves it
  // out. A URL that does not parse falls through to that overload, which parses it again and
  // returns the error.
  if (parsed.ok() && parsed.value().kind == StoreKind::sqlite) {
    return openSqliteStore(parsed.value().location, SqliteSettings{settings.walLimit});
  }
  return openStore(url, settings.dataDir, settings.databaseTimeout);
}

}  // namespace server
