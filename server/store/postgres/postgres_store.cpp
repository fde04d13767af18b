#include "server/store/postgres/postgres_store.hpp"

#include <algorithm>
#include <functional>
#include <type_traits>

#include "server/store/account_list_query.hpp"
#include "server/store/postgres/postgres_chunks.hpp"
#include "server/store/postgres/postgres_connection.hpp"
#include "server/store/postgres/postgres_migrations.hpp"
#include "server/store/postgres/postgres_statements.hpp"
#include "server/store/postgres/postgres_usage.hpp"
#include "server/store/postgres/postgres_wrapped_keys.hpp"

namespace server {
namespace {

using postgres::bytes;
using postgres::Connection;
using postgres::ConnectionPool;
using postgres::integer;
using postgres::Param;
using postgres::Rows;
using postgres::text;

// Every statement the store runs, prepared once on each connection. Times
// are the database's clock, in seconds since the epoch.
constexpr postgres::PreparedStatement kStatements[] = {
    {"add_account",
     "INSERT INTO accounts (email, email_key, password_hash, created_at) "
     "VALUES ($1, $2, $3, floor(extract(epoch FROM now()))::bigint) "
     "ON CONFLICT (email_key) DO NOTHING RETURNING id"},
    {"account_by_email", "SELECT id, email, password_hash FROM accounts WHERE email_key = $1"},
    {"account_by_id", "SELECT id, email, password_hash FROM accounts WHERE id = $1"},
    // Taken by a change that counts the account's sessions, so that two
    // instances counting at once take turns and no cap is passed (files
    // are counted by the usage shares, postgres_usage). NO KEY:
    // inserting sessions and files, whose foreign keys share-lock the row,
    // does not wait for it.
    {"lock_account", "SELECT 1 FROM accounts WHERE id = $1 FOR NO KEY UPDATE"},
    // Taken by a change of the account's key, or of what it holds by it:
    // the one lock that waits for every upload in flight (each holds the
    // row in KEY SHARE), and that every upload to come waits for, so that
    // an upload is judged by the key as it was before or after the change.
    {"lock_account_for_key", "SELECT 1 FROM accounts WHERE id = $1 FOR UPDATE"},
    {"set_password", "UPDATE accounts SET password_hash = $2 WHERE id = $1"},
    {"add_session",
     "INSERT INTO sessions (token_hash, account_id, created_at) "
     "VALUES ($1, $2, floor(extract(epoch FROM now()))::bigint)"},
    // seq counts up, so the largest are the newest.
    {"end_oldest_sessions",
     "DELETE FROM sessions WHERE account_id = $1 AND seq NOT IN "
     "(SELECT seq FROM sessions WHERE account_id = $1 ORDER BY seq DESC LIMIT $2)"},
    {"session_account", "SELECT account_id FROM sessions WHERE token_hash = $1"},
    {"known_client",
     "SELECT 1 FROM known_clients WHERE account_id = $1 AND client = $2 AND last_login >= $3"},
    {"note_known_client",
     "INSERT INTO known_clients (account_id, client, last_login) VALUES ($1, $2, $3) "
     "ON CONFLICT (account_id, client) DO UPDATE SET last_login = greatest(known_clients.last_login, $3)"},
    {"forget_oldest_known_clients",
     "DELETE FROM known_clients WHERE account_id = $1 AND client NOT IN "
     "(SELECT client FROM known_clients WHERE account_id = $1 ORDER BY last_login DESC LIMIT $2)"},
    {"end_session", "DELETE FROM sessions WHERE token_hash = $1"},
    {"end_all_sessions", "DELETE FROM sessions WHERE account_id = $1"},
    {"end_other_sessions", "DELETE FROM sessions WHERE account_id = $1 AND token_hash <> $2"},
    // A bigint against a bigint: against extract's numeric the index would not serve.
    {"drop_expired_reset_tokens",
     "DELETE FROM reset_tokens WHERE expires_at <= floor(extract(epoch FROM now()))::bigint"},
    {"add_reset_token", "INSERT INTO reset_tokens (token_hash, account_id, expires_at) VALUES ($1, $2, $3)"},
    {"reset_token_account", "SELECT account_id FROM reset_tokens WHERE token_hash = $1 AND expires_at > $2"},
    // FOR UPDATE: of two resets with one token at once, the second waits
    // and then finds the token used up.
    {"take_reset_token",
     "SELECT account_id FROM reset_tokens WHERE token_hash = $1 AND expires_at > $2 FOR UPDATE"},
    {"drop_reset_tokens", "DELETE FROM reset_tokens WHERE account_id = $1"},
    // The bytes that dropping versions $2 and older of file $1 frees (the
    // current content among them when only one version is kept): read
    // after the file is locked, so as its replacement finds them.
    {"dropped_bytes",
     "SELECT (SELECT coalesce(sum(size), 0)::bigint FROM file_versions WHERE file_id = $1 AND version <= $2)"
     " + (SELECT coalesce(sum(size), 0)::bigint FROM files WHERE id = $1 AND version <= $2)"},
    // The trigger that renews the file list's tag is told to leave the
    // account's row be: the upload renews the tag of the usage share it
    // counts itself into (see countUsage), so that uploads into one
    // account need not take turns on its row.
    {"add_file",
     "INSERT INTO files (account_id, key, default_path, size, version, sha256, modified, mode) "
     "SELECT $1, $2, $3, $4, 1, $5, floor(extract(epoch FROM now()))::bigint, $6 "
     "WHERE set_config('vorly.list_tag_renewed', 'on', true) = 'on' "
     "ON CONFLICT (account_id, key) DO NOTHING RETURNING id, generation"},
    // The same with content $6 of one chunk at most, written in the same
    // statement: one round trip less for most files.
    {"add_small_file",
     "WITH added AS (INSERT INTO files (account_id, key, default_path, size, version, sha256, modified, "
     "mode) "
     "SELECT $1, $2, $3, octet_length($6::bytea), 1, $4, floor(extract(epoch FROM now()))::bigint, $5 "
     "WHERE set_config('vorly.list_tag_renewed', 'on', true) = 'on' "
     "ON CONFLICT (account_id, key) DO NOTHING RETURNING id, generation), "
     "chunk AS (INSERT INTO version_chunks (file_id, version, seq, data) "
     "SELECT id, 1, 0, $6::bytea FROM added WHERE octet_length($6::bytea) > 0) "
     "SELECT id, generation FROM added"},
    // FOR UPDATE: two replaces (or a replace and a removal) of one file take
    // turns, so that the content is wholly one or wholly the other. The
    // account's row is held in KEY SHARE, as an added file's reference to
    // it holds it: uploads into one account do not wait for one another,
    // and a key change (lock_account_for_key) waits for every upload.
    {"lock_file",
     "SELECT f.id, f.version, f.sha256, f.generation FROM files f JOIN accounts a ON a.id = f.account_id "
     "WHERE f.account_id = $1 AND f.key = $2 FOR UPDATE OF f FOR KEY SHARE OF a"},
    // Before new content is written into file $1: its current version is
    // kept as a version when $2 (its chunks stay where they are), or else
    // its chunks go; versions $3 and older are dropped, with their chunks
    // (the trigger version_dropped).
    {"keep_current",
     "WITH kept AS (INSERT INTO file_versions (file_id, version, sha256, size, modified, mode) "
     "SELECT id, version, sha256, size, modified, mode FROM files WHERE id = $1 AND $2), "
     "dropped AS (DELETE FROM version_chunks WHERE file_id = $1 AND NOT $2 "
     "AND version = (SELECT version FROM files WHERE id = $1)) "
     "DELETE FROM file_versions WHERE file_id = $1 AND version <= $3"},
    // keep_current, the new content $6 of one chunk at most and
    // set_file_content in one statement, for most files.
    {"replace_small_content",
     "WITH kept AS (INSERT INTO file_versions (file_id, version, sha256, size, modified, mode) "
     "SELECT id, version, sha256, size, modified, mode FROM files WHERE id = $1 AND $4), "
     "dropped AS (DELETE FROM version_chunks WHERE file_id = $1 AND NOT $4 "
     "AND version = (SELECT version FROM files WHERE id = $1)), "
     "old AS (DELETE FROM file_versions WHERE file_id = $1 AND version <= $5), "
     "chunk AS (INSERT INTO version_chunks (file_id, version, seq, data) "
     "SELECT id, version + 1, 0, $6::bytea FROM files WHERE id = $1 AND octet_length($6::bytea) > 0) "
     "UPDATE files SET size = octet_length($6::bytea), version = version + 1, sha256 = $2, "
     "modified = floor(extract(epoch FROM now()))::bigint, mode = coalesce($3, mode) WHERE id = $1"},
    // The new version's details, once its bytes are counted (countUsage).
    {"set_file_content",
     "UPDATE files SET size = $2, version = version + 1, sha256 = $3, "
     "modified = floor(extract(epoch FROM now()))::bigint, mode = coalesce($4, mode) WHERE id = $1"},
    {"file", "SELECT id, default_path, size, version FROM files WHERE account_id = $1 AND key = $2"},
    {"current_version",
     "SELECT id, default_path, version, sha256, size, modified, mode, generation FROM files "
     "WHERE account_id = $1 AND key = $2"},
    // The same with the first chunk: the whole content of a file of one
    // chunk, read in one statement (one snapshot) without a transaction.
    {"current_version_and_first_chunk",
     "SELECT f.id, f.default_path, f.version, f.sha256, f.size, f.modified, f.mode, c.data, f.generation "
     "FROM files f "
     "LEFT JOIN version_chunks c ON c.file_id = f.id AND c.version = f.version AND c.seq = 0 "
     "WHERE f.account_id = $1 AND f.key = $2"},
    {"version_of_file",
     "SELECT v.file_id, f.default_path, v.version, v.sha256, v.size, v.modified, v.mode, f.generation "
     "FROM file_versions v JOIN files f ON f.id = v.file_id "
     "WHERE f.account_id = $1 AND f.key = $2 AND v.version = $3"},
    // With whether each begins with $2, the encrypted contents' magic (8 bytes): the
    // first chunk holds all of the magic that a content has.
    {"kept_versions",
     "SELECT v.version, v.sha256, v.size, v.modified, v.mode, "
     "(coalesce((SELECT substring(c.data FROM 1 FOR 8) FROM version_chunks c "
     "WHERE c.file_id = v.file_id AND c.version = v.version AND c.seq = 0), ''::bytea) = $2)::int "
     "FROM file_versions v WHERE v.file_id = $1 ORDER BY v.version DESC"},
    {"current_is_encrypted",
     "SELECT (coalesce((SELECT substring(data FROM 1 FOR 8) FROM version_chunks "
     "WHERE file_id = $1 AND version = $3 AND seq = 0), ''::bytea) = $2)::int"},
    // File $2 of account $1 (locked by lock_file) and its versions go, and
    // the account's totals with them.
    {"remove_file",
     "WITH gone AS (DELETE FROM files WHERE id = $2 RETURNING size), "
     "versions AS (SELECT coalesce(sum(size), 0)::bigint AS size FROM file_versions WHERE file_id = $2) "
     "UPDATE accounts SET file_count = file_count - 1, "
     "stored_bytes = stored_bytes - (SELECT size FROM gone) - (SELECT size FROM versions) "
     "WHERE id = $1 AND EXISTS (SELECT 1 FROM gone)"},
    {"list_files", "SELECT key, default_path FROM files WHERE account_id = $1 ORDER BY id"},
    // Exact up to kCountedRows rows, which count(*) goes through in a few
    // milliseconds; past that the planner's estimate, which autovacuum keeps
    // within a few percent, so that a scrape costs the same at any size.
    // The subqueries run only where their CASE needs them.
    {"counts",
     "SELECT CASE WHEN a.reltuples > $1 THEN a.reltuples::bigint ELSE (SELECT count(*) FROM accounts) END, "
     "CASE WHEN f.reltuples > $1 THEN f.reltuples::bigint ELSE (SELECT count(*) FROM files) END "
     "FROM pg_class a, pg_class f WHERE a.oid = 'accounts'::regclass AND f.oid = 'files'::regclass"},
    // For the operator's commands.
    {"list_accounts", kAccountListQuery},
    {"remove_files_of_account", "DELETE FROM files WHERE account_id = $1"},
    {"drop_wrapped_key", "DELETE FROM wrapped_keys WHERE account_id = $1"},
    {"remove_account", "DELETE FROM accounts WHERE id = $1"},
    // The account's tag alone until it has usage shares, then with theirs.
    {"file_list_tag",
     "SELECT coalesce(md5(a.list_tag || (SELECT string_agg(s.list_tag, '' ORDER BY s.share) "
     "FROM usage_shares s WHERE s.account_id = a.id)), a.list_tag) FROM accounts a WHERE a.id = $1"},
    {"list_file_summaries",
     "SELECT key, default_path, version, sha256, size, modified, mode, generation FROM files "
     "WHERE account_id = $1 ORDER BY id"},
};

}  // namespace

std::span<const postgres::PreparedStatement> postgres::storeStatements() { return kStatements; }

namespace {

Status prepareStatements(Connection& connection) {
  if (auto err = connection.prepare(kStatements); !err.ok()) return err;
  if (auto err = connection.prepare(postgres::usageStatements()); !err.ok()) return err;
  return postgres::prepareChunkStatements(connection);
}

// The last step of a replacement that brings a default path: the path set
// in the same transaction as the content it was judged with.
Result<Outcome> movedTo(Connection& connection, AccountId account, const std::string& key,
                        const std::string* defaultPath) {
  if (!defaultPath) return Outcome::done;
  auto moved = postgres::writeDefaultPath(connection, account, key, *defaultPath);
  if (!moved.ok()) return moved.error();
  return Outcome::done;
}

constexpr std::int64_t kCountedRows = 100000;
// However the tables are, a scrape of the metrics does not wait long for them.
constexpr const char* kCountsTimeout = "SET LOCAL statement_timeout = '2s'";

constexpr const char* kReadWrite = "BEGIN";
// One snapshot for all the statements of a read that takes several.
constexpr const char* kSnapshotRead = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";

// PostgreSQL gives up on a transaction now and then when it cannot order it
// with another (a deadlock); the transaction is then tried again, a few times.
constexpr int kAttempts = 4;

bool isRetryable(const Connection& connection) {
  return connection.failedState() == postgres::kSerializationFailure ||
         connection.failedState() == postgres::kDeadlockDetected;
}

Status ran(const Result<Rows>& rows) {
  if (!rows.ok()) return rows.error();
  return Status::success();
}

Status asStatus(const Result<Outcome>& result) {
  if (!result.ok()) return result.error();
  if (result.value() == Outcome::noRoom) return Error{"database: the disk is full"};
  return Status::success();
}

// Permission bits as a parameter: NULL when the client sent none.
Param mode(const std::optional<unsigned>& bits) {
  return bits ? integer(static_cast<std::int64_t>(*bits)) : postgres::null();
}

// The columns version, sha256, size, modified and mode from `first` on.
VersionDetails versionDetails(const Rows& rows, int row, int first) {
  VersionDetails details;
  details.version = rows.integer(row, first);
  details.sha256 = rows.bytes(row, first + 1);
  details.size = rows.integer(row, first + 2);
  details.modified = rows.integer(row, first + 3);
  if (!rows.isNull(row, first + 4)) details.mode = static_cast<unsigned>(rows.integer(row, first + 4));
  return details;
}

// The content of one version as it is sent: read out of the database a
// chunk at a time, each in a statement of its own (a version's chunks stay
// as they are until it is dropped, with them), with one chunk held in
// memory (256 KiB an answer, at most) and nothing on disk. On the sending
// event loop, which never waits: with no idle connection it reads nothing
// and is asked again shortly.
class ChunkReader {
 public:
  ChunkReader(ConnectionPool& pool, std::int64_t fileId, std::int64_t version, std::uint64_t size)
      : pool_(pool), fileId_(fileId), version_(version), size_(size) {}

