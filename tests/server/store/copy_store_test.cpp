// vorly-server copy-store, run as its operator runs it: a store filled
// through the Store interface is copied, and the copy answers every
// request as the original did.
#include <gtest/gtest.h>

#include "server/base/secrets.hpp"
#include "server/store/copy_store.hpp"
#include "server/store/open_store.hpp"
#include "server/store/postgres/postgres_chunks.hpp"
#include "tests/server/service_harness.hpp"
#include "tests/server/store_calls.hpp"
#include "tests/server/test_database.hpp"

namespace {

using namespace server_testing;
using server::Outcome;

// Three full chunks and 11 bytes, so a copy has to deal with a short last chunk. i * 31 alone
// repeats every 256 bytes; i / 1000 shifts the pattern by one each 1000 bytes. Byte 1024, for
// example, is 1 where the plain pattern would have 0, so misplaced content is likely to show.
const std::string kBig = [] {
  std::string content(3 * server::postgres::kChunkBytes + 11, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + i / 1000);
  return content;
}();

// Two accounts with sessions, a reset token and files (one removed, so that
// the ids have a gap), as a service that ran a while leaves them.
void fill(server::Store& store) {
  // The address comes twice: in lower case for looking up, and as its owner wrote it, which is
  // what the account shows later. "al-1" becomes the account's first session. A failing ASSERT
  // leaves only this function, not the test that called it.
  ASSERT_EQ(store.createAccount("al@example.org", "Al@example.org", "hash-al", "al-1").value(),
            Outcome::done);
  ASSERT_EQ(store.createAccount("bo@example.org", "bo@example.org", "hash-bo", "bo-1").value(),
            Outcome::done);
  auto al = store.accountByEmail("al@example.org").value()->id;
  auto bo = store.accountByEmail("bo@example.org").value()->id;
  // Newer than al-1, though its hash sorts first.
  ASSERT_TRUE(store.addSession(al, "a-later", server_testing::kManySessions).ok());
  // The expiry is larger than a signed 32-bit number can hold, so the copy has to carry it in a
  // wider one.
  ASSERT_TRUE(store.addResetToken(bo, "bo-reset", 4000000000).ok());
  ASSERT_EQ(server_testing::addFileFromText(store, al, "zshrc", "~/.zshrc", "z").value(), Outcome::done);
  ASSERT_EQ(server_testing::addFileFromText(store, al, "gone", "~/gone", "g").value(), Outcome::done);
  // The byte 0xff cannot occur in UTF-8: the path must be copied as bytes, not as checked text.
  ASSERT_EQ(server_testing::addFileFromText(store, al, "big", "~/big\xff", kBig).value(), Outcome::done);
  // Lengths are given for both the key and the content, as each holds a NUL. A copy that treats
  // them as C strings would cut the key to "k" and the content to nothing.
  ASSERT_EQ(
      server_testing::addFileFromText(store, bo, std::string("k\0y", 3), "~/k", std::string("\0\r\n", 3))
          .value(),
      Outcome::done);
  ASSERT_EQ(server_testing::addFileFromText(store, al, "empty", "~/empty", "").value(), Outcome::done);
  ASSERT_EQ(store.removeFile(al, "gone").value(), Outcome::done);
  // A wrapped encryption key, replaced once.
  std::int64_t revision = 0;
  // The third argument is the revision the caller expects to replace: none for the first key, 1
  // for the second. The copy must then hold the second text at revision 2.
  ASSERT_EQ(store.putWrappedKey(bo, "vorly-wrapped-key 1\nfirst\n", std::nullopt, revision).value(), Outcome::done);
  ASSERT_EQ(store.putWrappedKey(bo, "vorly-wrapped-key 1\nsecond\n", 1, revision).value(), Outcome::done);
  // A kept version, and permission bits on the current one.
  ASSERT_EQ(store.replaceFileVersion(al, "zshrc", {*server_testing::spoolOf(server_testing::spoolFolder(), "z2"), 0640},
                                     {}, 10, {})
                .value(),
            Outcome::done);
}

// What the service would answer from the copy.
void expectFilled(server::Store& store) {
  // This check also writes: it adds a session, an account and a file, and uses up the reset token.
  // Compare tallies before calling it, and call it once for each store.
  auto al = store.accountByEmail("al@example.org").value();
  ASSERT_TRUE(al);
  EXPECT_EQ(al->email, "Al@example.org");
  EXPECT_EQ(al->passwordHash, "hash-al");
  EXPECT_EQ(store.sessionAccount("al-1").value(), al->id);
  EXPECT_EQ(store.sessionAccount("a-later").value(), al->id);
  auto listed = store.listFiles(al->id);
  ASSERT_TRUE(listed.ok());
  std::vector<std::string> keys;
  for (const auto& entry : listed.value()) keys.push_back(entry.key);
  // The order of adding, with "gone" left out. Sorted by name it would be big, empty, zshrc, so a
  // copy that lost the order shows here.
  EXPECT_EQ(keys, (std::vector<std::string>{"zshrc", "big", "empty"}));
  // EXPECT_TRUE with ==, since EXPECT_EQ would print both contents, several chunks of binary data,
  // on a failure.
  EXPECT_TRUE(store.file(al->id, "big").value()->content == kBig);
  EXPECT_EQ(store.file(al->id, "big").value()->defaultPath, "~/big\xff");
  auto bo = store.accountByEmail("bo@example.org").value()->id;
  EXPECT_EQ(store.file(bo, std::string("k\0y", 3)).value()->content, std::string("\0\r\n", 3));
  auto wrapped = store.wrappedKey(bo).value();
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->text, "vorly-wrapped-key 1\nsecond\n");
  EXPECT_EQ(wrapped->revision, 2);
  EXPECT_FALSE(store.wrappedKey(al->id).value());
  auto versions = store.listVersions(al->id, "zshrc").value();
  ASSERT_TRUE(versions);
  // The current version counts here along with the kept one, newest first: version 2 holds "z2"
  // with mode 0640, version 1 holds "z".
  ASSERT_EQ(versions->size(), 2u);
  EXPECT_EQ((*versions)[0].version, 2);
  EXPECT_EQ((*versions)[0].mode, 0640u);
  EXPECT_EQ((*versions)[1].sha256, sha256Hex("z"));
  EXPECT_EQ(server_testing::contentOf(*store.storedVersion(al->id, "zshrc", 1).value()->content), "z");
  EXPECT_EQ(server_testing::contentOf(*store.currentVersion(al->id, "zshrc").value()->content), "z2");
  // The sessions kept their age: a login past a cap of two ends al-1.
  ASSERT_TRUE(store.addSession(al->id, "al-3", 2).ok());
  // With al-3 there are three sessions for a cap of two, and the oldest has to go. A copy that
  // ordered them by hash would end a-later instead, because "a-" sorts before "al".
  EXPECT_FALSE(store.sessionAccount("al-1").value());
  EXPECT_EQ(store.sessionAccount("a-later").value(), al->id);
  // 1000 stands for the present time and lies well before the token's expiry, so the copied token
  // must still work.
  EXPECT_EQ(store.resetPassword("bo-reset", 1000, "new").value(), Outcome::done);
  // New rows number on after the copied ones.
  auto added = store.createAccount("cy@example.org", "cy@example.org", "h", "cy-1");
  ASSERT_TRUE(added.ok()) << added.error().text;
  EXPECT_EQ(added.value(), Outcome::done);
  // Rows copied with their ids do not move a PostgreSQL sequence on. If the copy left it at its
  // start, new rows would ask for ids already taken, and the insert above would fail.
  EXPECT_GT(store.accountByEmail("cy@example.org").value()->id, bo);
  auto later = server_testing::addFileFromText(store, bo, "later", "~/later", "l");
  ASSERT_TRUE(later.ok()) << later.error().text;
  auto boFiles = store.listFiles(bo);
  ASSERT_TRUE(boFiles.ok());
  EXPECT_EQ(boFiles.value().back().key, "later");
}

