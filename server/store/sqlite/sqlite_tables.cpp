/*
 * Reads and writes a whole store table by table over one SQLite connection. A caller opens a
 * transaction with beginRead or beginWrite, takes rows through the sinks or hands rows to add, and
 * finishes with commit or end. Content lies apart from the rows that own it, so files and versions
 * fetch it through contentOf, and their adds store it first through addContent to have an id to
 * point to. copyInto works differently: it copies the database page by page, then pulls the
 * content files into the copy.
 */
#include <string>
#include <vector>

#include <sqlite3.h>

#include "server/store/sqlite/sqlite_content_files.hpp"
#include "server/store/store_tables.hpp"

namespace server {
namespace {

// Long enough for a running service ahead of us to finish its write.
constexpr int kBusyTimeoutMs = 30000;

// Owns the connection it is given and closes it when destroyed. files_ looks for content files by
// the path of this database, also while copyInto is filling another one.
class SqliteTables : public StoreTables {
 public:
  SqliteTables(sqlite3* db, const std::string& path) : db_(db), files_(ContentFiles::folderOf(path)) {}
  ~SqliteTables() override {
    end();
    sqlite3_close(db_);
  }

  // A plain BEGIN takes no snapshot yet: SQLite fixes it at the first read, and later reads in the
  // transaction see that same state.
  Status beginRead() override { return execute("BEGIN", "begin"); }
  // The write lock is taken here and not at the first insert, so waiting for another writer, for
  // up to kBusyTimeoutMs, happens before any row is added.
  Status beginWrite() override { return execute("BEGIN IMMEDIATE", "begin"); }
  Status commit() override { return execute("COMMIT", "commit"); }
  // Autocommit is off only while a transaction is open, so a call after a successful commit does
  // nothing, and the destructor can call this whether or not one is open.
  void end() override {
    // Only a clean-up: whatever failed has been reported already.
    if (!sqlite3_get_autocommit(db_)) ignoreFailure(execute("ROLLBACK", "roll back"));
  }

  Status accounts(const RowSink<AccountRow>& sink) override {
    return each("SELECT id, email, email_key, password_hash, created_at FROM accounts ORDER BY id",
                "read accounts", [&](sqlite3_stmt* row) {
                  return sink(AccountRow{integer(row, 0), bytes(row, 1), bytes(row, 2), bytes(row, 3),
                                         integer(row, 4)});
                });
  }
  Status sessions(const RowSink<SessionRow>& sink) override {
    return each("SELECT token_hash, account_id, created_at FROM sessions ORDER BY rowid", "read sessions",
                [&](sqlite3_stmt* row) {
                  return sink(SessionRow{bytes(row, 0), integer(row, 1), integer(row, 2)});
                });
  }
  Status resetTokens(const RowSink<ResetTokenRow>& sink) override {
    return each("SELECT token_hash, account_id, expires_at FROM reset_tokens ORDER BY token_hash",
                "read reset tokens", [&](sqlite3_stmt* row) {
                  return sink(ResetTokenRow{bytes(row, 0), integer(row, 1), integer(row, 2)});
                });
  }
  // Content is in the table `contents`, which each file and kept version
  // points to, or in the content file that its row names.
  Status files(const RowSink<FileRow>& sink) override {
    return each(
        "SELECT f.id, f.account_id, f.key, f.default_path, c.data, f.version, f.sha256, f.modified, "
        "f.mode, f.generation, c.file, f.size FROM files f JOIN contents c ON c.id = f.content_id "
        "ORDER BY f.id",
        "read files", [&](sqlite3_stmt* row) -> Status {
          // The numbers are positions in the SELECT above: 4 is c.data, 10 is c.file and 11 is
          // f.size. A column put in the middle of the list shifts them and the ones below.
          auto content = contentOf(row, 4, 10, 11);
          if (!content.ok()) return content.error();
          return sink(FileRow{integer(row, 0), integer(row, 1), bytes(row, 2), bytes(row, 3),
                              std::move(content.value()), integer(row, 5), bytes(row, 6), integer(row, 7),
                              optionalInteger(row, 8), bytes(row, 9)});
        });
  }
  Status versions(const RowSink<VersionRow>& sink) override {
    return each(
        "SELECT v.file_id, v.version, c.data, v.sha256, v.modified, v.mode, c.file, v.size "
        "FROM file_versions v JOIN contents c ON c.id = v.content_id ORDER BY v.file_id, v.version",
        "read file versions", [&](sqlite3_stmt* row) -> Status {
          auto content = contentOf(row, 2, 6, 7);
          if (!content.ok()) return content.error();
          return sink(VersionRow{integer(row, 0), integer(row, 1), std::move(content.value()), bytes(row, 3),
                                 integer(row, 4), optionalInteger(row, 5)});
        });
  }

