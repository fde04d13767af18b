// A fixture of a new SQLite store in a test's folder with one account in
// it, for the tests of the SQLite store's own behaviour.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "server/store/sqlite/sqlite_store.hpp"
#include "tests/support/temp_dir.hpp"

namespace server_testing {

// al@example.org, logged in with the token hash "t1".
class SqliteAccountStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = server::openSqliteStore(data.path() + "/vorly.db");
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    store = std::move(opened.value());
    ASSERT_EQ(store->createAccount("al@example.org", "Al@example.org", "hash", "t1").value(),
              server::Outcome::done);
    account = store->accountByEmail("al@example.org").value()->id;
  }

  testing_support::TempDir data;
  std::unique_ptr<server::Store> store;
  server::AccountId account = 0;
};

}  // namespace server_testing
