/*
 * Keeps accounts, sessions, reset tokens, wrapped keys and files with their versions in one SQLite
 * database, large content in files beside it. Reads borrow a pooled reader connection through
 * withConnection, or share the one transaction that readTogether holds for the thread; changes run
 * as functions handed to the one SqliteWriter, which answer with an Outcome or an error. An upload
 * makes its content file before the change that names it, and a refusal removes that file again.
 * Opening has a fixed order: private file, upgrade, writer, tables, tidying, reserve.
 */
#include "server/store/sqlite/sqlite_store.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "server/base/problem_log.hpp"
#include "server/store/account_list_query.hpp"
#include "server/store/sqlite/sqlite_connection.hpp"
#include "server/store/sqlite/sqlite_content.hpp"
#include "server/store/sqlite/sqlite_content_files.hpp"
#include "server/store/sqlite/sqlite_schema.hpp"
#include "server/store/sqlite/sqlite_statement.hpp"
#include "server/store/sqlite/sqlite_wrapped_keys.hpp"
#include "server/store/sqlite/sqlite_writer.hpp"

namespace server {
namespace {

// The columns of a file's current version, as readVersionDetails takes them.
constexpr const char* kCurrentDetails = "version, sha256, size, modified, mode";
// The content file of a version's row, as readSpooled takes it last.
constexpr const char* kContentFile = "(SELECT file FROM contents WHERE id = content_id)";

// A new file's identity: 128 random bits, as 32 lower-case hex digits.
constexpr const char* kNewGeneration = "lower(hex(randomblob(16)))";

// Runs a statement that changes rows; missing when it changed none.
Result<Outcome> runOnExisting(sqlite3* db, Statement& statement, const std::string& doing) {
  if (statement.step() != SQLITE_DONE) return databaseError(db, doing);
  // sqlite3_changes counts the rows of the statement itself, not those its triggers touch:
  // removing one file gives 1, though triggers also update its account. It must be asked right
  // after the step, before another statement on the connection changes rows. An UPDATE that sets
  // the value a row already has still counts it.
  return sqlite3_changes(db) == 0 ? Outcome::missing : Outcome::done;
}

// Folds an Outcome into a Status for methods that have no other answer to give. Only noRoom
// becomes an error; missing, conflict and the rest come out as success, so work that can end in
// one of those must hand its Result<Outcome> to the caller instead of going through here.
Status asStatus(const Result<Outcome>& result) {
  if (!result.ok()) return result.error();
  if (result.value() == Outcome::noRoom) return Error{"database: the disk is full"};
  return Status::success();
}

// The number of files and bytes of content of an account.
struct Usage {
  // Signed, as SQLite's integers are; the quota checks cast them before comparing with the
  // unsigned limits. Both stay zero for an account that has no row.
  std::int64_t files = 0;
  std::int64_t bytes = 0;
};

// Threads share the reader connections through idle_, under mutex_. A connection taken out belongs
// to its borrower alone until it is released, which the unlocked statement cache of each
// connection relies on. An empty pool opens another connection instead of waiting, so the pool
// grows to the largest number ever out at once and is closed only with the store.
class SqliteStore : public Store {
 public:
  // folder_ is worked out from path_, not from the parameter, which has been moved from by then;
  // this needs path_ declared before folder_. Moving the pointers leaves the objects where they
  // are, so the reference `dropped` holds to the content files and the pointer in the writer's
  // hooks stay good.
  SqliteStore(std::string path, std::unique_ptr<ContentFiles> files,
              std::unique_ptr<DroppedContentFiles> dropped, std::unique_ptr<SqliteWriter> writer,
              std::uint64_t journalLimit)
      : path_(std::move(path)),
        folder_(folderOf(path_)),
        journalLimit_(journalLimit),
        files_(std::move(files)),
        dropped_(std::move(dropped)),
        writer_(std::move(writer)) {}
  ~SqliteStore() override {
    // The writer goes first, because its commit hooks call into dropped_. The idle connections are
    // then closed through closeConnection, which finalizes their kept statements: sqlite3_close
    // refuses a connection that still has some. Content read out of a row piece by piece calls
    // back into this store for a connection, so it must not be read after this.
    writer_.reset();
    for (sqlite3* db : idle_) closeConnection(db);
  }

  // Makes the tables of a new database, or runs the steps still to come on one that
  // upgradeAndCompact left alone. After an upgrade there it finds the last step done and changes
  // no table. Schema and watch are one change, so a failure in either fails the opening of the
  // store.
  Status createTables() {
    return change([this](sqlite3* db) -> Status {
      if (auto err = createSchema(db); !err.ok()) return err;
      return dropped_->watch(db);
    });
  }

  // Content files that no row names, left by a crash, are removed; a
  // folder that the database does not own is moved aside (see
  // ContentFiles::tidy).
  Status tidyContentFiles() {
    return asStatus(withConnection<Outcome>([&](sqlite3* db) -> Result<Outcome> {
      auto tidied = files_->tidy(db);
      if (!tidied.ok()) return tidied.error();
      if (tidied.value().removed > 0) {
        logProblem("database: removed " + std::to_string(tidied.value().removed) + " content files of " +
                   files_->folder() + " that no version names (left by a crash)");
      }
      if (!tidied.value().movedAside.empty()) {
        logProblem("database: it names no content file, but " + files_->folder() +
                   " held some (left by another database?): moved aside to " + tidied.value().movedAside);
      }
      return Outcome::done;
    }));
  }

  void holdReserve() { writer_->holdReserve(); }

  Result<Outcome> createAccount(const std::string& emailKey, const std::string& email,
                                const std::string& passwordHash, const std::string& tokenHash) override {
    // The account and its first session are one change, so a failure to add the session leaves no
    // account behind that the caller was told had failed.
    return writer_->run(ChangeKind::grows, 0, [&](sqlite3* db) -> Result<Outcome> {
      Statement insert(db,
                       "INSERT INTO accounts (email, email_key, password_hash, created_at) "
                       "VALUES (?, ?, ?, strftime('%s','now'))");
      insert.bindText(1, email);
      insert.bindText(2, emailKey);
      insert.bindText(3, passwordHash);
      int code = insert.step();
      // The UNIQUE email_key decides, not a lookup beforehand, so of two sign-ups with one key the
      // second fails here. isConstraintFailure looks at the low byte only, which also covers
      // extended codes: SQLITE_CONSTRAINT_UNIQUE is 2067, and 2067 & 0xff is 19,
      // SQLITE_CONSTRAINT.
      if (isConstraintFailure(code)) return Outcome::conflict;
      if (code != SQLITE_DONE) return databaseError(db, "add account");
      // An empty token hash asks for an account without a session.
      if (tokenHash.empty()) return Outcome::done;
      // The new account's id is the connection's last inserted row id, so no other insert may come
      // between the two statements. The trigger on accounts only updates, and does not disturb it.
      if (auto err = insertSession(db, sqlite3_last_insert_rowid(db), tokenHash); !err.ok())
        return err.error();
      return Outcome::done;
    });
  }

