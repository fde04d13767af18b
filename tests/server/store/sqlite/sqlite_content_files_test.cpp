// The SQLite store's large content in files of their own beside the
// database: the upload's spool file becomes the content file, named before
// its row commits; it goes after the commit that drops its version; what a
// refusal or a crash leaves is removed; and a store from before keeps the
// content in its rows readable.
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/store/sqlite/sqlite_content_files.hpp"
#include "server/store/sqlite/sqlite_store.hpp"
#include "tests/server/service_harness.hpp"
#include "tests/server/small_disk.hpp"
#include "tests/server/spooled.hpp"
#include "tests/server/store/sqlite/run_sql.hpp"

namespace {

using server::Outcome;
using server_testing::contentOf;
using server_testing::runSql;
using server_testing::spoolOf;

constexpr std::size_t kThreshold = server::kContentFileThreshold;

std::string patterned(std::size_t size, char seed) {
  std::string content(size, seed);
  for (std::size_t i = 0; i < size; i += 4093) content[i] = static_cast<char>(seed + i / 4093);
  return content;
}

// Every file below the content folder, as "ab/name".
std::set<std::string> contentFiles(const std::string& database) {
  std::set<std::string> names;
  std::error_code error;
  std::string folder = server::ContentFiles::folderOf(database);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
    if (entry.is_regular_file()) names.insert(entry.path().string().substr(folder.size() + 1));
  }
  return names;
}

// The file names that the database's content rows give.
std::set<std::string> namedFiles(const std::string& database) {
  std::set<std::string> names;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* query = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT file FROM contents WHERE file IS NOT NULL", -1, &query, nullptr),
            SQLITE_OK);
  while (sqlite3_step(query) == SQLITE_ROW) {
    std::string name = reinterpret_cast<const char*>(sqlite3_column_text(query, 0));
    names.insert(name.substr(0, 2) + "/" + name);
  }
  sqlite3_finalize(query);
  sqlite3_close(db);
  return names;
}

class SqliteContentFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }

  void open() {
    store.reset();
    auto opened = server::openSqliteStore(database);
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    store = std::move(opened.value());
    if (!store->accountByEmail("al@example.org").value()) {
      ASSERT_EQ(store->createAccount("al@example.org", "al@example.org", "hash", "t1").value(),
                Outcome::done);
    }
    account = store->accountByEmail("al@example.org").value()->id;
  }

  Outcome add(const std::string& key, const std::string& content, const server::FileQuota& quota = {}) {
    auto added = store->addFileVersion(account, key, "~/" + key, {*spoolOf(data.path(), content), {}}, quota);
    EXPECT_TRUE(added.ok()) << added.error().text;
    return added.ok() ? added.value() : Outcome::missing;
  }
  Outcome replace(const std::string& key, const std::string& content, int keep = 10,
                  const server::FileQuota& quota = {}) {
    auto replaced =
        store->replaceFileVersion(account, key, {*spoolOf(data.path(), content), {}}, {}, keep, quota);
    EXPECT_TRUE(replaced.ok()) << replaced.error().text;
    return replaced.ok() ? replaced.value() : Outcome::missing;
  }
  std::string current(const std::string& key) {
    auto found = store->currentVersion(account, key).value();
    return found ? contentOf(*found->content) : "(none)";
  }

  server_testing::TempDir data;
  const std::string database = data.path() + "/vorly.db";
  std::unique_ptr<server::Store> store;
  server::AccountId account = 0;
};