  // The first chunk, when the query that found the version brought it.
  void holdFirst(std::string_view chunk) {
    seq_ = 0;
    chunk_.assign(chunk);
  }

  Result<std::size_t> read(std::uint64_t offset, char* buffer, std::size_t capacity) {
    auto seq = static_cast<std::int64_t>(offset / postgres::kChunkBytes);
    if (seq != seq_) {
      auto lease = pool_.acquireIdle();
      if (!lease) return std::size_t{0};
      auto found =
          (*lease)->run("chunk", {integer(fileId_), integer(version_), integer(seq)}, "read file content");
      if (!found.ok()) return found.error();
      if (found.value().count() == 0) return Error{"database: read file: the version being sent was removed"};
      chunk_ = found.value().bytes(0, 0);
      seq_ = seq;
    }
    std::uint64_t within = offset - static_cast<std::uint64_t>(seq) * postgres::kChunkBytes;
    if (within >= chunk_.size()) {
      return Error{"database: read file content: file " + std::to_string(fileId_) + " version " +
                   std::to_string(version_) + " ends before its " + std::to_string(size_) + " bytes"};
    }
    std::size_t length = std::min<std::size_t>(capacity, chunk_.size() - within);
    chunk_.copy(buffer, length, within);
    return length;
  }

 private:
  ConnectionPool& pool_;
  const std::int64_t fileId_;
  const std::int64_t version_;
  const std::uint64_t size_;
  std::int64_t seq_ = -1;
  std::string chunk_;
};

// Content past a spool's memory is read as it is sent, not copied.
bool readAsSent(std::int64_t size) { return size > static_cast<std::int64_t>(Spool::kMemoryBytes); }

std::shared_ptr<Spool> spoolReading(std::shared_ptr<ChunkReader> reader, const VersionDetails& details) {
  return Spool::readingFrom(details.sha256, static_cast<std::uint64_t>(details.size),
                            [reader](std::uint64_t offset, char* buffer, std::size_t capacity) {
                              return reader->read(offset, buffer, capacity);
                            });
}

// The version a query found (its file id, default path and details, and
// the file's generation), its content read from its chunks: into memory
// when it fits a spool's, else as it is sent.
Result<std::optional<SpooledVersion>> readVersion(Connection& connection, ConnectionPool& pool,
                                                  Result<Rows> found) {
  if (!found.ok()) return found.error();
  const Rows& row = found.value();
  if (row.count() == 0) return std::optional<SpooledVersion>();
  VersionDetails details = versionDetails(row, 0, 2);
  SpooledVersion version{row.bytes(0, 1), nullptr, std::move(details), {}, row.bytes(0, 7)};
  if (readAsSent(version.details.size)) {
    auto reader = std::make_shared<ChunkReader>(pool, row.integer(0, 0), version.details.version,
                                                static_cast<std::uint64_t>(version.details.size));
    version.content = spoolReading(std::move(reader), version.details);
    return std::optional<SpooledVersion>(std::move(version));
  }
  version.content = std::make_shared<Spool>(std::string(), version.details.sha256);
  auto collect = [&](std::string_view chunk) { return version.content->append(chunk); };
  postgres::ContentOf of{row.integer(0, 0), version.details.version};
  if (auto err = postgres::readChunks(connection, of, version.details.size, collect); !err.ok())
    return err.error();
  return std::optional<SpooledVersion>(std::move(version));
}

// A refusal of an upload for want of its file (or for having it): one the
// account's encryption makes comes first, as in the SQLite store, which
// judges before anything else. Refused either way, the upload needs no
// lock to be judged.
Result<Outcome> refusedFirst(Connection& connection, AccountId account, ContentForm form, Outcome otherwise) {
  auto judged = postgres::judgeUpload(connection, account, form);
  if (!judged.ok() || judged.value() != Outcome::done) return judged;
  return otherwise;
}

Status lockAccount(Connection& connection, AccountId account) {
  return ran(connection.run("lock_account", {integer(account)}, "lock account"));
}

Status lockAccountForKey(Connection& connection, AccountId account) {
  return ran(connection.run("lock_account_for_key", {integer(account)}, "lock account"));
}

std::int64_t asCount(std::uint64_t value) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(value, INT64_MAX));
}