  Result<std::optional<Account>> accountByEmail(const std::string& emailKey) override {
    return withConnection<std::optional<Account>>([&](sqlite3* db) {
      Statement query(db, "SELECT id, email, password_hash FROM accounts WHERE email_key = ?");
      query.bindText(1, emailKey);
      return readAccount(db, query);
    });
  }

  Result<std::optional<Account>> accountById(AccountId id) override {
    return withConnection<std::optional<Account>>([&](sqlite3* db) {
      Statement query(db, "SELECT id, email, password_hash FROM accounts WHERE id = ?");
      query.bind(1, id);
      return readAccount(db, query);
    });
  }

  Status addSession(AccountId account, const std::string& tokenHash, std::size_t maxSessions) override {
    return makeRoom([&](sqlite3* db) -> Status {
      if (auto err = insertSession(db, account, tokenHash); !err.ok()) return err;
      // Rows get ever larger row ids, so the largest are the newest.
      Statement oldest(db,
                       "DELETE FROM sessions WHERE account_id = ?1 AND rowid NOT IN "
                       "(SELECT rowid FROM sessions WHERE account_id = ?1 "
                       "ORDER BY rowid DESC LIMIT ?2)");
      oldest.bind(1, account);
      // With a limit of 3 and sessions at row ids 5, 8 and 9, a new one at 12 leaves 12, 9 and 8
      // and ends 5. The new row is inserted first and counts towards the limit, so 0 would end it
      // too. A number too large for a signed 64-bit integer turns negative here, and SQLite reads
      // a negative LIMIT as no limit.
      oldest.bind(2, static_cast<std::int64_t>(maxSessions));
      return run(db, oldest, "end the oldest sessions");
    });
  }

  Result<bool> loggedInFrom(AccountId account, const std::string& client, std::int64_t since) override {
    return withConnection<bool>([&](sqlite3* db) -> Result<bool> {
      Statement query(db,
                      "SELECT 1 FROM known_clients WHERE account_id = ? AND client = ? AND last_login >= ?");
      query.bind(1, account);
      query.bindBlob(2, client);
      // The bound is inclusive: a last login at exactly `since` still counts.
      query.bind(3, since);
      auto found = findRow<bool>(db, query, "find a known client", [](Statement&) { return true; });
      if (!found.ok()) return found.error();
      return found.value().has_value();
    });
  }

  Status noteLoginFrom(AccountId account, const std::string& client, std::int64_t at,
                       std::size_t kept) override {
    return makeRoom([&](sqlite3* db) -> Status {
      // A client already known gets its time moved instead of a second row, so repeated logins
      // from one place do not push the others out. The time is overwritten even when `at` is
      // earlier than the one stored.
      Statement note(db,
                     "INSERT INTO known_clients (account_id, client, last_login) VALUES (?1, ?2, ?3) "
                     "ON CONFLICT (account_id, client) DO UPDATE SET last_login = excluded.last_login");
      note.bind(1, account);
      note.bindBlob(2, client);
      note.bind(3, at);
      if (auto err = run(db, note, "note a known client"); !err.ok()) return err;
      // Runs after the upsert, so the login just noted competes with the others. With `kept` 2 and
      // clients last seen at 100, 200 and 300, the one at 100 is forgotten. Among equal times the
      // query does not say which stays.
      Statement oldest(
          db,
          "DELETE FROM known_clients WHERE account_id = ?1 AND client NOT IN "
          "(SELECT client FROM known_clients WHERE account_id = ?1 ORDER BY last_login DESC LIMIT ?2)");
      oldest.bind(1, account);
      oldest.bind(2, static_cast<std::int64_t>(kept));
      return run(db, oldest, "forget the oldest known clients");
    });
  }

  Result<std::optional<AccountId>> sessionAccount(const std::string& tokenHash) override {
    return withConnection<std::optional<AccountId>>([&](sqlite3* db) {
      Statement query(db, "SELECT account_id FROM sessions WHERE token_hash = ?");
      query.bindBlob(1, tokenHash);
      return findRow<AccountId>(db, query, "find session", [](Statement& row) { return row.integer(0); });
    });
  }

  Status endSession(const std::string& tokenHash) override {
    // A token hash that names no session deletes nothing and still succeeds, so ending a session
    // twice is no error.
    return makeRoom([&](sqlite3* db) {
      Statement remove(db, "DELETE FROM sessions WHERE token_hash = ?");
      remove.bindBlob(1, tokenHash);
      return run(db, remove, "end session");
    });
  }

  Status endAllSessions(AccountId account) override {
    return makeRoom([&](sqlite3* db) { return deleteSessions(db, account, nullptr); });
  }

  Status endOtherSessions(AccountId account, const std::string& keptTokenHash) override {
    return makeRoom([&](sqlite3* db) { return deleteSessions(db, account, &keptTokenHash); });
  }

  Status changePassword(AccountId account, const std::string& passwordHash,
                        const std::string& keptTokenHash) override {
    // The new hash and the end of the other sessions are one change: either both hold or neither
    // does, and no session begun under the old password outlives it except the kept one.
    return change([&](sqlite3* db) -> Status {
      if (auto err = setPasswordHash(db, account, passwordHash); !err.ok()) return err;
      return deleteSessions(db, account, &keptTokenHash);
    });
  }

  Result<std::optional<AccountId>> resetTokenAccount(const std::string& tokenHash,
                                                     std::int64_t now) override {
    return withConnection<std::optional<AccountId>>([&](sqlite3* db) {
      // Only looks the token up and leaves it usable. resetPassword asks the same question again
      // inside its own change, since the token may expire or be used between the two calls.
      Statement query(db,
                      "SELECT account_id FROM reset_tokens "
                      "WHERE token_hash = ? AND expires_at > ?");
      query.bindBlob(1, tokenHash);
      query.bind(2, now);
      return findRow<AccountId>(db, query, "find reset token", [](Statement& row) { return row.integer(0); });
    });
  }

  Status addResetToken(AccountId account, const std::string& tokenHash, std::int64_t expiresAt) override {
    return change([&](sqlite3* db) -> Status {
      // strftime gives text, but comparing it with an INTEGER column makes it a number, and
      // inserting it into one does as well. The `<=` here mirrors the `>` of the lookups: a token
      // that expires at 1000 is useless at 1000 and may be dropped at 1000.
      Statement prune(db, "DELETE FROM reset_tokens WHERE expires_at <= strftime('%s','now')");
      if (auto err = run(db, prune, "drop expired reset tokens"); !err.ok()) return err;
      Statement insert(db,
                       "INSERT INTO reset_tokens (token_hash, account_id, expires_at) "
                       "VALUES (?, ?, ?)");
      insert.bindBlob(1, tokenHash);
      insert.bind(2, account);
      insert.bind(3, expiresAt);
      return run(db, insert, "add reset token");
    });
  }

