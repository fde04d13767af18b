#include "server/sqlite_store.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include <sqlite3.h>

#include "platform/sha256.hpp"

namespace server {
namespace {

// Long enough for any writer ahead of us to commit a 64 MiB file.
constexpr int kBusyTimeoutMs = 30000;

// Room kept on the disk for the changes that make room or barely take any
// (removing files, logging in and out), released when the disk is full:
// thousands of pages, many times what one such change writes.
constexpr off_t kReserveBytes = 8 * 1024 * 1024;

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

// The schema steps after the first tables, in order; PRAGMA user_version
// counts the steps a database has had. Each step only adds, so a database of
// any earlier step is upgraded in place with its data kept.
constexpr const char* kSchemaSteps[] = {
    // 1: versions of each file, and what the service knows of each version.
    // Files stored before this step get their digest and size from their
    // content; the time they were stored was not kept, so it becomes now.
    R"sql(
ALTER TABLE files ADD COLUMN version INTEGER NOT NULL DEFAULT 1;
ALTER TABLE files ADD COLUMN sha256 TEXT;
ALTER TABLE files ADD COLUMN size INTEGER;
ALTER TABLE files ADD COLUMN modified INTEGER;
ALTER TABLE files ADD COLUMN mode INTEGER;
UPDATE files SET sha256 = vorly_sha256(content), size = length(content),
                 modified = strftime('%s','now');
CREATE TABLE file_versions (
  file_id INTEGER NOT NULL REFERENCES files(id) ON DELETE CASCADE,
  version INTEGER NOT NULL,
  content BLOB NOT NULL,
  sha256 TEXT NOT NULL,
  size INTEGER NOT NULL,
  modified INTEGER NOT NULL,
  mode INTEGER,
  PRIMARY KEY (file_id, version)
);
)sql",
    // 2: the content moves to a last column, `data`, in both tables. SQLite
    // makes a zeroblob of any size without holding it in memory only when
    // nothing follows it in the row; new content is written into such a
    // zeroblob a piece at a time. The first column keeps an empty blob.
    R"sql(
ALTER TABLE files ADD COLUMN data BLOB;
UPDATE files SET data = content, content = x'';
ALTER TABLE file_versions ADD COLUMN data BLOB;
UPDATE file_versions SET data = content, content = x'';
)sql",
};

// The columns of a file's current version, as readVersionDetails takes them.
// A row written without its digest or size gets them from its content.
const std::string kCurrentDetails =
    "version, coalesce(sha256, vorly_sha256(data)), coalesce(size, length(data)), "
    "coalesce(modified, 0), mode";


