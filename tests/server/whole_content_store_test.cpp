// A store that takes and gives file content whole, as text, gets spools
// turned into text and back by the Store base class. The store here keeps
// its data in a SQLite store underneath and records what reached it.
#include <gtest/gtest.h>

#include "platform/sha256.hpp"
#include "server/sqlite_store.hpp"
#include "tests/server/service_harness.hpp"
#include "tests/server/spooled.hpp"

namespace {

using namespace server;
using server_testing::contentOf;
using server_testing::spoolOf;

// Implements the text side of the store interface on top of another store that works with spools.
// A file change enters through the spool methods of Store, reaches the protected methods here as
// text, is recorded, and goes on to the inner store as a new spool. Reading goes the other way:
// the inner store's spool becomes text here, and Store makes a spool of it again. Accounts,
// sessions, reset tokens, lists and removals pass straight through. The tests compare the recorded
// values and what comes back with what was sent.
class WholeContentStore : public Store {
 public:
  // Takes over the inner store. The folder is where the spools made for it are placed, so it must
  // exist for as long as this store is used.
  WholeContentStore(std::unique_ptr<Store> inner, std::string folder)
      : inner_(std::move(inner)), folder_(std::move(folder)) {}

  // What the last change was given.
  std::string lastContent;
  // The digest as handed over along with the text, not computed here, so a test can compare it
  // with its own.
  std::string lastSha256;
  // Empty when the last change named no mode.
  std::optional<unsigned> lastMode;

  Result<Outcome> createAccount(const std::string& emailKey, const std::string& email,
                                const std::string& passwordHash, const std::string& tokenHash) override {
    return inner_->createAccount(emailKey, email, passwordHash, tokenHash);
  }
  Result<std::optional<Account>> accountByEmail(const std::string& emailKey) override {
    return inner_->accountByEmail(emailKey);
  }
  Result<std::optional<Account>> accountById(AccountId id) override { return inner_->accountById(id); }
  Status addSession(AccountId account, const std::string& tokenHash, std::size_t maxSessions) override {
    return inner_->addSession(account, tokenHash, maxSessions);
  }
  Result<std::optional<AccountId>> sessionAccount(const std::string& tokenHash) override {
    return inner_->sessionAccount(tokenHash);
  }
  Status endSession(const std::string& tokenHash) override { return inner_->endSession(tokenHash); }
  Status endAllSessions(AccountId account) override { return inner_->endAllSessions(account); }
  Status endOtherSessions(AccountId account, const std::string& kept) override {
    return inner_->endOtherSessions(account, kept);
  }
  Status changePassword(AccountId account, const std::string& hash, const std::string& kept) override {
    return inner_->changePassword(account, hash, kept);
  }
  Result<std::optional<AccountId>> resetTokenAccount(const std::string& tokenHash, std::int64_t now) override {
    return inner_->resetTokenAccount(tokenHash, now);
  }
  Status addResetToken(AccountId account, const std::string& tokenHash, std::int64_t expiresAt) override {
    return inner_->addResetToken(account, tokenHash, expiresAt);
  }
  Result<Outcome> resetPassword(const std::string& tokenHash, std::int64_t now, const std::string& hash) override {
    return inner_->resetPassword(tokenHash, now, hash);
  }
  Result<std::optional<StoredFile>> file(AccountId account, const std::string& key) override {
    return inner_->file(account, key);
  }
  Result<Outcome> removeFile(AccountId account, const std::string& key) override {
    return inner_->removeFile(account, key);
  }
  // Lists carry no file content, so they need no turning into text and go straight to the inner
  // store.
  Result<std::vector<FileEntry>> listFiles(AccountId account) override { return inner_->listFiles(account); }
  Result<std::vector<FileSummary>> listFileSummaries(AccountId account) override {
    return inner_->listFileSummaries(account);
  }
  Result<std::optional<std::vector<VersionDetails>>> listVersions(AccountId account,
                                                                  const std::string& key) override {
    return inner_->listVersions(account, key);
  }

 protected:
  Result<Outcome> addWholeFileVersion(AccountId account, const std::string& key, const std::string& defaultPath,
                                      const NewContent& content, const FileQuota& quota) override {
    // Recorded before the inner store answers, so a change that it refuses is recorded too.
    record(content);
    return inner_->addFileVersion(account, key, defaultPath, {*spoolOf(folder_, content.content), content.mode},
                                  quota);
  }
  Result<Outcome> replaceWholeFileVersion(AccountId account, const std::string& key, const NewContent& content,
                                          const std::function<bool(const std::string&)>& acceptsCurrent,
                                          int keepVersions, const FileQuota& quota) override {
    record(content);
    // The check of the current version and the limits are left to the inner store, which decides
    // whether the replacement takes place.
    return inner_->replaceFileVersion(account, key, {*spoolOf(folder_, content.content), content.mode},
                                      acceptsCurrent, keepVersions, quota);
  }
  Result<std::optional<StoredVersion>> currentWholeVersion(AccountId account, const std::string& key) override {
    // Fetches by the spool method of the inner store, since this class has to supply the text
    // itself.
    return whole(inner_->currentVersion(account, key));
  }
  Result<std::optional<StoredVersion>> storedWholeVersion(AccountId account, const std::string& key,
                                                          std::int64_t number) override {
    return whole(inner_->storedVersion(account, key, number));
  }
  std::string spoolFolder() const override { return folder_; }

 private:
  void record(const NewContent& content) {
    lastContent = content.content;
    lastSha256 = content.sha256;
    lastMode = content.mode;
  }