class CopyStoreTest : public ::testing::Test {
 protected:
  // Each test starts from a freshly filled source. The store opened here is local to SetUp and
  // closed when it returns, before copy-store opens the same file from a process of its own.
  void SetUp() override {
    ASSERT_TRUE(server::initSecrets().ok());
    auto original = server::openStore(source);
    ASSERT_TRUE(original.ok()) << original.error().text;
    fill(*original.value());
  }

  // The built binary's copy-store; fails the test unless it succeeds.
  void copy(const std::string& from, const std::string& to) {
    // Standard error is checked along with the status, so a copy that succeeds with a warning
    // fails the test too.
    ServerProcess run({"copy-store", "--from", from, "--to", to});
    EXPECT_EQ(run.wait(), 0) << run.err;
    EXPECT_NE(run.out.find("Both hold the same rows: SHA-256 "), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "");
  }

  // Reads the tables directly, not through the Store interface. It returns a value, so it cannot
  // use ASSERT: a failure is recorded with EXPECT and an empty tally returned.
  server::StoreTally tally(const std::string& url) {
    auto tables = server::openStoreTables(url);
    EXPECT_TRUE(tables.ok()) << tables.error().text;
    if (!tables.ok()) return {};
    auto counted = server::tallyStore(*tables.value());
    EXPECT_TRUE(counted.ok()) << counted.error().text;
    return counted.ok() ? counted.value() : server::StoreTally{};
  }

  TempDir folder;
  // Must stay below folder: members are initialised in the order they are declared, and this one
  // uses the folder's path.
  std::string source = "sqlite:" + folder.path() + "/source.db";
};

