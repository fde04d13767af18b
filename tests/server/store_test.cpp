// The SQLite store directly: what the HTTPS tests cannot reach, such as an
// expired reset token, and what must hold underneath them.
#include <thread>

#include <gtest/gtest.h>

#include "server/secrets.hpp"
#include "server/sqlite_store.hpp"
#include "tests/server/service_harness.hpp"

namespace {

using server::Outcome;

// Each store test gets a fresh SQLite file in its own temporary folder, with one account
// registered and "t1" as its live session. SetUp opens the store and looks up the account's id,
// which the tests then pass to nearly every call. Content goes in either as a string or through a
// spool made by spoolOf, and contentOf reads a spool back for comparison. The secrets test at the
// end uses no store.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = server::openSqliteStore(data.path() + "/vorly.db");
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    store = std::move(opened.value());
    ASSERT_EQ(store->createAccount("al@example.org", "Al@example.org", "hash", "t1").value(), Outcome::done);
    account = store->accountByEmail("al@example.org").value()->id;
  }

  // Declared before the store, so it is destroyed after it: the folder outlives the open database
  // file.
  server_testing::TempDir data;
  std::unique_ptr<server::Store> store;
  server::AccountId account = 0;
};

TEST_F(StoreTest, AccountKeepsItsEmailAsRegisteredAndItsFoldedKeyUnique) {
  auto found = store->accountByEmail("al@example.org").value();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->email, "Al@example.org");
  // Only the spelling differs, the folded key is the same, and the key alone is enough for a
  // conflict.
  EXPECT_EQ(store->createAccount("al@example.org", "AL@EXAMPLE.ORG", "h", "t2").value(), Outcome::conflict);
  // The refused registration left no session behind.
  EXPECT_FALSE(store->sessionAccount("t2").value());
  EXPECT_EQ(store->sessionAccount("t1").value(), account);
}

TEST_F(StoreTest, ResetTokenExpiresAfterItsTimeAndWorksOnce) {
  ASSERT_FALSE(store->addResetToken(account, "r1", 2000));
  // The expiry is exclusive: at 2000 a token set to expire at 2000 is already refused, at 1999 it
  // still works. The refused try must neither change the password nor use up the token, since the
  // next call spends it.
  EXPECT_EQ(store->resetPassword("r1", 2000, "new").value(), Outcome::missing);
  EXPECT_EQ(store->accountById(account).value()->passwordHash, "hash");
  EXPECT_EQ(store->resetPassword("r1", 1999, "new").value(), Outcome::done);
  EXPECT_EQ(store->accountById(account).value()->passwordHash, "new");
  // A reset also ends the sessions the account had.
  EXPECT_FALSE(store->sessionAccount("t1").value());
  // Still 1999, so it is the earlier use that refuses the token, not its age.
  EXPECT_EQ(store->resetPassword("r1", 1999, "newer").value(), Outcome::missing);
}

TEST_F(StoreTest, KeysAndContentAreBytesComparedExactly) {
  // The explicit length keeps all four bytes; without it the string would end at the NUL, as "a".
  const std::string content("a\0b\xff", 4);
  ASSERT_EQ(store->addFile(account, "Key", "~/p\xff", content).value(), Outcome::done);
  EXPECT_EQ(store->addFile(account, "key", "~/q", "").value(), Outcome::done);
  auto file = store->file(account, "Key").value();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->content, content);
  EXPECT_EQ(file->defaultPath, "~/p\xff");
  EXPECT_EQ(store->file(account, "key").value()->content, "");
  EXPECT_FALSE(store->file(account, "KEY").value());
}

// A spool holding `content`, in memory or (when large) in a file.
std::unique_ptr<server::Spool> spoolOf(const std::string& folder, const std::string& content) {
  auto spool = std::make_unique<server::Spool>(folder);
  EXPECT_FALSE(spool->append(content));
  return spool;
}

