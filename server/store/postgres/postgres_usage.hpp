// An account's usage (its files, and the bytes of their current and kept
// versions) in the PostgreSQL store, counted so that uploads into one
// account do not take turns on its row: the totals on the account's row
// plus those of its shares (table usage_shares), each share holding a part
// of the room the quota leaves. An upload counts itself into any share
// that is free and has room; only when none has does it lock the account
// and every share, count exactly and split the room anew.
#pragma once

#include <cstdint>

#include "platform/error.hpp"
#include "server/store/postgres/postgres_connection.hpp"
#include "server/store/store.hpp"

namespace server::postgres {

// How many shares an account's room is split into: more than the uploads
// into one account that an instance runs at once, so that they seldom find
// every share taken.
inline constexpr std::int64_t kUsageShares = 32;

// What a change adds to an account's usage (negative when it frees room).
struct UsageChange {
  std::int64_t files = 0;
  std::int64_t bytes = 0;
};

// Counts `change` into the account's usage inside the caller's
// transaction, unless that takes it past `quota` (more files, when it adds
// some; more bytes): done, tooManyFiles or tooManyBytes, or missing when
// there is no such account. Run it before the change touches the files
// table: it tells the file list's trigger whether the tag was renewed.
Result<Outcome> countUsage(Connection& connection, AccountId account, const UsageChange& change,
                           const FileQuota& quota);

}  // namespace server::postgres