  Result<Outcome> resetPassword(const std::string& tokenHash, std::int64_t now,
                                const std::string& passwordHash) override {
    // Lookup, new hash, end of sessions and removal of the tokens are one change. A second use of
    // the same token runs after it, finds no row and gets missing, as does an expired or unknown
    // one; an error midway leaves the token and the old password in place.
    return writer_->run(ChangeKind::plain, 0, [&](sqlite3* db) -> Result<Outcome> {
      Statement query(db,
                      "SELECT account_id FROM reset_tokens "
                      "WHERE token_hash = ? AND expires_at > ?");
      query.bindBlob(1, tokenHash);
      query.bind(2, now);
      int code = query.step();
      if (code == SQLITE_DONE) return Outcome::missing;
      if (code != SQLITE_ROW) return databaseError(db, "find reset token");
      AccountId account = query.integer(0);
      if (auto err = setPasswordHash(db, account, passwordHash); !err.ok()) return err.error();
      if (auto err = deleteSessions(db, account, nullptr); !err.ok()) return err.error();
      // Every token of the account goes, not only the one used, so that another one given out
      // earlier cannot set the password again.
      Statement used(db, "DELETE FROM reset_tokens WHERE account_id = ?");
      used.bind(1, account);
      if (auto err = run(db, used, "use reset token"); !err.ok()) return err.error();
      return Outcome::done;
    });
  }

  Result<std::optional<StoredFile>> file(AccountId account, const std::string& key) override {
    return withConnection<std::optional<StoredFile>>([&](sqlite3* db) {
      Statement query(db,
                      "SELECT f.default_path, c.data, c.file, f.size FROM files f "
                      "JOIN contents c ON c.id = f.content_id WHERE f.account_id = ? AND f.key = ?");
      query.bind(1, account);
      query.bindBlob(2, key);
      int code = query.step();
      if (code == SQLITE_DONE) return Result<std::optional<StoredFile>>(std::nullopt);
      if (code != SQLITE_ROW) return Result<std::optional<StoredFile>>(databaseError(db, "read file"));
      StoredFile stored{query.bytes(0), query.bytes(1)};
      // A row that names a content file has empty data, so the content read into `stored` above is
      // replaced by the file's. Either way the whole content ends up in memory; currentVersion and
      // storedVersion hand out large content piece by piece instead.
      if (!query.isNull(2)) {
        auto opened = files_->open(query.bytes(2), query.integer(3));
        if (!opened.ok()) return Result<std::optional<StoredFile>>(opened.error());
        // open answers with an empty value, not an error, when the file is not there, so both have
        // to be checked before it is used.
        if (!opened.value())
          return Result<std::optional<StoredFile>>(Error{"database: read file: its content file is gone"});
        auto content = (*opened.value())->readWhole();
        if (!content.ok()) return Result<std::optional<StoredFile>>(content.error());
        stored.content = std::move(content.value());
      }
      return Result<std::optional<StoredFile>>(std::move(stored));
    });
  }

  Result<Outcome> removeFile(AccountId account, const std::string& key) override {
    return writer_->run(ChangeKind::makesRoom, 0, [&](sqlite3* db) {
      // Deleting the row is all that is asked for here. In the same change the schema's triggers
      // remove its content row, take the file off the account's file_count and stored_bytes, and
      // give the account a new list tag.
      Statement remove(db, "DELETE FROM files WHERE account_id = ? AND key = ?");
      remove.bind(1, account);
      remove.bindBlob(2, key);
      return runOnExisting(db, remove, "remove file");
    });
  }

  Result<std::vector<FileEntry>> listFiles(AccountId account) override {
    return withConnection<std::vector<FileEntry>>([&](sqlite3* db) -> Result<std::vector<FileEntry>> {
      // Ids are AUTOINCREMENT and never reused, so ordering by id is the order in which the keys
      // were added. A key removed and added again moves to the end.
      Statement query(db, "SELECT key, default_path FROM files WHERE account_id = ? ORDER BY id");
      query.bind(1, account);
      std::vector<FileEntry> entries;
      int code;
      while ((code = query.step()) == SQLITE_ROW)
        entries.push_back(FileEntry{query.bytes(0), query.bytes(1)});
      if (code != SQLITE_DONE) return databaseError(db, "list files");
      return entries;
    });
  }

  Result<Outcome> addFileVersion(AccountId account, const std::string& key, const std::string& defaultPath,
                                 const SpooledContent& content, const FileQuota& quota) override {
    // The checks run inside the change, next to the insert, so no other change can use up the
    // quota or take the key between them. Each refusal is an Outcome other than done, which makes
    // withContentFile remove the content file it made beforehand.
    return withContentFile(content.content, [&](const std::optional<std::string>& file, std::uint64_t bytes) {
      return writer_->run(ChangeKind::grows, bytes, [&](sqlite3* db) -> Result<Outcome> {
        auto judged = judgeUpload(db, account, content.form);
        if (!judged.ok() || judged.value() != Outcome::done) return judged;
        auto exists = hasFile(db, account, key);
        if (!exists.ok()) return exists.error();
        if (exists.value()) return Outcome::conflict;
        auto usage = accountUsage(db, account);
        if (!usage.ok()) return usage.error();
        // The comparison is `>=` because this upload adds a file: with a limit of 100, an account
        // holding 99 gets its hundredth, and one holding 100 is refused.
        if (static_cast<std::uint64_t>(usage.value().files) >= quota.maxFiles) return Outcome::tooManyFiles;
        // Kept versions count as well as current ones. Filling the quota exactly is allowed: with
        // 900 bytes stored and a limit of 1000, an upload of 100 passes and one of 101 is refused.
        if (static_cast<std::uint64_t>(usage.value().bytes) + content.content.size() > quota.maxBytes) {
          return Outcome::tooManyBytes;
        }
        // The content row comes first, as the row in files refers to its id. An outcome other than
        // done is passed on before anything names the content.
        auto added = addContent(db, content.content, file);
        if (!added.ok()) return added.error();
        if (added.value().outcome != Outcome::done) return added.value().outcome;
        Statement insert(
            db,
            "INSERT INTO files (account_id, key, default_path, version, sha256, size, modified, mode, "
            "content_id, generation) VALUES (?, ?, ?, 1, ?, ?, strftime('%s','now'), ?, ?, " +
                std::string(kNewGeneration) + ")");
        insert.bind(1, account);
        insert.bindBlob(2, key);
        insert.bindBlob(3, defaultPath);
        insert.bindText(4, content.content.sha256());
        insert.bind(5, static_cast<std::int64_t>(content.content.size()));
        bindMode(insert, 6, content.mode);
        insert.bind(7, added.value().id);
        int code = insert.step();
        // hasFile has already answered for a key that is taken; any constraint the new row breaks
        // all the same is told as a conflict, not as a database error.
        if (isConstraintFailure(code)) return Outcome::conflict;
        if (code != SQLITE_DONE) return databaseError(db, "add file");
        // SQLite makes the random identity inside the insert, so it has to be read back.
        // last_insert_rowid() is the files row here, since that insert came after the one into
        // contents. The caller's string is filled before the commit, so it means something only
        // when the whole call ends in done.
        if (content.generation) {
          Statement made(db, "SELECT generation FROM files WHERE id = last_insert_rowid()");
          if (made.step() != SQLITE_ROW) return databaseError(db, "read file generation");
          *content.generation = made.bytes(0);
        }
        return Outcome::done;
      });
    });
  }