// Reads on until the spool's size is reached, since one read may return less than asked. An error
// or an empty read ends the loop, and the shorter result then fails the caller's comparison.
std::string contentOf(const server::Spool& spool) {
  std::string content(spool.size(), '\0');
  std::size_t at = 0;
  while (at < content.size()) {
    auto read = spool.readAt(at, content.data() + at, content.size() - at);
    if (!read.ok() || read.value() == 0) break;
    at += read.value();
  }
  return content.substr(0, at);
}

TEST_F(StoreTest, ContentStreamsInAndOutInPieces) {
  std::string large;
  // The pattern repeats every 253 bytes, which is odd, so pieces of a power-of-two size start at
  // different bytes and a swapped or repeated piece shows.
  for (std::size_t i = 0; large.size() < 200 * 1024 + 3; ++i) large += static_cast<char>(i % 253);
  struct Case {
    std::string name, first, second;
  };
  // Each `second` replaces `first`: one grows from nothing, one shrinks to nothing, and the large
  // one goes from 204803 bytes to 133123.
  const Case cases[] = {
      {"empty", "", std::string("a\0b", 3)},
      {"small", "set nu\n", ""},
      {"over one piece", large, large.substr(70 * 1024)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(store->addFileFrom(account, c.name, "~/" + c.name, *spoolOf(data.path(), c.first)).value(),
              Outcome::done);
    // The refused add must leave the first path and content in place, as the checks below confirm.
    EXPECT_EQ(store->addFileFrom(account, c.name, "~/other", *spoolOf(data.path(), "x")).value(), Outcome::conflict);
    auto file = store->fileContent(account, c.name).value();
    ASSERT_TRUE(file);
    EXPECT_EQ(file->defaultPath, "~/" + c.name);
    EXPECT_TRUE(contentOf(*file->content) == c.first);
    // The content read whole agrees.
    EXPECT_TRUE(store->file(account, c.name).value()->content == c.first);

    EXPECT_EQ(store->replaceFileFrom(account, c.name, *spoolOf(data.path(), c.second)).value(), Outcome::done);
    EXPECT_TRUE(contentOf(*store->fileContent(account, c.name).value()->content) == c.second);
  }
  EXPECT_EQ(store->replaceFileFrom(account, "none", *spoolOf(data.path(), "x")).value(), Outcome::missing);
  EXPECT_FALSE(store->fileContent(account, "none").value());
  EXPECT_FALSE(store->fileContent(account + 1, "small").value());
}

TEST_F(StoreTest, ParallelWritersLoseNothing) {
  constexpr int kThreads = 8, kFiles = 20;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is copied because the loop changes it; the rest is captured by reference and stays valid
    // until the joins.
    writers.emplace_back([&, t] {
      for (int f = 0; f < kFiles; ++f) {
        std::string key = std::to_string(t) + "-" + std::to_string(f);
        EXPECT_EQ(store->addFile(account, key, "~/x", key).value(), Outcome::done);
        EXPECT_FALSE(store->addSession(account, "s" + key));
      }
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(store->listFiles(account).value().size(), static_cast<std::size_t>(kThreads * kFiles));
  // Ends the 160 sessions the writers added and spares the one named, "t1".
  EXPECT_FALSE(store->endOtherSessions(account, "t1"));
  EXPECT_FALSE(store->sessionAccount("s0-0").value());
  EXPECT_EQ(store->sessionAccount("t1").value(), account);
}

TEST(SecretsTest, TokensAreFreshAndHashedPasswordsVerify) {
  ASSERT_FALSE(server::initSecrets());
  EXPECT_NE(server::newToken(), server::newToken());
  EXPECT_EQ(server::tokenHash("x").size(), 32u);
  EXPECT_EQ(server::tokenHash("x"), server::tokenHash("x"));
  auto hash = server::hashPassword("password1", server::HashCost::minimal);
  ASSERT_TRUE(hash.ok());
  EXPECT_EQ(hash.value().rfind("$argon2id$", 0), 0u);
  EXPECT_TRUE(server::passwordMatches(hash.value(), "password1"));
  EXPECT_FALSE(server::passwordMatches(hash.value(), "password2"));
}

}  // namespace
