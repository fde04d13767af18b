// Prepared statements on a SQLite connection, kept per connection for the
// next use of the same SQL (preparing costs more than running most of
// them), and the small helpers every SQLite file of the store runs them with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "platform/error.hpp"

namespace server {

// "database: DOING: " and SQLite's reason.
Error databaseError(sqlite3* db, const std::string& doing);

// Runs SQL that returns no rows, perhaps several statements.
Status execute(sqlite3* db, const char* sql);
// Runs one statement that returns no rows, kept prepared as a Statement is:
// for those run at every request (BEGIN, COMMIT), which execute would parse
// each time.
Status executeKept(sqlite3* db, const char* sql);

bool isFull(int code);
bool isConstraintFailure(int code);

// Closes a connection with its kept statements.
void closeConnection(sqlite3* db);

// Whether a statement of the connection found the disk full since the flag
// was last cleared. Kept apart from the connection's last error, which the
// reset of any later statement clears.
bool& foundFull(sqlite3* db);

struct StatementCache;

class Statement {
 public:
  Statement(sqlite3* db, const char* sql);
  Statement(sqlite3* db, const std::string& sql) : Statement(db, sql.c_str()) {}
  // Reset, which ends its read, and unbound, since the bound bytes are the
  // caller's, it goes back to the connection's cache.
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void bind(int index, std::int64_t value) { sqlite3_bind_int64(statement_, index, value); }
  void bind(int index, const std::optional<std::int64_t>& value) {
    if (value) bind(index, *value);
  }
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
  int step();
  std::int64_t integer(int column) { return sqlite3_column_int64(statement_, column); }
  bool isNull(int column) { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
  std::string bytes(int column);
  // The column's bytes where SQLite keeps them: until the next step or reset.
  std::string_view view(int column);

 private:
  std::string sql_;
  StatementCache* cache_;
  sqlite3_stmt* statement_ = nullptr;
};

// Runs a statement that returns no rows.
Status run(sqlite3* db, Statement& statement, const std::string& doing);

// The row a query finds, made into a T by `read`, or nullopt when it finds none.
template <class T, class Read>
Result<std::optional<T>> findRow(sqlite3* db, Statement& query, const std::string& doing, Read read) {
  int code = query.step();
  if (code == SQLITE_DONE) return std::optional<T>();
  if (code != SQLITE_ROW) return databaseError(db, doing);
  return std::optional<T>(read(query));
}

}  // namespace server