Account readAccount(const Rows& rows) {
  return Account{rows.integer(0, 0), rows.bytes(0, 1), rows.bytes(0, 2)};
}

Result<std::optional<Account>> findAccount(Result<Rows> rows) {
  if (!rows.ok()) return rows.error();
  if (rows.value().count() == 0) return std::optional<Account>();
  return std::optional<Account>(readAccount(rows.value()));
}

Status insertSession(Connection& connection, AccountId account, const std::string& tokenHash) {
  return ran(connection.run("add_session", {bytes(tokenHash), integer(account)}, "add session"));
}

Status setPasswordHash(Connection& connection, AccountId account, const std::string& passwordHash) {
  return ran(connection.run("set_password", {integer(account), text(passwordHash)}, "set password"));
}

Status endSessionsOf(Connection& connection, AccountId account) {
  return ran(connection.run("end_all_sessions", {integer(account)}, "end sessions"));
}

Result<Outcome> existed(const Result<Rows>& rows) {
  if (!rows.ok()) return rows.error();
  return rows.value().changed() == 0 ? Outcome::missing : Outcome::done;
}

class PostgresStore : public Store {
 public:
  PostgresStore(const std::string& url, const PostgresStoreLimits& limits)
      : pool_(url, limits.connections, prepareStatements, limits.connectionWait, limits.timeout),
        timeout_(limits.timeout),
        spoolFolder_(limits.spoolFolder) {}

