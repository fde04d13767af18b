// PostgreSQL for the service's tests: a fresh, empty database per test on
// the server that VORLY_TEST_DATABASE names (scripts/with-postgres starts
// one and sets it), dropped when the test ends. Without the variable the
// tests that need PostgreSQL skip.
#pragma once

#include <atomic>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "platform/percent.hpp"
#include "server/store/postgres/postgres_connection.hpp"

namespace server_testing {

inline const char* kNoTestDatabase =
    "VORLY_TEST_DATABASE is not set: run under scripts/with-postgres (scripts/test does)";

// The URL of `base` with its database name replaced by `name`.
inline std::string withDatabase(const std::string& base, const std::string& name) {
  char* failure = nullptr;
  PQconninfoOption* options = PQconninfoParse(base.c_str(), &failure);
  if (!options) {
    PQfreemem(failure);
    return "";
  }
  std::string url = "postgresql:///" + name;
  char separator = '?';
  for (PQconninfoOption* option = options; option->keyword; ++option) {
    if (!option->val || std::string(option->keyword) == "dbname") continue;
    url += separator + std::string(option->keyword) + "=" + percentEncode(option->val, "/");
    separator = '&';
  }
  PQconninfoFree(options);
  return url;
}

class TestDatabase {
 public:
  // Makes the database; available() is false when there is no server.
  TestDatabase() {
    const char* base = std::getenv("VORLY_TEST_DATABASE");
    if (!base || !*base) return;
    base_ = base;
    static std::atomic<int> made{0};
    name_ = "vorly_test_" + std::to_string(::getpid()) + "_" + std::to_string(made++);
    auto admin = server::postgres::Connection::open(base_);
    if (!admin.ok()) {
      ADD_FAILURE() << admin.error().text;
      return;
    }
    if (auto err = admin.value()->execute("CREATE DATABASE " + name_, "make a test database"); !err.ok()) {
      ADD_FAILURE() << err.error().text;
      return;
    }
    url_ = withDatabase(base_, name_);
  }
  ~TestDatabase() {
    if (url_.empty()) return;
    auto admin = server::postgres::Connection::open(base_);
    // Best effort: a database left behind only takes room on a throwaway server.
    if (admin.ok()) ignoreFailure(admin.value()->execute("DROP DATABASE " + name_ + " WITH (FORCE)", "drop"));
  }
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  bool available() const { return !url_.empty(); }
  // A postgresql:// URL of this test's database.
  const std::string& url() const { return url_; }
  // Whether the database takes new connections (those made stay); true
  // when it was set.
  bool allowConnections(bool allowed) {
    auto admin = server::postgres::Connection::open(base_);
    if (!admin.ok()) return false;
    std::string sql = "ALTER DATABASE " + name_ + " ALLOW_CONNECTIONS " + (allowed ? "true" : "false");
    return admin.value()->execute(sql, "set whether the database takes connections").ok();
  }

 private:
  std::string base_;
  std::string name_;
  std::string url_;
};

}  // namespace server_testing
