// The PostgreSQL store's schema, as numbered steps. A database records in
// its table schema_version which steps it has had; at start the store
// applies the missing ones in order, each in one transaction, under an
// advisory lock so that instances starting together migrate once.
#pragma once

#include <span>
#include <string_view>

#include "platform/error.hpp"
#include "server/store/postgres/postgres_connection.hpp"

namespace server::postgres {

struct Migration {
  int version;  // 1, 2, … without gaps
  std::string_view sql;
};

// Sets every account's running totals of files and bytes from its files
// and kept versions (after a schema step or a copy).
const char* countUsageSql();

// Every step this program knows, oldest first.
std::span<const Migration> storeMigrations();

// Brings the database to the last of `migrations`. Refuses, changing
// nothing, a database whose schema is newer than the last step known here.
Status migrate(Connection& connection, std::span<const Migration> migrations);

// The newest step the database has had; 0 for a new database.
Result<int> schemaVersion(Connection& connection);

}  // namespace server::postgres