  Result<Outcome> createAccount(const std::string& emailKey, const std::string& email,
                                const std::string& passwordHash, const std::string& tokenHash) override {
    return change([&](Connection& connection) -> Result<Outcome> {
      auto added =
          connection.run("add_account", {bytes(email), bytes(emailKey), text(passwordHash)}, "add account");
      if (!added.ok()) return added.error();
      if (added.value().count() == 0) return Outcome::conflict;
      if (auto err = insertSession(connection, added.value().integer(0, 0), tokenHash); !err.ok())
        return err.error();
      return Outcome::done;
    });
  }

  Result<std::optional<Account>> accountByEmail(const std::string& emailKey) override {
    return read<std::optional<Account>>([&](Connection& connection) {
      return findAccount(connection.run("account_by_email", {bytes(emailKey)}, "find account"));
    });
  }

  Result<std::optional<Account>> accountById(AccountId id) override {
    return read<std::optional<Account>>([&](Connection& connection) {
      return findAccount(connection.run("account_by_id", {integer(id)}, "find account"));
    });
  }

  Status addSession(AccountId account, const std::string& tokenHash, std::size_t maxSessions) override {
    return changeAll([&](Connection& connection) -> Status {
      if (auto err = lockAccount(connection, account); !err.ok()) return err;
      if (auto err = insertSession(connection, account, tokenHash); !err.ok()) return err;
      return ran(connection.run("end_oldest_sessions",
                                {integer(account), integer(static_cast<std::int64_t>(maxSessions))},
                                "end the oldest sessions"));
    });
  }

  Result<bool> loggedInFrom(AccountId account, const std::string& client, std::int64_t since) override {
    return read<bool>([&](Connection& connection) -> Result<bool> {
      auto rows = connection.run("known_client", {integer(account), bytes(client), integer(since)},
                                 "find a known client");
      if (!rows.ok()) return rows.error();
      return rows.value().count() > 0;
    });
  }

