// The SQLite store's streamed content: large content moves a piece at a
// time, in and out, and a full disk refuses it without leaving anything.
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "server/store/sqlite/sqlite_content_files.hpp"
#include "tests/server/disk_budget_vfs.hpp"
#include "tests/server/service_harness.hpp"
#include "tests/server/spooled.hpp"
#include "tests/server/store/sqlite/sqlite_account_store.hpp"

namespace {

using server::Outcome;
using server_testing::contentOf;
using server_testing::spoolOf;

class SqliteStreamingTest : public server_testing::SqliteAccountStoreTest {
 protected:
  Outcome addFileFromText(server::AccountId owner, const std::string& key, const std::string& path,
                          const std::string& content) {
    auto added = store->addFileVersion(owner, key, path, {*spoolOf(data.path(), content), {}}, {});
    EXPECT_TRUE(added.ok());
    return added.ok() ? added.value() : Outcome::missing;
  }
};

TEST_F(SqliteStreamingTest, ContentStreamsInAndOutInPieces) {
  std::string large;
  for (std::size_t i = 0; large.size() < 200 * 1024 + 3; ++i) large += static_cast<char>(i % 253);
  struct Case {
    std::string name, first, second;
  };
  const Case cases[] = {
      {"empty", "", std::string("a\0b", 3)},
      {"small", "set nu\n", ""},
      {"over one piece", large, large.substr(70 * 1024)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        store->addFileVersion(account, c.name, "~/" + c.name, {*spoolOf(data.path(), c.first), 0600}, {})
            .value(),
        Outcome::done);
    EXPECT_EQ(store->addFileVersion(account, c.name, "~/other", {*spoolOf(data.path(), "x"), {}}, {}).value(),
              Outcome::conflict);
    auto file = store->currentVersion(account, c.name).value();
    ASSERT_TRUE(file);
    EXPECT_EQ(file->defaultPath, "~/" + c.name);
    EXPECT_TRUE(contentOf(*file->content) == c.first);
    // The digest taken as the spool filled is the content's.
    EXPECT_EQ(file->details.sha256, sha256Hex(c.first));
    EXPECT_EQ(file->details.size, static_cast<std::int64_t>(c.first.size()));
    EXPECT_EQ(file->details.mode, 0600u);
    // The content read whole agrees.
    EXPECT_TRUE(store->file(account, c.name).value()->content == c.first);

    EXPECT_EQ(
        store->replaceFileVersion(account, c.name, {*spoolOf(data.path(), c.second), {}}, {}, 10, {}).value(),
        Outcome::done);
    auto replaced = store->currentVersion(account, c.name).value();
    EXPECT_TRUE(contentOf(*replaced->content) == c.second);
    EXPECT_EQ(replaced->details.sha256, sha256Hex(c.second));
    EXPECT_EQ(replaced->details.version, 2);
    // The replaced content, copied into the kept versions, streams out too.
    auto kept = store->storedVersion(account, c.name, 1).value();
    ASSERT_TRUE(kept);
    EXPECT_TRUE(contentOf(*kept->content) == c.first);
    EXPECT_EQ(kept->details.sha256, sha256Hex(c.first));
    EXPECT_EQ(kept->defaultPath, "~/" + c.name);
    EXPECT_TRUE(contentOf(*store->storedVersion(account, c.name, 2).value()->content) == c.second);
    EXPECT_FALSE(store->storedVersion(account, c.name, 3).value());
  }
  EXPECT_EQ(store->replaceFileVersion(account, "none", {*spoolOf(data.path(), "x"), {}}, {}, 10, {}).value(),
            Outcome::missing);
  EXPECT_FALSE(store->currentVersion(account, "none").value());
  EXPECT_FALSE(store->currentVersion(account + 1, "small").value());
}

// The outcome of a change that must not fail with an error.
Outcome outcomeOf(const Result<Outcome>& result) {
  EXPECT_TRUE(result.ok()) << result.error().text;
  return result.ok() ? result.value() : Outcome::missing;
}

// Large content as a store from before content files holds it: in its
// row. Each content row that names a file gets the file's bytes instead.
void moveContentFilesIntoRows(const std::string& database) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
  // The store's writer may be copying its log into the database just now.
  sqlite3_busy_timeout(db, 30000);
  sqlite3_stmt* named = nullptr;
  ASSERT_EQ(
      sqlite3_prepare_v2(db, "SELECT id, file FROM contents WHERE file IS NOT NULL", -1, &named, nullptr),
      SQLITE_OK);
  std::vector<std::pair<std::int64_t, std::string>> rows;
  while (sqlite3_step(named) == SQLITE_ROW) {
    rows.emplace_back(sqlite3_column_int64(named, 0),
                      reinterpret_cast<const char*>(sqlite3_column_text(named, 1)));
  }
  sqlite3_finalize(named);
  for (const auto& [id, name] : rows) {
    std::string path = database + "-content/" + name.substr(0, 2) + "/" + name;
    auto content = testing_support::readFile(path);
    sqlite3_stmt* update = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE contents SET data = ?, file = NULL WHERE id = ?", -1, &update,
                                 nullptr),
              SQLITE_OK);
    sqlite3_bind_blob64(update, 1, content.data(), content.size(), SQLITE_TRANSIENT);
    sqlite3_bind_int64(update, 2, id);
    EXPECT_EQ(sqlite3_step(update), SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_finalize(update);
    std::filesystem::remove(path);
  }
  sqlite3_close(db);
}