  Result<Outcome> replaceFileVersion(AccountId account, const std::string& key, const SpooledContent& content,
                                     const std::function<bool(const std::string&)>& acceptsCurrent,
                                     int keepVersions, const FileQuota& quota) override {
    return withContentFile(content.content, [&](const std::optional<std::string>& file, std::uint64_t bytes) {
      return writer_->run(ChangeKind::grows, bytes, [&](sqlite3* db) -> Result<Outcome> {
        auto judged = judgeUpload(db, account, content.form);
        if (!judged.ok() || judged.value() != Outcome::done) return judged;
        // The current version is read inside the change that replaces it. What acceptsCurrent
        // judges is therefore what gets replaced, and of two clients replacing the same version,
        // the second is judged against the first one's result.
        Statement query(db,
                        "SELECT id, version, sha256, generation FROM files WHERE account_id = ? AND key = ?");
        query.bind(1, account);
        query.bindBlob(2, key);
        int code = query.step();
        if (code == SQLITE_DONE) return Outcome::missing;
        if (code != SQLITE_ROW) return databaseError(db, "find file");
        std::int64_t id = query.integer(0);
        std::int64_t version = query.integer(1);
        // acceptsCurrent is given the digest of the current content; an empty function accepts
        // whatever is there. The generation is handed out only after it has agreed.
        if (acceptsCurrent && !acceptsCurrent(query.bytes(2))) return Outcome::conflict;
        if (content.generation) *content.generation = query.bytes(3);
        // Despite its name, this is the highest version number that is dropped. Replacing version
        // 5 with keepVersions 3 gives 5 + 1 - 3 = 3: versions up to 3 go, and 4, 5 and the new 6
        // stay. With keepVersions 1 it gives 5, so the version just replaced goes too; 0 or less
        // is treated as 1, as the current version cannot be dropped.
        std::int64_t oldestKept = version + 1 - std::max(keepVersions, 1);
        auto fits = fitsAfterReplacing(db, account, id, oldestKept, content.content.size(), quota);
        if (!fits.ok()) return fits.error();
        if (!fits.value()) return Outcome::tooManyBytes;

        auto added = addContent(db, content.content, file);
        if (!added.ok()) return added.error();
        if (added.value().outcome != Outcome::done) return added.value().outcome;
        // The version being replaced keeps its content row: only its row id moves.
        Statement keep(
            db,
            "INSERT INTO file_versions (file_id, version, sha256, size, modified, mode, content_id) "
            "SELECT id, version, sha256, size, modified, mode, content_id FROM files WHERE id = ?");
        // Must run before the update below, which overwrites the columns this copies.
        keep.bind(1, id);
        if (auto err = run(db, keep, "keep file version"); !err.ok()) return err.error();
        // Triggers keep the account's bytes right through both statements: replacing 100 bytes
        // with 40 first adds 100 for the kept version, then 40 - 100 for the changed size, which
        // ends 40 above where it began. A mode that was not sent is bound as NULL, and coalesce
        // then keeps the old one. The generation is not touched, since it is still the same file.
        Statement update(
            db,
            "UPDATE files SET version = version + 1, sha256 = ?, size = ?, "
            "modified = strftime('%s','now'), mode = coalesce(?, mode), content_id = ? WHERE id = ?");
        update.bindText(1, content.content.sha256());
        update.bind(2, static_cast<std::int64_t>(content.content.size()));
        bindMode(update, 3, content.mode);
        update.bind(4, added.value().id);
        update.bind(5, id);
        if (auto err = run(db, update, "replace file"); !err.ok()) return err.error();
        if (content.defaultPath) {
          // The row was found earlier in this same change, so only an error is looked for here and
          // not a missing file.
          auto set = writeDefaultPath(db, account, key, *content.defaultPath);
          if (!set.ok()) return set.error();
        }

        // Comes after the current version was copied, so that with keepVersions 1 the version just
        // replaced is dropped as well. The delete triggers remove the content rows and take the
        // sizes off kept_bytes, and through it off the account's total.
        Statement prune(db, "DELETE FROM file_versions WHERE file_id = ? AND version <= ?");
        prune.bind(1, id);
        prune.bind(2, oldestKept);
        if (auto err = run(db, prune, "drop old file versions"); !err.ok()) return err.error();
        return Outcome::done;
      });
    });
  }

  Result<std::optional<SpooledVersion>> currentVersion(AccountId account, const std::string& key) override {
    return readVersion([&](sqlite3* db, bool& gone) {
      // The column order is what readSpooled reads by position: content id 0, default path 1, the
      // five details 2 to 6, generation 7, content file 8. storedVersion's two queries must keep
      // the same order.
      Statement query(db, std::string("SELECT content_id, default_path, ") + kCurrentDetails +
                              ", generation, " + kContentFile +
                              " FROM files WHERE account_id = ? AND key = ?");
      query.bind(1, account);
      query.bindBlob(2, key);
      return readSpooled(db, query, gone);
    });
  }

  // Metadata only, in the order added, from the index files_in_order: no
  // content page is read and nothing is sorted.
  Status visitFileSummaries(AccountId account, const FileSummaryVisitor& visit) override {
    return asStatus(withConnection<Outcome>([&](sqlite3* db) -> Result<Outcome> {
      Statement query(db, std::string("SELECT key, default_path, ") + kCurrentDetails +
                              ", generation FROM files WHERE account_id = ? ORDER BY id");
      query.bind(1, account);
      int code;
      while ((code = query.step()) == SQLITE_ROW) {
        // The views point into SQLite's current row and are gone at the next step, so a visitor
        // must copy what it wants to keep. The read stays open while visitors run, and the mode is
        // filled in afterwards because NULL means none was recorded.
        FileSummaryView entry{query.view(0),    query.view(1),    query.integer(2), query.view(3),
                              query.integer(4), query.integer(5), std::nullopt,     query.view(7)};
        if (!query.isNull(6)) entry.mode = static_cast<unsigned>(query.integer(6));
        visit(entry);
      }
      if (code != SQLITE_DONE) return databaseError(db, "list files");
      return Outcome::done;
    }));
  }

  Result<std::string> fileListTag(AccountId account) override {
    return withConnection<std::string>([&](sqlite3* db) -> Result<std::string> {
      Statement query(db, "SELECT list_tag FROM accounts WHERE id = ?");
      query.bind(1, account);
      int code = query.step();
      // An account that does not exist and one whose tag is NULL both give an empty string, not an
      // error.
      if (code == SQLITE_DONE) return std::string();
      if (code != SQLITE_ROW) return databaseError(db, "read the file list's tag");
      return query.isNull(0) ? std::string() : std::string(query.view(0));
    });
  }

  Result<std::optional<std::vector<VersionDetails>>> listVersions(AccountId account,
                                                                  const std::string& key) override {
    using Versions = std::optional<std::vector<VersionDetails>>;
    // One read transaction, so that a replacement between the two queries
    // cannot show a version twice or not at all; again in a new one when a
    // version's content file went after it began (the version with it).
    constexpr int kAttempts = 3;
    // readVersions does not say why it failed, so every error is tried again, not only a content
    // file that went. The third answer is returned whatever it is. A file that does not exist is
    // an empty value, not an error, and returns at once.
    for (int attempt = 1;; ++attempt) {
      auto versions = readTransaction<Versions>([&](sqlite3* db) { return readVersions(db, account, key); });
      if (versions.ok() || attempt == kAttempts) return versions;
    }
  }