  Status noteLoginFrom(AccountId account, const std::string& client, std::int64_t at,
                       std::size_t kept) override {
    return changeAll([&](Connection& connection) -> Status {
      if (auto err = ran(connection.run("note_known_client", {integer(account), bytes(client), integer(at)},
                                        "note a known client"));
          !err.ok()) {
        return err;
      }
      return ran(connection.run("forget_oldest_known_clients",
                                {integer(account), integer(static_cast<std::int64_t>(kept))},
                                "forget the oldest known clients"));
    });
  }

  Result<std::optional<AccountId>> sessionAccount(const std::string& tokenHash) override {
    return read<std::optional<AccountId>>([&](Connection& connection) -> Result<std::optional<AccountId>> {
      auto rows = connection.run("session_account", {bytes(tokenHash)}, "find session");
      if (!rows.ok()) return rows.error();
      if (rows.value().count() == 0) return std::optional<AccountId>();
      return std::optional<AccountId>(rows.value().integer(0, 0));
    });
  }

  Status endSession(const std::string& tokenHash) override {
    return changeAll([&](Connection& connection) {
      return ran(connection.run("end_session", {bytes(tokenHash)}, "end session"));
    });
  }

  Status endAllSessions(AccountId account) override {
    return changeAll([&](Connection& connection) { return endSessionsOf(connection, account); });
  }

  Status endOtherSessions(AccountId account, const std::string& keptTokenHash) override {
    return changeAll([&](Connection& connection) {
      return ran(
          connection.run("end_other_sessions", {integer(account), bytes(keptTokenHash)}, "end sessions"));
    });
  }

  Status changePassword(AccountId account, const std::string& passwordHash,
                        const std::string& keptTokenHash) override {
    return changeAll([&](Connection& connection) -> Status {
      if (auto err = setPasswordHash(connection, account, passwordHash); !err.ok()) return err;
      return ran(
          connection.run("end_other_sessions", {integer(account), bytes(keptTokenHash)}, "end sessions"));
    });
  }

  Result<std::optional<AccountId>> resetTokenAccount(const std::string& tokenHash,
                                                     std::int64_t now) override {
    return read<std::optional<AccountId>>([&](Connection& connection) -> Result<std::optional<AccountId>> {
      auto rows = connection.run("reset_token_account", {bytes(tokenHash), integer(now)}, "find reset token");
      if (!rows.ok()) return rows.error();
      if (rows.value().count() == 0) return std::optional<AccountId>();
      return std::optional<AccountId>(rows.value().integer(0, 0));
    });
  }

  Status addResetToken(AccountId account, const std::string& tokenHash, std::int64_t expiresAt) override {
    return changeAll([&](Connection& connection) -> Status {
      if (auto err = ran(connection.run("drop_expired_reset_tokens", {}, "drop expired reset tokens"));
          !err.ok()) {
        return err;
      }
      return ran(connection.run("add_reset_token", {bytes(tokenHash), integer(account), integer(expiresAt)},
                                "add reset token"));
    });
  }

  Result<Outcome> resetPassword(const std::string& tokenHash, std::int64_t now,
                                const std::string& passwordHash) override {
    return change([&](Connection& connection) -> Result<Outcome> {
      auto token = connection.run("take_reset_token", {bytes(tokenHash), integer(now)}, "find reset token");
      if (!token.ok()) return token.error();
      if (token.value().count() == 0) return Outcome::missing;
      AccountId account = token.value().integer(0, 0);
      if (auto err = setPasswordHash(connection, account, passwordHash); !err.ok()) return err.error();
      if (auto err = endSessionsOf(connection, account); !err.ok()) return err.error();
      if (auto err = ran(connection.run("drop_reset_tokens", {integer(account)}, "use reset token"));
          !err.ok()) {
        return err.error();
      }
      return Outcome::done;
    });
  }

  Result<std::optional<StoredFile>> file(AccountId account, const std::string& key) override {
    return snapshot<std::optional<StoredFile>>(
        [&](Connection& connection) -> Result<std::optional<StoredFile>> {
          auto found = connection.run("file", {integer(account), bytes(key)}, "read file");
          if (!found.ok()) return found.error();
          const Rows& row = found.value();
          if (row.count() == 0) return std::optional<StoredFile>();
          StoredFile file{row.bytes(0, 1), {}};
          std::int64_t size = row.integer(0, 2);
          file.content.reserve(static_cast<std::size_t>(size));
          auto collect = [&](std::string_view chunk) -> Status {
            file.content.append(chunk);
            return Status::success();
          };
          postgres::ContentOf of{row.integer(0, 0), row.integer(0, 3)};
          if (auto err = postgres::readChunks(connection, of, size, collect); !err.ok()) return err.error();
          return std::optional<StoredFile>(std::move(file));
        });
  }

  Result<Outcome> removeFile(AccountId account, const std::string& key) override {
    return change([&](Connection& connection) -> Result<Outcome> {
      auto locked = connection.run("lock_file", {integer(account), bytes(key)}, "find file");
      if (!locked.ok()) return locked.error();
      if (locked.value().count() == 0) return Outcome::missing;
      return existed(connection.run("remove_file", {integer(account), integer(locked.value().integer(0, 0))},
                                    "remove file"));
    });
  }

  Result<std::vector<FileEntry>> listFiles(AccountId account) override {
    return read<std::vector<FileEntry>>([&](Connection& connection) -> Result<std::vector<FileEntry>> {
      auto rows = connection.run("list_files", {integer(account)}, "list files");
      if (!rows.ok()) return rows.error();
      std::vector<FileEntry> entries;
      for (int i = 0; i < rows.value().count(); ++i) {
        entries.push_back(FileEntry{rows.value().bytes(i, 0), rows.value().bytes(i, 1)});
      }
      return entries;
    });
  }