// A large content that goes to a client is read out of its file, or its
// row, piece by piece as it is sent: no copy of it, in memory or on disk,
// so that reads need no disk space. Stored content never changes, so a
// replacement while it is sent changes nothing of it. Content removed
// meanwhile is still read whole from its file (which stays readable while
// open), and ends the reading with an error from a row, even when a new
// content comes after it: never another content's bytes.
TEST_F(SqliteStreamingTest, LargeContentIsReadFromItsFileOrRowAsItIsSent) {
  std::string first(3 * 1024 * 1024 + 5, 'a');
  for (std::size_t i = 0; i < first.size(); i += 4096) first[i] = static_cast<char>(i / 4096);
  std::string second = first.substr(10) + "second";
  const std::string database = data.path() + "/vorly.db";
  for (bool inRows : {false, true}) {
    SCOPED_TRACE(inRows ? "in rows" : "in files");
    auto stored = [&] {
      if (inRows) moveContentFilesIntoRows(database);
    };
    ASSERT_EQ(addFileFromText(account, "large", "~/large", first), Outcome::done);
    ASSERT_EQ(addFileFromText(account, "small", "~/small", "small"), Outcome::done);
    stored();

    auto small = store->currentVersionToSend(account, "small").value();
    ASSERT_TRUE(small);
    EXPECT_TRUE(small->content->inMemory());
    EXPECT_EQ(contentOf(*small->content), "small");

    int openBefore = server_testing::filesOpenIn(data.path());
    auto sent = store->currentVersionToSend(account, "large").value();
    ASSERT_TRUE(sent);
    EXPECT_FALSE(sent->fill);
    EXPECT_EQ(server_testing::filesOpenIn(data.path()), openBefore);
    EXPECT_EQ(sent->content->size(), first.size());
    std::string piece(1000, '\0');
    ASSERT_EQ(sent->content->readAt(0, piece.data(), piece.size()).value(), piece.size());
    EXPECT_EQ(piece, first.substr(0, piece.size()));
    auto replaced =
        store->replaceFileVersion(account, "large", {*spoolOf(data.path(), second), {}}, {}, 10, {});
    EXPECT_EQ(replaced.value(), Outcome::done);
    stored();
    EXPECT_TRUE(contentOf(*sent->content) == first);
    EXPECT_EQ(sent->details.sha256, sha256Hex(first));

    // The newest content goes, and a new one of the same size comes.
    std::string other(second.size(), 'o');
    auto removedUnderReader = store->currentVersionToSend(account, "large").value();
    ASSERT_TRUE(removedUnderReader);
    ASSERT_EQ(store->removeFile(account, "large").value(), Outcome::done);
    ASSERT_EQ(addFileFromText(account, "other", "~/other", other), Outcome::done);
    stored();
    if (inRows) {
      EXPECT_FALSE(removedUnderReader->content->readAt(0, piece.data(), piece.size()).ok());
    } else {
      EXPECT_TRUE(contentOf(*removedUnderReader->content) == second);
    }
    EXPECT_TRUE(contentOf(*store->currentVersion(account, "other").value()->content) == other);
    for (const char* key : {"small", "other"})
      ASSERT_EQ(store->removeFile(account, key).value(), Outcome::done);
  }
}

// The largest content the database keeps in its rows (larger goes into
// files, sqlite_content_files_test.cpp), on a disk with less room than it.
TEST(StreamedContentTest, ContentThatFillsTheDiskIsRefusedAndLeavesNothingBehind) {
  server_testing::DiskBudgetVfs disk;
  server_testing::TempDir data;
  auto opened = server::openSqliteStore(data.path() + "/vorly.db");
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  server::Store& store = *opened.value();
  ASSERT_EQ(store.createAccount("al@example.org", "al@example.org", "hash", "t1").value(), Outcome::done);
  server::AccountId account = store.accountByEmail("al@example.org").value()->id;
  ASSERT_EQ(store.addFileVersion(account, "kept", "~/kept", {*spoolOf(data.path(), "kept"), {}}, {}).value(),
            Outcome::done);
  std::string large(server::kContentFileThreshold, 'x');
  for (std::size_t i = 0; i < large.size(); i += 4096) large[i] = static_cast<char>(i / 4096);

  for (std::uint64_t room : {0ull, 16ull * 1024, 48ull * 1024}) {
    SCOPED_TRACE(room);
    disk.limitTo(server_testing::DiskBudgetVfs::used(data.path()) + room);
    EXPECT_EQ(
        outcomeOf(store.addFileVersion(account, "large", "~/large", {*spoolOf(data.path(), large), {}}, {})),
        Outcome::noRoom);
    EXPECT_EQ(
        outcomeOf(store.replaceFileVersion(account, "kept", {*spoolOf(data.path(), large), {}}, {}, 10, {})),
        Outcome::noRoom);
    disk.unlimited();
    EXPECT_FALSE(store.currentVersion(account, "large").value());
    auto kept = store.currentVersion(account, "kept").value();
    ASSERT_TRUE(kept);
    EXPECT_EQ(contentOf(*kept->content), "kept");
    EXPECT_EQ(kept->details.version, 1);
    EXPECT_EQ(store.listVersions(account, "kept").value()->size(), 1u);
  }
  EXPECT_GT(disk.refused(), 0);

  ASSERT_EQ(store.addFileVersion(account, "large", "~/large", {*spoolOf(data.path(), large), {}}, {}).value(),
            Outcome::done);
  EXPECT_TRUE(contentOf(*store.currentVersion(account, "large").value()->content) == large);
}

