/*
 * Parses a database URL and opens the SQLite or PostgreSQL store, or its tables, that it names.
 * Settings are first turned into such a URL, so both forms of openStore take the same path. An
 * error from opening PostgreSQL is reworded to name the database, while parse and SQLite errors
 * are passed on as they are.
 */
#include "server/open_store.hpp"

#include "server/database_url.hpp"
#include "server/postgres_store.hpp"
#include "server/sqlite_store.hpp"
#include "server/store_tables.hpp"

namespace server {

std::string databaseUrl(const Settings& settings) {
  if (!settings.database.empty()) return settings.database;
  return "sqlite:" + settings.dataDir + "/vorly.db";
}

Result<std::unique_ptr<Store>> openStore(const std::string& url) {
  auto parsed = parseDatabaseUrl(url);
  if (!parsed.ok()) return parsed.error();
  if (parsed.value().kind == StoreKind::sqlite) return openSqliteStore(parsed.value().location);
  auto store = openPostgresStore(parsed.value().location);
  if (store.ok()) return store;
  // The store's own texts begin "database: "; this one says which.
  std::string reason = store.error().text;
  // The 10 is the length of "database: ", so "database: timed out" ends up as "database <redacted
  // URL>: timed out". The URL is redacted because it can carry a password.
  if (reason.rfind("database: ", 0) == 0) reason.erase(0, 10);
  return Error{"database " + redactDatabaseUrl(url) + ": " + reason};
}

Result<std::unique_ptr<StoreTables>> openStoreTables(const std::string& url) {
  auto parsed = parseDatabaseUrl(url);
  if (!parsed.ok()) return parsed.error();
  if (parsed.value().kind == StoreKind::sqlite) return openSqliteTables(parsed.value().location);
  auto tables = openPostgresTables(parsed.value().location);
  if (tables.ok()) return tables;
  std::string reason = tables.error().text;
  if (reason.rfind("database: ", 0) == 0) reason.erase(0, 10);
  return Error{"database " + redactDatabaseUrl(url) + ": " + reason};
}

Result<std::unique_ptr<Store>> openStore(const Settings& settings) {
  return openStore(databaseUrl(settings));
}

}  // namespace server
