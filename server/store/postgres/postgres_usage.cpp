#include "server/store/postgres/postgres_usage.hpp"
#include "server/store/postgres/postgres_statements.hpp"

#include <algorithm>

namespace server::postgres {
namespace {

// Why an account never ends past its quota, however many uploads (through
// however many instances) count into it at once:
//
// The usage is the account row's totals (the base) plus the sum of its
// shares' counts. Each share has its own room, max_files and max_bytes,
// and every share of the account was given its room together, in one
// transaction that held the account's row and every share, so that the
// rooms add up to the quota (quota_files, quota_bytes) less the base of
// that moment. After that the base only falls (a removal takes the
// account's row and lowers it) until the next such split.
//
// take_share raises one share only while its count stays within its own
// room, checked on the share's latest committed row while holding its row
// lock (FOR UPDATE re-reads a row that changed since the statement began),
// and only when the share was split for the quota asked now. So at every
// commit each share's count is within its room, and the usage is at most
// the base at the split plus every room: the quota. Uploads that lower the
// usage count into a share too, which only lowers its count.
//
// An upload that finds no free share with room, or shares split for
// another quota, takes the account's row (which orders it after any other
// such upload and any removal) and every share (waiting for the uploads
// that hold them to end), reads the exact usage, refuses when the change
// passes the quota, and otherwise folds every share into the base with
// its own change and splits what room is left anew. Uploads far from the
// quota thus each take a share of their own and commit side by side;
// near it they take turns.
constexpr PreparedStatement kUsageStatements[] = {
    // A share of account $1 that no one holds, split for quota ($4 files,
    // $5 bytes), with room for $2 files and $3 bytes, raised by them. Its
    // tag is renewed, and the trigger told to leave the account's row be.
    {"take_share",
     "UPDATE usage_shares SET files = files + $2, bytes = bytes + $3, "
     "list_tag = replace(gen_random_uuid()::text, '-', '') "
     "WHERE account_id = $1 AND share = (SELECT share FROM usage_shares WHERE account_id = $1 "
     "AND quota_files = $4 AND quota_bytes = $5 AND files + $2 <= max_files AND bytes + $3 <= max_bytes "
     "LIMIT 1 FOR UPDATE SKIP LOCKED) "
     "AND quota_files = $4 AND quota_bytes = $5 AND files + $2 <= max_files AND bytes + $3 <= max_bytes "
     "RETURNING set_config('vorly.list_tag_renewed', 'on', true)"},
    // Taken before the shares: the order of every change that counts exactly.
    {"lock_account_usage", "SELECT 1 FROM accounts WHERE id = $1 FOR NO KEY UPDATE"},
    // The exact usage of account $1, every share held until the commit.
    {"lock_shares",
     "SELECT (SELECT file_count FROM accounts WHERE id = $1) + coalesce(sum(files), 0)::bigint, "
     "(SELECT stored_bytes FROM accounts WHERE id = $1) + coalesce(sum(bytes), 0)::bigint "
     "FROM (SELECT files, bytes FROM usage_shares WHERE account_id = $1 ORDER BY share FOR UPDATE) s"},
    // Every share of account $1 folded into its base, which becomes $2
    // files and $3 bytes; $4 shares then split the room of $5 files and $6
    // bytes, left by quota ($7 files, $8 bytes).
    {"split_shares",
     "WITH base AS (UPDATE accounts SET file_count = $2, stored_bytes = $3 WHERE id = $1 RETURNING id), "
     "split AS (SELECT $4::bigint AS shares, $5::bigint AS files, $6::bigint AS bytes) "
     "INSERT INTO usage_shares (account_id, share, files, bytes, max_files, max_bytes, quota_files, "
     "quota_bytes) "
     "SELECT base.id, k, 0, 0, files / shares + (k < files % shares)::int, "
     "bytes / shares + (k < bytes % shares)::int, $7, $8 "
     "FROM base, split, generate_series(0, shares::int - 1) k "
     "ON CONFLICT (account_id, share) DO UPDATE SET files = 0, bytes = 0, max_files = excluded.max_files, "
     "max_bytes = excluded.max_bytes, quota_files = excluded.quota_files, "
     "quota_bytes = excluded.quota_bytes, list_tag = excluded.list_tag"},
};

std::int64_t asCount(std::uint64_t value) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(value, INT64_MAX));
}

// Which limit the usage of `files` and `bytes` plus `change` passes, if any.
Outcome passedLimit(std::int64_t files, std::int64_t bytes, const UsageChange& change, std::int64_t maxFiles,
                    std::int64_t maxBytes) {
  if (change.files > 0 && files + change.files > maxFiles) return Outcome::tooManyFiles;
  if (bytes + change.bytes > maxBytes) return Outcome::tooManyBytes;
  return Outcome::done;
}

Result<Outcome> countExactly(Connection& connection, AccountId account, const UsageChange& change,
                             std::int64_t maxFiles, std::int64_t maxBytes) {
  auto locked = connection.run("lock_account_usage", {integer(account)}, "lock account");
  if (!locked.ok()) return locked.error();
  if (locked.value().count() == 0) return Outcome::missing;
  auto usage = connection.run("lock_shares", {integer(account)}, "count files");
  if (!usage.ok()) return usage.error();
  std::int64_t files = usage.value().integer(0, 0);
  std::int64_t bytes = usage.value().integer(0, 1);
  if (Outcome passed = passedLimit(files, bytes, change, maxFiles, maxBytes); passed != Outcome::done)
    return passed;
  files += change.files;
  bytes += change.bytes;
  auto split = connection.run(
      "split_shares",
      {integer(account), integer(files), integer(bytes), integer(kUsageShares),
       integer(std::max<std::int64_t>(maxFiles - files, 0)),
       integer(std::max<std::int64_t>(maxBytes - bytes, 0)), integer(maxFiles), integer(maxBytes)},
      "count files");
  if (!split.ok()) return split.error();
  return Outcome::done;
}

}  // namespace

std::span<const PreparedStatement> usageStatements() { return kUsageStatements; }

Result<Outcome> countUsage(Connection& connection, AccountId account, const UsageChange& change,
                           const FileQuota& quota) {
  std::int64_t maxFiles = asCount(quota.maxFiles);
  std::int64_t maxBytes = asCount(quota.maxBytes);
  auto taken = connection.run(
      "take_share",
      {integer(account), integer(change.files), integer(change.bytes), integer(maxFiles), integer(maxBytes)},
      "count files");
  if (!taken.ok()) return taken.error();
  if (taken.value().count() > 0) return Outcome::done;
  return countExactly(connection, account, change, maxFiles, maxBytes);
}

}  // namespace server::postgres