// SQLite's own allocations stay far below the size of the content that goes
// in, is kept as a version and comes out: it moves a piece at a time.
TEST_F(SqliteStreamingTest, LargeContentNeverSitsWholeInTheDatabasesMemory) {
  std::string large(24 * 1024 * 1024, 'x');
  for (std::size_t i = 0; i < large.size(); i += 4096) large[i] = static_cast<char>(i / 4096);
  sqlite3_memory_highwater(1);
  ASSERT_EQ(
      store->addFileVersion(account, "large", "~/large", {*spoolOf(data.path(), large), {}}, {}).value(),
      Outcome::done);
  ASSERT_EQ(store->replaceFileVersion(account, "large", {*spoolOf(data.path(), large + "2"), {}}, {}, 10, {})
                .value(),
            Outcome::done);
  auto current = store->currentVersion(account, "large").value();
  auto kept = store->storedVersion(account, "large", 1).value();
  ASSERT_TRUE(current && kept);
  EXPECT_EQ(current->content->size(), large.size() + 1);
  EXPECT_TRUE(contentOf(*kept->content) == large);
  EXPECT_LT(sqlite3_memory_highwater(0), 8 * 1024 * 1024);
}

// The database's rows, read beside the store with a connection of its own.
class RawDatabase {
 public:
  explicit RawDatabase(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr);
  }
  ~RawDatabase() { sqlite3_close(db_); }
  RawDatabase(const RawDatabase&) = delete;
  RawDatabase& operator=(const RawDatabase&) = delete;

  // Column `index` of each row of `sql`, as text.
  std::vector<std::string> column(const std::string& sql, int index = 0) {
    std::vector<std::string> values;
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db_);
    while (sqlite3_step(statement) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(statement, index);
      values.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    sqlite3_finalize(statement);
    return values;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Each current and kept version has a content row of its own, and a
// content row goes when its version does: replaced past the versions kept,
// or with its file.
TEST_F(SqliteStreamingTest, EachVersionHasOneContentRowThatGoesWithIt) {
  for (const char* key : {"a", "b", "c"}) {
    ASSERT_EQ(addFileFromText(account, key, "~/a", key), Outcome::done);
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(store
                    ->replaceFileVersion(account, key, {*spoolOf(data.path(), key + std::to_string(i)), {}},
                                         {}, 2, {})
                    .value(),
                Outcome::done);
    }
  }
  ASSERT_EQ(store->removeFile(account, "b").value(), Outcome::done);
  RawDatabase raw(data.path() + "/vorly.db");
  EXPECT_EQ(raw.column("SELECT count(*) FROM contents"), std::vector<std::string>{"4"});
  EXPECT_EQ(raw.column("SELECT content_id FROM files UNION ALL SELECT content_id FROM file_versions "
                       "EXCEPT SELECT id FROM contents"),
            std::vector<std::string>{});
  EXPECT_EQ(raw.column("SELECT CAST(data AS TEXT) AS text FROM contents ORDER BY text"),
            (std::vector<std::string>{"a2", "a3", "c2", "c3"}));
}

// The file list reads the index of the files in the order added: no sort,
// and no content.
TEST_F(SqliteStreamingTest, TheFileListIsReadInOrderFromAnIndex) {
  RawDatabase raw(data.path() + "/vorly.db");
  auto plan = raw.column(
      "EXPLAIN QUERY PLAN SELECT key, default_path, version, sha256, size, modified, mode "
      "FROM files WHERE account_id = 1 ORDER BY id",
      3);
  std::string steps;
  for (const std::string& step : plan) steps += step + "\n";
  SCOPED_TRACE(steps);
  EXPECT_NE(steps.find("files_in_order"), std::string::npos);
  EXPECT_EQ(steps.find("TEMP B-TREE"), std::string::npos);
  EXPECT_EQ(steps.find("contents"), std::string::npos);
}

}  // namespace