  Result<std::optional<SpooledVersion>> storedVersion(AccountId account, const std::string& key,
                                                      std::int64_t number) override {
    return readVersion([&](sqlite3* db, bool& gone) -> Result<std::optional<SpooledVersion>> {
      // The current version lives in files and the earlier ones in file_versions, so the current
      // one is tried first. Both queries run in one read transaction; otherwise a replacement
      // between them could move the version from one table to the other unseen.
      Statement current(db, std::string("SELECT content_id, default_path, ") + kCurrentDetails +
                                ", generation, " + kContentFile +
                                " FROM files WHERE account_id = ? AND key = ? AND version = ?");
      current.bind(1, account);
      current.bindBlob(2, key);
      current.bind(3, number);
      auto found = readSpooled(db, current, gone);
      // Only an empty answer goes on to the kept versions. An error returns here, including the
      // one that comes with `gone`, which readVersion then acts on.
      if (!found.ok() || found.value()) return found;
      // Both tables have columns named version, size and content_id, so each is written with its
      // table, and kContentFile with its bare content_id cannot be used. Path and generation come
      // from the file, since kept versions do not have their own.
      Statement kept(db,
                     "SELECT v.content_id, f.default_path, v.version, v.sha256, v.size, v.modified, v.mode, "
                     "f.generation, (SELECT file FROM contents WHERE id = v.content_id) "
                     "FROM file_versions v JOIN files f ON f.id = v.file_id "
                     "WHERE f.account_id = ? AND f.key = ? AND v.version = ?");
      kept.bind(1, account);
      kept.bindBlob(2, key);
      kept.bind(3, number);
      return readSpooled(db, kept, gone);
    });
  }

  Result<std::optional<WrappedKeyRecord>> wrappedKey(AccountId account) override {
    return withConnection<std::optional<WrappedKeyRecord>>(
        [&](sqlite3* db) { return readWrappedKey(db, account); });
  }

  Result<Outcome> putWrappedKey(AccountId account, const std::string& text,
                                std::optional<std::int64_t> expectedRevision,
                                std::int64_t& revision) override {
    return writer_->run(ChangeKind::plain, text.size(), [&](sqlite3* db) {
      return writeWrappedKey(db, account, text, expectedRevision, revision);
    });
  }

  Result<PlaintextDrop> dropPlaintextVersions(AccountId account) override {
    // Filled in by the work but returned only once the change has succeeded, so the caller never
    // gets figures of a change that was not kept.
    PlaintextDrop drop;
    auto done = writer_->run(ChangeKind::makesRoom, 0, [&](sqlite3* db) -> Result<Outcome> {
      auto dropped = dropUnencryptedVersions(db, account, *files_);
      if (!dropped.ok()) return dropped.error();
      drop = dropped.value();
      return Outcome::done;
    });
    if (auto err = asStatus(done); !err.ok()) return err.error();
    return drop;
  }

  Result<Outcome> removeWrappedKey(AccountId account, std::int64_t expectedRevision,
                                   KeyRemoval& removal) override {
    return writer_->run(ChangeKind::makesRoom, 0, [&](sqlite3* db) {
      // Cleared inside the work, so that nothing the caller's object held before is mixed into
      // this removal's figures.
      removal = KeyRemoval{};
      return deleteWrappedKey(db, account, expectedRevision, removal, *files_);
    });
  }

  Result<Outcome> setDefaultPath(AccountId account, const std::string& key,
                                 const std::string& defaultPath) override {
    return writer_->run(ChangeKind::plain, defaultPath.size(),
                        [&](sqlite3* db) { return writeDefaultPath(db, account, key, defaultPath); });
  }

  // A read of a table, so that a database without its tables fails; and a
  // database file deleted or moved away counts as failing, since SQLite
  // would go on with the old file, read-only, and lose it at the restart.
  Status ping() override {
    return asStatus(withConnection<Outcome>([&](sqlite3* db) -> Result<Outcome> {
      Statement query(db, "SELECT 1 FROM accounts LIMIT 1");
      int code = query.step();
      // An empty table is healthy: what counts is that the query ran, not that it found an
      // account.
      if (code != SQLITE_ROW && code != SQLITE_DONE) return databaseError(db, "health check");
      int moved = 0;
      if (sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || moved) {
        return Error{"database: health check: the file " + path_ + " has been moved or deleted"};
      }
      return Outcome::done;
    }));
  }

  Result<std::vector<AccountOverview>> listAccounts() override {
    return withConnection<std::vector<AccountOverview>>(
        [&](sqlite3* db) -> Result<std::vector<AccountOverview>> {
          Statement query(db, kAccountListQuery);
          std::vector<AccountOverview> accounts;
          int code;
          while ((code = query.step()) == SQLITE_ROW) {
            accounts.push_back(AccountOverview{query.integer(0), query.bytes(1), query.integer(2),
                                               query.integer(3), query.integer(4), query.integer(5)});
          }
          if (code != SQLITE_DONE) return databaseError(db, "list accounts");
          return accounts;
        });
  }

  // The versions are removed before their files, so that the triggers take
  // the content of both.
  Result<Outcome> removeAccount(AccountId account) override {
    return writer_->run(ChangeKind::makesRoom, 0, [&](sqlite3* db) -> Result<Outcome> {
      // These tables refer to the account without a cascade, so their rows have to go before the
      // account's own. known_clients is not in the list because its reference is declared ON
      // DELETE CASCADE. Each statement takes the account id as its one parameter, which the loop
      // relies on.
      const char* steps[] = {
          "DELETE FROM reset_tokens WHERE account_id = ?",
          "DELETE FROM sessions WHERE account_id = ?",
          "DELETE FROM wrapped_keys WHERE account_id = ?",
          "DELETE FROM file_versions WHERE file_id IN (SELECT id FROM files WHERE account_id = ?)",
          "DELETE FROM files WHERE account_id = ?",
      };
      for (const char* step : steps) {
        Statement remove(db, step);
        remove.bind(1, account);
        if (auto err = run(db, remove, "remove account"); !err.ok()) return err.error();
      }
      // Only this last delete decides the outcome. The steps before it succeed with nothing to
      // delete, so an unknown account passes through them and is reported missing here.
      Statement remove(db, "DELETE FROM accounts WHERE id = ?");
      remove.bind(1, account);
      return runOnExisting(db, remove, "remove account");
    });
  }

  // Reads in WAL mode see the last commit without waiting for the writer,
  // and a reader's connection is taken from the pool or opened, never
  // waited for.
  bool readsInPlace() const override { return true; }

  void readTogether(const std::function<void()>& reads) override {
    // A call nested in another for the same store just runs in the outer transaction, since SQLite
    // does not allow a BEGIN within one.
    if (joinedReads()) return reads();
    auto db = acquire();
    if (!db.ok()) return reads();  // each read then fails, or opens a connection, alone
    Lease lease(*this, db.value());
    if (!executeKept(db.value(), "BEGIN").ok()) return reads();
    // Declared after the lease so that it is destroyed before it: the COMMIT runs first and only
    // then does the connection go back to the pool. The other way round, another thread could take
    // a connection with a transaction still open.
    ReadingTogether together(this, db.value());
    reads();
  }

