// vorly-server copy-store --from URL --to URL: copies every account,
// session, reset token, file and kept version from one store into another, empty one
// (SQLite to PostgreSQL for a service that grows, or back), and checks the
// copy by the rows' counts and digests. Run it with the service stopped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "server/store_tables.hpp"

namespace server {

// How many rows each table has, and one SHA-256 over all of them in key
// order (hexadecimal): equal tallies mean equal stores.
struct StoreTally {
  std::int64_t accounts = 0;
  std::int64_t sessions = 0;
  std::int64_t resetTokens = 0;
  std::int64_t files = 0;
  std::int64_t versions = 0;  // kept versions, the current ones not counted
  std::string digest;

  bool operator==(const StoreTally&) const = default;
};

// Reads every row in one snapshot.
Result<StoreTally> tallyStore(StoreTables& tables);

// Makes the target's schema when needed, refuses a target that holds
// anything, copies in one transaction, and compares the tallies of both.
Result<StoreTally> copyStore(const std::string& fromUrl, const std::string& toUrl);

// The subcommand, given the arguments after "copy-store": prints the
// outcome and gives the exit status (2 for wrong arguments).
int runCopyStore(const std::vector<std::string>& args);

}  // namespace server
