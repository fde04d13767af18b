#include "server/store/sqlite/sqlite_connection.hpp"

#include <mutex>

#include "server/store/sqlite/sqlite_schema.hpp"
#include "server/store/sqlite/sqlite_statement.hpp"

namespace server {

Result<sqlite3*> openConnection(const std::string& path, ConnectionRole role, std::uint64_t journalLimit) {
  // Counting SQLite's memory takes one lock of the whole process at every
  // allocation, which the threads that read at once then wait for; nothing
  // here reads the counts. Too late once SQLite has started, and harmless.
  static std::once_flag uncounted;
  std::call_once(uncounted, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    Error error{"database " + path + ": " + (db ? sqlite3_errmsg(db) : "cannot open")};
    sqlite3_close(db);
    return error;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  addSchemaFunctions(db);
  // FULL, not NORMAL: in WAL mode NORMAL may lose the last commits on power
  // loss, and those were already acknowledged to a client.
  // secure_delete: the pages of dropped content are overwritten, so that
  // neither the file nor its copies keep what a drop or a removal let go
  // (the versions stored before an account turned encryption on).
  std::string setup =
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON; "
      "PRAGMA secure_delete=ON; "
      "PRAGMA wal_autocheckpoint=0; PRAGMA journal_size_limit=" +
      std::to_string(journalLimit) + ";";
  // A reader that tried to write would take the writer's lock from it.
  if (role == ConnectionRole::reader) setup += " PRAGMA query_only=1;";
  if (auto err = execute(db, setup.c_str()); !err.ok()) {
    closeConnection(db);
    return err.error();
  }
  return db;
}

}  // namespace server