  Status wrappedKeys(const RowSink<WrappedKeyRow>& sink) override {
    return each("SELECT account_id, wrapped, revision FROM wrapped_keys ORDER BY account_id",
                "read wrapped keys", [&](sqlite3_stmt* row) {
                  return sink(WrappedKeyRow{integer(row, 0), bytes(row, 1), integer(row, 2)});
                });
  }

  // SQLite's online backup in one step, so that it reads within the open
  // transaction; the copy then leaves WAL mode, to be one file alone.
  Status copyInto(const std::string& path) override {
    sqlite3* copy = nullptr;
    int code = sqlite3_open_v2(path.c_str(), &copy, SQLITE_OPEN_READWRITE, nullptr);
    // The message is built before the close, because sqlite3_errmsg reads from the connection. A
    // failed open can still leave a handle to be closed, and closing a null one does nothing.
    auto failed = [&](const std::string& doing) {
      Error error{"database " + path + ": " + doing + ": " + (copy ? sqlite3_errmsg(copy) : "cannot open")};
      sqlite3_close(copy);
      return error;
    };
    if (code != SQLITE_OK) return failed("open");
    sqlite3_backup* backup = sqlite3_backup_init(copy, "main", db_, "main");
    if (!backup) return failed("copy");
    code = sqlite3_backup_step(backup, -1);
    // Called even when the step failed, since it frees the backup. A busy or locked step does not
    // show in its result, so both codes are checked.
    int finished = sqlite3_backup_finish(backup);
    if (code != SQLITE_DONE || finished != SQLITE_OK) return failed("copy");
    // The copy is one file alone: content kept in files goes into its rows.
    if (auto err = inlineContentFiles(copy); !err.ok()) {
      sqlite3_close(copy);
      return Error{"database " + path + ": " + err.error().text};
    }
    // Comes after the content is inlined and committed: SQLite cannot leave WAL mode inside a
    // transaction, and leaving it folds the log into the database file.
    if (sqlite3_exec(copy, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr) != SQLITE_OK) {
      return failed("leave WAL mode");
    }
    sqlite3_stmt* check = nullptr;
    if (sqlite3_prepare_v2(copy, "PRAGMA integrity_check", -1, &check, nullptr) != SQLITE_OK) {
      return failed("integrity check");
    }
    std::string verdict;
    // integrity_check answers with the single row "ok" or with rows that describe problems, so the
    // first row is enough to decide. No row at all leaves the verdict empty, which counts as a
    // failure.
    if (sqlite3_step(check) == SQLITE_ROW) verdict = bytes(check, 0);
    sqlite3_finalize(check);
    if (verdict != "ok") {
      sqlite3_close(copy);
      return Error{"database " + path +
                   ": the integrity check of the copy found: " + (verdict.empty() ? "no answer" : verdict)};
    }
    if (sqlite3_close(copy) != SQLITE_OK) return Error{"database " + path + ": cannot close the copy"};
    return Status::success();
  }