  // The content is written from its spool a chunk at a time; the client
  // has finished sending it before the transaction begins. A key taken
  // and a quota passed are found before any content is written.
  Result<Outcome> addFileVersion(AccountId account, const std::string& key, const std::string& defaultPath,
                                 const SpooledContent& content, const FileQuota& quota) override {
    const Spool& spool = content.content;
    return change([&](Connection& connection) -> Result<Outcome> {
      // Content in memory is within a chunk, and goes in with the file.
      auto added = spool.inMemory()
                       ? connection.run("add_small_file",
                                        {integer(account), bytes(key), bytes(defaultPath),
                                         text(spool.sha256()), mode(content.mode), bytes(spool.bytes())},
                                        "add file")
                       : connection.run("add_file",
                                        {integer(account), bytes(key), bytes(defaultPath),
                                         integer(static_cast<std::int64_t>(spool.size())),
                                         text(spool.sha256()), mode(content.mode)},
                                        "add file");
      if (!added.ok()) return added.error();
      if (added.value().count() == 0)
        return refusedFirst(connection, account, content.form, Outcome::conflict);
      auto counted = postgres::countUsage(connection, account, {1, asCount(spool.size())}, quota);
      if (!counted.ok() || counted.value() != Outcome::done) return counted;
      // Judged now that the upload holds a share of the account's row
      // (add_file's reference to it), which key changes lock whole.
      auto judged = postgres::judgeUpload(connection, account, content.form);
      if (!judged.ok() || judged.value() != Outcome::done) return judged;
      if (!spool.inMemory()) {
        auto written = postgres::writeChunks(connection, {added.value().integer(0, 0), 1}, spool);
        if (!written.ok()) return written.error();
      }
      if (content.generation) *content.generation = added.value().bytes(0, 1);
      return Outcome::done;
    });
  }

  Result<Outcome> replaceFileVersion(AccountId account, const std::string& key, const SpooledContent& content,
                                     const std::function<bool(const std::string&)>& acceptsCurrent,
                                     int keepVersions, const FileQuota& quota) override {
    const Spool& spool = content.content;
    return change([&](Connection& connection) -> Result<Outcome> {
      // The file first, the account's usage after: no change of files takes
      // them the other way round, so none waits for another in a circle.
      auto locked = connection.run("lock_file", {integer(account), bytes(key)}, "find file");
      if (!locked.ok()) return locked.error();
      if (locked.value().count() == 0)
        return refusedFirst(connection, account, content.form, Outcome::missing);
      std::int64_t id = locked.value().integer(0, 0);
      std::int64_t version = locked.value().integer(0, 1);
      if (acceptsCurrent && !acceptsCurrent(locked.value().bytes(0, 2))) return Outcome::conflict;
      if (content.generation) *content.generation = locked.value().bytes(0, 3);
      std::int64_t oldestKept = version + 1 - std::max(keepVersions, 1);
      auto dropped =
          connection.run("dropped_bytes", {integer(id), integer(oldestKept)}, "count old versions");
      if (!dropped.ok()) return dropped.error();
      std::int64_t change = asCount(spool.size()) - dropped.value().integer(0, 0);
      auto counted = postgres::countUsage(connection, account, {0, change}, quota);
      if (!counted.ok() || counted.value() != Outcome::done) return counted;
      // As in addFileVersion: lock_file holds a share of the account's row.
      auto judged = postgres::judgeUpload(connection, account, content.form);
      if (!judged.ok() || judged.value() != Outcome::done) return judged;

      // The version being replaced is kept, unless it is about to be
      // dropped (one version kept).
      bool keepCurrent = version > oldestKept;
      if (spool.inMemory()) {
        auto replaced =
            connection.run("replace_small_content",
                           {integer(id), text(spool.sha256()), mode(content.mode),
                            text(keepCurrent ? "true" : "false"), integer(oldestKept), bytes(spool.bytes())},
                           "replace file");
        if (!replaced.ok()) return replaced.error();
        return movedTo(connection, account, key, content.defaultPath);
      }
      if (auto err = ran(connection.run(
              "keep_current", {integer(id), text(keepCurrent ? "true" : "false"), integer(oldestKept)},
              "keep file version"));
          !err.ok()) {
        return err.error();
      }
      auto written = postgres::writeChunks(connection, {id, version + 1}, spool);
      if (!written.ok()) return written.error();
      auto set = connection.run(
          "set_file_content",
          {integer(id), integer(written.value()), text(spool.sha256()), mode(content.mode)}, "replace file");
      if (!set.ok()) return set.error();
      return movedTo(connection, account, key, content.defaultPath);
    });
  }

  // One statement finds the version with its first chunk: the whole of
  // most files. A larger content is read as it is sent.
  Result<std::optional<SpooledVersion>> currentVersion(AccountId account, const std::string& key) override {
    return read<std::optional<SpooledVersion>>(
        [&](Connection& connection) -> Result<std::optional<SpooledVersion>> {
          auto found =
              connection.run("current_version_and_first_chunk", {integer(account), bytes(key)}, "read file");
          if (!found.ok()) return found.error();
          const Rows& row = found.value();
          if (row.count() == 0) return std::optional<SpooledVersion>();
          VersionDetails details = versionDetails(row, 0, 2);
          SpooledVersion version{row.bytes(0, 1), nullptr, std::move(details), {}, row.bytes(0, 8)};
          std::string_view data = row.isNull(0, 7) ? std::string_view() : row.view(0, 7);
          if (readAsSent(version.details.size)) {
            auto reader = std::make_shared<ChunkReader>(pool_, row.integer(0, 0), version.details.version,
                                                        static_cast<std::uint64_t>(version.details.size));
            reader->holdFirst(data);
            version.content = spoolReading(std::move(reader), version.details);
            return std::optional<SpooledVersion>(std::move(version));
          }
          version.content = std::make_shared<Spool>(std::string(), version.details.sha256);
          if (static_cast<std::int64_t>(data.size()) != version.details.size) {
            return Error{"database: read file content: the chunks of file " +
                         std::to_string(row.integer(0, 0)) + " hold " + std::to_string(data.size()) +
                         " bytes, not " + std::to_string(version.details.size)};
          }
          if (auto err = version.content->append(data); !err.ok()) return err.error();
          return std::optional<SpooledVersion>(std::move(version));
        });
  }

