// Databases made by earlier versions of the service, at each step of the
// schema, open, are upgraded in place and keep their accounts, sessions,
// files and kept versions.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "platform/sha256.hpp"
#include "server/store/sqlite/sqlite_store.hpp"
#include "tests/server/service_harness.hpp"
#include "tests/server/spooled.hpp"
#include "tests/server/store/sqlite/run_sql.hpp"

namespace {

using server::Outcome;
using server_testing::runSql;

// The tables before versions, with one account, its session and two
// files, one of them empty.
constexpr const char* kFirstTables = R"sql(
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

// Step 1: versions, with the details of each; vimrc is at version 2 and
// keeps version 1.
std::string versionsStep() {
  return R"sql(
ALTER TABLE files ADD COLUMN version INTEGER NOT NULL DEFAULT 1;
ALTER TABLE files ADD COLUMN sha256 TEXT;
ALTER TABLE files ADD COLUMN size INTEGER;
ALTER TABLE files ADD COLUMN modified INTEGER;
ALTER TABLE files ADD COLUMN mode INTEGER;
CREATE TABLE file_versions (file_id INTEGER NOT NULL REFERENCES files(id) ON DELETE CASCADE,
                            version INTEGER NOT NULL, content BLOB NOT NULL, sha256 TEXT NOT NULL,
                            size INTEGER NOT NULL, modified INTEGER NOT NULL, mode INTEGER,
                            PRIMARY KEY (file_id, version));
INSERT INTO file_versions SELECT id, 1, content, ')sql" +
         sha256Hex("set number") + R"sql(', 10, 5, NULL FROM files WHERE key = CAST('vimrc' AS BLOB);
UPDATE files SET version = 2, content = CAST('set number' || char(10) || 'syntax on' AS BLOB), sha256 = ')sql" +
         sha256Hex("set number\nsyntax on") + R"sql(', size = 20, modified = 6, mode = 420
  WHERE key = CAST('vimrc' AS BLOB);
UPDATE files SET sha256 = ')sql" +
         sha256Hex("") + R"sql(', size = 0, modified = 6 WHERE key = CAST('empty' AS BLOB);
PRAGMA user_version = 1;
)sql";
}

// Step 2: the content in a last column, `data`.
constexpr const char* kDataColumnStep = R"sql(
ALTER TABLE files ADD COLUMN data BLOB;
UPDATE files SET data = content, content = x'';
ALTER TABLE file_versions ADD COLUMN data BLOB;
UPDATE file_versions SET data = content, content = x'';
PRAGMA user_version = 2;
)sql";

TEST(SchemaUpgradeTest, ADatabaseBeforeVersionsIsUpgradedWithItsDataKept) {
  server_testing::TempDir data;
  const std::string path = data.path() + "/vorly.db";
  runSql(path, kFirstTables);
  for (int opening = 1; opening <= 2; ++opening) {
    SCOPED_TRACE(opening);
    auto opened = server::openSqliteStore(path);
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    auto& store = *opened.value();
    EXPECT_EQ(store.sessionAccount("t1").value(), 7);
    EXPECT_EQ(store.accountById(7).value()->email, "Al@example.org");
    auto files = store.listFileSummaries(7).value();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].key, "vimrc");
    EXPECT_EQ(files[0].defaultPath, "~/.vimrc");
    EXPECT_EQ(files[1].current.sha256, sha256Hex(""));
    EXPECT_EQ(files[1].current.size, 0);
    if (opening == 1) {
      // What was there is version 1, with its digest and size found from its content.
      auto current = store.currentVersion(7, "vimrc").value();
      ASSERT_TRUE(current);
      EXPECT_EQ(server_testing::contentOf(*current->content), "set number");
      EXPECT_EQ(current->details.version, 1);
      EXPECT_EQ(current->details.sha256, sha256Hex("set number"));
      EXPECT_EQ(current->details.size, 10);
      EXPECT_FALSE(current->details.mode);
      std::string next = "set number\nsyntax on";
      ASSERT_EQ(
          store
              .replaceFileVersion(7, "vimrc", {*server_testing::spoolOf(data.path(), next), 0644}, {}, 10, {})
              .value(),
          Outcome::done);
    }
    // The second opening finds the upgrade done and the new version kept.
    auto listed = store.listVersions(7, "vimrc");
    ASSERT_TRUE(listed.ok());
    const auto& versions = listed.value();
    ASSERT_TRUE(versions);
    ASSERT_EQ(versions->size(), 2u);
    EXPECT_EQ((*versions)[0].version, 2);
    EXPECT_EQ((*versions)[0].mode, 0644u);
    EXPECT_EQ(server_testing::contentOf(*store.storedVersion(7, "vimrc", 1).value()->content), "set number");
  }
}

