#include "server/sqlite_store.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include <sqlite3.h>

namespace server {
namespace {

// Long enough for any writer ahead of us to commit a 64 MiB file.
constexpr int kBusyTimeoutMs = 30000;

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS accounts (
  id INTEGER PRIMARY KEY,
  email TEXT NOT NULL,
  email_key TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions (
  token_hash BLOB PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS sessions_by_account ON sessions(account_id);
CREATE TABLE IF NOT EXISTS reset_tokens (
  token_hash BLOB PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  expires_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS files (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  key BLOB NOT NULL,
  default_path BLOB NOT NULL,
  content BLOB NOT NULL,
  UNIQUE (account_id, key)
);
)sql";

Error databaseError(sqlite3* db, const std::string& doing) {
  return Error{"database: " + doing + ": " + sqlite3_errmsg(db)};
}

// The prepared statements of each connection, kept for the next use of the
// same SQL: preparing a statement costs more than running most of them. A
// connection is used by one thread at a time, so its cache needs no lock;
// the map of caches has one.
class StatementCache {
 public:
  ~StatementCache() {
    for (auto& [sql, statements] : idle_) {
      for (sqlite3_stmt* statement : statements) sqlite3_finalize(statement);
    }
  }

  static StatementCache& of(sqlite3* db) {
    std::lock_guard<std::mutex> lock(mutex());
    auto& cache = caches()[db];
    if (!cache) cache = std::make_unique<StatementCache>();
    return *cache;
  }

  // Finalizes the connection's statements; before it is closed.
  static void forget(sqlite3* db) {
    std::lock_guard<std::mutex> lock(mutex());
    caches().erase(db);
  }

  // A statement of `sql`, reset and unbound, or null when none is kept.
  sqlite3_stmt* take(const std::string& sql) {
    auto found = idle_.find(sql);
    if (found == idle_.end() || found->second.empty()) return nullptr;
    sqlite3_stmt* statement = found->second.back();
    found->second.pop_back();
    return statement;
  }

  void keep(const std::string& sql, sqlite3_stmt* statement) { idle_[sql].push_back(statement); }

 private:
  static std::mutex& mutex() {
    static std::mutex instance;
    return instance;
  }
  static std::unordered_map<sqlite3*, std::unique_ptr<StatementCache>>& caches() {
    static std::unordered_map<sqlite3*, std::unique_ptr<StatementCache>> instance;
    return instance;
  }

  std::unordered_map<std::string, std::vector<sqlite3_stmt*>> idle_;
};

class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : sql_(sql), cache_(&StatementCache::of(db)) {
    statement_ = cache_->take(sql_);
    if (!statement_ && sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement_, nullptr) != SQLITE_OK) {
      sqlite3_finalize(statement_);
      statement_ = nullptr;
    }
  }
  // Reset, which ends its read, and unbound, since the bound bytes are the
  // caller's, it goes back to the cache.
  ~Statement() {
    if (!statement_) return;
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
    cache_->keep(sql_, statement_);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void bind(int index, std::int64_t value) { sqlite3_bind_int64(statement_, index, value); }
  // The bytes must outlive the statement's steps.
  void bindBlob(int index, const std::string& bytes) {
    sqlite3_bind_blob64(statement_, index, bytes.data(), bytes.size(), SQLITE_STATIC);
  }
  void bindZeroblob(int index, std::uint64_t size) {
    sqlite3_bind_zeroblob64(statement_, index, static_cast<sqlite3_uint64>(size));
  }
  void bindText(int index, const std::string& text) {
    sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return statement_ ? sqlite3_step(statement_) : SQLITE_ERROR; }
  std::int64_t integer(int column) { return sqlite3_column_int64(statement_, column); }
  std::string bytes(int column) {
    const void* data = sqlite3_column_blob(statement_, column);
    int size = sqlite3_column_bytes(statement_, column);
    if (!data || size <= 0) return {};
    return std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
  }

 private:
  std::string sql_;
  StatementCache* cache_;
  sqlite3_stmt* statement_ = nullptr;
};

// Closes a connection with its kept statements.
void closeConnection(sqlite3* db) {
  StatementCache::forget(db);
  sqlite3_close(db);
}

// The piece of a file's content moved at a time between a spool and the
// database.
constexpr std::size_t kContentPiece = 64 * 1024;

// Fills the content of the files row `row`, made as a zeroblob of the
// spool's size, from the spool piece by piece, in a buffer no larger than
// the content (a buffer is cleared when made).
Status writeContent(sqlite3* db, std::int64_t row, const Spool& content) {
  if (content.size() == 0) return std::nullopt;
  if (content.size() > INT_MAX) return Error{"database: write file: too large for the database"};
  sqlite3_blob* blob = nullptr;
  if (sqlite3_blob_open(db, "main", "files", "content", row, 1, &blob) != SQLITE_OK) {
    sqlite3_blob_close(blob);
    return databaseError(db, "write file");
  }
  std::vector<char> piece(std::min<std::uint64_t>(content.size(), kContentPiece));
  Status result;
  for (std::uint64_t offset = 0; offset < content.size() && !result;) {
    auto read = content.readAt(offset, piece.data(), piece.size());
    if (!read.ok()) {
      result = read.error();
    } else if (read.value() == 0) {
      result = Error{"database: write file: the spooled content ended early"};
    } else if (sqlite3_blob_write(blob, piece.data(), static_cast<int>(read.value()), static_cast<int>(offset)) !=
               SQLITE_OK) {
      result = databaseError(db, "write file");
    }
    if (read.ok()) offset += read.value();
  }
  sqlite3_blob_close(blob);
  return result;
}

// Copies the content of the files row `row`, `size` bytes, into `into`.
Status readContent(sqlite3* db, std::int64_t row, std::int64_t size, Spool& into) {
  if (size <= 0) return std::nullopt;
  sqlite3_blob* blob = nullptr;
  if (sqlite3_blob_open(db, "main", "files", "content", row, 0, &blob) != SQLITE_OK) {
    sqlite3_blob_close(blob);
    return databaseError(db, "read file");
  }
  // No larger than the content: a buffer is cleared when made.
  std::vector<char> piece(static_cast<std::size_t>(std::min<std::int64_t>(size, kContentPiece)));
  Status result;
  for (std::int64_t offset = 0; offset < size && !result;) {
    int length = static_cast<int>(std::min<std::int64_t>(size - offset, static_cast<std::int64_t>(piece.size())));
    if (sqlite3_blob_read(blob, piece.data(), length, static_cast<int>(offset)) != SQLITE_OK) {
      result = databaseError(db, "read file");
    } else {
      result = into.append(std::string_view(piece.data(), static_cast<std::size_t>(length)));
    }
    offset += length;
  }
  sqlite3_blob_close(blob);
  return result;
}

Status execute(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return std::nullopt;
  Error error{std::string("database: ") + (message ? message : sqlite3_errmsg(db))};
  sqlite3_free(message);
  return error;
}

// Runs a statement that returns no rows.
Status run(sqlite3* db, Statement& statement, const std::string& doing) {
  if (statement.step() != SQLITE_DONE) return databaseError(db, doing);
  return std::nullopt;
}

// Runs a statement that changes rows; missing when it changed none.
Result<Outcome> runOnExisting(sqlite3* db, Statement& statement, const std::string& doing) {
  if (statement.step() != SQLITE_DONE) return databaseError(db, doing);
  return sqlite3_changes(db) == 0 ? Outcome::missing : Outcome::done;
}

// The row a query finds, made into a T by `read`, or nullopt when it finds none.
template <class T, class Read>
Result<std::optional<T>> findRow(sqlite3* db, Statement& query, const std::string& doing, Read read) {
  int code = query.step();
  if (code == SQLITE_DONE) return std::optional<T>();
  if (code != SQLITE_ROW) return databaseError(db, doing);
  return std::optional<T>(read(query));
}

bool isConstraintFailure(int code) { return (code & 0xff) == SQLITE_CONSTRAINT; }

// BEGIN IMMEDIATE takes the write lock at once, so that two writers wait for
// each other in the busy handler instead of one failing on the upgrade.
// Commits only when the work is done; a conflict or a missing row leaves
// nothing behind either.
Result<Outcome> transaction(sqlite3* db, const std::function<Result<Outcome>()>& work) {
  if (auto err = execute(db, "BEGIN IMMEDIATE")) return *err;
  Result<Outcome> result = work();
  if (!result.ok() || result.value() != Outcome::done) {
    execute(db, "ROLLBACK");
    return result;
  }
  if (auto err = execute(db, "COMMIT")) {
    execute(db, "ROLLBACK");
    return *err;
  }
  return result;
}

Status asStatus(const Result<Outcome>& result) {
  if (!result.ok()) return result.error();
  return std::nullopt;
}

Result<sqlite3*> openConnection(const std::string& path) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    Error error{"database " + path + ": " + (db ? sqlite3_errmsg(db) : "cannot open")};
    sqlite3_close(db);
    return error;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // FULL, not NORMAL: in WAL mode NORMAL may lose the last commits on power
  // loss, and those were already acknowledged to a client.
  const char* setup = "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;";
  if (auto err = execute(db, setup)) {
    sqlite3_close(db);
    return *err;
  }
  return db;
}

class SqliteStore : public Store {
 public:
  explicit SqliteStore(std::string path) : path_(std::move(path)), folder_(folderOf(path_)) {}
  ~SqliteStore() override {
    for (sqlite3* db : idle_) closeConnection(db);
  }

