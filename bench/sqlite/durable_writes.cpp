// The reference for the service's small writes: one connection committing
// one 4 KiB row per transaction, durably (WAL, synchronous=FULL), for a
// number of seconds. Prints the commits per second.
//
//   durable_writes DATABASE SECONDS
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: durable_writes DATABASE SECONDS\n");
    return 2;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open(argv[1], &db) != SQLITE_OK) {
    std::fprintf(stderr, "durable_writes: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  // The table stays in the database between runs, so a second run on the same file adds to the
  // rows of the first.
  const char* setup =
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
      "CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, data BLOB NOT NULL);";
  if (sqlite3_exec(db, setup, nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "durable_writes: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t (data) VALUES (?)", -1, &insert, nullptr);
  // The row lives until main returns, so SQLITE_STATIC can hand SQLite the pointer without a copy
  // for each insert.
  std::string row(4096, 'x');
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[2]));
  auto start = std::chrono::steady_clock::now();
  long commits = 0;
  while (std::chrono::steady_clock::now() < end) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_bind_blob(insert, 1, row.data(), static_cast<int>(row.size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) {
      std::fprintf(stderr, "durable_writes: %s\n", sqlite3_errmsg(db));
      return 1;
    }
    // A statement that has been stepped refuses new bindings until it is reset, so the next
    // round's bind depends on this.
    sqlite3_reset(insert);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "durable_writes: %s\n", sqlite3_errmsg(db));
      return 1;
    }
    ++commits;
  }
  // The clock is checked only between transactions, so the last one may end after the limit.
  // Dividing by the time really taken accounts for that: 5000 commits in 2.5 seconds print 2000.
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.0f\n", commits / seconds);
  // The statement goes first because sqlite3_close refuses a connection that still has unfinalized
  // statements.
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return 0;
}
