#include "server/store/sqlite/sqlite_statement.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace server {

// The statements of one connection not in use now. A connection is used by
// one thread at a time, so its cache needs no lock; the map of caches has one.
struct StatementCache {
  ~StatementCache() {
    for (auto& [sql, statements] : idle) {
      for (sqlite3_stmt* statement : statements) sqlite3_finalize(statement);
    }
  }
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>> idle;
  bool foundFull = false;
};

namespace {

std::mutex& cachesMutex() {
  static std::mutex instance;
  return instance;
}

std::unordered_map<sqlite3*, std::unique_ptr<StatementCache>>& caches() {
  static std::unordered_map<sqlite3*, std::unique_ptr<StatementCache>> instance;
  return instance;
}

// Connections closed so far, counted under the lock of the map.
std::atomic<std::uint64_t>& closings() {
  static std::atomic<std::uint64_t> count{0};
  return count;
}

StatementCache& cacheOf(sqlite3* db) {
  // The cache this thread found last, taken again without the lock that
  // every thread would wait for at every statement; only while no
  // connection has closed since, for a new one may get a closed one's
  // address.
  thread_local sqlite3* lastDb = nullptr;
  thread_local StatementCache* lastCache = nullptr;
  thread_local std::uint64_t lastClosings = 0;
  if (db == lastDb && closings().load() == lastClosings) return *lastCache;
  std::lock_guard<std::mutex> lock(cachesMutex());
  auto& cache = caches()[db];
  if (!cache) cache = std::make_unique<StatementCache>();
  lastDb = db;
  lastCache = cache.get();
  lastClosings = closings().load();
  return *cache;
}

}  // namespace

Error databaseError(sqlite3* db, const std::string& doing) {
  return Error{"database: " + doing + ": " + sqlite3_errmsg(db)};
}

Status execute(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return Status::success();
  Error error{std::string("database: ") + (message ? message : sqlite3_errmsg(db))};
  sqlite3_free(message);
  return error;
}

Status executeKept(sqlite3* db, const char* sql) {
  Statement statement(db, sql);
  if (statement.step() == SQLITE_DONE) return Status::success();
  return Error{std::string("database: ") + sqlite3_errmsg(db)};
}

bool isFull(int code) { return (code & 0xff) == SQLITE_FULL; }
bool isConstraintFailure(int code) { return (code & 0xff) == SQLITE_CONSTRAINT; }

void closeConnection(sqlite3* db) {
  {
    std::lock_guard<std::mutex> lock(cachesMutex());
    ++closings();
    caches().erase(db);
  }
  sqlite3_close(db);
}

bool& foundFull(sqlite3* db) { return cacheOf(db).foundFull; }

Statement::Statement(sqlite3* db, const char* sql) : sql_(sql), cache_(&cacheOf(db)) {
  auto found = cache_->idle.find(sql_);
  if (found != cache_->idle.end() && !found->second.empty()) {
    statement_ = found->second.back();
    found->second.pop_back();
    return;
  }
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement_, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement_);
    statement_ = nullptr;
  }
}

Statement::~Statement() {
  if (!statement_) return;
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
  cache_->idle[sql_].push_back(statement_);
}

int Statement::step() {
  int code = statement_ ? sqlite3_step(statement_) : SQLITE_ERROR;
  if (isFull(code)) cache_->foundFull = true;
  return code;
}

std::string_view Statement::view(int column) {
  const void* data = sqlite3_column_blob(statement_, column);
  int size = sqlite3_column_bytes(statement_, column);
  if (!data || size <= 0) return {};
  return std::string_view(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::string Statement::bytes(int column) { return std::string(view(column)); }

Status run(sqlite3* db, Statement& statement, const std::string& doing) {
  if (statement.step() != SQLITE_DONE) return databaseError(db, doing);
  return Status::success();
}

}  // namespace server
