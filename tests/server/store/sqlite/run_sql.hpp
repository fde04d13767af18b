// SQL run on a SQLite database beside the store, as an older service or
// an operator would have left it, for the store's tests.
#pragma once

#include <string>

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace server_testing {

inline void runSql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << message;
  sqlite3_free(message);
  sqlite3_close(db);
}

}  // namespace server_testing
