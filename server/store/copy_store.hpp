// Copies every account, session, reset token, file, kept version and
// wrapped encryption key from one
// store into another, empty one (SQLite to PostgreSQL for a service that
// grows, or back), and checks the copy by the rows' counts and digests; the
// command vorly-server copy-store (copy_store_command.hpp) runs it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/error.hpp"
#include "server/store/store_tables.hpp"

namespace server {

// How many rows each table has, and one SHA-256 over all of them in key
// order (hexadecimal): equal tallies mean equal stores.
struct StoreTally {
  std::int64_t accounts = 0;
  std::int64_t sessions = 0;
  std::int64_t resetTokens = 0;
  std::int64_t files = 0;
  std::int64_t versions = 0;  // kept versions, the current ones not counted
  std::int64_t wrappedKeys = 0;
  std::string digest;

  bool operator==(const StoreTally&) const = default;
};

// Reads every row in one snapshot.
Result<StoreTally> tallyStore(StoreTables& tables);
// The same within the read transaction the caller has begun.
Result<StoreTally> tallyInTransaction(StoreTables& tables);


// What copyStore did: copied, or found the copy made already.
struct StoreCopy {
  StoreTally tally;
  // The target held every row of the source already, as a run ended (killed,
  // say) after its commit leaves it: checked, nothing copied.
  bool foundComplete = false;
};

// Makes the target's schema when needed, copies in one transaction, and
// compares the tallies of both. A target that holds anything is refused,
// unless it holds the same rows as the source.
Result<StoreCopy> copyStore(const std::string& fromUrl, const std::string& toUrl);

// The counts of a tally as a sentence's words ("accounts 2, sessions 1, …").
std::string describe(const StoreTally& tally);

}  // namespace server
