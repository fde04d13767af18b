// Every statement that the SQLite store runs for a request, and every
// statement of its triggers, finds its rows through an index: none scans a
// table that grows with the store (SQLite's EXPLAIN QUERY PLAN says SCAN).
// The statements are recorded as the store runs them, on each connection it
// opens, while every call of the Store interface is made once.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "server/store/sqlite/sqlite_store.hpp"
#include "tests/server/service_harness.hpp"
#include "tests/server/store_calls.hpp"

namespace {

using server::Outcome;

// Statements that may scan, and why.
const std::set<std::string> kMayScan = {
    // The metrics' counts, once per scrape, not per request.
    "SELECT (SELECT count(*) FROM accounts), (SELECT count(*) FROM files)",
    // The health check: one row, whichever.
    "SELECT 1 FROM accounts LIMIT 1",
    // The writer's own temporary table: the content files that one
    // transaction drops, read and emptied before its commit.
    "SELECT name FROM temp.dropped_content_files",
    "DELETE FROM temp.dropped_content_files",
};

// A step of a plan that reads every row of a table or index.
bool scansATable(const std::string& step) {
  return step.rfind("SCAN ", 0) == 0 && step != "SCAN CONSTANT ROW";
}

std::mutex recordedGuard;
std::set<std::string>& recorded() {
  static std::set<std::string> statements;
  return statements;
}

int recordStatement(unsigned, void*, void* statement, void*) {
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
  std::lock_guard<std::mutex> lock(recordedGuard);
  // Trigger programs come as comments ("-- TRIGGER name"): their bodies are
  // read from the schema.
  if (sql && std::string_view(sql).rfind("--", 0) != 0) recorded().insert(sql);
  return 0;
}

int traceConnection(sqlite3* db, const char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, recordStatement, nullptr);
  return SQLITE_OK;
}

// The details of the plan's steps.
std::vector<std::string> planOf(sqlite3* db, const std::string& sql) {
  std::vector<std::string> steps;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    return steps;
  }
  while (sqlite3_step(statement) == SQLITE_ROW) {
    steps.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 3)));
  }
  sqlite3_finalize(statement);
  return steps;
}

// The statements between BEGIN and END of each trigger, with the old and
// new row's columns as parameters.
std::vector<std::string> triggerStatements(sqlite3* db) {
  std::vector<std::string> statements;
  sqlite3_stmt* query = nullptr;
  sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_schema WHERE type = 'trigger'", -1, &query, nullptr);
  const std::regex body(R"(\bBEGIN\b([\s\S]*)\bEND\b)", std::regex::icase);
  const std::regex rowColumn(R"(\b(old|new)\.\w+)");
  while (sqlite3_step(query) == SQLITE_ROW) {
    std::string sql = reinterpret_cast<const char*>(sqlite3_column_text(query, 0));
    std::smatch found;
    if (!std::regex_search(sql, found, body)) continue;
    std::string inside = std::regex_replace(found[1].str(), rowColumn, "?");
    std::size_t start = 0;
    for (std::size_t end; (end = inside.find(';', start)) != std::string::npos; start = end + 1) {
      std::string statement = inside.substr(start, end - start);
      if (statement.find_first_not_of(" \n\t") != std::string::npos) statements.push_back(statement);
    }
  }
  sqlite3_finalize(query);
  return statements;
}

// Every call of the Store interface, on an account with files, versions,
// sessions and a reset token.
void makeEveryCall(server::Store& store) {
  using server_testing::addFileFromText;
  using server_testing::replaceFileFromText;
  ASSERT_EQ(store.createAccount("al@example.org", "Al@example.org", "hash", "t1").value(), Outcome::done);
  server::AccountId account = store.accountByEmail("al@example.org").value()->id;
  EXPECT_TRUE(store.accountById(account).value());
  ASSERT_TRUE(store.addSession(account, "t2", 2).ok());
  ASSERT_TRUE(store.addSession(account, "t3", 2).ok());
  EXPECT_EQ(store.sessionAccount("t3").value(), account);
  ASSERT_TRUE(store.noteLoginFrom(account, "c1", 100, 1).ok());
  ASSERT_TRUE(store.noteLoginFrom(account, "c2", 200, 1).ok());
  EXPECT_TRUE(store.loggedInFrom(account, "c2", 150).value());
  ASSERT_TRUE(store.endSession("t3").ok());
  ASSERT_TRUE(store.endOtherSessions(account, "t2").ok());
  ASSERT_TRUE(store.changePassword(account, "hash2", "t2").ok());
  ASSERT_TRUE(store.endAllSessions(account).ok());
  ASSERT_TRUE(store.addResetToken(account, "r1", 4000000000).ok());
  EXPECT_EQ(store.resetTokenAccount("r1", 1).value(), account);
  EXPECT_EQ(store.resetPassword("r1", 1, "hash3").value(), Outcome::done);

  ASSERT_EQ(addFileFromText(store, account, "vimrc", "~/.vimrc", "one").value(), Outcome::done);
  ASSERT_EQ(addFileFromText(store, account, "large", "~/l", std::string(3 << 20, 'x')).value(),
            Outcome::done);
  for (const char* content : {"two", "three", "four"}) {
    ASSERT_EQ(replaceFileFromText(store, account, "vimrc", content, 2).value(), Outcome::done);
  }
  EXPECT_TRUE(store.file(account, "vimrc").value());
  EXPECT_EQ(store.listFiles(account).value().size(), 2u);
  EXPECT_TRUE(store.currentVersion(account, "vimrc").value());
  auto large = store.currentVersionToSend(account, "large");
  ASSERT_TRUE(large.ok() && large.value());
  if (large.value()->fill) large.value()->fill();
  EXPECT_EQ(store.listFileSummaries(account).value().size(), 2u);
  EXPECT_FALSE(store.fileListTag(account).value().empty());
  EXPECT_EQ(store.listVersions(account, "vimrc").value()->size(), 2u);
  EXPECT_TRUE(store.storedVersion(account, "vimrc", 3).value());
  EXPECT_TRUE(store.storedVersion(account, "vimrc", 4).value());
  EXPECT_EQ(store.removeFile(account, "vimrc").value(), Outcome::done);
  EXPECT_TRUE(store.ping().ok());
  EXPECT_TRUE(store.counts().ok());
}

TEST(SqliteQueryPlanTest, NoStatementScansATable) {
  server_testing::TempDir data;
  const std::string path = data.path() + "/vorly.db";
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(traceConnection));
  {
    auto opened = server::openSqliteStore(path);
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    {
      std::lock_guard<std::mutex> lock(recordedGuard);
      recorded().clear();  // the schema's steps are not requests
    }
    makeEveryCall(*opened.value());
  }
  sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(traceConnection));

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA foreign_keys=ON", nullptr, nullptr, nullptr), SQLITE_OK);
  std::vector<std::string> statements = triggerStatements(db);
  EXPECT_GE(statements.size(), 7u);
  std::size_t fromTriggers = statements.size();
  {
    std::lock_guard<std::mutex> lock(recordedGuard);
    statements.insert(statements.end(), recorded().begin(), recorded().end());
  }
  // Every call's own statements came; the transactions' and pragmas' too.
  EXPECT_GE(statements.size() - fromTriggers, 30u);
  for (const std::string& sql : statements) {
    if (kMayScan.count(sql) || sql.rfind("PRAGMA", 0) == 0) continue;
    for (const std::string& step : planOf(db, sql)) {
      EXPECT_FALSE(scansATable(step)) << sql << "\n  " << step;
    }
  }
  sqlite3_close(db);
}

}  // namespace