  Result<StoreCounts> counts() override {
    return withConnection<StoreCounts>([&](sqlite3* db) -> Result<StoreCounts> {
      Statement query(db, "SELECT (SELECT count(*) FROM accounts), (SELECT count(*) FROM files)");
      if (query.step() != SQLITE_ROW) return databaseError(db, "count accounts and files");
      return StoreCounts{query.integer(0), query.integer(1)};
    });
  }

 protected:
  std::string spoolFolder() const override { return folder_; }

 private:
  // A reader's connection taken from the pool, given back when the lease ends.
  struct Lease {
    Lease(SqliteStore& store, sqlite3* db) : store(store), db(db) {}
    ~Lease() { store.release(db); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    SqliteStore& store;
    sqlite3* db;
  };

  // The connection of the reads that readTogether joins on this thread:
  // while it lives, every read of this store here runs in its transaction,
  // which it ends, also when a read threw.
  struct ReadingTogether {
    ReadingTogether(SqliteStore* store, sqlite3* db) : store(store), db(db), outer(together_) {
      together_ = this;
    }
    ~ReadingTogether() {
      together_ = outer;
      ignoreFailure(executeKept(db, "COMMIT"));
    }
    ReadingTogether(const ReadingTogether&) = delete;
    ReadingTogether& operator=(const ReadingTogether&) = delete;
    SqliteStore* store;
    sqlite3* db;
    // The join that was in force on this thread before, another store's or null, put back when
    // this one ends. Only the innermost is looked at, so within another store's join this store's
    // reads use connections of their own.
    ReadingTogether* outer;
  };
  // Belongs to the thread: reads that the function given to readTogether hands to other threads do
  // not join, and take their own connections.
  static thread_local ReadingTogether* together_;

  // The connection that readTogether holds for this store on this thread,
  // or null.
  sqlite3* joinedReads() const { return together_ && together_->store == this ? together_->db : nullptr; }

  Result<sqlite3*> acquire() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!idle_.empty()) {
        sqlite3* db = idle_.back();
        idle_.pop_back();
        return db;
      }
    }
    // Opened after the lock is let go, so that opening a connection does not hold up the threads
    // that only want one from the pool.
    return openConnection(path_, ConnectionRole::reader, journalLimit_);
  }

  // A connection must come back with no transaction open. The next borrower's BEGIN would fail on
  // it, and its plain reads would go on seeing the old moment.
  void release(sqlite3* db) {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.push_back(db);
  }

  template <class T>
  Result<T> withConnection(const std::function<Result<T>(sqlite3*)>& work) {
    // A joined connection is used without a lease, since it is readTogether's to give back. What
    // `work` returns must hold no view into a row: its statements are reset, and the connection
    // may be another thread's, by the time the caller looks at the result.
    if (sqlite3* joined = joinedReads()) return work(joined);
    auto db = acquire();
    if (!db.ok()) return db.error();
    Lease lease(*this, db.value());
    return work(lease.db);
  }

  // Reads in one read transaction, so that they all see the same moment.
  template <class T>
  Result<T> readTransaction(const std::function<Result<T>(sqlite3*)>& work) {
    // The joined connection is already in a transaction, which gives these reads their single
    // moment; a BEGIN on it would fail.
    if (sqlite3* joined = joinedReads()) return work(joined);
    return withConnection<T>([&](sqlite3* db) -> Result<T> {
      if (auto err = executeKept(db, "BEGIN"); !err.ok()) return err.error();
      Result<T> result = work(db);
      // A read transaction changes nothing: ending it cannot undo what was read.
      ignoreFailure(executeKept(db, result.ok() ? "COMMIT" : "ROLLBACK"));
      return result;
    });
  }

  // A version read in one read transaction; again in a new one when its
  // content file was removed after the first began (the row that named it
  // was dropped since, and the new one no longer finds it).
  Result<std::optional<SpooledVersion>> readVersion(
      const std::function<Result<std::optional<SpooledVersion>>(sqlite3*, bool& gone)>& work) {
    // Only `gone` brings another attempt; any other error, a found version or an empty answer
    // returns at once. The flag is new for each attempt, and after the third the error that came
    // with it is what the caller gets.
    constexpr int kAttempts = 3;
    for (int attempt = 1;; ++attempt) {
      bool gone = false;
      auto found =
          readTransaction<std::optional<SpooledVersion>>([&](sqlite3* db) { return work(db, gone); });
      if (!gone || attempt == kAttempts) return found;
    }
  }

  // The version a query finds, its columns the content's row id, the
  // default path, the five of kCurrentDetails, the file's generation and
  // the content's file. Content of a spool's memory is copied into one;
  // larger content is read out of its file or its row piece by piece as
  // it is sent, so that no answer needs disk space or holds a copy of the
  // file (and reads go on on a full disk). `gone` is set when the content
  // file was removed meanwhile.
  Result<std::optional<SpooledVersion>> readSpooled(sqlite3* db, Statement& query, bool& gone) {
    int code = query.step();
    if (code == SQLITE_DONE) return std::optional<SpooledVersion>();
    if (code != SQLITE_ROW) return databaseError(db, "read file");
    std::int64_t id = query.integer(0);
    VersionDetails details = readVersionDetails(query, 2);
    std::int64_t size = details.size;
    SpooledVersion version{query.bytes(1), nullptr, std::move(details), {}, query.bytes(7)};
    if (!query.isNull(8)) {
      auto opened = files_->open(query.bytes(8), size);
      if (!opened.ok()) return opened.error();
      if (!opened.value()) {
        gone = true;
        return Error{"database: read file: the version being sent was removed"};
      }
      // The reading function holds a share of the open file, so the file lives as long as the
      // spool that reads from it, well past the end of this transaction.
      std::shared_ptr<OpenContentFile> file = *opened.value();
      version.content = Spool::readingFrom(version.details.sha256, static_cast<std::uint64_t>(size),
                                           [file](std::uint64_t offset, char* buffer, std::size_t capacity) {
                                             return file->read(offset, buffer, capacity);
                                           });
      return std::optional<SpooledVersion>(std::move(version));
    }
    // Decides between the two ways out for content kept in its row. A size of exactly kMemoryBytes
    // is still copied into memory; one byte more is read as it is sent.
    if (size > static_cast<std::int64_t>(Spool::kMemoryBytes)) {
      // The reader gets the means to borrow connections, not `db`, because it is used after this
      // transaction has ended and `db` has gone back to the pool. It finds the content by row id
      // alone, which works because content ids are never given twice: a row dropped meanwhile
      // cannot be replaced by another's bytes.
      auto reader = std::make_shared<ContentReader>([this] { return acquire(); },
                                                    [this](sqlite3* reading) { release(reading); }, id, size);
      version.content =
          Spool::readingFrom(version.details.sha256, static_cast<std::uint64_t>(size),
                             [reader](std::uint64_t offset, char* buffer, std::size_t capacity) {
                               return reader->read(offset, buffer, capacity);
                             });
      return std::optional<SpooledVersion>(std::move(version));
    }
    version.content = std::make_shared<Spool>(folder_, version.details.sha256);
    if (auto err = readContent(db, id, size, *version.content); !err.ok()) return err.error();
    return std::optional<SpooledVersion>(std::move(version));
  }

