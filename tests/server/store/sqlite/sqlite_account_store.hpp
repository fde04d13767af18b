// A new SQLite store in a test's folder with one account in it, for the
// tests of the SQLite store's own behaviour.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "server/store/sqlite/sqlite_store.hpp"

namespace server_testing {

// al@example.org, logged in with the token hash "t1".
struct SqliteAccountStore {
  std::unique_ptr<server::Store> store;
  server::AccountId account = 0;
};

// Fails the test when the store cannot be opened or the account made.
inline SqliteAccountStore openSqliteAccountStore(const std::string& folder) {
  SqliteAccountStore opened;
  auto store = server::openSqliteStore(folder + "/vorly.db");
  EXPECT_TRUE(store.ok()) << store.error().text;
  if (!store.ok()) return opened;
  opened.store = std::move(store.value());
  auto made = opened.store->createAccount("al@example.org", "Al@example.org", "hash", "t1");
  EXPECT_TRUE(made.ok() && made.value() == server::Outcome::done);
  auto found = opened.store->accountByEmail("al@example.org");
  if (found.ok() && found.value()) opened.account = found.value()->id;
  return opened;
}

}  // namespace server_testing