TEST_F(CopyStoreTest, ACopyAnswersAsTheOriginal) {
  std::string target = "sqlite:" + folder.path() + "/copy.db";
  copy(source, target);
  server::StoreTally counted = tally(target);
  // Counted before expectFilled adds rows of its own to the copy.
  EXPECT_EQ(counted, tally(source));
  EXPECT_EQ(counted.accounts, 2);
  // Al's two sessions and the one made with Bo's account. The 4 files are zshrc, big, empty and
  // Bo's one; the removed file is not among them. The only kept version is the old zshrc, as
  // current ones count as files.
  EXPECT_EQ(counted.sessions, 3);
  EXPECT_EQ(counted.resetTokens, 1);
  EXPECT_EQ(counted.files, 4);
  EXPECT_EQ(counted.versions, 1);
  auto copied = server::openStore(target);
  ASSERT_TRUE(copied.ok());
  expectFilled(*copied.value());
}

TEST_F(CopyStoreTest, SqliteToPostgresqlAndBackLosesNothing) {
  TestDatabase database;
  if (!database.available()) GTEST_SKIP() << kNoTestDatabase;
  copy(source, database.url());
  EXPECT_EQ(tally(database.url()), tally(source));
  std::string back = "sqlite:" + folder.path() + "/back.db";
  copy(database.url(), back);
  // Compared with the first source, not with the database between, so a loss on either leg shows.
  EXPECT_EQ(tally(back), tally(source));
  // Only after both copies and their tallies, because expectFilled changes the store it checks,
  // and the database is the source of the second copy.
  for (const std::string& url : {database.url(), back}) {
    SCOPED_TRACE(url);
    auto copied = server::openStore(url);
    ASSERT_TRUE(copied.ok()) << copied.error().text;
    expectFilled(*copied.value());
  }
}

// A run killed after its commit, during its final check, leaves a whole
// copy: the next run checks it instead of refusing a target not empty.
TEST_F(CopyStoreTest, ARunAgainOntoAWholeCopyChecksIt) {
  std::string target = "sqlite:" + folder.path() + "/copy.db";
  copy(source, target);
  ServerProcess again({"copy-store", "--from", source, "--to", target});
  EXPECT_EQ(again.wait(), 0) << again.err;
  // The whole output is compared, including the digest, which the test works out for itself from
  // the source.
  EXPECT_EQ(again.out, target + " already held a whole copy of " + source +
                           ": accounts 2, sessions 3, reset tokens 1, files 4, kept versions 1, wrapped keys 1.\n"
                           "Both hold the same rows: SHA-256 " + tally(source).digest + "\n");
  EXPECT_EQ(tally(target), tally(source));
}

TEST_F(CopyStoreTest, RefusalsChangeNothing) {
  std::string full = "sqlite:" + folder.path() + "/full.db";
  copy(source, full);
  {
    // Not the source's rows: one account more.
    auto other = server::openStore(full);
    ASSERT_TRUE(other.ok()) << other.error().text;
    ASSERT_EQ(other.value()->createAccount("cy@example.org", "cy@example.org", "h", "").value(), Outcome::done);
  }
  // Taken after the extra account, so it holds the 3 accounts that the first refusal below
  // reports.
  server::StoreTally before = tally(full);
  std::string missing = folder.path() + "/missing.db";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Status 2 is for arguments that cannot be used, before a store matters; status 1 is for stores
  // that were named properly but cannot be copied. Some of the status 2 cases name the full store
  // as well, so the tally at the end covers them too.
  const Case cases[] = {
      {{"--from", source, "--to", full},
       1,
       "vorly-server: copy-store: the target store is not empty (accounts 3, sessions 3, reset tokens 1, "
       "files 4, kept versions 1, wrapped keys 1): "
       "copy-store fills only an empty one\n"},
      {{"--from", source, "--to", source},
       1,
       "vorly-server: copy-store: --from and --to name the same store\n"},
      {{"--from", "sqlite:" + missing, "--to", "sqlite:" + folder.path() + "/new.db"},
       1,
       "vorly-server: copy-store: database " + missing + ": unable to open database file\n"},
      {{"--from", "mysql://db", "--to", full},
       2,
       "vorly-server: copy-store: --from wants sqlite:PATH or a postgresql:// (or postgres://) URL\n"},
      {{"--from", source, "--to", "mysql://db"},
       2,
       "vorly-server: copy-store: --to wants sqlite:PATH or a postgresql:// (or postgres://) URL\n"},
      {{"--from", source},
       2,
       "vorly-server: copy-store: both --from URL and --to URL are needed\n"},
      {{"--from", source, "--into", full},
       2,
       "vorly-server: copy-store: unknown option \"--into\": it takes --from URL and --to URL\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    std::vector<std::string> args = {"copy-store"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ServerProcess run(args);
    EXPECT_EQ(run.wait(), c.status);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
  EXPECT_EQ(tally(full), before);
  // SQLite can create a file that is not there when it opens it. A mistyped source must give an
  // error, not leave an empty database behind.
  EXPECT_FALSE(testing_support::fileExists(missing));
}

}  // namespace