  // Large content is made a file first, outside the writer, and `store`
  // then commits the row that names it (given the bytes the row itself
  // takes). A refusal removes the file, as does a change refused because
  // the database file is away (rolled back before any commit); another
  // failure leaves it to the next start's sweep, since a commit that
  // reported failure may still reach the disk.
  Result<Outcome> withContentFile(
      const Spool& content,
      const std::function<Result<Outcome>(const std::optional<std::string>&, std::uint64_t)>& store) {
    auto kept = files_->keep(content);
    if (!kept.ok()) {
      // A full disk is an answer the caller can pass on, as when the writer finds no room, and not
      // a failure of the store. Nothing has been committed at this point.
      if (kept.error().kind == ErrorKind::kNoRoom) return Outcome::noRoom;
      return kept.error();
    }
    const std::optional<std::string>& file = kept.value();
    // The second argument tells the writer how much content the database itself must take: nothing
    // when the content went into a file, its whole size when it stays in the row.
    Result<Outcome> outcome = store(file, file ? 0 : content.size());
    bool refused = outcome.ok() ? outcome.value() != Outcome::done
                                : outcome.error().kind == ErrorKind::kStoreUnavailable;
    if (file && refused) files_->remove(*file);
    return outcome;
  }

  // One change of statements that either all happen or none do.
  Status change(const std::function<Status(sqlite3*)>& work) {
    return asStatus(writer_->run(ChangeKind::plain, 0, asOutcome(work)));
  }

  // A change that makes room or takes next to none.
  Status makeRoom(const std::function<Status(sqlite3*)>& work) {
    return asStatus(writer_->run(ChangeKind::makesRoom, 0, asOutcome(work)));
  }

  static std::function<Result<Outcome>(sqlite3*)> asOutcome(const std::function<Status(sqlite3*)>& work) {
    // Holds `work` by reference, so the function must be run while the caller's `work` still
    // lives. change and makeRoom hand it straight to the writer and wait for the result, which
    // keeps to that.
    return [&work](sqlite3* db) -> Result<Outcome> {
      if (auto err = work(db); !err.ok()) return err.error();
      return Outcome::done;
    };
  }

  static Result<bool> hasFile(sqlite3* db, AccountId account, const std::string& key) {
    Statement query(db, "SELECT 1 FROM files WHERE account_id = ? AND key = ?");
    query.bind(1, account);
    query.bindBlob(2, key);
    auto found = findRow<bool>(db, query, "find file", [](Statement&) { return true; });
    if (!found.ok()) return found.error();
    return found.value().has_value();
  }

  // The account's files, and the bytes of their current and kept versions,
  // as the schema's triggers keep them.
  static Result<Usage> accountUsage(sqlite3* db, AccountId account) {
    Statement query(db, "SELECT file_count, stored_bytes FROM accounts WHERE id = ?");
    query.bind(1, account);
    auto usage = findRow<Usage>(db, query, "count files", [](Statement& row) {
      return Usage{row.integer(0), row.integer(1)};
    });
    if (!usage.ok()) return usage.error();
    return usage.value().value_or(Usage{});
  }

  // Whether the account stays within its bytes when file `id` gets `bytes`
  // of new content: its current content becomes a kept version, and the
  // versions numbered `oldestKept` or lower are dropped.
  static Result<bool> fitsAfterReplacing(sqlite3* db, AccountId account, std::int64_t id,
                                         std::int64_t oldestKept, std::uint64_t bytes,
                                         const FileQuota& quota) {
    auto usage = accountUsage(db, account);
    if (!usage.ok()) return usage.error();
    // The current content is among the dropped when only one version is kept.
    Statement dropped(
        db,
        "SELECT (SELECT coalesce(sum(size), 0) FROM file_versions WHERE file_id = ?1 AND version <= ?2)"
        " + (SELECT coalesce(sum(size), 0) FROM files WHERE id = ?1 AND version <= ?2)");
    dropped.bind(1, id);
    dropped.bind(2, oldestKept);
    auto droppedBytes = findRow<std::int64_t>(db, dropped, "count old versions",
                                              [](Statement& row) { return row.integer(0); });
    if (!droppedBytes.ok()) return droppedBytes.error();
    // An account holds 900 bytes, of which this file has versions 3, 4 and 5 with 50, 100 and 200.
    // Keeping 3 versions drops version 3: 850 remain, and 150 new bytes just fit a limit of 1000.
    // Keeping 1 drops all three, 550 remain and 450 fit. The dropped bytes are part of the total,
    // so the difference does not go below zero.
    std::uint64_t kept = static_cast<std::uint64_t>(usage.value().bytes - droppedBytes.value().value_or(0));
    return kept + bytes <= quota.maxBytes;
  }

  static void bindMode(Statement& statement, int index, const std::optional<unsigned>& mode) {
    // A parameter left unbound is NULL to SQLite. This holds for a statement taken from the cache
    // too, because its bindings were cleared when it was put back.
    if (mode) statement.bind(index, static_cast<std::int64_t>(*mode));
  }

  // The five columns of kCurrentDetails from `first` on.
  static VersionDetails readVersionDetails(Statement& row, int first) {
    // Leaves `encrypted` alone, as that is not a column: the version lists set it through
    // markEncrypted, which has to look at the content.
    VersionDetails details;
    details.version = row.integer(first);
    details.sha256 = row.bytes(first + 1);
    details.size = row.integer(first + 2);
    details.modified = row.integer(first + 3);
    if (!row.isNull(first + 4)) details.mode = static_cast<unsigned>(row.integer(first + 4));
    return details;
  }

  Result<std::optional<std::vector<VersionDetails>>> readVersions(sqlite3* db, AccountId account,
                                                                  const std::string& key) {
    Statement current(db, std::string("SELECT id, ") + kCurrentDetails +
                              ", content_id FROM files WHERE account_id = ? AND key = ?");
    current.bind(1, account);
    current.bindBlob(2, key);
    int code = current.step();
    if (code == SQLITE_DONE) return std::optional<std::vector<VersionDetails>>();
    if (code != SQLITE_ROW) return databaseError(db, "find file");
    // The current version heads the list and the kept ones follow from the highest number down, so
    // the whole runs from newest to oldest. The details begin at column 1 here because the file's
    // id comes first, which puts content_id at 6; in the query below they begin at 0 and
    // content_id is at 5.
    std::vector<VersionDetails> versions = {readVersionDetails(current, 1)};
    if (auto err = markEncrypted(db, versions.back(), current.integer(6)); !err.ok()) return err.error();
    Statement kept(db,
                   "SELECT version, sha256, size, modified, mode, content_id FROM file_versions "
                   "WHERE file_id = ? ORDER BY version DESC");
    kept.bind(1, current.integer(0));
    while ((code = kept.step()) == SQLITE_ROW) {
      versions.push_back(readVersionDetails(kept, 0));
      if (auto err = markEncrypted(db, versions.back(), kept.integer(5)); !err.ok()) return err.error();
    }
    if (code != SQLITE_DONE) return databaseError(db, "list file versions");
    return std::optional<std::vector<VersionDetails>>(std::move(versions));
  }