  Status add(const AccountRow& row) override {
    return insert(
        "INSERT INTO accounts (id, email, email_key, password_hash, created_at) VALUES (?, ?, ?, ?, ?)",
        "add account", [&](sqlite3_stmt* s) {
          sqlite3_bind_int64(s, 1, row.id);
          bindText(s, 2, row.email);
          bindText(s, 3, row.emailKey);
          bindText(s, 4, row.passwordHash);
          sqlite3_bind_int64(s, 5, row.createdAt);
        });
  }
  Status add(const SessionRow& row) override {
    return insert("INSERT INTO sessions (token_hash, account_id, created_at) VALUES (?, ?, ?)", "add session",
                  [&](sqlite3_stmt* s) {
                    bindBlob(s, 1, row.tokenHash);
                    sqlite3_bind_int64(s, 2, row.account);
                    sqlite3_bind_int64(s, 3, row.createdAt);
                  });
  }
  Status add(const ResetTokenRow& row) override {
    return insert("INSERT INTO reset_tokens (token_hash, account_id, expires_at) VALUES (?, ?, ?)",
                  "add reset token", [&](sqlite3_stmt* s) {
                    bindBlob(s, 1, row.tokenHash);
                    sqlite3_bind_int64(s, 2, row.account);
                    sqlite3_bind_int64(s, 3, row.expiresAt);
                  });
  }
  Status add(const FileRow& row) override {
    // The content goes in first because the files row needs its id. If the insert after it fails,
    // the content row stays until the caller's transaction is rolled back.
    auto content = addContent(row.content, "add file");
    if (!content.ok()) return content.error();
    return insert(
        "INSERT INTO files (id, account_id, key, default_path, content_id, version, sha256, size, "
        "modified, mode, generation) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        "add file", [&](sqlite3_stmt* s) {
          sqlite3_bind_int64(s, 1, row.id);
          sqlite3_bind_int64(s, 2, row.account);
          bindBlob(s, 3, row.key);
          bindBlob(s, 4, row.defaultPath);
          sqlite3_bind_int64(s, 5, content.value());
          sqlite3_bind_int64(s, 6, row.version);
          bindText(s, 7, row.sha256);
          sqlite3_bind_int64(s, 8, static_cast<std::int64_t>(row.content.size()));
          sqlite3_bind_int64(s, 9, row.modified);
          bindOptional(s, 10, row.mode);
          bindText(s, 11, row.generation);
        });
  }
  Status add(const VersionRow& row) override {
    auto content = addContent(row.content, "add file version");
    if (!content.ok()) return content.error();
    return insert(
        "INSERT INTO file_versions (file_id, version, content_id, sha256, size, modified, mode) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        "add file version", [&](sqlite3_stmt* s) {
          sqlite3_bind_int64(s, 1, row.fileId);
          sqlite3_bind_int64(s, 2, row.version);
          sqlite3_bind_int64(s, 3, content.value());
          bindText(s, 4, row.sha256);
          sqlite3_bind_int64(s, 5, static_cast<std::int64_t>(row.content.size()));
          sqlite3_bind_int64(s, 6, row.modified);
          bindOptional(s, 7, row.mode);
        });
  }
  Status add(const WrappedKeyRow& row) override {
    return insert("INSERT INTO wrapped_keys (account_id, wrapped, revision) VALUES (?, ?, ?)",
                  "add wrapped key", [&](sqlite3_stmt* s) {
                    sqlite3_bind_int64(s, 1, row.account);
                    bindBlob(s, 2, row.text);
                    sqlite3_bind_int64(s, 3, row.revision);
                  });
  }
  // SQLite numbers on from the largest id by itself.
  Status continueIds() override { return Status::success(); }

 private:
  Error failure(const std::string& doing) const {
    return Error{"database: " + doing + ": " + sqlite3_errmsg(db_)};
  }