  Status visitFileSummaries(AccountId account, const FileSummaryVisitor& visit) override {
    auto listed = read<bool>([&](Connection& connection) -> Result<bool> {
      auto rows = connection.run("list_file_summaries", {integer(account)}, "list files");
      if (!rows.ok()) return rows.error();
      const Rows& found = rows.value();
      for (int i = 0; i < found.count(); ++i) {
        FileSummaryView entry{found.view(i, 0), found.view(i, 1),    found.integer(i, 2),
                              found.view(i, 3), found.integer(i, 4), found.integer(i, 5),
                              std::nullopt,     found.view(i, 7)};
        if (!found.isNull(i, 6)) entry.mode = static_cast<unsigned>(found.integer(i, 6));
        visit(entry);
      }
      return true;
    });
    if (!listed.ok()) return listed.error();
    return Status::success();
  }

  Result<std::optional<std::vector<VersionDetails>>> listVersions(AccountId account,
                                                                  const std::string& key) override {
    using Versions = std::optional<std::vector<VersionDetails>>;
    // One snapshot, so that a replacement between the two queries cannot
    // show a version twice or not at all.
    return snapshot<Versions>([&](Connection& connection) -> Result<Versions> {
      auto current = connection.run("current_version", {integer(account), bytes(key)}, "find file");
      if (!current.ok()) return current.error();
      if (current.value().count() == 0) return Versions();
      std::vector<VersionDetails> versions = {versionDetails(current.value(), 0, 2)};
      Param file = integer(current.value().integer(0, 0));
      Param magic = bytes(kEncryptedContentMagic);
      auto encrypted = connection.run("current_is_encrypted", {file, magic, integer(versions.back().version)},
                                      "list file versions");
      if (!encrypted.ok()) return encrypted.error();
      versions.back().encrypted = encrypted.value().integer(0, 0) != 0;
      auto kept = connection.run("kept_versions", {file, magic}, "list file versions");
      if (!kept.ok()) return kept.error();
      for (int i = 0; i < kept.value().count(); ++i) {
        versions.push_back(versionDetails(kept.value(), i, 0));
        versions.back().encrypted = kept.value().integer(i, 5) != 0;
      }
      return Versions(std::move(versions));
    });
  }

  Result<std::optional<SpooledVersion>> storedVersion(AccountId account, const std::string& key,
                                                      std::int64_t number) override {
    return snapshot<std::optional<SpooledVersion>>([&](Connection& connection)
                                                       -> Result<std::optional<SpooledVersion>> {
      auto current = connection.run("current_version", {integer(account), bytes(key)}, "read file version");
      if (!current.ok()) return current.error();
      if (current.value().count() > 0 && current.value().integer(0, 2) == number) {
        return readVersion(connection, pool_, std::move(current));
      }
      return readVersion(connection, pool_,
                         connection.run("version_of_file", {integer(account), bytes(key), integer(number)},
                                        "read file version"));
    });
  }

  Result<std::string> fileListTag(AccountId account) override {
    return read<std::string>([&](Connection& connection) -> Result<std::string> {
      auto rows = connection.run("file_list_tag", {integer(account)}, "read the file list's tag");
      if (!rows.ok()) return rows.error();
      if (rows.value().count() == 0) return std::string();
      return rows.value().bytes(0, 0);
    });
  }

  Result<std::optional<WrappedKeyRecord>> wrappedKey(AccountId account) override {
    return read<std::optional<WrappedKeyRecord>>(
        [&](Connection& connection) { return postgres::readWrappedKey(connection, account); });
  }

  // The account locked whole first, so that two re-wraps at once are
  // ordered and each upload comes wholly before or after.
  Result<Outcome> putWrappedKey(AccountId account, const std::string& text,
                                std::optional<std::int64_t> expectedRevision,
                                std::int64_t& revision) override {
    return change([&](Connection& connection) -> Result<Outcome> {
      if (auto err = lockAccountForKey(connection, account); !err.ok()) return err.error();
      return postgres::writeWrappedKey(connection, account, text, expectedRevision, revision);
    });
  }

  Result<PlaintextDrop> dropPlaintextVersions(AccountId account) override {
    PlaintextDrop drop;
    auto done = change([&](Connection& connection) -> Result<Outcome> {
      if (auto err = lockAccountForKey(connection, account); !err.ok()) return err.error();
      auto dropped = postgres::dropUnencryptedVersions(connection, account);
      if (!dropped.ok()) return dropped.error();
      drop = dropped.value();
      return Outcome::done;
    });
    if (!done.ok()) return done.error();
    if (done.value() == Outcome::noRoom) return Error{"database: the disk is full"};
    return drop;
  }

  Result<Outcome> removeWrappedKey(AccountId account, std::int64_t expectedRevision,
                                   KeyRemoval& removal) override {
    return change([&](Connection& connection) -> Result<Outcome> {
      removal = KeyRemoval{};
      if (auto err = lockAccountForKey(connection, account); !err.ok()) return err.error();
      return postgres::deleteWrappedKey(connection, account, expectedRevision, removal);
    });
  }

  Result<Outcome> setDefaultPath(AccountId account, const std::string& key,
                                 const std::string& defaultPath) override {
    return change([&](Connection& connection) {
      return postgres::writeDefaultPath(connection, account, key, defaultPath);
    });
  }

  Result<std::vector<AccountOverview>> listAccounts() override {
    return snapshot<std::vector<AccountOverview>>(
        [&](Connection& connection) -> Result<std::vector<AccountOverview>> {
          auto rows = connection.run("list_accounts", {}, "list accounts");
          if (!rows.ok()) return rows.error();
          std::vector<AccountOverview> accounts;
          const Rows& found = rows.value();
          for (int i = 0; i < found.count(); ++i) {
            accounts.push_back(AccountOverview{found.integer(i, 0), found.bytes(i, 1), found.integer(i, 2),
                                               found.integer(i, 3), found.integer(i, 4),
                                               found.integer(i, 5)});
          }
          return accounts;
        });
  }