// Content up to the threshold stays in its row; above it, the spool's own
// file takes a name in the content folder (the same inode: its bytes are
// not written again) and each version has a file of its own, which goes
// when the version does: pruned, removed with its file or its account, or
// dropped as plaintext.
TEST_F(SqliteContentFilesTest, LargeContentIsKeptOnceInAFileThatGoesWithItsVersion) {
  ASSERT_EQ(add("small", patterned(kThreshold, 's')), Outcome::done);
  EXPECT_EQ(contentFiles(database), std::set<std::string>{});

  const std::string large = patterned(kThreshold + 1, 'a');
  auto spool = spoolOf(data.path(), large);
  ASSERT_GE(spool->fileDescriptor(), 0);
  struct stat spooled;
  ASSERT_EQ(::fstat(spool->fileDescriptor(), &spooled), 0);
  ASSERT_EQ(store->addFileVersion(account, "large", "~/large", {*spool, {}}, {}).value(), Outcome::done);
  auto files = contentFiles(database);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files, namedFiles(database));
  struct stat kept;
  ASSERT_EQ(::stat((server::ContentFiles::folderOf(database) + "/" + *files.begin()).c_str(), &kept), 0);
  EXPECT_EQ(kept.st_ino, spooled.st_ino);
  EXPECT_EQ(kept.st_mode & 0777, 0600u);
  EXPECT_TRUE(current("large") == large);
  EXPECT_TRUE(store->file(account, "large").value()->content == large);
  EXPECT_TRUE(current("small") == patterned(kThreshold, 's'));

  // Two versions kept: each replacement past them drops the oldest file.
  for (char seed : {'b', 'c', 'd'}) {
    SCOPED_TRACE(seed);
    ASSERT_EQ(replace("large", patterned(2 * kThreshold, seed), 2), Outcome::done);
    EXPECT_EQ(contentFiles(database).size(), 2u);
    EXPECT_EQ(contentFiles(database), namedFiles(database));
  }
  EXPECT_TRUE(contentOf(*store->storedVersion(account, "large", 3).value()->content) ==
              patterned(2 * kThreshold, 'c'));
  EXPECT_TRUE(current("large") == patterned(2 * kThreshold, 'd'));

  // Plaintext kept versions go with their files; encrypted ones stay.
  std::string encrypted = std::string(server::kEncryptedContentMagic) + patterned(kThreshold, 'e');
  ASSERT_EQ(replace("large", encrypted, 3), Outcome::done);
  ASSERT_EQ(replace("large", encrypted + "2", 3), Outcome::done);
  ASSERT_EQ(contentFiles(database).size(), 3u);
  // Told encrypted by their files' first bytes.
  auto versions = store->listVersions(account, "large").value();
  ASSERT_TRUE(versions);
  ASSERT_EQ(versions->size(), 3u);
  EXPECT_TRUE((*versions)[0].encrypted);
  EXPECT_TRUE((*versions)[1].encrypted);
  EXPECT_FALSE((*versions)[2].encrypted);
  auto drop = store->dropPlaintextVersions(account).value();
  EXPECT_EQ(drop.dropped, 1);
  EXPECT_EQ(drop.kept, 1);  // the small file's current content
  EXPECT_EQ(contentFiles(database).size(), 2u);
  EXPECT_EQ(contentFiles(database), namedFiles(database));

  ASSERT_EQ(store->removeFile(account, "large").value(), Outcome::done);
  EXPECT_EQ(contentFiles(database), std::set<std::string>{});
  ASSERT_EQ(add("again", large), Outcome::done);
  ASSERT_EQ(replace("again", large + "2"), Outcome::done);
  ASSERT_EQ(contentFiles(database).size(), 2u);
  ASSERT_EQ(store->removeAccount(account).value(), Outcome::done);
  EXPECT_EQ(contentFiles(database), std::set<std::string>{});
}

// A change refused after the content file was made removes it again; the
// quota counts a file's content as it counts a row's.
TEST_F(SqliteContentFilesTest, ARefusedChangeLeavesNoContentFile) {
  const std::string large = patterned(3 * kThreshold, 'a');
  ASSERT_EQ(add("large", large), Outcome::done);
  const auto before = contentFiles(database);
  ASSERT_EQ(before.size(), 1u);
  const std::uint64_t used = large.size();
  struct Case {
    const char* name;
    std::function<Outcome()> change;
    Outcome outcome;
  };
  const Case cases[] = {
      {"the key exists", [&] { return add("large", large + "2"); }, Outcome::conflict},
      {"too many files",
       [&] {
         return add("other", large, {1, 1ull << 30});
       },
       Outcome::tooManyFiles},
      {"too many bytes",
       [&] {
         return add("other", large, {10, used + large.size() - 1});
       },
       Outcome::tooManyBytes},
      {"replaced past the bytes",
       [&] {
         return replace("large", large + "2", 10, {10, 2 * used});
       },
       Outcome::tooManyBytes},
      {"no such key", [&] { return replace("none", large); }, Outcome::missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.change(), c.outcome);
    EXPECT_EQ(contentFiles(database), before);
  }
  EXPECT_EQ(add("other", large, {10, 2 * used}), Outcome::done);
  EXPECT_TRUE(current("large") == large);
}

