// Which store the service's tests run it on. By default the SQLite file in
// the data folder; with VORLY_TEST_STORE=postgresql (ctest runs the service
// and end-to-end suites a second time so) a fresh PostgreSQL database of
// the server that VORLY_TEST_DATABASE names, one per data folder, so that a
// service started again on the same folder finds what it stored. The
// databases are dropped when the test process ends.
#pragma once

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/server/test_database.hpp"

namespace server_testing {

// True when the tests run the service on PostgreSQL.
inline bool onPostgresStore() {
  const char* store = std::getenv("VORLY_TEST_STORE");
  return store && std::string(store) == "postgresql";
}

// The databases made for data folders, by folder.
inline std::map<std::string, std::unique_ptr<TestDatabase>>& folderDatabases() {
  // Never destroyed of itself: dropAllFolderDatabases empties it at exit.
  static auto* databases = new std::map<std::string, std::unique_ptr<TestDatabase>>;
  return *databases;
}

inline std::mutex& folderDatabasesGuard() {
  static std::mutex guard;
  return guard;
}

inline void dropAllFolderDatabases() {
  std::lock_guard<std::mutex> lock(folderDatabasesGuard());
  folderDatabases().clear();
}

// The --database URL of a service whose data folder is `dataDir`: "" on
// SQLite (the service's own default), else that folder's database.
inline std::string storeUrlFor(const std::string& dataDir) {
  if (!onPostgresStore() || dataDir.empty()) return "";
  std::lock_guard<std::mutex> lock(folderDatabasesGuard());
  std::unique_ptr<TestDatabase>& database = folderDatabases()[dataDir];
  if (!database) {
    database = std::make_unique<TestDatabase>();
    // Registered after libpq has set up OpenSSL, so run before OpenSSL's
    // own clean-up at exit, which libpq still needs to drop them.
    static bool dropsAtExit = std::atexit(dropAllFolderDatabases) == 0;
    (void)dropsAtExit;
  }
  // Without a server the service would quietly fall back to SQLite; say so.
  if (!database->available()) ADD_FAILURE() << kNoTestDatabase;
  return database->url();
}

// The same as options of vorly-server: none on SQLite.
inline std::vector<std::string> storeOptionsFor(const std::string& dataDir) {
  std::string url = storeUrlFor(dataDir);
  if (url.empty()) return {};
  return {"--database", url};
}

// Skips a test whose subject only the SQLite store has (its file, its
// permissions, its schema steps, a full disk under it).
#define SKIP_ON_POSTGRES_STORE(why)                                              \
  do {                                                                           \
    if (::server_testing::onPostgresStore()) GTEST_SKIP() << "SQLite only: " why; \
  } while (0)

}  // namespace server_testing
