// Chooses and opens the store that the settings or a database URL name,
// and the throttles' counts that go with it.
#pragma once

#include <memory>
#include <string>

#include "platform/error.hpp"
#include "server/settings.hpp"
#include "server/store.hpp"
#include "server/store_tables.hpp"
#include "server/throttle.hpp"

namespace server {

// The --database URL, or sqlite:<data>/vorly.db without one.
std::string databaseUrl(const Settings& settings);

// Opens the store of a URL that parseDatabaseUrl accepts. A PostgreSQL
// store spools content it reads out in `spoolFolder` (the system's
// temporary folder when empty).
Result<std::unique_ptr<Store>> openStore(const std::string& url, const std::string& spoolFolder = {});

Result<std::unique_ptr<Store>> openStore(const Settings& settings);

// The throttles' counts for the store a URL names: in the database, shared
// by every instance, for PostgreSQL; in this process's memory for SQLite,
// whose store has only one instance.
Result<std::unique_ptr<AttemptCounters>> openAttemptCounters(const std::string& url);

// Every table of the store a URL names, for copying it; the database must
// exist with its schema.
Result<std::unique_ptr<StoreTables>> openStoreTables(const std::string& url);

}  // namespace server
