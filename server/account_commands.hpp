// The operator's commands on the accounts of a store, run beside the
// service or without it (the store of --data or --database):
//   vorly-server list-accounts [--json]      email, files, bytes, sessions, last activity
//   vorly-server remove-account EMAIL [--yes] the account with everything it holds
//   vorly-server end-sessions EMAIL           every session: each machine logs in again
#pragma once

#include <string>
#include <vector>

#include "platform/error.hpp"
#include "server/settings.hpp"
#include "server/store/store.hpp"

namespace server {

// The list as list-accounts prints it: a table with a header line, or a
// JSON array of objects with the members "email", "files", "bytes",
// "sessions", "lastActivity" (UTC, as in 2027-01-03T08:00:00Z).
std::string accountTable(const std::vector<AccountOverview>& accounts);
std::string accountJson(const std::vector<AccountOverview>& accounts);

// The front ends, given the arguments after the command's word; each gives
// the exit status: 0 done, 1 refused or failed, 2 a bad option.
int listAccountsCommand(const std::vector<std::string>& args, const EnvironmentLookup& getEnv);
int removeAccountCommand(const std::vector<std::string>& args, const EnvironmentLookup& getEnv);
int endSessionsCommand(const std::vector<std::string>& args, const EnvironmentLookup& getEnv);

}  // namespace server