  Status execute(const char* sql, const std::string& doing) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return failure(doing);
    return Status::success();
  }

  static std::int64_t integer(sqlite3_stmt* row, int column) { return sqlite3_column_int64(row, column); }
  static std::optional<std::int64_t> optionalInteger(sqlite3_stmt* row, int column) {
    // sqlite3_column_int64 turns NULL into 0, so without this check a missing value and a stored 0
    // would look the same.
    if (sqlite3_column_type(row, column) == SQLITE_NULL) return std::nullopt;
    return integer(row, column);
  }
  // An unbound parameter is NULL in SQLite, so an absent value needs no call. This relies on a
  // freshly prepared statement, as insert makes: one used again would keep its old binding.
  static void bindOptional(sqlite3_stmt* s, int index, const std::optional<std::int64_t>& value) {
    if (value) sqlite3_bind_int64(s, index, *value);
  }
  static std::string bytes(sqlite3_stmt* row, int column) {
    // The blob is asked for before its length, the order SQLite advises, since a conversion can
    // change the length. NULL and a zero-length value both come back as an empty string. The bytes
    // are copied because SQLite's pointer does not outlast the next step.
    const void* data = sqlite3_column_blob(row, column);
    int size = sqlite3_column_bytes(row, column);
    if (!data || size <= 0) return {};
    return std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
  }
  // Texts the service keeps as TEXT stay TEXT, blobs stay blobs, so that
  // the copy reads back in the service exactly as the original.
  static void bindText(sqlite3_stmt* s, int index, const std::string& text) {
    // SQLITE_STATIC makes no copy: the string must stay alive and unchanged until the statement
    // has run. insert steps and finalizes before it returns, while the caller still holds the row.
    sqlite3_bind_text64(s, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
  }
  static void bindBlob(sqlite3_stmt* s, int index, const std::string& bytes) {
    sqlite3_bind_blob64(s, index, bytes.data(), bytes.size(), SQLITE_STATIC);
  }

  // Hands the rows of a query to `take` one at a time. The first failure from `take` stops the
  // walk and is returned as it is; an error from SQLite becomes a failure naming `doing`. A query
  // without rows succeeds without calling `take`.
  Status each(const char* sql, const std::string& doing, const std::function<Status(sqlite3_stmt*)>& take) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) return failure(doing);
    Status result;
    int code;
    while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
      result = take(statement);
      if (!result.ok()) break;
    }
    // After a break the code is still SQLITE_ROW, so the result is looked at first; otherwise the
    // error from `take` would be overwritten.
    if (result.ok() && code != SQLITE_DONE) result = failure(doing);
    sqlite3_finalize(statement);
    return result;
  }

  // The content of a row: its column `data`, or the file that `file` names.
  // A file removed after this read began (its version dropped since by
  // the running service) fails the copy, to be made again.
  Result<std::string> contentOf(sqlite3_stmt* row, int data, int file, int size) const {
    if (sqlite3_column_type(row, file) == SQLITE_NULL) return bytes(row, data);
    auto opened = files_.open(bytes(row, file), integer(row, size));
    if (!opened.ok()) return opened.error();
    // A result that is ok but empty means the file is gone, unlike an error in opening it.
    if (!opened.value()) {
      return Error{"content file " + bytes(row, file) +
                   " was removed while it was read (its version was "
                   "dropped meanwhile): run the copy again"};
    }
    return (*opened.value())->readWhole();
  }

  // Each content row of `copy` that names a file gets the file's bytes, in
  // one transaction of the copy's.
  Status inlineContentFiles(sqlite3* copy) {
    struct Named {
      std::int64_t id;
      std::string file;
      // The size in files, else in file_versions, else -1. Content of a current file of 5000 bytes
      // gives 5000; content held only by a kept version of 1200 bytes gives 1200 from the second
      // lookup.
      std::int64_t size;
    };
    // The list is complete and its statement finalized before the updates start, because they set
    // file to NULL and so would change the very rows the query is walking through.
    std::vector<Named> rows;
    sqlite3_stmt* named = nullptr;
    // A database from before content files has no such column: nothing to do.
    if (sqlite3_prepare_v2(copy,
                           "SELECT c.id, c.file, coalesce((SELECT size FROM files WHERE content_id = c.id), "
                           "(SELECT size FROM file_versions WHERE content_id = c.id), -1) "
                           "FROM contents c WHERE c.file IS NOT NULL",
                           -1, &named, nullptr) != SQLITE_OK) {
      return Status::success();
    }
    while (sqlite3_step(named) == SQLITE_ROW)
      rows.push_back({integer(named, 0), bytes(named, 1), integer(named, 2)});
    sqlite3_finalize(named);
    if (rows.empty()) return Status::success();
    if (sqlite3_exec(copy, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
      return Error{sqlite3_errmsg(copy)};
    // An error return inside this loop leaves the copy's transaction open; copyInto then closes
    // the connection, which rolls it back.
    for (const Named& row : rows) {
      // The copy's rows name the same files as the source's, and files_ finds them in the source's
      // folder.
      auto opened = files_.open(row.file, row.size);
      if (!opened.ok()) return opened.error();
      if (!opened.value())
        return Error{"content file " + row.file + " was removed while it was copied: run it again"};
      auto content = (*opened.value())->readWhole();
      if (!content.ok()) return content.error();
      sqlite3_stmt* update = nullptr;
      if (sqlite3_prepare_v2(copy, "UPDATE contents SET data = ?, file = NULL WHERE id = ?", -1, &update,
                             nullptr) != SQLITE_OK) {
        return Error{sqlite3_errmsg(copy)};
      }
      bindBlob(update, 1, content.value());
      sqlite3_bind_int64(update, 2, row.id);
      int code = sqlite3_step(update);
      sqlite3_finalize(update);
      if (code != SQLITE_DONE) return Error{std::string("write the copy: ") + sqlite3_errmsg(copy)};
    }
    if (sqlite3_exec(copy, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
      return Error{sqlite3_errmsg(copy)};
    return Status::success();
  }

  // A content row of its own for each file and kept version; its id.
  Result<std::int64_t> addContent(const std::string& content, const std::string& doing) {
    if (auto err = insert("INSERT INTO contents (id, data) "
                          "VALUES ((SELECT next FROM content_ids WHERE one = 1), ?)",
                          doing, [&](sqlite3_stmt* s) { bindBlob(s, 1, content); });
        !err.ok()) {
      return err.error();
    }
    // Read at once, before another insert on this connection replaces it.
    return static_cast<std::int64_t>(sqlite3_last_insert_rowid(db_));
  }

  // Prepares, binds, runs and finalizes one INSERT. Anything but SQLITE_DONE, such as a broken
  // constraint, becomes a failure, whose text is taken before the statement is finalized.
  Status insert(const char* sql, const std::string& doing, const std::function<void(sqlite3_stmt*)>& bind) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) return failure(doing);
    bind(statement);
    Status result;
    if (sqlite3_step(statement) != SQLITE_DONE) result = failure(doing);
    sqlite3_finalize(statement);
    return result;
  }

  sqlite3* db_;
  ContentFiles files_;
};

}  // namespace

// Until SqliteTables takes the handle over at the end, each failure path has to close it here.
Result<std::unique_ptr<StoreTables>> openSqliteTables(const std::string& path) {
  sqlite3* db = nullptr;
  // No SQLITE_OPEN_CREATE: a mistyped source must not become an empty store.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    Error error{"database " + path + ": " + (db ? sqlite3_errmsg(db) : "cannot open")};
    sqlite3_close(db);
    return error;
  }
  // Set before the first statement, so that a lock met from here on is waited for instead of
  // failing at once.
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // SQLite normally leaves foreign keys unchecked until a connection asks for it, and ignores this
  // setting inside a transaction, so it is made before one begins.
  if (sqlite3_exec(db, "PRAGMA foreign_keys=ON", nullptr, nullptr, nullptr) != SQLITE_OK) {
    Error error{"database " + path + ": " + sqlite3_errmsg(db)};
    sqlite3_close(db);
    return error;
  }
  return std::unique_ptr<StoreTables>(new SqliteTables(db, path));
}

}  // namespace server