  Status createSchema() {
    return change([](sqlite3* db) { return execute(db, kSchema); });
  }

  Result<Outcome> createAccount(const std::string& emailKey, const std::string& email,
                                const std::string& passwordHash,
                                const std::string& tokenHash) override {
    return transact([&](sqlite3* db) -> Result<Outcome> {
      Statement insert(db,
                       "INSERT INTO accounts (email, email_key, password_hash, created_at) "
                       "VALUES (?, ?, ?, strftime('%s','now'))");
      insert.bindText(1, email);
      insert.bindText(2, emailKey);
      insert.bindText(3, passwordHash);
      int code = insert.step();
      if (isConstraintFailure(code)) return Outcome::conflict;
      if (code != SQLITE_DONE) return databaseError(db, "add account");
      if (auto err = insertSession(db, sqlite3_last_insert_rowid(db), tokenHash)) return *err;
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

  Status addSession(AccountId account, const std::string& tokenHash) override {
    return change([&](sqlite3* db) { return insertSession(db, account, tokenHash); });
  }

  Result<std::optional<AccountId>> sessionAccount(const std::string& tokenHash) override {
    return withConnection<std::optional<AccountId>>([&](sqlite3* db) {
      Statement query(db, "SELECT account_id FROM sessions WHERE token_hash = ?");
      query.bindBlob(1, tokenHash);
      return findRow<AccountId>(db, query, "find session",
                                [](Statement& row) { return row.integer(0); });
    });
  }

  Status endSession(const std::string& tokenHash) override {
    return change([&](sqlite3* db) {
      Statement remove(db, "DELETE FROM sessions WHERE token_hash = ?");
      remove.bindBlob(1, tokenHash);
      return run(db, remove, "end session");
    });
  }

  Status endAllSessions(AccountId account) override {
    return change([&](sqlite3* db) { return deleteSessions(db, account, nullptr); });
  }

  Status endOtherSessions(AccountId account, const std::string& keptTokenHash) override {
    return change([&](sqlite3* db) { return deleteSessions(db, account, &keptTokenHash); });
  }

  Status changePassword(AccountId account, const std::string& passwordHash,
                        const std::string& keptTokenHash) override {
    return change([&](sqlite3* db) -> Status {
      if (auto err = setPasswordHash(db, account, passwordHash)) return err;
      return deleteSessions(db, account, &keptTokenHash);
    });
  }

  Status addResetToken(AccountId account, const std::string& tokenHash,
                       std::int64_t expiresAt) override {
    return change([&](sqlite3* db) -> Status {
      Statement prune(db, "DELETE FROM reset_tokens WHERE expires_at <= strftime('%s','now')");
      if (auto err = run(db, prune, "drop expired reset tokens")) return err;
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
    return transact([&](sqlite3* db) -> Result<Outcome> {
      Statement query(db,
                      "SELECT account_id FROM reset_tokens "
                      "WHERE token_hash = ? AND expires_at > ?");
      query.bindBlob(1, tokenHash);
      query.bind(2, now);
      int code = query.step();
      if (code == SQLITE_DONE) return Outcome::missing;
      if (code != SQLITE_ROW) return databaseError(db, "find reset token");
      AccountId account = query.integer(0);
      if (auto err = setPasswordHash(db, account, passwordHash)) return *err;
      if (auto err = deleteSessions(db, account, nullptr)) return *err;
      Statement used(db, "DELETE FROM reset_tokens WHERE account_id = ?");
      used.bind(1, account);
      if (auto err = run(db, used, "use reset token")) return *err;
      return Outcome::done;
    });
  }

  Result<Outcome> addFile(AccountId account, const std::string& key,
                          const std::string& defaultPath, const std::string& content) override {
    return transact([&](sqlite3* db) -> Result<Outcome> {
      Statement insert(db,
                       "INSERT INTO files (account_id, key, default_path, content) "
                       "VALUES (?, ?, ?, ?)");
      insert.bind(1, account);
      insert.bindBlob(2, key);
      insert.bindBlob(3, defaultPath);
      insert.bindBlob(4, content);
      int code = insert.step();
      if (isConstraintFailure(code)) return Outcome::conflict;
      if (code != SQLITE_DONE) return databaseError(db, "add file");
      return Outcome::done;
    });
  }

  Result<Outcome> replaceFile(AccountId account, const std::string& key,
                              const std::string& content) override {
    return transact([&](sqlite3* db) {
      Statement update(db, "UPDATE files SET content = ? WHERE account_id = ? AND key = ?");
      update.bindBlob(1, content);
      update.bind(2, account);
      update.bindBlob(3, key);
      return runOnExisting(db, update, "replace file");
    });
  }

  Result<std::optional<StoredFile>> file(AccountId account, const std::string& key) override {
    return withConnection<std::optional<StoredFile>>([&](sqlite3* db) {
      Statement query(db,
                      "SELECT default_path, content FROM files "
                      "WHERE account_id = ? AND key = ?");
      query.bind(1, account);
      query.bindBlob(2, key);
      return findRow<StoredFile>(db, query, "read file", [](Statement& row) {
        return StoredFile{row.bytes(0), row.bytes(1)};
      });
    });
  }

  Result<Outcome> removeFile(AccountId account, const std::string& key) override {
    return transact([&](sqlite3* db) {
      Statement remove(db, "DELETE FROM files WHERE account_id = ? AND key = ?");
      remove.bind(1, account);
      remove.bindBlob(2, key);
      return runOnExisting(db, remove, "remove file");
    });
  }

  Result<Outcome> addFileFrom(AccountId account, const std::string& key, const std::string& defaultPath,
                              const Spool& content) override {
    return transact([&](sqlite3* db) -> Result<Outcome> {
      Statement insert(db,
                       "INSERT INTO files (account_id, key, default_path, content) "
                       "VALUES (?, ?, ?, ?)");
      insert.bind(1, account);
      insert.bindBlob(2, key);
      insert.bindBlob(3, defaultPath);
      insert.bindZeroblob(4, content.size());
      int code = insert.step();
      if (isConstraintFailure(code)) return Outcome::conflict;
      if (code != SQLITE_DONE) return databaseError(db, "add file");
      if (auto err = writeContent(db, sqlite3_last_insert_rowid(db), content)) return *err;
      return Outcome::done;
    });
  }

  Result<Outcome> replaceFileFrom(AccountId account, const std::string& key, const Spool& content) override {
    return transact([&](sqlite3* db) -> Result<Outcome> {
      Statement query(db, "SELECT id FROM files WHERE account_id = ? AND key = ?");
      query.bind(1, account);
      query.bindBlob(2, key);
      auto row = findRow<std::int64_t>(db, query, "find file", [](Statement& found) { return found.integer(0); });
      if (!row.ok()) return row.error();
      if (!row.value()) return Outcome::missing;
      Statement update(db, "UPDATE files SET content = ? WHERE id = ?");
      update.bindZeroblob(1, content.size());
      update.bind(2, *row.value());
      if (auto err = run(db, update, "replace file")) return *err;
      if (auto err = writeContent(db, *row.value(), content)) return *err;
      return Outcome::done;
    });
  }

  // One read transaction, so that the path and every piece of the content
  // come from the same moment; it ends before anything goes to the client.
  Result<std::optional<SpooledFile>> fileContent(AccountId account, const std::string& key) override {
    return withConnection<std::optional<SpooledFile>>([&](sqlite3* db) -> Result<std::optional<SpooledFile>> {
      if (auto err = execute(db, "BEGIN")) return *err;
      auto file = readSpooled(db, account, key);
      execute(db, file.ok() ? "COMMIT" : "ROLLBACK");
      return file;
    });
  }

  Result<std::vector<FileEntry>> listFiles(AccountId account) override {
    return withConnection<std::vector<FileEntry>>(
        [&](sqlite3* db) -> Result<std::vector<FileEntry>> {
          Statement query(db,
                          "SELECT key, default_path FROM files WHERE account_id = ? ORDER BY id");
          query.bind(1, account);
          std::vector<FileEntry> entries;
          int code;
          while ((code = query.step()) == SQLITE_ROW) {
            entries.push_back(FileEntry{query.bytes(0), query.bytes(1)});
          }
          if (code != SQLITE_DONE) return databaseError(db, "list files");
          return entries;
        });
  }

  // A read of a table, so that a database without its tables fails; and a
  // database file deleted or moved away counts as failing, since SQLite
  // would go on with the old file, read-only, and lose it at the restart.
  Status ping() override {
    return asStatus(withConnection<Outcome>([&](sqlite3* db) -> Result<Outcome> {
      Statement query(db, "SELECT 1 FROM accounts LIMIT 1");
      int code = query.step();
      if (code != SQLITE_ROW && code != SQLITE_DONE) return databaseError(db, "health check");
      int moved = 0;
      if (sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || moved) {
        return Error{"database: health check: the file " + path_ + " has been moved or deleted"};
      }
      return Outcome::done;
    }));
  }

  Result<StoreCounts> counts() override {
    return withConnection<StoreCounts>([&](sqlite3* db) -> Result<StoreCounts> {
      Statement query(db, "SELECT (SELECT count(*) FROM accounts), (SELECT count(*) FROM files)");
      if (query.step() != SQLITE_ROW) return databaseError(db, "count accounts and files");
      return StoreCounts{query.integer(0), query.integer(1)};
    });
  }

 private:
  // A connection taken from the pool, given back when the lease ends.
  struct Lease {
    Lease(SqliteStore& store, sqlite3* db) : store(store), db(db) {}
    ~Lease() { store.release(db); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    SqliteStore& store;
    sqlite3* db;
  };

  Result<sqlite3*> acquire() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!idle_.empty()) {
        sqlite3* db = idle_.back();
        idle_.pop_back();
        return db;
      }
    }
    return openConnection(path_);
  }

  void release(sqlite3* db) {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.push_back(db);
  }

  template <class T>
  Result<T> withConnection(const std::function<Result<T>(sqlite3*)>& work) {
    auto db = acquire();
    if (!db.ok()) return db.error();
    Lease lease(*this, db.value());
    return work(lease.db);
  }

  // One transaction on a connection of the pool, kept only when the work is done.
  // The writers of this process take turns on a lock of their own: SQLite's
  // busy handler would have them poll, sleeping up to 100 ms between tries.
  Result<Outcome> transact(const std::function<Result<Outcome>(sqlite3*)>& work) {
    return withConnection<Outcome>([&](sqlite3* db) {
      std::lock_guard<std::mutex> turn(writing_);
      return transaction(db, [&] { return work(db); });
    });
  }

  // One transaction of statements that either all happen or none do.
  Status change(const std::function<Status(sqlite3*)>& work) {
    return asStatus(transact([&](sqlite3* db) -> Result<Outcome> {
      if (auto err = work(db)) return *err;
      return Outcome::done;
    }));
  }

  Result<std::optional<SpooledFile>> readSpooled(sqlite3* db, AccountId account, const std::string& key) {
    Statement query(db,
                    "SELECT id, default_path, length(content) FROM files "
                    "WHERE account_id = ? AND key = ?");
    query.bind(1, account);
    query.bindBlob(2, key);
    int code = query.step();
    if (code == SQLITE_DONE) return std::optional<SpooledFile>();
    if (code != SQLITE_ROW) return databaseError(db, "read file");
    SpooledFile file{query.bytes(1), std::make_shared<Spool>(folder_)};
    if (auto err = readContent(db, query.integer(0), query.integer(2), *file.content)) return *err;
    return std::optional<SpooledFile>(std::move(file));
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
    Statement remove(db, kept ? "DELETE FROM sessions WHERE account_id = ? AND token_hash <> ?"
                              : "DELETE FROM sessions WHERE account_id = ?");
    remove.bind(1, account);
    if (kept) remove.bindBlob(2, *kept);
    return run(db, remove, "end sessions");
  }

  static Status setPasswordHash(sqlite3* db, AccountId account, const std::string& passwordHash) {
    Statement update(db, "UPDATE accounts SET password_hash = ? WHERE id = ?");
    update.bindText(1, passwordHash);
    update.bind(2, account);
    return run(db, update, "set password");
  }

  static std::string folderOf(const std::string& path) {
    std::string folder = std::filesystem::path(path).parent_path().string();
    return folder.empty() ? "." : folder;
  }

  std::string path_;
  std::string folder_;  // where the spools of fileContent go
  std::mutex writing_;
  std::mutex mutex_;
  std::vector<sqlite3*> idle_;
};

// SQLite makes the database with the process's umask, and its -wal and -shm
// files with the database's mode. Made here first, all three are the
// service user's alone, whatever folder they are in.
Status makePrivateFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Error{"database " + path + ": " + systemReason(errno)};
  ::close(fd);
  return std::nullopt;
}

}  // namespace

Result<std::unique_ptr<Store>> openSqliteStore(const std::string& path) {
  if (auto err = makePrivateFile(path)) return *err;
  auto store = std::make_unique<SqliteStore>(path);
  if (auto err = store->createSchema()) return *err;
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace server
