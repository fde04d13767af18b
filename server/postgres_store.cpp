/*
 * Keeps accounts, sessions, reset tokens and files in PostgreSQL, through prepared statements on
 * connections lent by a pool. A method passes its work as a lambda to a runner: read for a single
 * statement, change or changeAll for a transaction that writes, snapshot for a read of several
 * statements. The last three end in transact, which commits or rolls back and may run the lambda
 * again, so a lambda must start afresh each time and have no effect outside the database. The
 * schema is migrated before the pool is made.
 */
#include "server/postgres_store.hpp"

#include <functional>

#include "server/postgres_chunks.hpp"
#include "server/postgres_connection.hpp"
#include "server/postgres_migrations.hpp"

namespace server {
namespace {

using postgres::bytes;
using postgres::Connection;
using postgres::ConnectionPool;
using postgres::integer;
using postgres::Rows;
using postgres::text;

// A statement's name, as passed to run, and its SQL. Values are matched to $1, $2 and so on by
// their place in the list given to run, so a change of the numbering here must be made in the
// calls too.
struct Prepared {
  const char* name;
  const char* sql;
};

// Every statement the store runs, prepared once on each connection. Times
// are the database's clock, in seconds since the epoch.
constexpr Prepared kStatements[] = {
    {"add_account",
     "INSERT INTO accounts (email, email_key, password_hash, created_at) "
     "VALUES ($1, $2, $3, floor(extract(epoch FROM now()))::bigint) "
     "ON CONFLICT (email_key) DO NOTHING RETURNING id"},
    {"account_by_email", "SELECT id, email, password_hash FROM accounts WHERE email_key = $1"},
    {"account_by_id", "SELECT id, email, password_hash FROM accounts WHERE id = $1"},
    {"set_password", "UPDATE accounts SET password_hash = $2 WHERE id = $1"},
    {"add_session",
     "INSERT INTO sessions (token_hash, account_id, created_at) "
     "VALUES ($1, $2, floor(extract(epoch FROM now()))::bigint)"},
    {"session_account", "SELECT account_id FROM sessions WHERE token_hash = $1"},
    {"end_session", "DELETE FROM sessions WHERE token_hash = $1"},
    {"end_all_sessions", "DELETE FROM sessions WHERE account_id = $1"},
    {"end_other_sessions", "DELETE FROM sessions WHERE account_id = $1 AND token_hash <> $2"},
    {"drop_expired_reset_tokens", "DELETE FROM reset_tokens WHERE expires_at <= extract(epoch FROM now())"},
    {"add_reset_token", "INSERT INTO reset_tokens (token_hash, account_id, expires_at) VALUES ($1, $2, $3)"},
    // FOR UPDATE: of two resets with one token at once, the second waits
    // and then finds the token used up.
    {"take_reset_token",
     "SELECT account_id FROM reset_tokens WHERE token_hash = $1 AND expires_at > $2 FOR UPDATE"},
    {"drop_reset_tokens", "DELETE FROM reset_tokens WHERE account_id = $1"},
    {"add_file",
     "INSERT INTO files (account_id, key, default_path, size) VALUES ($1, $2, $3, $4) "
     "ON CONFLICT (account_id, key) DO NOTHING RETURNING id"},
    // FOR UPDATE: two replaces of one file take turns, so that the content
    // is wholly one or wholly the other.
    {"lock_file", "SELECT id FROM files WHERE account_id = $1 AND key = $2 FOR UPDATE"},
    {"set_file_size", "UPDATE files SET size = $2 WHERE id = $1"},
    {"file", "SELECT id, default_path, size FROM files WHERE account_id = $1 AND key = $2"},
    {"remove_file", "DELETE FROM files WHERE account_id = $1 AND key = $2"},
    {"list_files", "SELECT key, default_path FROM files WHERE account_id = $1 ORDER BY id"},
};

// Given to the pool as the set-up of a connection. The chunk statements belong to it as well,
// because the file methods run them on the same connection and in the same transaction.
Status prepareStatements(Connection& connection) {
  for (const Prepared& statement : kStatements) {
    if (auto err = connection.prepare(statement.name, statement.sql)) return err;
  }
  return postgres::prepareChunkStatements(connection);
}

// Takes the database's default isolation, read committed unless configured otherwise. There a
// statement that waited for a row lock goes on with the row's newest state, which the FOR UPDATE
// statements rely on.
constexpr const char* kReadWrite = "BEGIN";
// One snapshot for all the statements of a read that takes several.
constexpr const char* kSnapshotRead = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";

// PostgreSQL gives up on a transaction now and then when it cannot order it
// with another (a deadlock); the transaction is then tried again, a few times.
constexpr int kAttempts = 4;

// In both states PostgreSQL gave up the transaction because of another one, so the same work can
// succeed when run again. Other failures, such as a broken constraint, would only repeat
// themselves.
bool isRetryable(const Connection& connection) {
  return connection.failedState() == postgres::kSerializationFailure ||
         connection.failedState() == postgres::kDeadlockDetected;
}

// Drops the outcome, which loses nothing for changeAll: its work gives either done or an error.
Status asStatus(const Result<Outcome>& result) {
  if (!result.ok()) return result.error();
  return std::nullopt;
}

// Reads columns by position: id, email, password_hash. Both account queries must keep selecting
// them in this order.
Account readAccount(const Rows& rows) {
  return Account{rows.integer(0, 0), rows.bytes(0, 1), rows.bytes(0, 2)};
}

// Keeps a failed query apart from an account that does not exist: the first is an error, the
// second a success with an empty optional.
Result<std::optional<Account>> findAccount(Result<Rows> rows) {
  if (!rows.ok()) return rows.error();
  if (rows.value().count() == 0) return std::optional<Account>();
  return std::optional<Account>(readAccount(rows.value()));
}

// For statements whose row count does not matter: a DELETE or UPDATE that matches nothing is a
// success here.
Status ran(const Result<Rows>& rows) {
  if (!rows.ok()) return rows.error();
  return std::nullopt;
}

// This helper and the two after it open no transaction; they join the caller's, so that their
// change is kept or undone together with the rest of the work.
Status insertSession(Connection& connection, AccountId account, const std::string& tokenHash) {
  return ran(connection.run("add_session", {bytes(tokenHash), integer(account)}, "add session"));
}

Status setPasswordHash(Connection& connection, AccountId account, const std::string& passwordHash) {
  return ran(connection.run("set_password", {integer(account), text(passwordHash)}, "set password"));
}

Status endSessionsOf(Connection& connection, AccountId account) {
  return ran(connection.run("end_all_sessions", {integer(account)}, "end sessions"));
}

// Tells by the number of rows the statement touched: 0 means there was nothing to act on.
Result<Outcome> existed(const Result<Rows>& rows) {
  if (!rows.ok()) return rows.error();
  return rows.value().changed() == 0 ? Outcome::missing : Outcome::done;
}

class PostgresStore : public Store {
 public:
  // Gives no sign of whether the database can serve; connect does that.
  PostgresStore(const std::string& url, const PostgresStoreLimits& limits)
      : pool_(url, limits.connections, prepareStatements, limits.connectionWait) {}

