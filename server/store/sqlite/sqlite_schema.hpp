// The SQLite store's tables, made or brought up to date in place.
#pragma once

#include <sqlite3.h>

#include "platform/error.hpp"

namespace server {

// Makes the tables when there are none and applies the schema steps the
// database has not had yet, keeping what it holds. Runs inside the
// caller's transaction.
Status createSchema(sqlite3* db);

// Whether the database holds tables from before the step that moved content
// into a table of its own: that step copies every content once more, and
// leaves about half the file free after it.
Result<bool> beforeContentApart(sqlite3* db);

// Adds vorly_sha256(BLOB), the content's digest in lower-case hex, which
// the schema steps use, to a connection.
void addSchemaFunctions(sqlite3* db);

}  // namespace server
