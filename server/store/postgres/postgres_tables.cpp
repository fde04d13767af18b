/*
 * Reads and writes the PostgreSQL store's tables whole, as typed rows, over one connection of its
 * own. openPostgresTables connects and prepares the chunk statements; the caller then begins a
 * read or a write, passes rows out through sinks or in through add, and commits or ends. A file's
 * or kept version's row holds facts about its content, while the bytes go through readChunks and
 * writeChunks under the file's id and version. After the last add, continueIds brings the id
 * sequences and the accounts' totals into line with the rows.
 */
#include "server/store/postgres/postgres_chunks.hpp"
#include "server/store/postgres/postgres_connection.hpp"
#include "server/store/postgres/postgres_migrations.hpp"
#include "server/store/store_tables.hpp"

namespace server {
namespace {

using postgres::bytes;
using postgres::Connection;
using postgres::integer;
using postgres::Rows;
using postgres::text;

// The methods that read or add rows begin no transaction themselves, so the caller puts beginRead
// or beginWrite before them.
class PostgresTables : public StoreTables {
 public:
  explicit PostgresTables(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}
  // The body runs before connection_ is destroyed, so an object dropped halfway can still roll
  // back.
  ~PostgresTables() override { end(); }

  // REPEATABLE READ makes every statement see the snapshot taken by the transaction's first query.
  // The tables, and each content, are read by separate statements, so without it a row could name
  // a version that was replaced before its chunks were read.
  Status beginRead() override {
    return connection_->execute("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", "begin");
  }
  Status beginWrite() override { return connection_->execute("BEGIN", "begin"); }
  Status commit() override { return connection_->execute("COMMIT", "commit"); }
  void end() override {
    // Only a clean-up: whatever failed has been reported already.
    if (!connection_->reusable()) ignoreFailure(connection_->execute("ROLLBACK", "roll back"));
  }

  Status accounts(const RowSink<AccountRow>& sink) override {
    return each("SELECT id, email, email_key, password_hash, created_at FROM accounts ORDER BY id",
                "read accounts", [&](const Rows& rows, int i) {
                  return sink(AccountRow{rows.integer(i, 0), rows.bytes(i, 1), rows.bytes(i, 2),
                                         rows.bytes(i, 3), rows.integer(i, 4)});
                });
  }
  // SessionRow has no field for seq and add does not set it, so the order in which rows reach the
  // sink is all that remains of it.
  Status sessions(const RowSink<SessionRow>& sink) override {
    return each("SELECT token_hash, account_id, created_at FROM sessions ORDER BY seq", "read sessions",
                [&](const Rows& rows, int i) {
                  return sink(SessionRow{rows.bytes(i, 0), rows.integer(i, 1), rows.integer(i, 2)});
                });
  }
  Status resetTokens(const RowSink<ResetTokenRow>& sink) override {
    return each("SELECT token_hash, account_id, expires_at FROM reset_tokens ORDER BY token_hash",
                "read reset tokens", [&](const Rows& rows, int i) {
                  return sink(ResetTokenRow{rows.bytes(i, 0), rows.integer(i, 1), rows.integer(i, 2)});
                });
  }
  // Content is read one file at a time, after the list of files is whole.
  Status files(const RowSink<FileRow>& sink) override {
    return each(
        "SELECT id, account_id, key, default_path, size, version, sha256, modified, mode, generation "
        "FROM files ORDER BY id",
        "read files", [&](const Rows& rows, int i) -> Status {
          // Column 4, the size, has no field in the row: the empty braces stand for the content,
          // filled below, and the size goes to readChunks.
          FileRow row{rows.integer(i, 0),
                      rows.integer(i, 1),
                      rows.bytes(i, 2),
                      rows.bytes(i, 3),
                      {},
                      rows.integer(i, 5),
                      rows.bytes(i, 6),
                      rows.integer(i, 7),
                      optionalInteger(rows, i, 8),
                      rows.bytes(i, 9)};
          auto collect = [&](std::string_view chunk) -> Status {
            row.content.append(chunk);
            return Status::success();
          };
          postgres::ContentOf of{row.id, row.version};
          if (auto err = postgres::readChunks(*connection_, of, rows.integer(i, 4), collect); !err.ok()) {
            return err;
          }
          return sink(row);
        });
  }

  Status versions(const RowSink<VersionRow>& sink) override {
    return each(
        "SELECT file_id, version, size, sha256, modified, mode FROM file_versions "
        "ORDER BY file_id, version",
        "read file versions", [&](const Rows& rows, int i) -> Status {
          VersionRow row{rows.integer(i, 0), rows.integer(i, 1), {},
                         rows.bytes(i, 3),   rows.integer(i, 4), optionalInteger(rows, i, 5)};
          auto collect = [&](std::string_view chunk) -> Status {
            row.content.append(chunk);
            return Status::success();
          };
          // A kept version is addressed as a current content is, by file id and version number.
          postgres::ContentOf of{row.fileId, row.version};
          if (auto err = postgres::readChunks(*connection_, of, rows.integer(i, 2), collect); !err.ok())
            return err;
          return sink(row);
        });
  }

  Status wrappedKeys(const RowSink<WrappedKeyRow>& sink) override {
    return each("SELECT account_id, wrapped, revision FROM wrapped_keys ORDER BY account_id",
                "read wrapped keys", [&](const Rows& rows, int i) {
                  return sink(WrappedKeyRow{rows.integer(i, 0), rows.bytes(i, 1), rows.integer(i, 2)});
                });
  }

