// The SQLite store's reads joined by readTogether: one snapshot for all of
// them, and each later read sees what was committed since.
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "tests/server/service_harness.hpp"
#include "tests/server/spooled.hpp"
#include "tests/server/store/sqlite/sqlite_account_store.hpp"

namespace {

using server::Outcome;
using server_testing::contentOf;
using server_testing::spoolOf;

class SqliteReadTogetherTest : public server_testing::SqliteAccountStoreTest {
 protected:
  void SetUp() override {
    SqliteAccountStoreTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(
        store->addFileVersion(account, "vimrc", "~/.vimrc", {*spoolOf(data.path(), "first"), {}}, {}).value(),
        Outcome::done);
  }

  bool loggedIn() {
    auto found = store->sessionAccount("t1");
    EXPECT_TRUE(found.ok());
    return found.ok() && found.value().has_value();
  }
  std::string current() {
    auto found = store->currentVersion(account, "vimrc");
    EXPECT_TRUE(found.ok() && found.value());
    return found.ok() && found.value() ? contentOf(*found.value()->content) : "";
  }
  void changeBoth() {
    ASSERT_EQ(
        store->replaceFileVersion(account, "vimrc", {*spoolOf(data.path(), "second"), {}}, {}, 3, {}).value(),
        Outcome::done);
    ASSERT_TRUE(store->endSession("t1").ok());
  }
};

TEST_F(SqliteReadTogetherTest, ReadsTogetherSeeOneMomentAndLaterReadsTheNext) {
  EXPECT_TRUE(store->readsInPlace());
  store->readTogether([&] {
    EXPECT_TRUE(loggedIn());
    changeBoth();
    // Committed meanwhile, and not seen by the reads joined here.
    EXPECT_TRUE(loggedIn());
    EXPECT_EQ(current(), "first");
    store->readTogether([&] { EXPECT_TRUE(loggedIn()); });
  });
  EXPECT_FALSE(loggedIn());
  EXPECT_EQ(current(), "second");
}

TEST_F(SqliteReadTogetherTest, ReadsThatThrowLeaveNoSnapshotBehind) {
  EXPECT_THROW(store->readTogether([&] {
    EXPECT_TRUE(loggedIn());
    throw std::runtime_error("a handler failed");
  }),
               std::runtime_error);
  changeBoth();
  // The next reads take the same connection, in a new snapshot.
  EXPECT_FALSE(loggedIn());
  store->readTogether([&] { EXPECT_EQ(current(), "second"); });
}

}  // namespace
