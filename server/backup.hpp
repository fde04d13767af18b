// vorly-server backup --to FILE: a consistent copy of a SQLite store, made
// while the service runs (SQLite's online backup, within one read
// transaction, so that no write of the service is half in it), then
// checked: SQLite's integrity check on the copy, and the copy's rows
// against the source's as of that transaction, by count and SHA-256.
// Only then does the copy take its name. A PostgreSQL store is backed up
// with pg_dump (docs/deploy.md).
#pragma once

#include <string>
#include <vector>

#include "platform/error.hpp"
#include "server/store/copy_store.hpp"
#include "server/settings.hpp"

namespace server {

// Copies the SQLite store of `url` into the new file `target`, which must
// not exist (mode 0600: it holds every account's files). Gives the tally
// that both hold.
Result<StoreTally> backupStore(const std::string& url, const std::string& target);

// The front end, given the arguments after "backup"; gives the exit
// status: 0 done, 1 failed, 2 a bad option.
int backupCommand(const std::vector<std::string>& args, const EnvironmentLookup& getEnv);

}  // namespace server
