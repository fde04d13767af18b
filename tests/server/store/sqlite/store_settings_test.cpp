// The settings that make an acknowledged change durable, read back from the
// SQLite store's own open connections: write-ahead logging, and commits that
// wait for the disk (synchronous FULL or stronger).
#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "platform/sha256.hpp"
#include "server/store/sqlite/sqlite_store.hpp"
#include "tests/server/spooled.hpp"
#include "tests/support/run_vorly.hpp"

namespace {

// The connections that this process opens, and has not closed, while a
// recorder lives: SQLite tells every new connection to an automatic
// extension, and its close to a trace callback.
class ConnectionRecorder {
 public:
  ConnectionRecorder() { sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(&opened)); }
  ~ConnectionRecorder() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)(void)>(&opened)); }
  ConnectionRecorder(const ConnectionRecorder&) = delete;
  ConnectionRecorder& operator=(const ConnectionRecorder&) = delete;

  static std::vector<sqlite3*> openTo(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex());
    std::vector<sqlite3*> found;
    for (sqlite3* db : connections()) {
      const char* file = sqlite3_db_filename(db, "main");
      if (file && path == file) found.push_back(db);
    }
    return found;
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<sqlite3*>& connections() {
    static std::vector<sqlite3*> all;
    return all;
  }
  static int opened(sqlite3* db, char**, const sqlite3_api_routines*) {
    {
      std::lock_guard<std::mutex> lock(mutex());
      connections().push_back(db);
    }
    sqlite3_trace_v2(db, SQLITE_TRACE_CLOSE, &closed, nullptr);
    return SQLITE_OK;
  }
  static int closed(unsigned, void*, void* db, void*) {
    std::lock_guard<std::mutex> lock(mutex());
    std::erase(connections(), static_cast<sqlite3*>(db));
    return 0;
  }
};

// The first column of the first row the statement gives, as text.
std::string pragma(sqlite3* db, const char* sql) {
  std::string value;
  auto first = [](void* into, int columns, char** values, char**) {
    if (columns > 0 && values[0] && static_cast<std::string*>(into)->empty())
      *static_cast<std::string*>(into) = values[0];
    return 0;
  };
  EXPECT_EQ(sqlite3_exec(db, sql, first, &value, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  return value;
}

TEST(StoreSettingsTest, EveryConnectionLogsAheadAndCommitsToTheDisk) {
  ConnectionRecorder recorder;
  testing_support::TempDir data;
  std::string path = data.path() + "/vorly.db";
  auto opened = server::openSqliteStore(path);
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  server::Store& store = *opened.value();
  // Several threads at once, so that the store opens several connections.
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&store, &data, i] {
      const std::string folder = data.path();
      std::string email = "user" + std::to_string(i) + "@example.org";
      EXPECT_TRUE(store.createAccount(email, email, "hash", "token" + std::to_string(i)).ok());
      auto account = store.accountByEmail(email);
      ASSERT_TRUE(account.ok() && account.value());
      EXPECT_TRUE(store.addFileVersion(account.value()->id, "vimrc", "~/.vimrc",
                                       {*server_testing::spoolOf(folder, "content"), {}}, {})
                      .ok());
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::vector<sqlite3*> connections = ConnectionRecorder::openTo(path);
  ASSERT_FALSE(connections.empty()) << "the store has no connection open to " << path;
  for (sqlite3* db : connections) {
    EXPECT_EQ(pragma(db, "PRAGMA journal_mode"), "wal");
    // 2 is FULL, 3 EXTRA; NORMAL (1) may lose acknowledged commits on power loss.
    EXPECT_GE(std::stoi(pragma(db, "PRAGMA synchronous")), 2);
  }
}

}  // namespace
