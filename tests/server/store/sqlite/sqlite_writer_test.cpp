// The SQLite store's one writer: changes from many threads at once are
// committed together, each keeping its own outcome, also when the disk is
// full; and the WAL stays under its cap while they run and is emptied when
// they stop.
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/store/sqlite/sqlite_store.hpp"
#include "tests/server/disk_budget_vfs.hpp"
#include "tests/server/service_harness.hpp"
#include "tests/server/spooled.hpp"

namespace {

using server::Outcome;
using server_testing::spoolOf;

std::uint64_t fileSize(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return 0;
  return static_cast<std::uint64_t>(status.st_size);
}

// Waits, up to a generous deadline, until the WAL is empty.
bool walEmptied(const std::string& walPath) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (fileSize(walPath) > 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Runs `work(i)` on `count` threads that start together.
template <class Work>
void together(int count, Work work) {
  std::latch start(count);
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      work(i);
    });
  }
  for (std::thread& thread : threads) thread.join();
}

Outcome outcomeOf(const Result<Outcome>& result) {
  EXPECT_TRUE(result.ok()) << result.error().text;
  return result.ok() ? result.value() : Outcome::missing;
}

// A store at `path` holding one account, al, whose id goes into `account`;
// null (the test failed) when that did not work.
std::unique_ptr<server::Store> storeWithAccount(const std::string& path, server::AccountId& account) {
  auto opened = server::openSqliteStore(path);
  EXPECT_TRUE(opened.ok()) << opened.error().text;
  if (!opened.ok()) return nullptr;
  server::Store& store = *opened.value();
  EXPECT_EQ(outcomeOf(store.createAccount("al@example.org", "al@example.org", "hash", "t1")), Outcome::done);
  auto found = store.accountByEmail("al@example.org");
  EXPECT_TRUE(found.ok() && found.value());
  if (!found.ok() || !found.value()) return nullptr;
  account = found.value()->id;
  return std::move(opened.value());
}

TEST(SqliteWriterTest, TheWalStaysUnderItsCapWhileManyWriteAndIsEmptiedAfter) {
  server_testing::TempDir data;
  const std::string path = data.path() + "/vorly.db";
  constexpr std::uint64_t kCap = 1024 * 1024;
  auto opened = server::openSqliteStore(path, server::SqliteSettings{kCap});
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  server::Store& store = *opened.value();
  ASSERT_EQ(store.createAccount("al@example.org", "al@example.org", "hash", "t1").value(), Outcome::done);
  server::AccountId account = store.accountByEmail("al@example.org").value()->id;

  std::atomic<std::uint64_t> largest{0};
  std::atomic<int> failed{0};
  const std::string content(16 * 1024, 'c');
  together(8, [&](int thread) {
    for (int i = 0; i < 40; ++i) {
      std::string key = "f" + std::to_string(thread) + "-" + std::to_string(i % 10);
      auto spool = spoolOf(data.path(), content + std::to_string(i));
      Result<Outcome> done = i < 10 ? store.addFileVersion(account, key, "~/" + key, {*spool, {}}, {})
                                    : store.replaceFileVersion(account, key, {*spool, {}}, {}, 3, {});
      if (!done.ok() || done.value() != Outcome::done) ++failed;
      std::uint64_t now = fileSize(path + "-wal");
      std::uint64_t before = largest.load();
      while (now > before && !largest.compare_exchange_weak(before, now)) {
      }
    }
  });
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GT(largest.load(), 0u);
  EXPECT_LE(largest.load(), kCap);
  EXPECT_TRUE(walEmptied(path + "-wal"));
  EXPECT_EQ(store.listFileSummaries(account).value().size(), 80u);
}

// On a full disk, changes that make room are done whatever else was
// committed with them, and those that grow the store are refused alone.
TEST(SqliteWriterTest, OnAFullDiskEachChangeOfABatchGetsItsOwnOutcome) {
  server_testing::DiskBudgetVfs disk;
  server_testing::TempDir data;
  const std::string path = data.path() + "/vorly.db";
  server::AccountId account = 0;
  auto opened = storeWithAccount(path, account);
  ASSERT_TRUE(opened);
  server::Store& store = *opened;
  constexpr int kRemovers = 12;
  for (int i = 0; i < kRemovers; ++i) {
    std::string key = "small" + std::to_string(i);
    ASSERT_EQ(store.addFileVersion(account, key, "~/" + key, {*spoolOf(data.path(), key), {}}, {}).value(),
              Outcome::done);
  }
  // With the WAL empty, every change must make it larger.
  ASSERT_TRUE(walEmptied(path + "-wal"));
  disk.limitTo(server_testing::DiskBudgetVfs::used(data.path()));

  const std::string large(1024 * 1024, 'x');
  std::vector<Outcome> outcomes(kRemovers + 4);
  together(kRemovers + 4, [&](int i) {
    if (i < kRemovers) {
      outcomes[i] = outcomeOf(store.removeFile(account, "small" + std::to_string(i)));
    } else {
      std::string key = "large" + std::to_string(i);
      outcomes[i] = outcomeOf(store.addFileVersion(account, key, "~/" + key, {*spoolOf(data.path(), large), {}}, {}));
    }
  });
  for (int i = 0; i < kRemovers + 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(outcomes[i], i < kRemovers ? Outcome::done : Outcome::noRoom);
  }
  EXPECT_GT(disk.refused(), 0);
  disk.unlimited();
  EXPECT_TRUE(store.listFileSummaries(account).value().empty());
}

// The WAL holds uploads not yet copied into the database when the disk
// fills, more than the reserve: copying them would take the room that the
// reserve gave the deletes, so that only the first delete would go through.
TEST(SqliteWriterTest, OnAFullDiskEveryDeleteGoesOnWhileTheWalHoldsMoreThanTheReserve) {
  server_testing::DiskBudgetVfs disk;
  server_testing::TempDir data;
  const std::string path = data.path() + "/vorly.db";
  server::AccountId account = 0;
  auto opened = storeWithAccount(path, account);
  ASSERT_TRUE(opened);
  server::Store& store = *opened;

  // A reader of the moment before the uploads keeps them in the WAL.
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &reader), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM accounts;", nullptr, nullptr, nullptr), SQLITE_OK);
  constexpr int kFiles = 12;
  for (int i = 0; i < kFiles; ++i) {
    std::string key = "f" + std::to_string(i);
    auto content = spoolOf(data.path(), std::string(1024 * 1024, static_cast<char>('a' + i)));
    ASSERT_EQ(store.addFileVersion(account, key, "~/" + key, {*content, {}}, {}).value(), Outcome::done);
  }
  disk.limitTo(server_testing::DiskBudgetVfs::used(data.path()));
  EXPECT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(reader);

  for (int i = 0; i < kFiles; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(outcomeOf(store.removeFile(account, "f" + std::to_string(i))), Outcome::done);
    // Time for the writer's idle checkpoint, which would run now.
    if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  }
  disk.unlimited();
  EXPECT_TRUE(store.listFileSummaries(account).value().empty());
  auto content = spoolOf(data.path(), "after");
  EXPECT_EQ(outcomeOf(store.addFileVersion(account, "new", "~/new", {*content, {}}, {})), Outcome::done);
}

}  // namespace
