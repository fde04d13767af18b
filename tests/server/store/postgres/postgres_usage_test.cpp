// How uploads into one account count against its quota on PostgreSQL:
// side by side while far from it, taking turns at its edge, and exact in
// both cases.
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/sha256.hpp"
#include "server/store/postgres/postgres_store.hpp"
#include "tests/server/store_calls.hpp"
#include "tests/server/test_database.hpp"

namespace {

using server::Outcome;

// Content whose upload stops inside its transaction, once it has been
// counted, at the first read of its bytes, until released: an upload in
// flight for as long as the test wants.
class HeldContent {
 public:
  explicit HeldContent(std::string content) : content_(std::move(content)) {
    spool_ = server::Spool::readingFrom(sha256Hex(content_), content_.size(),
                                        [this](std::uint64_t offset, char* buffer, std::size_t capacity) {
                                          return read(offset, buffer, capacity);
                                        });
  }

  const server::Spool& spool() const { return *spool_; }
  // Whether the upload got to its bytes within a bound (a guard, not a measure).
  bool awaitHeld() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  Result<std::size_t> read(std::uint64_t offset, char* buffer, std::size_t capacity) {
    std::unique_lock lock(mutex_);
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    std::size_t length = std::min<std::size_t>(capacity, content_.size() - offset);
    std::memcpy(buffer, content_.data() + offset, length);
    return length;
  }

  const std::string content_;
  std::shared_ptr<server::Spool> spool_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
};

class PostgresUsageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!database.available()) GTEST_SKIP() << server_testing::kNoTestDatabase;
    server::PostgresStoreLimits limits;
    // A call that waits on a lock fails within this, rather than hang the test.
    limits.timeout = std::chrono::milliseconds(5000);
    auto opened = server::openPostgresStore(database.url(), limits);
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    store = std::move(opened.value());
    ASSERT_EQ(store->createAccount("al@example.org", "al@example.org", "h", "t1").value(), Outcome::done);
    account = store->accountByEmail("al@example.org").value()->id;
    ASSERT_EQ(server_testing::addFileFromText(*store, account, "f", "~/f", std::string(1000, 'f')).value(),
              Outcome::done);
  }

  Result<Outcome> add(const std::string& key, const server::Spool& spool, const server::FileQuota& quota) {
    return store->addFileVersion(account, key, "~/" + key, {spool, {}}, quota);
  }

  // Whether a statement of another connection is waiting for a row lock,
  // looked at until one is or a bound passes.
  bool someoneWaitsForALock() {
    auto connection = server::postgres::Connection::open(database.url());
    if (!connection.ok()) return false;
    for (int i = 0; i < 3000; ++i) {
      auto waiting = connection.value()->query(
          "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = "
          "'Lock'",
          {}, "look for waits");
      if (waiting.ok() && waiting.value().integer(0, 0) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  server_testing::TestDatabase database;
  std::unique_ptr<server::Store> store;
  server::AccountId account = 0;
};

// An upload held in its transaction, counted, keeps neither another upload
// into the account nor a replacement waiting: each commits while it is
// still open.
TEST_F(PostgresUsageTest, UploadsFarFromTheQuotaCommitSideBySide) {
  HeldContent held(std::string(100 * 1024, 'h'));
  Result<Outcome> heldOutcome = Error{"not run"};
  std::thread uploading([&] { heldOutcome = add("held", held.spool(), {}); });
  ASSERT_TRUE(held.awaitHeld());

  auto small = server_testing::spoolOf(server_testing::spoolFolder(), "small");
  auto added = add("b", *small, {});
  auto replaced = server_testing::replaceFileFromText(*store, account, "f", std::string(2000, 'g'));
  held.release();
  uploading.join();
  ASSERT_TRUE(added.ok()) << added.error().text;
  EXPECT_EQ(added.value(), Outcome::done);
  ASSERT_TRUE(replaced.ok()) << replaced.error().text;
  EXPECT_EQ(replaced.value(), Outcome::done);
  ASSERT_TRUE(heldOutcome.ok()) << heldOutcome.error().text;
  EXPECT_EQ(heldOutcome.value(), Outcome::done);

  auto accounts = store->listAccounts().value();
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].files, 3);
  EXPECT_EQ(accounts[0].bytes, 1000 + 2000 + 100 * 1024 + 5);
}

// With room for the held upload and 50 bytes more, an upload of 100 bytes
// waits for the held one and is then refused; once the held one is gone,
// the room it freed is there again, to the byte.
TEST_F(PostgresUsageTest, AtTheEdgeOfTheQuotaUploadsTakeTurnsAndNonePassesIt) {
  const std::uint64_t heldSize = 100 * 1024;
  const server::FileQuota quota{100, 1000 + heldSize + 50};
  HeldContent held(std::string(heldSize, 'h'));
  Result<Outcome> heldOutcome = Error{"not run"};
  std::thread uploading([&] { heldOutcome = add("held", held.spool(), quota); });
  ASSERT_TRUE(held.awaitHeld());

  auto hundred = server_testing::spoolOf(server_testing::spoolFolder(), std::string(100, 'x'));
  Result<Outcome> waitedOutcome = Error{"not run"};
  std::thread waiting([&] { waitedOutcome = add("waited", *hundred, quota); });
  bool waited = someoneWaitsForALock();
  held.release();
  uploading.join();
  waiting.join();
  EXPECT_TRUE(waited);
  ASSERT_TRUE(heldOutcome.ok()) << heldOutcome.error().text;
  EXPECT_EQ(heldOutcome.value(), Outcome::done);
  ASSERT_TRUE(waitedOutcome.ok()) << waitedOutcome.error().text;
  EXPECT_EQ(waitedOutcome.value(), Outcome::tooManyBytes);

  ASSERT_EQ(store->removeFile(account, "held").value(), Outcome::done);
  EXPECT_EQ(add("waited", *hundred, quota).value(), Outcome::done);
  auto over = server_testing::spoolOf(server_testing::spoolFolder(), std::string(heldSize, 'y'));
  EXPECT_EQ(add("over", *over, quota).value(), Outcome::tooManyBytes);
  auto exact = server_testing::spoolOf(server_testing::spoolFolder(), std::string(heldSize - 50, 'z'));
  EXPECT_EQ(add("exact", *exact, quota).value(), Outcome::done);
  auto accounts = store->listAccounts().value();
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(static_cast<std::uint64_t>(accounts[0].bytes), quota.maxBytes);
}

}  // namespace