  // The files go with their versions and chunks (ON DELETE CASCADE).
  Result<Outcome> removeAccount(AccountId account) override {
    return change([&](Connection& connection) -> Result<Outcome> {
      for (const char* statement :
           {"drop_reset_tokens", "end_all_sessions", "drop_wrapped_key", "remove_files_of_account"}) {
        auto removed = connection.run(statement, {integer(account)}, "remove account");
        if (!removed.ok()) return removed.error();
      }
      return existed(connection.run("remove_account", {integer(account)}, "remove account"));
    });
  }

  Result<StoreCounts> counts() override {
    return snapshot<StoreCounts>([&](Connection& connection) -> Result<StoreCounts> {
      if (auto err = connection.execute(kCountsTimeout, "count accounts and files"); !err.ok())
        return err.error();
      auto rows = connection.run("counts", {integer(kCountedRows)}, "count accounts and files");
      if (!rows.ok()) return rows.error();
      return StoreCounts{rows.value().integer(0, 0), rows.value().integer(0, 1)};
    });
  }

  // Within a deadline of its own, shorter than a request's: a trivial query,
  // on a connection given up when it does not answer in time.
  Status ping() override {
    auto deadline = std::min(kHealthDeadline, timeout_);
    auto lease = pool_.acquire(deadline);
    if (!lease.ok()) return lease.error();
    Connection& connection = *lease.value();
    connection.limitWait(deadline);
    auto answered = connection.run("account_by_id", {integer(0)}, "health check");
    connection.limitWait(timeout_);
    if (!answered.ok()) return answered.error();
    return Status::success();
  }

  // One connection at once, so that a database that cannot serve (statements
  // that do not prepare) fails the start rather than the first request.
  Status connect() {
    auto lease = pool_.acquire();
    if (!lease.ok()) return lease.error();
    return Status::success();
  }

 private:
  // One statement outside a transaction of ours. A read is tried once more
  // on a fresh connection when the lent one was dead (a database restart).
  template <class T>
  Result<T> read(const std::function<Result<T>(Connection&)>& work) {
    for (int attempt = 1;; ++attempt) {
      auto lease = pool_.acquire();
      if (!lease.ok()) return lease.error();
      Result<T> result = work(*lease.value());
      // A server that did not answer in time would keep a fresh connection waiting as long.
      if (result.ok() || attempt == 2 || !lease.value()->broken() || lease.value()->timedOut()) return result;
    }
  }

  // Work in a transaction begun with `begin`, kept when `keep` says so and
  // rolled back otherwise (a conflict or a missing row leaves nothing behind
  // either). Tried again when PostgreSQL could not order it with another,
  // or when the connection was found dead before anything was sent.
  template <class T>
  Result<T> transact(const char* begin, const std::function<Result<T>(Connection&)>& work,
                     const std::function<bool(const T&)>& keep) {
    for (int attempt = 1;; ++attempt) {
      auto lease = pool_.acquire();
      if (!lease.ok()) return lease.error();
      Connection& connection = *lease.value();
      if (auto err = connection.execute(begin, "begin"); !err.ok()) {
        if (attempt < kAttempts && connection.broken() && !connection.timedOut()) continue;
        return err.error();
      }
      Result<T> result = work(connection);
      // Out of disk space is an outcome of a change, not a failure.
      if constexpr (std::is_same_v<T, Outcome>) {
        if (!result.ok() && connection.failedState() == postgres::kDiskFull) result = Outcome::noRoom;
      }
      bool kept = result.ok() && keep(result.value());
      if (kept) {
        if (auto err = connection.execute("COMMIT", "commit"); !err.ok()) {
          result = err.error();
          if constexpr (std::is_same_v<T, Outcome>) {
            if (connection.failedState() == postgres::kDiskFull) result = Outcome::noRoom;
          }
        }
      }
      // Asked before the rollback, which would forget why the work failed.
      bool retry = !result.ok() && isRetryable(connection) && attempt < kAttempts;
      if (!kept || !result.ok()) ignoreFailure(connection.execute("ROLLBACK", "roll back"));
      if (!retry) return result;
    }
  }

  Result<Outcome> change(const std::function<Result<Outcome>(Connection&)>& work) {
    return transact<Outcome>(kReadWrite, work,
                             [](const Outcome& outcome) { return outcome == Outcome::done; });
  }

  // A change of statements that either all happen or none do.
  Status changeAll(const std::function<Status(Connection&)>& work) {
    return asStatus(change([&](Connection& connection) -> Result<Outcome> {
      if (auto err = work(connection); !err.ok()) return err.error();
      return Outcome::done;
    }));
  }

  template <class T>
  Result<T> snapshot(const std::function<Result<T>(Connection&)>& work) {
    return transact<T>(kSnapshotRead, work, [](const T&) { return true; });
  }

  std::string spoolFolder() const override {
    return spoolFolder_.empty() ? Store::spoolFolder() : spoolFolder_;
  }

  ConnectionPool pool_;
  const std::chrono::milliseconds timeout_;
  const std::string spoolFolder_;
};

}  // namespace

Result<std::unique_ptr<Store>> openPostgresStore(const std::string& url, PostgresStoreLimits limits) {
  // Migrated on a connection of its own: the pool's connections prepare
  // their statements against the finished schema.
  auto connection = Connection::open(url, postgres::kLongTimeout);
  if (!connection.ok()) return connection.error();
  if (auto err = postgres::migrate(*connection.value(), postgres::storeMigrations()); !err.ok())
    return err.error();
  auto store = std::make_unique<PostgresStore>(url, limits);
  if (auto err = store->connect(); !err.ok()) return err.error();
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace server