  Result<Outcome> createAccount(const std::string& emailKey, const std::string& email,
                                const std::string& passwordHash, const std::string& tokenHash) override {
    return change([&](Connection& connection) -> Result<Outcome> {
      // The email is $1 and its key $2, the reverse of this method's own parameters.
      auto added =
          connection.run("add_account", {bytes(email), bytes(emailKey), text(passwordHash)}, "add account");
      if (!added.ok()) return added.error();
      // ON CONFLICT DO NOTHING returns no row when the key is taken. Of two sign-ups with one key
      // at once, the second waits for the first and then ends here, if the first commits.
      if (added.value().count() == 0) return Outcome::conflict;
      // Uses the id from RETURNING. Account and first session are committed together, so a failure
      // here leaves no account without its session.
      if (auto err = insertSession(connection, added.value().integer(0, 0), tokenHash)) return *err;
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

  Status addSession(AccountId account, const std::string& tokenHash) override {
    return changeAll([&](Connection& connection) { return insertSession(connection, account, tokenHash); });
  }

  Result<std::optional<AccountId>> sessionAccount(const std::string& tokenHash) override {
    return read<std::optional<AccountId>>([&](Connection& connection) -> Result<std::optional<AccountId>> {
      auto rows = connection.run("session_account", {bytes(tokenHash)}, "find session");
      if (!rows.ok()) return rows.error();
      // An unknown or ended session is an empty optional, not an error.
      if (rows.value().count() == 0) return std::optional<AccountId>();
      return std::optional<AccountId>(rows.value().integer(0, 0));
    });
  }

  // Ending a session that is already gone succeeds.
  Status endSession(const std::string& tokenHash) override {
    return changeAll([&](Connection& connection) {
      return ran(connection.run("end_session", {bytes(tokenHash)}, "end session"));
    });
  }

  Status endAllSessions(AccountId account) override {
    return changeAll([&](Connection& connection) { return endSessionsOf(connection, account); });
  }

  // A kept hash that matches no session of the account ends all of them.
  Status endOtherSessions(AccountId account, const std::string& keptTokenHash) override {
    return changeAll([&](Connection& connection) {
      return ran(
          connection.run("end_other_sessions", {integer(account), bytes(keptTokenHash)}, "end sessions"));
    });
  }

  Status changePassword(AccountId account, const std::string& passwordHash,
                        const std::string& keptTokenHash) override {
    // One transaction for both steps: the other sessions end exactly when the new password takes
    // effect, and a failure leaves password and sessions as they were.
    return changeAll([&](Connection& connection) -> Status {
      if (auto err = setPasswordHash(connection, account, passwordHash)) return err;
      return ran(
          connection.run("end_other_sessions", {integer(account), bytes(keptTokenHash)}, "end sessions"));
    });
  }

  Status addResetToken(AccountId account, const std::string& tokenHash, std::int64_t expiresAt) override {
    return changeAll([&](Connection& connection) -> Status {
      // Clears expired tokens of all accounts, not just this one, so the table does not grow with
      // tokens that nobody used. This goes by the database's clock, while expiresAt comes from the
      // caller.
      if (auto err = ran(connection.run("drop_expired_reset_tokens", {}, "drop expired reset tokens"))) {
        return err;
      }
      return ran(connection.run("add_reset_token", {bytes(tokenHash), integer(account), integer(expiresAt)},
                                "add reset token"));
    });
  }

  Result<Outcome> resetPassword(const std::string& tokenHash, std::int64_t now,
                                const std::string& passwordHash) override {
    return change([&](Connection& connection) -> Result<Outcome> {
      // The caller's time decides: a token that expires at 1000 is found when now is 999 and
      // missing when it is 1000. The row stays locked until the transaction ends, so the token
      // cannot be used twice.
      auto token = connection.run("take_reset_token", {bytes(tokenHash), integer(now)}, "find reset token");
      if (!token.ok()) return token.error();
      if (token.value().count() == 0) return Outcome::missing;
      AccountId account = token.value().integer(0, 0);
      if (auto err = setPasswordHash(connection, account, passwordHash)) return *err;
      if (auto err = endSessionsOf(connection, account)) return *err;
      // Deletes all the account's reset tokens, so one from an earlier message stops working too.
      // Coming in the same transaction as the new password, it also means that a failed reset does
      // not use up the token.
      if (auto err = ran(connection.run("drop_reset_tokens", {integer(account)}, "use reset token"))) {
        return *err;
      }
      return Outcome::done;
    });
  }

  Result<Outcome> addFile(AccountId account, const std::string& key, const std::string& defaultPath,
                          const std::string& content) override {
    return change([&](Connection& connection) -> Result<Outcome> {
      // The size is stored before the content is. It must equal the bytes that writeChunks stores,
      // since readChunks refuses a file whose chunks add up to anything else.
      auto added = connection.run("add_file",
                                  {integer(account), bytes(key), bytes(defaultPath),
                                   integer(static_cast<std::int64_t>(content.size()))},
                                  "add file");
      if (!added.ok()) return added.error();
      // The account already has a file with this key; its content is left alone.
      if (added.value().count() == 0) return Outcome::conflict;
      auto written = postgres::writeChunks(connection, added.value().integer(0, 0), content);
      if (!written.ok()) return written.error();
      return Outcome::done;
    });
  }

  Result<Outcome> replaceFile(AccountId account, const std::string& key,
                              const std::string& content) override {
    return change([&](Connection& connection) -> Result<Outcome> {
      // Locks the files row first, and the chunks are touched only under that lock. A second
      // replace of the same file waits here until the first one commits or rolls back.
      auto locked = connection.run("lock_file", {integer(account), bytes(key)}, "replace file");
      if (!locked.ok()) return locked.error();
      if (locked.value().count() == 0) return Outcome::missing;
      std::int64_t fileId = locked.value().integer(0, 0);
      // The old chunks must go before the new are written, because the writer numbers from 0
      // again. With 3 old chunks and 1 new one, rows 1 and 2 would otherwise be left over.
      if (auto err = postgres::dropChunks(connection, fileId)) return *err;
      auto written = postgres::writeChunks(connection, fileId, content);
      if (!written.ok()) return written.error();
      // Without the new size a later read would compare the new chunks with the old length and
      // fail.
      auto sized =
          connection.run("set_file_size", {integer(fileId), integer(written.value())}, "replace file");
      if (!sized.ok()) return sized.error();
      return Outcome::done;
    });
  }

  Result<std::optional<StoredFile>> file(AccountId account, const std::string& key) override {
    // The row and its chunks are read by separate statements. In one snapshot the size always
    // belongs to the chunks that follow, even when a replace commits in between.
    return snapshot<std::optional<StoredFile>>(
        [&](Connection& connection) -> Result<std::optional<StoredFile>> {
          auto found = connection.run("file", {integer(account), bytes(key)}, "read file");
          if (!found.ok()) return found.error();
          const Rows& row = found.value();
          if (row.count() == 0) return std::optional<StoredFile>();
          // Made inside the lambda, so that a second try starts with empty content instead of
          // adding to what the first had collected.
          StoredFile file{row.bytes(0, 1), {}};
          std::int64_t size = row.integer(0, 2);
          // Room for the whole file at once, so that appending 256 KiB chunks does not keep moving
          // what is already there.
          file.content.reserve(static_cast<std::size_t>(size));
          auto collect = [&](std::string_view chunk) -> Status {
            file.content.append(chunk);
            return std::nullopt;
          };
          if (auto err = postgres::readChunks(connection, row.integer(0, 0), size, collect)) return *err;
          return std::optional<StoredFile>(std::move(file));
        });
  }

  Result<Outcome> removeFile(AccountId account, const std::string& key) override {
    return change([&](Connection& connection) {
      // A key that the account does not have gives missing, and the empty transaction is rolled
      // back.
      return existed(connection.run("remove_file", {integer(account), bytes(key)}, "remove file"));
    });
  }

  Result<std::vector<FileEntry>> listFiles(AccountId account) override {
    return read<std::vector<FileEntry>>([&](Connection& connection) -> Result<std::vector<FileEntry>> {
      auto rows = connection.run("list_files", {integer(account)}, "list files");
      if (!rows.ok()) return rows.error();
      // An account without files gives an empty list, and so does an id that no account has.
      std::vector<FileEntry> entries;
      for (int i = 0; i < rows.value().count(); ++i) {
        entries.push_back(FileEntry{rows.value().bytes(i, 0), rows.value().bytes(i, 1)});
      }
      return entries;
    });
  }

  // One connection at once, so that a database that cannot serve (statements
  // that do not prepare) fails the start rather than the first request.
  Status connect() {
    // The lease is given up on return; only the error matters.
    auto lease = pool_.acquire();
    if (!lease.ok()) return lease.error();
    return std::nullopt;
  }

 private:
  // One statement outside a transaction of ours. A read is tried once more
  // on a fresh connection when the lent one was dead (a database restart).
  template <class T>
  Result<T> read(const std::function<Result<T>(Connection&)>& work) {
    // Two rounds at most, and the second only after a broken connection: an error in the statement
    // itself comes back at once. The lease ends with its round, before the next acquire.
    for (int attempt = 1;; ++attempt) {
      auto lease = pool_.acquire();
      if (!lease.ok()) return lease.error();
      Result<T> result = work(*lease.value());
      if (result.ok() || attempt == 2 || !lease.value()->broken()) return result;
    }
  }

  // Work in a transaction begun with `begin`, kept when `keep` says so and
  // rolled back otherwise (a conflict or a missing row leaves nothing behind
  // either). Tried again when PostgreSQL could not order it with another,
  // or when the connection was found dead before anything was sent.
  template <class T>
  Result<T> transact(const char* begin, const std::function<Result<T>(Connection&)>& work,
                     const std::function<bool(const T&)>& keep) {
    // At most four rounds with kAttempts at 4: after a fourth deadlock the caller gets the error.
    // Each round leases a connection anew.
    for (int attempt = 1;; ++attempt) {
      auto lease = pool_.acquire();
      if (!lease.ok()) return lease.error();
      Connection& connection = *lease.value();
      if (auto err = connection.execute(begin, "begin")) {
        // Nothing has run yet when the begin fails, so another try cannot do the work twice. A
        // connection lost later is no reason to retry, as a COMMIT whose answer got lost may have
        // taken effect.
        if (attempt < kAttempts && connection.broken()) continue;
        return *err;
      }
      Result<T> result = work(connection);
      bool kept = result.ok() && keep(result.value());
      if (kept) {
        // A failed commit replaces the good result, so the caller is not told done for a change
        // that was not confirmed. The retry check comes after it because a conflict between
        // transactions can show up as late as the commit.
        if (auto err = connection.execute("COMMIT", "commit")) result = *err;
      }
      // Asked before the rollback, which would forget why the work failed.
      bool retry = !result.ok() && isRetryable(connection) && attempt < kAttempts;
      // Takes the connection out of the transaction before the pool lends it again. Whether this
      // succeeds does not alter the result, so its own error is dropped.
      if (!kept || !result.ok()) (void)connection.execute("ROLLBACK", "roll back");
      if (!retry) return result;
    }
  }

  // Only done is committed. A conflict or missing is an answer, not an error, so it is rolled back
  // but not tried again.
  Result<Outcome> change(const std::function<Result<Outcome>(Connection&)>& work) {
    return transact<Outcome>(kReadWrite, work,
                             [](const Outcome& outcome) { return outcome == Outcome::done; });
  }

  // A change of statements that either all happen or none do.
  Status changeAll(const std::function<Status(Connection&)>& work) {
    // Fits work that knows only success or error into change: success becomes done and is
    // committed, an error is rolled back, and asStatus turns the result back into a Status.
    return asStatus(change([&](Connection& connection) -> Result<Outcome> {
      if (auto err = work(connection)) return *err;
      return Outcome::done;
    }));
  }

  // Every successful read ends with COMMIT, an empty optional included. Nothing was written, so
  // this merely closes the transaction.
  template <class T>
  Result<T> snapshot(const std::function<Result<T>(Connection&)>& work) {
    return transact<T>(kSnapshotRead, work, [](const T&) { return true; });
  }

  ConnectionPool pool_;
};

}  // namespace

Result<std::unique_ptr<Store>> openPostgresStore(const std::string& url, PostgresStoreLimits limits) {
  // Migrated on a connection of its own: the pool's connections prepare
  // their statements against the finished schema.
  auto connection = Connection::open(url);
  // This connection stays open until the function returns, so during the start it counts against
  // the database's limit beside the pool's own.
  if (!connection.ok()) return connection.error();
  if (auto err = postgres::migrate(*connection.value(), postgres::storeMigrations())) return *err;
  auto store = std::make_unique<PostgresStore>(url, limits);
  // Called before the pointer becomes a plain Store, as connect belongs to PostgresStore. On
  // failure the store is destroyed with its pool, and the caller gets the error alone.
  if (auto err = store->connect()) return *err;
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace server