  Status markEncrypted(sqlite3* db, VersionDetails& details, std::int64_t contentId) {
    // Asks about the content itself, in its row or its file, once for each version listed. If a
    // content file has been removed meanwhile this may fail, and with it the whole list, which is
    // why listVersions tries again.
    auto encrypted = contentIsEncrypted(db, contentId, *files_);
    if (!encrypted.ok()) return encrypted.error();
    details.encrypted = encrypted.value();
    return Status::success();
  }

  static Result<std::optional<Account>> readAccount(sqlite3* db, Statement& query) {
    return findRow<Account>(db, query, "find account", [](Statement& row) {
      return Account{row.integer(0), row.bytes(1), row.bytes(2)};
    });
  }

  static Status insertSession(sqlite3* db, AccountId account, const std::string& tokenHash) {
    Statement insert(db,
                     "INSERT INTO sessions (token_hash, account_id, created_at) "
                     "VALUES (?, ?, strftime('%s','now'))");
    insert.bindBlob(1, tokenHash);
    insert.bind(2, account);
    return run(db, insert, "add session");
  }

  static Status deleteSessions(sqlite3* db, AccountId account, const std::string* kept) {
    // Without a kept token every session of the account ends. The two texts differ in their number
    // of parameters, so the second is bound only when the text has it.
    Statement remove(db, kept ? "DELETE FROM sessions WHERE account_id = ? AND token_hash <> ?"
                              : "DELETE FROM sessions WHERE account_id = ?");
    remove.bind(1, account);
    if (kept) remove.bindBlob(2, *kept);
    return run(db, remove, "end sessions");
  }

  static Status setPasswordHash(sqlite3* db, AccountId account, const std::string& passwordHash) {
    // An account without a row changes nothing here and still counts as success; resetPassword
    // gets its id from a token's row.
    Statement update(db, "UPDATE accounts SET password_hash = ? WHERE id = ?");
    update.bindText(1, passwordHash);
    update.bind(2, account);
    return run(db, update, "set password");
  }

  static std::string folderOf(const std::string& path) {
    // "data/store.db" gives "data". A bare "store.db" has an empty parent, which becomes "." so
    // that names put together from the folder do not start at the root.
    std::string folder = std::filesystem::path(path).parent_path().string();
    return folder.empty() ? "." : folder;
  }

  std::string path_;
  std::string folder_;  // where the spools of content read out go
  std::uint64_t journalLimit_;
  // Declared before dropped_, which refers to it, and so destroyed after it.
  std::unique_ptr<ContentFiles> files_;
  std::unique_ptr<DroppedContentFiles> dropped_;  // the writer's, which it outlives
  std::unique_ptr<SqliteWriter> writer_;
  // Guards idle_ and nothing else; no SQLite call is made while it is held.
  std::mutex mutex_;
  std::vector<sqlite3*> idle_;
};

thread_local SqliteStore::ReadingTogether* SqliteStore::together_ = nullptr;

// SQLite makes the database with the process's umask, and its -wal and -shm
// files with the database's mode. Made here first, all three are the
// service user's alone, whatever folder they are in.
Status makePrivateFile(const std::string& path) {
  // Without O_TRUNC or O_EXCL, a database already there is opened and left as it is, and the mode
  // given applies only to a file made now. An empty file is a valid new database to SQLite, so
  // nothing needs to be written.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Error{"database " + path + ": " + systemReason(errno)};
  ::close(fd);
  return Status::success();
}

// A database from before content moved apart is upgraded here, before the
// writer starts, and compacted after: the upgrade copies every content once
// more and frees the old pages, which would stay in the file, half of it,
// until new content took them. VACUUM gives them back to the disk.
Status upgradeAndCompact(const std::string& path) {
  auto db = openConnection(path, ConnectionRole::writer, 0);
  if (!db.ok()) return db.error();
  auto before = beforeContentApart(db.value());
  Status done = before.ok() ? Status::success() : Status(before.error());
  // False for a new database, which has no files table yet, and for one at step 3 or later. Both
  // are left to createTables, which needs no VACUUM after it.
  if (done.ok() && before.value()) {
    // Takes the write lock at once, not at the first change, and gives createSchema the
    // transaction it expects: user_version is written last, in the same transaction as the steps
    // it counts.
    done = execute(db.value(), "BEGIN IMMEDIATE");
    if (done.ok()) done = createSchema(db.value());
    // When this or something before it failed, the transaction may still be open, or SQLite may
    // have rolled it back by itself, as it can on a full disk. sqlite3_get_autocommit tells the
    // two apart: 0 means still open, and only then is there anything to roll back.
    if (done.ok()) done = execute(db.value(), "COMMIT");
    // Nothing of the upgrade is kept unless all of it is.
    if (!done.ok() && !sqlite3_get_autocommit(db.value())) ignoreFailure(execute(db.value(), "ROLLBACK"));
    // Without room for it, the store works as well, only larger.
    if (done.ok()) {
      // VACUUM cannot run inside a transaction, so it waits for the COMMIT. In WAL mode the
      // rebuilt pages go to the journal first; the checkpoint moves them into the database and
      // cuts the journal to nothing, and only then is the disk space back.
      if (auto err = execute(db.value(), "VACUUM; PRAGMA wal_checkpoint(TRUNCATE);"); !err.ok())
        logProblem("the upgraded database keeps its free pages: " + err.error().text);
    }
  }
  // Reached on every path once the connection is open, so the writer starts with this connection
  // already closed.
  closeConnection(db.value());
  return done;
}

}  // namespace

Result<std::unique_ptr<Store>> openSqliteStore(const std::string& path, const SqliteSettings& settings) {
  if (auto err = makePrivateFile(path); !err.ok()) return err.error();
  if (auto err = upgradeAndCompact(path); !err.ok()) return err.error();
  auto files = std::make_unique<ContentFiles>(ContentFiles::folderOf(path));
  auto dropped = std::make_unique<DroppedContentFiles>(*files);
  WriterSettings writerSettings;
  writerSettings.walLimit = settings.walLimit;
  // A plain pointer, because the owner moves into the store below while the object stays in place.
  // The hooks may use it for as long as the writer lives, which the store sees to by ending the
  // writer first.
  DroppedContentFiles* watching = dropped.get();
  // The two hooks are a pair around each commit: what collect gathers beforehand is settled
  // afterwards, once it is known whether the commit took hold.
  writerSettings.beforeCommit = [watching](sqlite3* db) { watching->collect(db); };
  writerSettings.afterCommit = [watching](bool committed) { watching->settle(committed); };
  auto writer = SqliteWriter::start(path, writerSettings);
  if (!writer.ok()) return writer.error();
  // Readers are given half the writer's limit as their journal limit.
  auto store = std::make_unique<SqliteStore>(path, std::move(files), std::move(dropped),
                                             std::move(writer.value()), settings.walLimit / 2);
  // The tables come first, since tidying compares the folder with the content files that rows
  // name, and the column holding those names exists only after the last schema step. A failure in
  // either ends the opening, and the store's destructor stops the writer.
  if (auto err = store->createTables(); !err.ok()) return err.error();
  if (auto err = store->tidyContentFiles(); !err.ok()) return err.error();
  store->holdReserve();
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace server