// vorly_sha256(BLOB): the content's digest in lower-case hex.
void sqlSha256(sqlite3_context* context, int, sqlite3_value** values) {
  const void* data = sqlite3_value_blob(values[0]);
  int size = sqlite3_value_bytes(values[0]);
  std::string_view bytes(static_cast<const char*>(data), data ? static_cast<std::size_t>(size) : 0);
  std::string hex = sha256Hex(bytes);
  sqlite3_result_text(context, hex.c_str(), static_cast<int>(hex.size()), SQLITE_TRANSIENT);
}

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

  // Whether a statement found the disk full since this was last cleared.
  // Kept here because the connection's own last error does not last: the
  // reset of any statement after the failing one clears it.
  bool foundFull = false;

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
  Statement(sqlite3* db, const std::string& sql) : Statement(db, sql.c_str()) {}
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
  int step() {
    int code = statement_ ? sqlite3_step(statement_) : SQLITE_ERROR;
    if ((code & 0xff) == SQLITE_FULL) cache_->foundFull = true;
    return code;
  }
  std::int64_t integer(int column) { return sqlite3_column_int64(statement_, column); }
  bool isNull(int column) { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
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

bool isFull(int code) { return (code & 0xff) == SQLITE_FULL; }

// Fills the content of the files row `row`, made as a zeroblob of the
// spool's size, from the spool piece by piece, in a buffer no larger than
// the content (a buffer is cleared when made). noRoom when the disk fills
// up on the way.
Result<Outcome> writeContent(sqlite3* db, std::int64_t row, const Spool& content) {
  if (content.size() == 0) return Outcome::done;
  if (content.size() > INT_MAX) return Error{"database: write file: too large for the database"};
  sqlite3_blob* blob = nullptr;
  int opened = sqlite3_blob_open(db, "main", "files", "data", row, 1, &blob);
  if (opened != SQLITE_OK) {
    Error error = databaseError(db, "write file");
    sqlite3_blob_close(blob);
    if (isFull(opened)) return Outcome::noRoom;
    return error;
  }
  std::vector<char> piece(std::min<std::uint64_t>(content.size(), kContentPiece));
  Result<Outcome> result = Outcome::done;
  for (std::uint64_t offset = 0; offset < content.size();) {
    auto read = content.readAt(offset, piece.data(), piece.size());
    if (!read.ok()) {
      result = read.error();
      break;
    }
    if (read.value() == 0) {
      result = Error{"database: write file: the spooled content ended early"};
      break;
    }
    int written = sqlite3_blob_write(blob, piece.data(), static_cast<int>(read.value()), static_cast<int>(offset));
    if (written != SQLITE_OK) {
      result = isFull(written) ? Result<Outcome>(Outcome::noRoom) : Result<Outcome>(databaseError(db, "write file"));
      break;
    }
    offset += read.value();
  }
  sqlite3_blob_close(blob);
  return result;
}

// Copies `size` bytes of the content of row `row` of `table` ("files" or
// "file_versions") into `into`.
Status readContent(sqlite3* db, const char* table, std::int64_t row, std::int64_t size, Spool& into) {
  if (size <= 0) return Status::success();
  sqlite3_blob* blob = nullptr;
  if (sqlite3_blob_open(db, "main", table, "data", row, 0, &blob) != SQLITE_OK) {
    Error error = databaseError(db, "read file");
    sqlite3_blob_close(blob);
    return error;
  }
  // No larger than the content: a buffer is cleared when made.
  std::vector<char> piece(static_cast<std::size_t>(std::min<std::int64_t>(size, kContentPiece)));
  Status result;
  for (std::int64_t offset = 0; offset < size && result.ok();) {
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

// Copies the content of the files row `from` into the file_versions row
// `to`, made as a zeroblob of its size, a piece at a time. noRoom when the
// disk fills up on the way.
Result<Outcome> copyContent(sqlite3* db, std::int64_t from, std::int64_t to) {
  sqlite3_blob* source = nullptr;
  sqlite3_blob* target = nullptr;
  int opened = sqlite3_blob_open(db, "main", "files", "data", from, 0, &source);
  if (opened == SQLITE_OK) opened = sqlite3_blob_open(db, "main", "file_versions", "data", to, 1, &target);
  Result<Outcome> result = Outcome::done;
  if (opened != SQLITE_OK) {
    result = isFull(opened) ? Result<Outcome>(Outcome::noRoom) : Result<Outcome>(databaseError(db, "keep file version"));
  } else {
    int size = sqlite3_blob_bytes(source);
    std::vector<char> piece(static_cast<std::size_t>(std::min(size, static_cast<int>(kContentPiece))));
    for (int offset = 0; offset < size;) {
      int length = std::min(size - offset, static_cast<int>(piece.size()));
      int code = sqlite3_blob_read(source, piece.data(), length, offset);
      if (code == SQLITE_OK) code = sqlite3_blob_write(target, piece.data(), length, offset);
      if (code != SQLITE_OK) {
        result = isFull(code) ? Result<Outcome>(Outcome::noRoom) : Result<Outcome>(databaseError(db, "keep file version"));
        break;
      }
      offset += length;
    }
  }
  sqlite3_blob_close(target);
  sqlite3_blob_close(source);
  return result;
}

Status execute(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return Status::success();
  Error error{std::string("database: ") + (message ? message : sqlite3_errmsg(db))};
  sqlite3_free(message);
  return error;
}

// Runs a statement that returns no rows.
Status run(sqlite3* db, Statement& statement, const std::string& doing) {
  if (statement.step() != SQLITE_DONE) return databaseError(db, doing);
  return Status::success();
}

// Runs a statement that changes rows; missing when it changed none.
Result<Outcome> runOnExisting(sqlite3* db, Statement& statement, const std::string& doing) {
  if (statement.step() != SQLITE_DONE) return databaseError(db, doing);
  // Only rows the statement itself changes count, not those removed by triggers or foreign key
  // cascades, so a file that goes with three kept versions still counts as one.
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

// Whether the last call on the connection failed for want of disk space.
bool outOfRoom(sqlite3* db) { return (sqlite3_extended_errcode(db) & 0xff) == SQLITE_FULL; }

// BEGIN IMMEDIATE takes the write lock at once, so that two writers wait for
// each other in the busy handler instead of one failing on the upgrade.
// Commits only when the work is done; a conflict or a missing row leaves
// nothing behind either. A full disk is an outcome, noRoom, not an error.
Result<Outcome> transaction(sqlite3* db, const std::function<Result<Outcome>()>& work) {
  if (auto err = execute(db, "BEGIN IMMEDIATE"); !err.ok()) return err.error();
  StatementCache& statements = StatementCache::of(db);
  statements.foundFull = false;
  Result<Outcome> result = work();
  if (!result.ok() || result.value() != Outcome::done) {
    bool full = !result.ok() && (outOfRoom(db) || statements.foundFull);
    // The work's own outcome is the one to report.
    ignoreFailure(execute(db, "ROLLBACK"));
    if (full) return Outcome::noRoom;
    return result;
  }
  if (auto err = execute(db, "COMMIT"); !err.ok()) {
    bool full = outOfRoom(db);
    // The failed commit is the one to report.
    ignoreFailure(execute(db, "ROLLBACK"));
    if (full) return Outcome::noRoom;
    return err.error();
  }
  return result;
}

Status asStatus(const Result<Outcome>& result) {
  if (!result.ok()) return result.error();
  // A Status has no outcomes, so a full disk becomes an error, and the others, such as missing,
  // pass as success.
  if (result.value() == Outcome::noRoom) return Error{"database: the disk is full"};
  return Status::success();
}

// The number of files and bytes of content of an account.
struct Usage {
  std::int64_t files = 0;
  std::int64_t bytes = 0;
};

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
  sqlite3_create_function_v2(db, "vorly_sha256", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, sqlSha256,
                             nullptr, nullptr, nullptr);
  if (auto err = execute(db, setup); !err.ok()) {
    sqlite3_close(db);
    return err.error();
  }
  return db;
}

class SqliteStore : public Store {
 public:
  explicit SqliteStore(std::string path)
      : path_(std::move(path)), reservePath_(path_ + "-reserve"), folder_(folderOf(path_)) {}
  ~SqliteStore() override {
    for (sqlite3* db : idle_) closeConnection(db);
  }

  Status createSchema() {
    if (auto err = change([](sqlite3* db) { return execute(db, kSchema); }); !err.ok()) return err;
    return change([](sqlite3* db) { return upgradeSchema(db); });
  }

  // Best effort: a disk full at the start is tried again at the next change
  // that would grow the store.
  void holdReserve() { remakeReserve(); }

  Result<Outcome> createAccount(const std::string& emailKey, const std::string& email,
                                const std::string& passwordHash,
                                const std::string& tokenHash) override {
    return grow([&](sqlite3* db) -> Result<Outcome> {
      Statement insert(db,
                       "INSERT INTO accounts (email, email_key, password_hash, created_at) "
                       "VALUES (?, ?, ?, strftime('%s','now'))");
      insert.bindText(1, email);
      insert.bindText(2, emailKey);
      insert.bindText(3, passwordHash);
      int code = insert.step();
      if (isConstraintFailure(code)) return Outcome::conflict;
      if (code != SQLITE_DONE) return databaseError(db, "add account");
      if (tokenHash.empty()) return Outcome::done;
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

  Status addSession(AccountId account, const std::string& tokenHash,
                    std::size_t maxSessions) override {
    return makeRoom([&](sqlite3* db) -> Status {
      if (auto err = insertSession(db, account, tokenHash); !err.ok()) return err;
      // Rows get ever larger row ids, so the largest are the newest.
      Statement oldest(db,
                       "DELETE FROM sessions WHERE account_id = ?1 AND rowid NOT IN "
                       "(SELECT rowid FROM sessions WHERE account_id = ?1 "
                       "ORDER BY rowid DESC LIMIT ?2)");
      oldest.bind(1, account);
      oldest.bind(2, static_cast<std::int64_t>(maxSessions));
      return run(db, oldest, "end the oldest sessions");
    });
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

  // Both steps are one change, so the new password cannot stand beside sessions opened under the
  // old one, except the kept one.
  Status changePassword(AccountId account, const std::string& passwordHash,
                        const std::string& keptTokenHash) override {
    return change([&](sqlite3* db) -> Status {
      if (auto err = setPasswordHash(db, account, passwordHash); !err.ok()) return err;
      return deleteSessions(db, account, &keptTokenHash);
    });
  }

  Result<std::optional<AccountId>> resetTokenAccount(const std::string& tokenHash,
                                                     std::int64_t now) override {
    return withConnection<std::optional<AccountId>>([&](sqlite3* db) {
      Statement query(db,
                      "SELECT account_id FROM reset_tokens "
                      "WHERE token_hash = ? AND expires_at > ?");
      query.bindBlob(1, tokenHash);
      query.bind(2, now);
      return findRow<AccountId>(db, query, "find reset token",
                                [](Statement& row) { return row.integer(0); });
    });
  }

  Status addResetToken(AccountId account, const std::string& tokenHash,
                       std::int64_t expiresAt) override {
    return change([&](sqlite3* db) -> Status {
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
      if (auto err = setPasswordHash(db, account, passwordHash); !err.ok()) return err.error();
      if (auto err = deleteSessions(db, account, nullptr); !err.ok()) return err.error();
      Statement used(db, "DELETE FROM reset_tokens WHERE account_id = ?");
      used.bind(1, account);
      if (auto err = run(db, used, "use reset token"); !err.ok()) return err.error();
      return Outcome::done;
    });
  }

  Result<std::optional<StoredFile>> file(AccountId account, const std::string& key) override {
    return withConnection<std::optional<StoredFile>>([&](sqlite3* db) {
      Statement query(db,
                      "SELECT default_path, data FROM files "
                      "WHERE account_id = ? AND key = ?");
      query.bind(1, account);
      query.bindBlob(2, key);
      return findRow<StoredFile>(db, query, "read file", [](Statement& row) {
        return StoredFile{row.bytes(0), row.bytes(1)};
      });
    });
  }

  Result<Outcome> removeFile(AccountId account, const std::string& key) override {
    return makeRoomFor([&](sqlite3* db) {
      Statement remove(db, "DELETE FROM files WHERE account_id = ? AND key = ?");
      remove.bind(1, account);
      remove.bindBlob(2, key);
      return runOnExisting(db, remove, "remove file");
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

  Result<Outcome> addFileVersion(AccountId account, const std::string& key, const std::string& defaultPath,
                                 const SpooledContent& content, const FileQuota& quota) override {
    return grow([&](sqlite3* db) -> Result<Outcome> {
      auto exists = hasFile(db, account, key);
      if (!exists.ok()) return exists.error();
      if (exists.value()) return Outcome::conflict;
      auto usage = accountUsage(db, account);
      if (!usage.ok()) return usage.error();
      if (static_cast<std::uint64_t>(usage.value().files) >= quota.maxFiles) return Outcome::tooManyFiles;
      if (static_cast<std::uint64_t>(usage.value().bytes) + content.content.size() > quota.maxBytes) {
        return Outcome::tooManyBytes;
      }
      Statement insert(db,
                       "INSERT INTO files (account_id, key, default_path, content, version, sha256, size, "
                       "modified, mode, data) VALUES (?, ?, ?, x'', 1, ?, ?, strftime('%s','now'), ?, ?)");
      insert.bind(1, account);
      insert.bindBlob(2, key);
      insert.bindBlob(3, defaultPath);
      insert.bindText(4, content.content.sha256());
      insert.bind(5, static_cast<std::int64_t>(content.content.size()));
      bindMode(insert, 6, content.mode);
      insert.bindZeroblob(7, content.content.size());
      int code = insert.step();
      if (isConstraintFailure(code)) return Outcome::conflict;
      if (code != SQLITE_DONE) return databaseError(db, "add file");
      return writeContent(db, sqlite3_last_insert_rowid(db), content.content);
    });
  }

  Result<Outcome> replaceFileVersion(AccountId account, const std::string& key, const SpooledContent& content,
                                     const std::function<bool(const std::string&)>& acceptsCurrent,
                                     int keepVersions, const FileQuota& quota) override {
    return grow([&](sqlite3* db) -> Result<Outcome> {
      Statement query(db,
                      "SELECT id, version, coalesce(sha256, vorly_sha256(data)) FROM files "
                      "WHERE account_id = ? AND key = ?");
      query.bind(1, account);
      query.bindBlob(2, key);
      int code = query.step();
      if (code == SQLITE_DONE) return Outcome::missing;
      if (code != SQLITE_ROW) return databaseError(db, "find file");
      std::int64_t id = query.integer(0);
      std::int64_t version = query.integer(1);
      if (acceptsCurrent && !acceptsCurrent(query.bytes(2))) return Outcome::conflict;
      std::int64_t oldestKept = version + 1 - std::max(keepVersions, 1);
      auto fits = fitsAfterReplacing(db, account, id, oldestKept, content.content.size(), quota);
      if (!fits.ok()) return fits.error();
      if (!fits.value()) return Outcome::tooManyBytes;

      // The version being replaced is copied inside the database, whatever
      // way its content once arrived: its row from the file's, then its
      // content a piece at a time.
      Statement keep(db,
                     "INSERT INTO file_versions (file_id, content, version, sha256, size, modified, mode, data) "
                     "SELECT id, x'', " + kCurrentDetails + ", zeroblob(length(data)) FROM files WHERE id = ?");
      keep.bind(1, id);
      if (auto err = run(db, keep, "keep file version"); !err.ok()) return err.error();
      auto copied = copyContent(db, id, sqlite3_last_insert_rowid(db));
      if (!copied.ok() || copied.value() != Outcome::done) return copied;

      Statement update(db,
                       "UPDATE files SET version = version + 1, sha256 = ?, size = ?, "
                       "modified = strftime('%s','now'), mode = coalesce(?, mode), data = ? WHERE id = ?");
      update.bindText(1, content.content.sha256());
      update.bind(2, static_cast<std::int64_t>(content.content.size()));
      bindMode(update, 3, content.mode);
      update.bindZeroblob(4, content.content.size());
      update.bind(5, id);
      if (auto err = run(db, update, "replace file"); !err.ok()) return err.error();
      auto written = writeContent(db, id, content.content);
      if (!written.ok() || written.value() != Outcome::done) return written;

      Statement prune(db, "DELETE FROM file_versions WHERE file_id = ? AND version <= ?");
      prune.bind(1, id);
      prune.bind(2, oldestKept);
      if (auto err = run(db, prune, "drop old file versions"); !err.ok()) return err.error();
      return Outcome::done;
    });
  }

  // One read transaction, so that the details and every piece of the
  // content come from the same moment; it ends before anything goes to the
  // client.
  Result<std::optional<SpooledVersion>> currentVersion(AccountId account, const std::string& key) override {
    return readTransaction<std::optional<SpooledVersion>>([&](sqlite3* db) -> Result<std::optional<SpooledVersion>> {
      Statement query(db,
                      "SELECT id, length(data), default_path, " + kCurrentDetails +
                          " FROM files WHERE account_id = ? AND key = ?");
      query.bind(1, account);
      query.bindBlob(2, key);
      return readSpooled(db, query, "files");
    });
  }

  Result<std::vector<FileSummary>> listFileSummaries(AccountId account) override {
    return withConnection<std::vector<FileSummary>>([&](sqlite3* db) -> Result<std::vector<FileSummary>> {
      Statement query(db,
                      "SELECT key, default_path, " + kCurrentDetails +
                          " FROM files WHERE account_id = ? ORDER BY id");
      query.bind(1, account);
      std::vector<FileSummary> entries;
      int code;
      while ((code = query.step()) == SQLITE_ROW) {
        entries.push_back(FileSummary{query.bytes(0), query.bytes(1), readVersionDetails(query, 2)});
      }
      if (code != SQLITE_DONE) return databaseError(db, "list files");
      return entries;
    });
  }

  Result<std::optional<std::vector<VersionDetails>>> listVersions(AccountId account,
                                                                  const std::string& key) override {
    using Versions = std::optional<std::vector<VersionDetails>>;
    // One read transaction, so that a replacement between the two queries
    // cannot show a version twice or not at all.
    return readTransaction<Versions>([&](sqlite3* db) { return readVersions(db, account, key); });
  }

  Result<std::optional<SpooledVersion>> storedVersion(AccountId account, const std::string& key,
                                                      std::int64_t number) override {
    return readTransaction<std::optional<SpooledVersion>>([&](sqlite3* db) -> Result<std::optional<SpooledVersion>> {
      Statement current(db,
                        "SELECT id, length(data), default_path, " + kCurrentDetails +
                            " FROM files WHERE account_id = ? AND key = ? AND version = ?");
      current.bind(1, account);
      current.bindBlob(2, key);
      current.bind(3, number);
      auto found = readSpooled(db, current, "files");
      if (!found.ok() || found.value()) return found;
      Statement kept(db,
                     "SELECT v.rowid, length(v.data), f.default_path, v.version, v.sha256, v.size, "
                     "v.modified, v.mode FROM file_versions v JOIN files f ON f.id = v.file_id "
                     "WHERE f.account_id = ? AND f.key = ? AND v.version = ?");
      kept.bind(1, account);
      kept.bindBlob(2, key);
      kept.bind(3, number);
      return readSpooled(db, kept, "file_versions");
    });
  }

  // A read of a table, so that a database without its tables fails; and a
  // database file deleted or moved away counts as failing, since SQLite
  // would go on with the old file, read-only, and lose it at the restart.
  Status ping() override {
    return asStatus(withConnection<Outcome>([&](sqlite3* db) -> Result<Outcome> {
      Statement query(db, "SELECT 1 FROM accounts LIMIT 1");
      int code = query.step();
      // An empty accounts table is healthy too: the query then ends with SQLITE_DONE.
      if (code != SQLITE_ROW && code != SQLITE_DONE) return databaseError(db, "health check");
      int moved = 0;
      // Not being able to tell counts as moved.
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

 protected:
  std::string spoolFolder() const override { return folder_; }

 private:
  // A connection taken from the pool, given back when the lease ends.
  struct Lease {
    Lease(SqliteStore& store, sqlite3* db) : store(store), db(db) {}
    // Runs on every way out, exceptions included. A copied lease would put the connection in the
    // pool twice, for two threads to use at once.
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

  // The connection must have no open transaction and no statement in use, since the next reader
  // starts its own on it.
  void release(sqlite3* db) {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.push_back(db);
  }

  // Runs `work` on a leased connection. Results must own their data: a Statement or a view kept
  // from inside would be used after another thread may have the connection.
  template <class T>
  Result<T> withConnection(const std::function<Result<T>(sqlite3*)>& work) {
    auto db = acquire();
    if (!db.ok()) return db.error();
    Lease lease(*this, db.value());
    return work(lease.db);
  }

  // Reads in one read transaction, so that they all see the same moment.
  template <class T>
  Result<T> readTransaction(const std::function<Result<T>(sqlite3*)>& work) {
    return withConnection<T>([&](sqlite3* db) -> Result<T> {
      if (auto err = execute(db, "BEGIN"); !err.ok()) return err.error();
      Result<T> result = work(db);
      // Ending a read changes nothing: what was read is the outcome.
      ignoreFailure(execute(db, result.ok() ? "COMMIT" : "ROLLBACK"));
      return result;
    });
  }

  // The version a query finds, its columns the row id in `table`, the
  // content's length, the default path and the five of kCurrentDetails;
  // its content is copied into a new spool.
  Result<std::optional<SpooledVersion>> readSpooled(sqlite3* db, Statement& query, const char* table) {
    int code = query.step();
    if (code == SQLITE_DONE) return std::optional<SpooledVersion>();
    if (code != SQLITE_ROW) return databaseError(db, "read file");
    SpooledVersion version{query.bytes(2), std::make_shared<Spool>(folder_), readVersionDetails(query, 3)};
    if (auto err = readContent(db, table, query.integer(0), query.integer(1), *version.content); !err.ok())
      return err.error();
    return std::optional<SpooledVersion>(std::move(version));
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
    return asStatus(transact(asOutcome(work)));
  }

  // Holds `work` by reference, so the result may only be used while the caller's function is
  // alive. An error stays an error; success becomes done.
  static std::function<Result<Outcome>(sqlite3*)> asOutcome(const std::function<Status(sqlite3*)>& work) {
    return [&work](sqlite3* db) -> Result<Outcome> {
      if (auto err = work(db); !err.ok()) return err.error();
      return Outcome::done;
    };
  }

  // A change that makes the store larger: refused while the reserve is
  // released and cannot be made again, so that what it would take stays
  // for the changes that make room.
  Result<Outcome> grow(const std::function<Result<Outcome>(sqlite3*)>& work) {
    if (!remakeReserve()) return Outcome::noRoom;
    return transact(work);
  }

  // A change that makes room or takes next to none: on a full disk the
  // reserve is released for it.
  Result<Outcome> makeRoomFor(const std::function<Result<Outcome>(sqlite3*)>& work) {
    Result<Outcome> result = transact(work);
    if (!result.ok() || result.value() != Outcome::noRoom) return result;
    releaseReserve();
    return transact(work);
  }

  Status makeRoom(const std::function<Status(sqlite3*)>& work) {
    return asStatus(makeRoomFor(asOutcome(work)));
  }

  // Whether the reserve is there, made again now if it was released.
  bool remakeReserve() {
    std::lock_guard<std::mutex> lock(reserveMutex_);
    if (reserveHeld_) return true;
    int fd = ::open(reservePath_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool made = ::posix_fallocate(fd, 0, kReserveBytes) == 0 && ::fsync(fd) == 0;
    ::close(fd);
    if (!made) {
      ::unlink(reservePath_.c_str());
      return false;
    }
    reserveHeld_ = true;
    return true;
  }

  void releaseReserve() {
    std::lock_guard<std::mutex> lock(reserveMutex_);
    ::unlink(reservePath_.c_str());
    reserveHeld_ = false;
  }

  static Result<bool> hasFile(sqlite3* db, AccountId account, const std::string& key) {
    Statement query(db, "SELECT 1 FROM files WHERE account_id = ? AND key = ?");
    query.bind(1, account);
    query.bindBlob(2, key);
    auto found = findRow<bool>(db, query, "find file", [](Statement&) { return true; });
    if (!found.ok()) return found.error();
    return found.value().has_value();
  }

  // What the account holds, leaving out the file `except` when it is not
  // null. length() of a blob reads only its row's header, not the content.
  // The account's files, and the bytes of their current and kept versions.
  static Result<Usage> accountUsage(sqlite3* db, AccountId account) {
    Statement query(db,
                    "SELECT count(*), coalesce(sum(length(data)), 0) + "
                    "(SELECT coalesce(sum(v.size), 0) FROM file_versions v JOIN files f ON v.file_id = f.id "
                    "WHERE f.account_id = ?1) FROM files WHERE account_id = ?1");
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
    Statement dropped(db,
                      "SELECT (SELECT coalesce(sum(size), 0) FROM file_versions WHERE file_id = ?1 AND version <= ?2)"
                      " + (SELECT coalesce(sum(length(data)), 0) FROM files WHERE id = ?1 AND version <= ?2)");
    dropped.bind(1, id);
    dropped.bind(2, oldestKept);
    auto droppedBytes = findRow<std::int64_t>(db, dropped, "count old versions",
                                              [](Statement& row) { return row.integer(0); });
    if (!droppedBytes.ok()) return droppedBytes.error();
    std::uint64_t kept = static_cast<std::uint64_t>(usage.value().bytes - droppedBytes.value().value_or(0));
    return kept + bytes <= quota.maxBytes;
  }

  // Applies the schema steps this database has not had yet.
  static Status upgradeSchema(sqlite3* db) {
    Statement query(db, "PRAGMA user_version");
    if (query.step() != SQLITE_ROW) return databaseError(db, "read schema version");
    std::int64_t done = query.integer(0);
    constexpr std::int64_t kSteps = std::size(kSchemaSteps);
    for (std::int64_t step = done; step < kSteps; ++step) {
      if (auto err = execute(db, kSchemaSteps[step]); !err.ok()) return err;
    }
    if (done >= kSteps) return Status::success();
    return execute(db, ("PRAGMA user_version = " + std::to_string(kSteps)).c_str());
  }

  // A parameter never bound is NULL: new statements start that way, and ~Statement clears the
  // bindings before a reuse.
  static void bindMode(Statement& statement, int index, const std::optional<unsigned>& mode) {
    if (mode) statement.bind(index, static_cast<std::int64_t>(*mode));
  }

  // The five columns of kCurrentDetails from `first` on.
  static VersionDetails readVersionDetails(Statement& row, int first) {
    VersionDetails details;
    // The order here must match kCurrentDetails and the column lists written out in storedVersion
    // and readVersions.
    details.version = row.integer(first);
    details.sha256 = row.bytes(first + 1);
    details.size = row.integer(first + 2);
    details.modified = row.integer(first + 3);
    if (!row.isNull(first + 4)) details.mode = static_cast<unsigned>(row.integer(first + 4));
    return details;
  }

  static Result<std::optional<std::vector<VersionDetails>>> readVersions(sqlite3* db, AccountId account,
                                                                         const std::string& key) {
    Statement current(db, "SELECT id, " + kCurrentDetails + " FROM files WHERE account_id = ? AND key = ?");
    current.bind(1, account);
    current.bindBlob(2, key);
    int code = current.step();
    if (code == SQLITE_DONE) return std::optional<std::vector<VersionDetails>>();
    if (code != SQLITE_ROW) return databaseError(db, "find file");
    std::vector<VersionDetails> versions = {readVersionDetails(current, 1)};
    Statement kept(db,
                   "SELECT version, sha256, size, modified, mode FROM file_versions "
                   "WHERE file_id = ? ORDER BY version DESC");
    kept.bind(1, current.integer(0));
    while ((code = kept.step()) == SQLITE_ROW) versions.push_back(readVersionDetails(kept, 0));
    if (code != SQLITE_DONE) return databaseError(db, "list file versions");
    return std::optional<std::vector<VersionDetails>>(std::move(versions));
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

  // A null `kept` ends every session of the account; otherwise the one with that hash stays. The
  // two SQL texts are cached as separate statements.
  static Status deleteSessions(sqlite3* db, AccountId account, const std::string* kept) {
    Statement remove(db, kept ? "DELETE FROM sessions WHERE account_id = ? AND token_hash <> ?"
                              : "DELETE FROM sessions WHERE account_id = ?");
    remove.bind(1, account);
    if (kept) remove.bindBlob(2, *kept);
    return run(db, remove, "end sessions");
  }

  // An unknown account changes no row and still succeeds, since run looks only at the step's code.
  static Status setPasswordHash(sqlite3* db, AccountId account, const std::string& passwordHash) {
    Statement update(db, "UPDATE accounts SET password_hash = ? WHERE id = ?");
    update.bindText(1, passwordHash);
    update.bind(2, account);
    return run(db, update, "set password");
  }

  // "data/store.db" gives "data", and a bare "store.db" gives ".", since its parent path is empty.
  static std::string folderOf(const std::string& path) {
    std::string folder = std::filesystem::path(path).parent_path().string();
    return folder.empty() ? "." : folder;
  }

  std::string path_;
  std::string reservePath_;
  std::string folder_;  // where the spools of content read out go
  std::mutex writing_;
  std::mutex mutex_;
  std::vector<sqlite3*> idle_;
  std::mutex reserveMutex_;
  bool reserveHeld_ = false;
};

// SQLite makes the database with the process's umask, and its -wal and -shm
// files with the database's mode. Made here first, all three are the
// service user's alone, whatever folder they are in.
Status makePrivateFile(const std::string& path) {
  // Without O_TRUNC an existing database keeps its bytes, and its mode too, as 0600 applies only
  // to a new file. This must happen before SQLite opens the file: closing any descriptor of it
  // drops the POSIX locks the process holds on it.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Error{"database " + path + ": " + systemReason(errno)};
  ::close(fd);
  return Status::success();
}

}  // namespace

Result<std::unique_ptr<Store>> openSqliteStore(const std::string& path) {
  if (auto err = makePrivateFile(path); !err.ok()) return err.error();
  auto store = std::make_unique<SqliteStore>(path);
  if (auto err = store->createSchema(); !err.ok()) return err.error();
  store->holdReserve();
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace server
