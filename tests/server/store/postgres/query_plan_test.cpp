// Every statement that the PostgreSQL store prepares finds its rows through
// an index: none reads the whole of a table that grows with the store. Each
// is planned as it runs, generically (whatever its parameters), with
// sequential scans priced out so that the planner takes any index that
// serves; a plan that still reads a table whole (a Seq Scan, or an index
// scan without a condition) has none that does.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

#include "server/store/open_store.hpp"
#include "server/store/postgres/postgres_statements.hpp"
#include "tests/server/test_database.hpp"

namespace {

using server::postgres::Connection;
using server::postgres::PreparedStatement;

// Statements that may read a table whole, and why.
const std::set<std::string> kMayScan = {
    // The metrics' counts: exact only while a table is small, estimated
    // from the catalogue past that.
    "counts",
    // The operator's list of accounts: every account, one row each, by
    // what it is for (each account's own rows are found by index).
    "list_accounts",
};

// The tables that each node of the plan reads whole.
void collectScans(const nlohmann::json& node, std::vector<std::string>& scans) {
  std::string type = node.value("Node Type", "");
  bool whole = type == "Seq Scan" ||
               ((type == "Index Scan" || type == "Index Only Scan") && !node.contains("Index Cond"));
  if (whole) scans.push_back(type + " on " + node.value("Relation Name", "?"));
  if (node.contains("Plans")) {
    for (const auto& child : node["Plans"]) collectScans(child, scans);
  }
}

class PostgresQueryPlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!database.available()) GTEST_SKIP() << server_testing::kNoTestDatabase;
  }
  server_testing::TestDatabase database;
};

TEST_F(PostgresQueryPlanTest, NoStatementReadsATableWhole) {
  // Opening the store brings the schema up to date.
  auto store = server::openStore(database.url());
  ASSERT_TRUE(store.ok()) << store.error().text;
  auto opened = Connection::open(database.url());
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  Connection& connection = *opened.value();
  ASSERT_TRUE(
      connection
          .execute("SET enable_seqscan = off; SET plan_cache_mode = force_generic_plan", "plan generically")
          .ok());
  std::vector<PreparedStatement> statements;
  for (auto part : {server::postgres::storeStatements(), server::postgres::chunkStatements(),
                    server::postgres::attemptStatements(), server::postgres::usageStatements()}) {
    statements.insert(statements.end(), part.begin(), part.end());
  }
  EXPECT_GE(statements.size(), 30u);
  for (const PreparedStatement& statement : statements) {
    SCOPED_TRACE(statement.name);
    ASSERT_TRUE(connection.prepare(statement.name, statement.sql).ok());
    if (kMayScan.count(statement.name)) continue;
    auto arity = connection.query(
        "SELECT cardinality(parameter_types)::bigint FROM pg_prepared_statements "
        "WHERE name = $1",
        {server::postgres::text(statement.name)}, "count parameters");
    ASSERT_TRUE(arity.ok()) << arity.error().text;
    std::string nulls;
    for (std::int64_t i = 0; i < arity.value().integer(0, 0); ++i) nulls += i == 0 ? "NULL" : ", NULL";
    std::string explain = std::string("EXPLAIN (FORMAT JSON) EXECUTE ") + statement.name +
                          (nulls.empty() ? "" : "(" + nulls + ")");
    auto plan = connection.query(explain.c_str(), {}, "explain");
    ASSERT_TRUE(plan.ok()) << plan.error().text;
    auto parsed = nlohmann::json::parse(plan.value().bytes(0, 0), nullptr, false);
    ASSERT_FALSE(parsed.is_discarded());
    std::vector<std::string> scans;
    collectScans(parsed[0]["Plan"], scans);
    EXPECT_TRUE(scans.empty()) << statement.sql << "\n  " << testing::PrintToString(scans);
  }
}

}  // namespace