// A real full disk (a small file system): the content is spooled while
// there is room, then the disk fills. The change is refused for want of
// room, nothing of it stays, and once there is room again it goes in.
TEST(SqliteContentFilesDiskTest, OnAFullDiskLargeContentIsRefusedAndLeavesNothing) {
  server_testing::SmallDisk disk(24 * 1024 * 1024);
  if (!disk.available()) GTEST_SKIP() << "only root may mount a small file system";
  const std::string database = disk.path() + "/vorly.db";
  auto opened = server::openSqliteStore(database);
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  server::Store& store = *opened.value();
  ASSERT_EQ(store.createAccount("al@example.org", "al@example.org", "hash", "t1").value(), Outcome::done);
  server::AccountId account = store.accountByEmail("al@example.org").value()->id;
  const std::string large = patterned(2 * 1024 * 1024, 'a');
  ASSERT_EQ(store.addFileVersion(account, "kept", "~/kept", {*spoolOf(disk.path(), large), {}}, {}).value(),
            Outcome::done);
  const auto before = contentFiles(database);

  auto added = spoolOf(disk.path(), large + "new");
  auto replacing = spoolOf(disk.path(), large + "replacing");
  disk.fill();
  auto outcome = store.addFileVersion(account, "new", "~/new", {*added, {}}, {});
  ASSERT_TRUE(outcome.ok()) << outcome.error().text;
  EXPECT_EQ(outcome.value(), Outcome::noRoom);
  outcome = store.replaceFileVersion(account, "kept", {*replacing, {}}, {}, 10, {});
  ASSERT_TRUE(outcome.ok()) << outcome.error().text;
  EXPECT_EQ(outcome.value(), Outcome::noRoom);
  EXPECT_EQ(contentFiles(database), before);
  EXPECT_FALSE(store.currentVersion(account, "new").value());
  EXPECT_TRUE(contentOf(*store.currentVersion(account, "kept").value()->content) == large);

  std::filesystem::remove(disk.path() + "/filler");
  ASSERT_EQ(store.replaceFileVersion(account, "kept", {*replacing, {}}, {}, 10, {}).value(), Outcome::done);
  EXPECT_TRUE(contentOf(*store.currentVersion(account, "kept").value()->content) == large + "replacing");
  EXPECT_EQ(contentFiles(database), namedFiles(database));
}

// At the start, files that no row names (a crash after the file was
// named and before its row committed, or after the commit that dropped
// it) are removed, with any temporaries; the named ones stay and read.
// A database made now removes nothing: the folder, not its own, is moved
// aside whole.
TEST_F(SqliteContentFilesTest, AStartRemovesTheFilesThatNoRowNames) {
  const std::string large = patterned(2 * kThreshold, 'a');
  ASSERT_EQ(add("large", large), Outcome::done);
  const auto named = contentFiles(database);
  ASSERT_EQ(named.size(), 1u);
  store.reset();
  const std::string folder = server::ContentFiles::folderOf(database);
  const std::vector<std::string> left = {"0f/0f" + std::string(30, '1'),
                                         "0f/0f" + std::string(30, '2') + ".partial",
                                         "ab/" + std::string(32, 'c'), *named.begin() + ".partial"};
  std::filesystem::create_directories(folder + "/0f");
  std::filesystem::create_directories(folder + "/ab");
  for (const std::string& name : left) testing_support::writeFile(folder + "/" + name, "left");

  open();
  EXPECT_EQ(contentFiles(database), named);
  EXPECT_TRUE(current("large") == large);

  // The same folder beside a database made anew is moved aside whole.
  store.reset();
  std::filesystem::rename(database, data.path() + "/moved.db");
  std::filesystem::remove(database + "-wal");
  std::filesystem::remove(database + "-shm");
  testing_support::writeFile(folder + "/" + left[0], "left");
  open();
  EXPECT_EQ(contentFiles(database).size(), 0u);
  std::vector<std::string> aside;
  for (const auto& entry : std::filesystem::directory_iterator(data.path())) {
    std::string name = entry.path().filename().string();
    if (name.rfind("vorly.db-content.before-", 0) == 0) aside.push_back(entry.path().string());
  }
  ASSERT_EQ(aside.size(), 1u);
  std::size_t kept = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(aside[0]))
    kept += entry.is_regular_file();
  EXPECT_EQ(kept, 2u);
}

