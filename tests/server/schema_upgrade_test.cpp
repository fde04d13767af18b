// A database made before the service kept versions opens, is upgraded in
// place and keeps its accounts, sessions and files.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "platform/sha256.hpp"
#include "server/sqlite_store.hpp"
#include "tests/server/service_harness.hpp"
#include "tests/server/spooled.hpp"

namespace {

using server::Outcome;

// The tables as they were before versions, with one account, its session
// and two files, one of them empty.
constexpr const char* kEarlierDatabase = R"sql(
CREATE TABLE accounts (id INTEGER PRIMARY KEY, email TEXT NOT NULL, email_key TEXT NOT NULL UNIQUE,
                       password_hash TEXT NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE sessions (token_hash BLOB PRIMARY KEY, account_id INTEGER NOT NULL REFERENCES accounts(id),
                       created_at INTEGER NOT NULL);
CREATE INDEX sessions_by_account ON sessions(account_id);
CREATE TABLE reset_tokens (token_hash BLOB PRIMARY KEY, account_id INTEGER NOT NULL REFERENCES accounts(id),
                           expires_at INTEGER NOT NULL);
CREATE TABLE files (id INTEGER PRIMARY KEY AUTOINCREMENT, account_id INTEGER NOT NULL REFERENCES accounts(id),
                    key BLOB NOT NULL, default_path BLOB NOT NULL, content BLOB NOT NULL,
                    UNIQUE (account_id, key));
INSERT INTO accounts VALUES (7, 'Al@example.org', 'al@example.org', 'hash', 1);
INSERT INTO sessions VALUES (CAST('t1' AS BLOB), 7, 1);
INSERT INTO files (account_id, key, default_path, content)
  VALUES (7, CAST('vimrc' AS BLOB), CAST('~/.vimrc' AS BLOB), CAST('set number' AS BLOB)),
         (7, CAST('empty' AS BLOB), CAST('~/e' AS BLOB), X'');
)sql";

// Needs a path with no database yet, since each CREATE TABLE fails on a table that exists. The
// ASSERT returns from this helper alone, so the calling test goes on after a failed open.
void makeEarlierDatabase(const std::string& path) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(db, kEarlierDatabase, nullptr, nullptr, &message), SQLITE_OK) << message;
  // SQLite allocates the error text, so it goes back through sqlite3_free, which takes the null
  // left by success.
  sqlite3_free(message);
  sqlite3_close(db);
}

TEST(SchemaUpgradeTest, EarlierDatabaseIsUpgradedWithItsDataKept) {
  server_testing::TempDir data;
  const std::string path = data.path() + "/vorly.db";
  makeEarlierDatabase(path);
  // Both passes run the same checks on the same file. The store of one pass is destroyed at the
  // end of the loop body, before the next pass opens the file again.
  for (int opening = 1; opening <= 2; ++opening) {
    SCOPED_TRACE(opening);
    auto opened = server::openSqliteStore(path);
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    auto& store = *opened.value();
    // The store is asked with the very bytes that the old table held in token_hash, so it compares
    // them as given.
    EXPECT_EQ(store.sessionAccount("t1").value(), 7);
    EXPECT_EQ(store.accountById(7).value()->email, "Al@example.org");
    auto files = store.listFileSummaries(7).value();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].key, "vimrc");
    EXPECT_EQ(files[0].defaultPath, "~/.vimrc");
    // An empty blob is still content: the upgrade must give it the digest of the empty string and
    // size 0.
    EXPECT_EQ(files[1].current.sha256, sha256Hex(""));
    EXPECT_EQ(files[1].current.size, 0);
    // Replacing in the first pass only keeps the count at two; another replacement in the second
    // would add version 3 and break the checks below.
    if (opening == 1) {
      // What was there is version 1, with its digest and size found from its content.
      auto current = store.currentVersion(7, "vimrc").value();
      ASSERT_TRUE(current);
      EXPECT_EQ(server_testing::contentOf(*current->content), "set number");
      EXPECT_EQ(current->details.version, 1);
      EXPECT_EQ(current->details.sha256, sha256Hex("set number"));
      EXPECT_EQ(current->details.size, 10);
      // The old table had no column for a mode, so version 1 has none, while the replacement
      // brings 0644.
      EXPECT_FALSE(current->details.mode);
      std::string next = "set number\nsyntax on";
      ASSERT_EQ(store.replaceFileVersion(7, "vimrc", {*server_testing::spoolOf(data.path(), next), 0644}, {}, 10, {})
                    .value(),
                Outcome::done);
    }
    // The second opening finds the upgrade done and the new version kept.
    auto listed = store.listVersions(7, "vimrc");
    ASSERT_TRUE(listed.ok());
    const auto& versions = listed.value();
    ASSERT_TRUE(versions);
    ASSERT_EQ(versions->size(), 2u);
    // Versions come newest first, so index 0 is the replacement.
    EXPECT_EQ((*versions)[0].version, 2);
    EXPECT_EQ((*versions)[0].mode, 0644u);
    // The content from before the upgrade must stay readable after it was replaced, in both
    // passes.
    EXPECT_EQ(server_testing::contentOf(*store.storedVersion(7, "vimrc", 1).value()->content), "set number");
  }
}

}  // namespace