  // Keeps three results apart: an error stays an error, a missing version stays an empty value,
  // and a version found has its spool read into one string. The default path and the details are
  // carried over unchanged.
  static Result<std::optional<StoredVersion>> whole(Result<std::optional<SpooledVersion>> spooled) {
    if (!spooled.ok()) return spooled.error();
    if (!spooled.value()) return std::optional<StoredVersion>();
    // Refers into the parameter, which lives until the function returns, so the spool is still
    // there when it is read below.
    const SpooledVersion& version = *spooled.value();
    return std::optional<StoredVersion>(
        StoredVersion{version.defaultPath, contentOf(*version.content), version.details});
  }

  std::unique_ptr<Store> inner_;
  std::string folder_;
};

class WholeContentStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Opens a new database in the test's own folder, which also takes the spools.
    auto opened = openSqliteStore(data.path() + "/vorly.db");
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    store = std::make_unique<WholeContentStore>(std::move(opened.value()), data.path());
    ASSERT_EQ(store->createAccount("al@example.org", "al@example.org", "hash", "t1").value(), Outcome::done);
    // Creating the account returns an outcome but no id, so the id is looked up by the email key.
    account = store->accountByEmail("al@example.org").value()->id;
  }

  // Declared before the store so that it is destroyed after it. The database is then closed before
  // its folder goes.
  server_testing::TempDir data;
  // Held by its own type, not as a Store, so that tests can read the recorded values.
  std::unique_ptr<WholeContentStore> store;
  AccountId account = 0;
};

TEST_F(WholeContentStoreTest, SpoolsReachTheStoreAsTextWithTheirDigestAndComeBackAsSpools) {
  // Past what a spool keeps in memory, so that the spools use their files.
  std::string large;
  // The pattern repeats after 251 bytes, a prime, so it does not line up with blocks whose size is
  // a power of two. Blocks that were swapped or repeated would therefore show.
  for (std::size_t i = 0; large.size() < 2 * Spool::kMemoryBytes + 5; ++i) large += static_cast<char>(i % 251);
  const std::string second = "set nu\n";

  // Calls through the base class enter by its spool methods, which is the conversion under test.
  Store& asStore = *store;
  ASSERT_EQ(asStore.addFileVersion(account, "big", "~/big", {*spoolOf(data.path(), large), 0640}, {}).value(),
            Outcome::done);
  // Compared inside EXPECT_TRUE so that a failure does not print the large binary content.
  EXPECT_TRUE(store->lastContent == large);
  EXPECT_EQ(store->lastSha256, sha256Hex(large));
  EXPECT_EQ(store->lastMode, 0640u);

  auto current = asStore.currentVersion(account, "big").value();
  ASSERT_TRUE(current);
  EXPECT_EQ(current->defaultPath, "~/big");
  EXPECT_TRUE(contentOf(*current->content) == large);
  EXPECT_EQ(current->details.sha256, sha256Hex(large));
  EXPECT_EQ(current->details.mode, 0640u);

  // Refuses whatever version is current, so the first replacement ends in a conflict. The empty
  // function passed to the second one sets no condition.
  auto refuses = [](const std::string&) { return false; };
  EXPECT_EQ(asStore.replaceFileVersion(account, "big", {*spoolOf(data.path(), second), {}}, refuses, 10, {}).value(),
            Outcome::conflict);
  EXPECT_EQ(asStore.replaceFileVersion(account, "big", {*spoolOf(data.path(), second), {}}, {}, 10, {}).value(),
            Outcome::done);
  EXPECT_EQ(store->lastContent, second);
  EXPECT_EQ(store->lastSha256, sha256Hex(second));
  // The replacement named no mode, and it reaches the store as none rather than as the 0640 of the
  // version before.
  EXPECT_FALSE(store->lastMode);

  EXPECT_EQ(contentOf(*asStore.currentVersion(account, "big").value()->content), second);
  // The large content is version 1 and the accepted replacement version 2. That there is no
  // version 3 shows that the refused replacement stored nothing.
  auto first = asStore.storedVersion(account, "big", 1).value();
  ASSERT_TRUE(first);
  EXPECT_TRUE(contentOf(*first->content) == large);
  EXPECT_FALSE(asStore.storedVersion(account, "big", 3).value());
  // An unknown key is an empty value and not an error, as is an unknown number above.
  EXPECT_FALSE(asStore.currentVersion(account, "none").value());
}

// A store that overrides neither the spool methods nor their text
// counterparts fails its file requests with an error, not silently.
TEST_F(WholeContentStoreTest, AStoreWithoutEitherKindOfFileMethodsFails) {
  // Calls the text methods of Store by name, because the class it derives from overrides them. It
  // thereby acts like a store that never supplied them.
  struct NoFiles : WholeContentStore {
    using WholeContentStore::WholeContentStore;
    Result<Outcome> addWholeFileVersion(AccountId account, const std::string& key, const std::string& path,
                                        const NewContent& content, const FileQuota& quota) override {
      return Store::addWholeFileVersion(account, key, path, content, quota);
    }
    Result<std::optional<StoredVersion>> currentWholeVersion(AccountId account, const std::string& key) override {
      return Store::currentWholeVersion(account, key);
    }
  };
  // A second database file keeps this store apart from the one the fixture has open.
  auto opened = openSqliteStore(data.path() + "/other.db");
  ASSERT_TRUE(opened.ok());
  NoFiles bare(std::move(opened.value()), data.path());
  Store& asStore = bare;
  EXPECT_FALSE(asStore.addFileVersion(1, "k", "~/k", {*spoolOf(data.path(), "x"), {}}, {}).ok());
  // The result itself must fail here. An empty value would mean that there is no such version and
  // would hide that the store cannot read files.
  EXPECT_FALSE(asStore.currentVersion(1, "k").ok());
}

}  // namespace