// Moving the content into a table of its own copies all of it once more;
// the pages it held before are given back, not left free in the file.
TEST(SchemaUpgradeTest, TheUpgradeThatMovesContentApartLeavesNoHalfEmptyFile) {
  server_testing::TempDir data;
  const std::string path = data.path() + "/vorly.db";
  runSql(path, std::string(kFirstTables) + versionsStep() + kDataColumnStep +
                   "UPDATE files SET data = randomblob(4 * 1024 * 1024) WHERE key = CAST('empty' AS BLOB);");
  {
    auto opened = server::openSqliteStore(path);
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    EXPECT_EQ(opened.value()->listFileSummaries(7).value().size(), 2u);
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* query = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(
                db, "SELECT page_count, freelist_count FROM pragma_page_count, pragma_freelist_count", -1,
                &query, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(query), SQLITE_ROW);
  std::int64_t pages = sqlite3_column_int64(query, 0);
  std::int64_t free = sqlite3_column_int64(query, 1);
  sqlite3_finalize(query);
  sqlite3_close(db);
  // 4 MiB of content in pages of 4 KiB, and next to nothing free.
  EXPECT_GE(pages, 1024);
  EXPECT_LT(free, pages / 20) << free << " of " << pages << " pages are free";
}

// A database with versions, at the step that made them and at the next,
// comes out with the same files, versions, details and content, and goes
// on working: a replacement, and a removal that takes the versions along.
TEST(SchemaUpgradeTest, DatabasesWithVersionsAreUpgradedWithTheirVersionsKept) {
  struct Case {
    const char* name;
    std::string steps;
  };
  const Case cases[] = {
      {"versions", versionsStep()},
      {"content in a last column", versionsStep() + kDataColumnStep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_testing::TempDir data;
    const std::string path = data.path() + "/vorly.db";
    runSql(path, std::string(kFirstTables) + c.steps);
    auto opened = server::openSqliteStore(path);
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    auto& store = *opened.value();
    EXPECT_EQ(store.sessionAccount("t1").value(), 7);

    auto files = store.listFileSummaries(7).value();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].key, "vimrc");
    EXPECT_EQ(files[0].current.version, 2);
    EXPECT_EQ(files[0].current.size, 20);
    EXPECT_EQ(files[0].current.modified, 6);
    EXPECT_EQ(files[0].current.mode, 0644u);
    EXPECT_EQ(files[1].key, "empty");
    // Each file got a generation of its own.
    EXPECT_EQ(files[0].generation.size(), 32u);
    EXPECT_EQ(files[1].generation.size(), 32u);
    EXPECT_NE(files[0].generation, files[1].generation);
    auto current = store.currentVersion(7, "vimrc").value();
    ASSERT_TRUE(current);
    EXPECT_EQ(current->generation, files[0].generation);
    EXPECT_EQ(server_testing::contentOf(*current->content), "set number\nsyntax on");
    EXPECT_EQ(current->details.sha256, sha256Hex("set number\nsyntax on"));
    auto kept = store.storedVersion(7, "vimrc", 1).value();
    ASSERT_TRUE(kept);
    EXPECT_EQ(server_testing::contentOf(*kept->content), "set number");
    EXPECT_EQ(kept->details.sha256, sha256Hex("set number"));
    EXPECT_EQ(kept->details.modified, 5);
    EXPECT_EQ(server_testing::contentOf(*store.currentVersion(7, "empty").value()->content), "");
    // The account's list has a tag of its own, which the next change replaces.
    std::string tag = store.fileListTag(7).value();
    EXPECT_EQ(tag.size(), 32u);
    EXPECT_EQ(store.fileListTag(7).value(), tag);
    // The account's totals are counted from what it had: two files, and
    // 30 bytes (20 current and 10 kept of vimrc, none of empty).
    struct Quota {
      server::FileQuota quota;
      Outcome outcome;
    };
    const Quota quotas[] = {
        {{2, 1000}, Outcome::tooManyFiles}, {{3, 30}, Outcome::tooManyBytes}, {{3, 31}, Outcome::done}};
    for (const Quota& q : quotas) {
      SCOPED_TRACE(q.quota.maxBytes);
      EXPECT_EQ(
          store.addFileVersion(7, "new", "~/n", {*server_testing::spoolOf(data.path(), "x"), {}}, q.quota)
              .value(),
          q.outcome);
    }
    ASSERT_EQ(store.removeFile(7, "new").value(), Outcome::done);
    EXPECT_NE(store.fileListTag(7).value(), tag);

    ASSERT_EQ(
        store.replaceFileVersion(7, "vimrc", {*server_testing::spoolOf(data.path(), "third"), {}}, {}, 2, {})
            .value(),
        Outcome::done);
    auto versions = store.listVersions(7, "vimrc").value();
    ASSERT_TRUE(versions);
    ASSERT_EQ(versions->size(), 2u);
    EXPECT_EQ((*versions)[1].version, 2);
    EXPECT_EQ(server_testing::contentOf(*store.storedVersion(7, "vimrc", 2).value()->content),
              "set number\nsyntax on");
    EXPECT_FALSE(store.storedVersion(7, "vimrc", 1).value());
    EXPECT_EQ(store.removeFile(7, "vimrc").value(), Outcome::done);
    EXPECT_EQ(store.listFileSummaries(7).value().size(), 1u);
  }
}

}  // namespace