// Another store opened on the same database while this one is open (as
// add-account beside the service) removes nothing: a file that no row
// names yet may be an upload of this one, named and not yet committed.
TEST_F(SqliteContentFilesTest, AStoreOpenedBesideAnotherRemovesNothing) {
  ASSERT_EQ(add("large", patterned(2 * kThreshold, 'a')), Outcome::done);
  const std::string folder = server::ContentFiles::folderOf(database);
  const std::string underWay = "0f/0f" + std::string(30, '1');
  std::filesystem::create_directories(folder + "/0f");
  testing_support::writeFile(folder + "/" + underWay, "named, its row not yet committed");
  {
    auto beside = server::openSqliteStore(database);
    ASSERT_TRUE(beside.ok()) << beside.error().text;
    EXPECT_EQ(contentFiles(database).count(underWay), 1u);
  }
  EXPECT_EQ(contentFiles(database).size(), 2u);
  open();
  EXPECT_EQ(contentFiles(database), namedFiles(database));
  EXPECT_TRUE(current("large") == patterned(2 * kThreshold, 'a'));
}

// A store from before content files (its large content in rows) is
// upgraded with every content readable where it is; new large content
// goes into files, and an old row goes with its version as before.
TEST_F(SqliteContentFilesTest, AStoreFromBeforeKeepsTheContentOfItsRowsReadable) {
  const std::string old = patterned(3 * kThreshold, 'o');
  ASSERT_EQ(add("large", old), Outcome::done);
  ASSERT_EQ(add("small", "small"), Outcome::done);
  store.reset();
  // As the store had it: the content in its row, no column for a file.
  auto files = contentFiles(database);
  ASSERT_EQ(files.size(), 1u);
  std::string file = server::ContentFiles::folderOf(database) + "/" + *files.begin();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* update = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE contents SET data = ?, file = NULL WHERE file IS NOT NULL", -1,
                               &update, nullptr),
            SQLITE_OK);
  sqlite3_bind_blob64(update, 1, old.data(), old.size(), SQLITE_STATIC);
  EXPECT_EQ(sqlite3_step(update), SQLITE_DONE);
  sqlite3_finalize(update);
  sqlite3_close(db);
  std::filesystem::remove(file);
  runSql(database,
         "DROP INDEX contents_in_files; ALTER TABLE contents DROP COLUMN file; PRAGMA user_version = 9;");

  open();
  EXPECT_TRUE(current("large") == old);
  EXPECT_TRUE(store->file(account, "large").value()->content == old);
  EXPECT_EQ(current("small"), "small");
  const std::string next = patterned(3 * kThreshold, 'n');
  ASSERT_EQ(replace("large", next, 2), Outcome::done);
  EXPECT_TRUE(contentOf(*store->storedVersion(account, "large", 1).value()->content) == old);
  EXPECT_TRUE(current("large") == next);
  EXPECT_EQ(contentFiles(database).size(), 1u);
  ASSERT_EQ(replace("large", next + "2", 2), Outcome::done);
  EXPECT_FALSE(store->storedVersion(account, "large", 1).value());
  EXPECT_EQ(contentFiles(database).size(), 2u);
  EXPECT_EQ(contentFiles(database), namedFiles(database));
}

}  // namespace