  Status add(const AccountRow& row) override {
    return run(
        "INSERT INTO accounts (id, email, email_key, password_hash, created_at) VALUES ($1, $2, $3, $4, $5)",
        {integer(row.id), bytes(row.email), bytes(row.emailKey), text(row.passwordHash),
         integer(row.createdAt)},
        "add account");
  }
  Status add(const SessionRow& row) override {
    return run("INSERT INTO sessions (token_hash, account_id, created_at) VALUES ($1, $2, $3)",
               {bytes(row.tokenHash), integer(row.account), integer(row.createdAt)}, "add session");
  }
  Status add(const ResetTokenRow& row) override {
    return run("INSERT INTO reset_tokens (token_hash, account_id, expires_at) VALUES ($1, $2, $3)",
               {bytes(row.tokenHash), integer(row.account), integer(row.expiresAt)}, "add reset token");
  }
  // The size column is taken from the content itself, so files() later passes readChunks the
  // length that was written. If writing the chunks fails, the row already inserted stays part of
  // the open transaction until that is rolled back.
  Status add(const FileRow& row) override {
    if (auto err = run(
            "INSERT INTO files (id, account_id, key, default_path, size, version, sha256, modified, mode, "
            "generation) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
            {integer(row.id), integer(row.account), bytes(row.key), bytes(row.defaultPath),
             integer(static_cast<std::int64_t>(row.content.size())), integer(row.version), text(row.sha256),
             integer(row.modified), optional(row.mode), text(row.generation)},
            "add file");
        !err.ok()) {
      return err;
    }
    auto written = postgres::writeChunks(*connection_, {row.id, row.version}, row.content);
    if (!written.ok()) return written.error();
    return Status::success();
  }
  Status add(const VersionRow& row) override {
    if (auto err = run("INSERT INTO file_versions (file_id, version, sha256, size, modified, mode) "
                       "VALUES ($1, $2, $3, $4, $5, $6)",
                       {integer(row.fileId), integer(row.version), text(row.sha256),
                        integer(static_cast<std::int64_t>(row.content.size())), integer(row.modified),
                        optional(row.mode)},
                       "add file version");
        !err.ok()) {
      return err;
    }
    auto written = postgres::writeChunks(*connection_, {row.fileId, row.version}, row.content);
    if (!written.ok()) return written.error();
    return Status::success();
  }
  Status add(const WrappedKeyRow& row) override {
    return run("INSERT INTO wrapped_keys (account_id, wrapped, revision) VALUES ($1, $2, $3)",
               {integer(row.account), bytes(row.text), integer(row.revision)}, "add wrapped key");
  }
  // Rows added with explicit ids do not advance a table's sequence, so without this step the next
  // id the database gives out could collide with a copied one.
  Status continueIds() override {
    for (const char* table : {"accounts", "files"}) {
      // The false makes the next id the very number set: with a highest id of 41 the sequence is
      // set to 42 and gives out 42, where true would go on to 43. An empty table gives 0 + 1, so
      // numbering starts at 1. A table's name cannot be a $ parameter, so it is put into the text,
      // from the fixed list above.
      std::string sql = std::string("SELECT setval(pg_get_serial_sequence('") + table +
                        "', 'id'), coalesce(max(id), 0) + 1, false) FROM " + table;
      if (auto err = run(sql.c_str(), {}, "number on after the copied ids"); !err.ok()) return err;
    }
    // add(AccountRow) leaves the account's totals out, so this too has to wait until the files and
    // versions are in.
    return run(postgres::countUsageSql(), {}, "count the copied accounts' files and bytes");
  }

 private:
  static std::optional<std::int64_t> optionalInteger(const Rows& rows, int row, int column) {
    if (rows.isNull(row, column)) return std::nullopt;
    return rows.integer(row, column);
  }
  static postgres::Param optional(const std::optional<std::int64_t>& value) {
    return value ? integer(*value) : postgres::null();
  }

  Status run(const char* sql, const std::vector<postgres::Param>& params, const std::string& doing) {
    auto rows = connection_->query(sql, params, doing);
    if (!rows.ok()) return rows.error();
    return Status::success();
  }

  // The result is whole before the first row is handed over, which leaves the connection free for
  // take to run statements of its own, as files() and versions() do for chunks. The first failure
  // of take ends the loop and is returned; a result without rows is a success.
  Status each(const char* sql, const std::string& doing,
              const std::function<Status(const Rows&, int)>& take) {
    auto rows = connection_->query(sql, {}, doing);
    if (!rows.ok()) return rows.error();
    for (int i = 0; i < rows.value().count(); ++i) {
      if (auto err = take(rows.value(), i); !err.ok()) return err;
    }
    return Status::success();
  }

  std::unique_ptr<Connection> connection_;
};

}  // namespace

Result<std::unique_ptr<StoreTables>> openPostgresTables(const std::string& url) {
  auto connection = Connection::open(url, postgres::kLongTimeout);
  if (!connection.ok()) return connection.error();
  // Prepared statements belong to the session that made them, so each new connection needs its
  // own.
  if (auto err = postgres::prepareChunkStatements(*connection.value()); !err.ok()) return err.error();
  return std::unique_ptr<StoreTables>(new PostgresTables(std::move(connection.value())));
}

}  // namespace server
