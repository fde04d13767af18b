// Both stores directly, through one table of cases: what the HTTPS tests
// cannot reach, such as an expired reset token, and what must hold
// underneath them, such as two service instances changing one account at
// once. Each case runs on SQLite and on PostgreSQL.
#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "server/base/secrets.hpp"
#include "server/store/copy_store.hpp"
#include "server/store/open_store.hpp"
#include "server/store/postgres/postgres_chunks.hpp"
#include "tests/server/service_harness.hpp"
#include "tests/server/store_calls.hpp"
#include "tests/server/test_database.hpp"
#include "tests/support/strings.hpp"

namespace {

using server::Outcome;
using server_testing::addFileFromText;
using server_testing::replaceFileFromText;
using testing_support::numbered;

// The parameter that each StoreTest case runs with. nameOf takes whatever is not sqlite for
// PostgreSQL, while SetUp takes whatever is not postgresql for SQLite, so a third value needs a
// branch of its own in both.
enum class Backend { sqlite, postgresql };

std::string nameOf(Backend backend) { return backend == Backend::sqlite ? "Sqlite" : "Postgresql"; }
// GoogleTest calls this for the last part of a case's name, as in
// BothStores/StoreTest.SessionsEndAsAsked/Sqlite. Such a part may hold only letters, digits and
// underscores, and must differ between the parameters.
std::string backendName(const ::testing::TestParamInfo<Backend>& info) { return nameOf(info.param); }
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Backend. With it, a failure message shows the parameter as a word instead of its raw value.
void PrintTo(Backend backend, std::ostream* out) { *out << nameOf(backend); }

// An outcome as a word, or the error's text, so that a failure shows which.
std::string said(const Result<Outcome>& result) {
  // The error's text stands where the word would, so comparing the result with "done" fails and
  // prints the reason at once.
  if (!result.ok()) return result.error().text;
  // There is no default branch, so that a compiler that warns about unhandled enumerators points
  // here when Outcome gains one.
  switch (result.value()) {
    case Outcome::done: return "done";
    case Outcome::conflict: return "conflict";
    case Outcome::missing: return "missing";
    case Outcome::noRoom: return "noRoom";
    case Outcome::tooManyFiles: return "tooManyFiles";
    case Outcome::tooManyBytes: return "tooManyBytes";
    case Outcome::encryptionRequired: return "encryptionRequired";
    case Outcome::encryptionOff: return "encryptionOff";
  }
  return "?";
}

// Text as a new version's spooled content; the spool lives as long as the
// call it is passed to.
struct Spooled {
  std::unique_ptr<server::Spool> spool;
  // Empty means that no permission bits are given; a replacement then keeps those the file has.
  std::optional<unsigned> mode;
  // The implicit conversion lets spooled("x") be passed straight to addFileVersion or
  // replaceFileVersion. The temporary Spooled, and with it the spool it owns, lives until the end
  // of the full expression, which is after the call has returned.
  operator server::SpooledContent() const { return {*spool, mode}; }
};

Spooled spooled(const std::string& content, std::optional<unsigned> mode = {}) {
  return {server_testing::spoolOf(server_testing::spoolFolder(), content), mode};
}

// GoogleTest builds a new fixture for each case and backend, so every case starts from a database
// with one account, al, whose password hash is "hash" and whose only session is t1. Cases rely on
// exactly that state, for instance when they count sessions or list accounts.
class StoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::postgresql) {
      // The database is made only for the PostgreSQL run; the SQLite run leaves the optional empty
      // and uses a file in the temporary folder.
      database.emplace();
      // GTEST_SKIP returns from SetUp, and GoogleTest then leaves out the test's body, so a
      // machine without a test database reports the PostgreSQL cases as skipped and not as failed.
      if (!database->available()) GTEST_SKIP() << server_testing::kNoTestDatabase;
      url = database->url();
    } else {
      url = "sqlite:" + data.path() + "/vorly.db";
    }
    store = open();
    ASSERT_TRUE(store);
    // The first argument is the key that accounts are found by, the second the address as it was
    // typed. They differ in case on purpose, so that a test can tell which of the two comes back.
    ASSERT_EQ(store->createAccount("al@example.org", "Al@example.org", "hash", "t1").value(), Outcome::done);
    account = store->accountByEmail("al@example.org").value()->id;
  }

  // Another store object on the same database, as a second service instance has.
  std::unique_ptr<server::Store> open() {
    auto opened = server::openStore(url);
    EXPECT_TRUE(opened.ok()) << opened.error().text;
    // EXPECT_TRUE records the failure but goes on, so null is returned here and callers assert on
    // the pointer before they use it.
    if (!opened.ok()) return nullptr;
    return std::move(opened.value());
  }

  // Members are destroyed in reverse order: the store closes first, then the test database goes,
  // then this folder with the SQLite file. Declaring the store above either of them would leave it
  // open on a database already gone.
  server_testing::TempDir data;
  std::optional<server_testing::TestDatabase> database;
  std::string url;
  std::unique_ptr<server::Store> store;
  server::AccountId account = 0;
};

// Each TEST_P below becomes two tests, one for each backend; a new store implementation joins all
// the cases by being added to these values.
INSTANTIATE_TEST_SUITE_P(BothStores, StoreTest, ::testing::Values(Backend::sqlite, Backend::postgresql),
                         backendName);

TEST_P(StoreTest, AccountKeepsItsEmailAsRegisteredAndItsFoldedKeyUnique) {
  auto found = store->accountByEmail("al@example.org").value();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->email, "Al@example.org");
  EXPECT_EQ(found->passwordHash, "hash");
  EXPECT_EQ(store->accountById(account).value()->email, "Al@example.org");
  EXPECT_FALSE(store->accountById(account + 1000).value());
  EXPECT_FALSE(store->accountByEmail("bo@example.org").value());
  EXPECT_EQ(store->createAccount("al@example.org", "AL@EXAMPLE.ORG", "h", "t2").value(), Outcome::conflict);
  // The refused registration left no session behind.
  EXPECT_FALSE(store->sessionAccount("t2").value());
  EXPECT_EQ(store->sessionAccount("t1").value(), account);
}

// The time is an argument, so expiry is tested without waiting. A token that expires at 2000 is
// refused at 2000 and works at 1999: the end itself is already too late.
TEST_P(StoreTest, ResetTokenExpiresAfterItsTimeAndWorksOnce) {
  ASSERT_TRUE(store->addResetToken(account, "r1", 2000).ok());
  // The refused attempt comes before the good one, which shows that it neither changes the
  // password nor uses up the token.
  EXPECT_EQ(store->resetPassword("r1", 2000, "new").value(), Outcome::missing);
  EXPECT_EQ(store->accountById(account).value()->passwordHash, "hash");
  EXPECT_EQ(store->resetPassword("r1", 1999, "new").value(), Outcome::done);
  EXPECT_EQ(store->accountById(account).value()->passwordHash, "new");
  // A reset also ends the session that was open before it, so whoever was logged in with the old
  // password is logged out.
  EXPECT_FALSE(store->sessionAccount("t1").value());
  EXPECT_EQ(store->resetPassword("r1", 1999, "newer").value(), Outcome::missing);
}

TEST_P(StoreTest, SessionsEndAsAsked) {
  ASSERT_EQ(store->createAccount("bo@example.org", "bo@example.org", "hash", "b1").value(), Outcome::done);
  // A cap well above the few sessions opened here, so that sessions end only through the calls
  // under test and not because a login passed the cap.
  constexpr std::size_t kMany = server_testing::kManySessions;
  for (const char* token : {"t2", "t3", "t4"}) ASSERT_TRUE(store->addSession(account, token, kMany).ok());
  // A token already in use gives an error, not an Outcome such as conflict, so ok() is what has to
  // be checked.
  EXPECT_FALSE(store->addSession(account, "t2", kMany).ok()) << "a token hash names one session";

  ASSERT_TRUE(store->endSession("t2").ok());
  EXPECT_FALSE(store->sessionAccount("t2").value());
  EXPECT_EQ(store->sessionAccount("t3").value(), account);

  // The third argument names the one session that survives the change, that of the caller. Of
  // those still open, t1 and t4 end and t3 stays.
  ASSERT_TRUE(store->changePassword(account, "changed", "t3").ok());
  EXPECT_EQ(store->accountById(account).value()->passwordHash, "changed");
  EXPECT_EQ(store->sessionAccount("t3").value(), account);
  for (const char* ended : {"t1", "t4"}) EXPECT_FALSE(store->sessionAccount(ended).value()) << ended;

  ASSERT_TRUE(store->endAllSessions(account).ok());
  EXPECT_FALSE(store->sessionAccount("t3").value());
  // Another account's session is its own.
  EXPECT_NE(store->sessionAccount("b1").value(), std::nullopt);
}

// noteLoginFrom takes the time of the login and how many clients to keep for the account;
// loggedInFrom takes the earliest time that still counts. A login noted at 100 therefore counts
// when asked from 100, and no longer from 101.
TEST_P(StoreTest, KnownClientsAreTheLatestOfEachAccountWithinTheirTime) {
  ASSERT_EQ(store->createAccount("bo@example.org", "bo@example.org", "hash", "b1").value(), Outcome::done);
  server::AccountId other = store->accountByEmail("bo@example.org").value()->id;
  EXPECT_FALSE(store->loggedInFrom(account, "c1", 0).value());
  ASSERT_TRUE(store->noteLoginFrom(account, "c1", 100, 2).ok());
  ASSERT_TRUE(store->noteLoginFrom(account, "c2", 200, 2).ok());
  EXPECT_TRUE(store->loggedInFrom(account, "c1", 100).value());
  EXPECT_FALSE(store->loggedInFrom(account, "c1", 101).value()) << "older than the time asked";
  EXPECT_FALSE(store->loggedInFrom(other, "c1", 0).value()) << "another account's";
  // A new login from c1 makes it the latest; a third client then drops c2.
  ASSERT_TRUE(store->noteLoginFrom(account, "c1", 300, 2).ok());
  ASSERT_TRUE(store->noteLoginFrom(account, "c3", 400, 2).ok());
  EXPECT_TRUE(store->loggedInFrom(account, "c1", 300).value());
  // Asked from time 0, c2 cannot be refused for its age: its entry itself is gone. Kept are the
  // two latest, c3 from 400 and c1 from 300, while c2 was last seen at 200.
  EXPECT_FALSE(store->loggedInFrom(account, "c2", 0).value());
  EXPECT_TRUE(store->loggedInFrom(account, "c3", 0).value());
  // What another instance noted counts here.
  ASSERT_TRUE(open()->noteLoginFrom(other, "c1", 500, 2).ok());
  EXPECT_TRUE(store->loggedInFrom(other, "c1", 500).value());
}

TEST_P(StoreTest, FilesAreAddedReplacedRemovedAndListedInTheOrderAdded) {
  EXPECT_EQ(replaceFileFromText(*store, account, "vimrc", "x").value(), Outcome::missing);
  EXPECT_EQ(store->removeFile(account, "vimrc").value(), Outcome::missing);
  ASSERT_EQ(addFileFromText(*store, account, "zshrc", "~/.zshrc", "z1").value(), Outcome::done);
  ASSERT_EQ(addFileFromText(*store, account, "vimrc", "~/.vimrc", "v1").value(), Outcome::done);
  ASSERT_EQ(addFileFromText(*store, account, "bashrc", "~/.bashrc", "b1").value(), Outcome::done);
  // Adding under a key in use changes neither content nor path; the next line still reads "v1",
  // and the later replacement still finds "~/.vimrc".
  EXPECT_EQ(addFileFromText(*store, account, "vimrc", "~/other", "v2").value(), Outcome::conflict);
  EXPECT_EQ(store->file(account, "vimrc").value()->content, "v1");

  ASSERT_EQ(replaceFileFromText(*store, account, "vimrc", "v2").value(), Outcome::done);
  auto replaced = store->file(account, "vimrc").value();
  EXPECT_EQ(replaced->content, "v2");
  EXPECT_EQ(replaced->defaultPath, "~/.vimrc");

  ASSERT_EQ(store->removeFile(account, "zshrc").value(), Outcome::done);
  EXPECT_FALSE(store->file(account, "zshrc").value());
  // A file removed and added again counts as new, so zshrc, once the first, is now listed last.
  ASSERT_EQ(addFileFromText(*store, account, "zshrc", "~/.zshrc2", "z2").value(), Outcome::done);
  auto listed = store->listFiles(account);
  ASSERT_TRUE(listed.ok());
  std::vector<std::string> keys;
  for (const auto& entry : listed.value()) keys.push_back(entry.key + " " + entry.defaultPath);
  EXPECT_EQ(keys, (std::vector<std::string>{"vimrc ~/.vimrc", "bashrc ~/.bashrc", "zshrc ~/.zshrc2"}));

  ASSERT_EQ(store->createAccount("bo@example.org", "bo@example.org", "hash", "b1").value(), Outcome::done);
  auto bo = store->accountByEmail("bo@example.org").value()->id;
  EXPECT_TRUE(store->listFiles(bo).value().empty());
  EXPECT_FALSE(store->file(bo, "vimrc").value());
  EXPECT_EQ(store->removeFile(bo, "vimrc").value(), Outcome::missing);
}

// The wrapped key goes only under its revision and once no current content
// or default path is encrypted, and takes the encrypted kept versions with
// it, whose bytes the account no longer counts.
TEST_P(StoreTest, TheWrappedKeyGoesOnlyOnceEveryCurrentFileIsPlain) {
  // Filled in by removeWrappedKey: stillEncrypted counts the files that hold the removal back,
  // dropped the encrypted kept versions that went with the key.
  server::KeyRemoval removal;
  EXPECT_EQ(store->removeWrappedKey(account, 1, removal).value(), Outcome::missing);
  std::int64_t revision = 0;
  ASSERT_EQ(store->putWrappedKey(account, "vorly-wrapped-key 1\n", std::nullopt, revision).value(),
            Outcome::done);
  ASSERT_EQ(addFileFromText(*store, account, "a", "~/a", "VORLYENC one").value(), Outcome::done);
  EXPECT_EQ(store->removeWrappedKey(account, 2, removal).value(), Outcome::conflict);
  // Both refusals are a conflict, and the count tells them apart: 0 when the revision given is not
  // the current one, 1 or more when the revision is right but files are still encrypted.
  EXPECT_EQ(removal.stillEncrypted, 0);
  EXPECT_EQ(store->removeWrappedKey(account, 1, removal).value(), Outcome::conflict);
  EXPECT_EQ(removal.stillEncrypted, 1);
  ASSERT_EQ(replaceFileFromText(*store, account, "a", "plain").value(), Outcome::done);
  // The content is plain by now, so the one file still counted as encrypted is counted for its
  // default path alone.
  ASSERT_EQ(store->setDefaultPath(account, "a", "vorlyenc1.sealed").value(), Outcome::done);
  EXPECT_EQ(store->removeWrappedKey(account, 1, removal).value(), Outcome::conflict);
  EXPECT_EQ(removal.stillEncrypted, 1);
  EXPECT_TRUE(store->wrappedKey(account).value());

  ASSERT_EQ(store->setDefaultPath(account, "a", "~/a").value(), Outcome::done);
  ASSERT_EQ(store->removeWrappedKey(account, 1, removal).value(), Outcome::done);
  // The version dropped is the first content, "VORLYENC one", kept when "plain" replaced it. Its
  // bytes leave the account's total too, which is then the 5 of "plain".
  EXPECT_EQ(removal.dropped, 1);
  EXPECT_FALSE(store->wrappedKey(account).value());
  auto listed = store->listAccounts();
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed.value()[0].bytes, 5);
}

// An upload is judged by the account's key as it stands in the upload's own
// transaction: a key put or removed just before (as turning encryption on
// or off does while another machine uploads) decides it, and a refused
// upload changes nothing, not even the default path a replacement brings.
TEST_P(StoreTest, AnUploadIsTakenOnlyInTheFormThatTheKeyAsItStandsAllows) {
  using server::ContentForm;
  // A row sets up the key's state, then tries one form both as a new file and as a replacement;
  // both must give the same outcome. A key can be removed only if it was put, so keyRemovedBefore
  // needs keyPutBefore.
  struct Case {
    const char* what;
    bool keyPutBefore;
    bool keyRemovedBefore;
    ContentForm form;
    std::string outcome;
  };
  // With no key in place, encrypted and mixed uploads are refused as encryptionOff; with one,
  // plaintext and mixed uploads are refused as encryptionRequired. A key put and removed again
  // must count as no key. The forms plaintextOnPurpose and unchecked go through although a key is
  // there.
  const Case cases[] = {
      {"plain account, plaintext", false, false, ContentForm::plaintext, "done"},
      {"plain account, encrypted", false, false, ContentForm::encrypted, "encryptionOff"},
      {"plain account, mixed", false, false, ContentForm::mismatched, "encryptionOff"},
      {"key just removed, encrypted", true, true, ContentForm::encrypted, "encryptionOff"},
      {"key just removed, plaintext", true, true, ContentForm::plaintext, "done"},
      {"key just put, plaintext", true, false, ContentForm::plaintext, "encryptionRequired"},
      {"key just put, mixed", true, false, ContentForm::mismatched, "encryptionRequired"},
      {"key just put, encrypted", true, false, ContentForm::encrypted, "done"},
      {"key just put, turning off", true, false, ContentForm::plaintextOnPurpose, "done"},
      {"key just removed, turning off", true, true, ContentForm::plaintextOnPurpose, "done"},
      {"key just put, a tool's copy", true, false, ContentForm::unchecked, "done"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every row gets an account of its own, so no key or file of one row reaches the next.
    std::string email = numbered("u", n++) + "@example.org";
    ASSERT_EQ(store->createAccount(email, email, "hash", numbered("token", n)).value(), Outcome::done);
    server::AccountId id = store->accountByEmail(email).value()->id;
    ASSERT_EQ(addFileFromText(*store, id, "old", "~/old", "before").value(), Outcome::done);
    std::int64_t revision = 0;
    if (c.keyPutBefore) {
      ASSERT_EQ(store->putWrappedKey(id, "vorly-wrapped-key 1\n", std::nullopt, revision).value(),
                Outcome::done);
    }
    if (c.keyRemovedBefore) {
      server::KeyRemoval removal;
      ASSERT_EQ(store->removeWrappedKey(id, revision, removal).value(), Outcome::done);
    }
    // The same bytes serve every row, which shows that the upload is judged by the form stated
    // with it and not by what its content looks like.
    auto content = server_testing::spoolOf(server_testing::spoolFolder(), "VORLYENC or not");
    const std::string movedPath = "~/moved";
    // The null pointer means that the upload brings no default path of its own. The add gets its
    // path as an argument; for the replacement the pointer is set below, so that a refused one can
    // be seen to leave "~/old" in place.
    server::SpooledContent upload{*content, std::nullopt, nullptr, c.form};
    EXPECT_EQ(said(store->addFileVersion(id, "new", "~/new", upload, {})), c.outcome);
    upload.defaultPath = &movedPath;
    EXPECT_EQ(said(store->replaceFileVersion(id, "old", upload, {}, 10, {})), c.outcome);
    bool taken = c.outcome == "done";
    EXPECT_EQ(store->file(id, "new").value().has_value(), taken);
    EXPECT_EQ(store->file(id, "old").value()->content, taken ? "VORLYENC or not" : "before");
    EXPECT_EQ(store->file(id, "old").value()->defaultPath, taken ? movedPath : "~/old");
    // A replacement that is taken keeps "before" as version 1 beside the new version 2; a refused
    // one leaves the single version.
    EXPECT_EQ(store->listVersions(id, "old").value()->size(), taken ? 2u : 1u);
  }
}

// The operator's view: each account with its files, bytes of every
// version (past 9,999 too, where a count read in the wrong type goes
// wrong), sessions and latest activity; a removal takes all of one
// account's rows and nothing of another's.
TEST_P(StoreTest, AccountsAreListedAndRemovedWithEverythingTheyHold) {
  ASSERT_EQ(addFileFromText(*store, account, "vimrc", "~/.vimrc", "v1").value(), Outcome::done);
  ASSERT_EQ(replaceFileFromText(*store, account, "vimrc", "v2v2").value(), Outcome::done);
  ASSERT_EQ(addFileFromText(*store, account, "zshrc", "~/.zshrc", std::string(20000, 'z')).value(),
            Outcome::done);
  ASSERT_TRUE(store->addSession(account, "t2", server_testing::kManySessions).ok());
  ASSERT_TRUE(store->addResetToken(account, "r1", 4'000'000'000).ok());
  ASSERT_EQ(store->createAccount("bo@example.org", "bo@example.org", "hash", "b1").value(), Outcome::done);
  auto bo = store->accountByEmail("bo@example.org").value()->id;
  ASSERT_EQ(addFileFromText(*store, bo, "vimrc", "~/.vimrc", "bo's").value(), Outcome::done);
  std::int64_t revision = 0;
  for (auto id : {account, bo}) {
    ASSERT_EQ(store->putWrappedKey(id, "vorly-wrapped-key 1\n", std::nullopt, revision).value(),
              Outcome::done);
  }

  auto listed = store->listAccounts();
  ASSERT_TRUE(listed.ok()) << listed.error().text;
  ASSERT_EQ(listed.value().size(), 2u);
  const server::AccountOverview& al = listed.value()[0];
  EXPECT_EQ(al.id, account);
  EXPECT_EQ(al.email, "Al@example.org");
  EXPECT_EQ(al.files, 2);
  // The kept version counts beside the current ones: 2 bytes of "v1", 4 of "v2v2" and 20000 of
  // zshrc make 20006, although only two files are listed.
  EXPECT_EQ(al.bytes, 2 + 4 + 20000);
  EXPECT_EQ(al.sessions, 2);
  EXPECT_GT(al.lastActivity, 1'700'000'000);
  EXPECT_EQ(listed.value()[1].email, "bo@example.org");
  EXPECT_EQ(listed.value()[1].bytes, 4);

  EXPECT_EQ(store->removeAccount(account).value(), Outcome::done);
  EXPECT_EQ(store->removeAccount(account).value(), Outcome::missing);
  EXPECT_FALSE(store->accountById(account).value());
  for (const char* token : {"t1", "t2"}) EXPECT_FALSE(store->sessionAccount(token).value()) << token;
  // Asked for time 0, long before the token's expiry, so no answer means that the token was
  // removed and not that it ran out.
  EXPECT_FALSE(store->resetTokenAccount("r1", 0).value());
  auto tables = server::openStoreTables(url);
  ASSERT_TRUE(tables.ok());
  // The tally counts over the whole store, so it would also show rows left without their account,
  // which the calls by account above cannot reach. What remains is bo's: one account, one session,
  // one file with no kept version, and one key.
  auto tally = server::tallyStore(*tables.value());
  ASSERT_TRUE(tally.ok());
  EXPECT_EQ(tally.value().accounts, 1);
  EXPECT_EQ(tally.value().sessions, 1);
  EXPECT_EQ(tally.value().resetTokens, 0);
  EXPECT_EQ(tally.value().files, 1);
  EXPECT_EQ(tally.value().versions, 0);
  EXPECT_EQ(tally.value().wrappedKeys, 1);
  EXPECT_EQ(store->file(bo, "vimrc").value()->content, "bo's");
  EXPECT_TRUE(store->wrappedKey(bo).value());
  if (GetParam() == Backend::sqlite) {
    // No content is left behind of the removed files and versions.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((data.path() + "/vorly.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt* count = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM contents", -1, &count, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
    // The one content left is that of bo's vimrc; al's two files and the kept version had three
    // more.
    EXPECT_EQ(sqlite3_column_int64(count, 0), 1);
    sqlite3_finalize(count);
    sqlite3_close(db);
  }
  // The address may register again, with nothing of the old account.
  ASSERT_EQ(store->createAccount("al@example.org", "al@example.org", "hash", "t3").value(), Outcome::done);
  auto again = store->accountByEmail("al@example.org").value()->id;
  EXPECT_TRUE(store->listFiles(again).value().empty());
}

TEST_P(StoreTest, KeysAndContentAreBytesComparedExactly) {
  // The length is given because a string made from the literal alone would stop at the zero byte
  // and hold only "a". The byte 0xff occurs in no valid UTF-8, so a store that treats content or
  // paths as text would fail here.
  const std::string content("a\0b\xff", 4);
  ASSERT_EQ(addFileFromText(*store, account, "Key", "~/p\xff", content).value(), Outcome::done);
  EXPECT_EQ(addFileFromText(*store, account, "key", "~/q", "").value(), Outcome::done);
  EXPECT_EQ(addFileFromText(*store, account, std::string("k\0y", 3), "~/z", "z").value(), Outcome::done);
  auto file = store->file(account, "Key").value();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->content, content);
  EXPECT_EQ(file->defaultPath, "~/p\xff");
  EXPECT_EQ(store->file(account, "key").value()->content, "");
  EXPECT_EQ(store->file(account, std::string("k\0y", 3)).value()->content, "z");
  EXPECT_FALSE(store->file(account, "KEY").value());
  // A key cut at its zero byte would be stored as "k" and be found here; "k\0y" must be found only
  // as a whole.
  EXPECT_FALSE(store->file(account, "k").value());
}

// Content of `size` bytes that differs at every position from its
// neighbours' and from any other `seed`'s.
std::string patterned(std::size_t size, char seed) {
  std::string content(size, '\0');
  // A step of 7 alone would repeat every 256 bytes, because char keeps only the low 8 bits; adding
  // i / 251 breaks that. Position 256 gives 1792 + 1, which is one more than position 0 and not
  // the same value. A piece that is lost, doubled or moved therefore shows.
  for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(seed + i * 7 + i / 251);
  return content;
}

TEST_P(StoreTest, ContentOfAnySizeComesBackWhole) {
  constexpr std::size_t kChunk = server::postgres::kChunkBytes;
  // The sizes lie around the edges of a PostgreSQL chunk: none, one byte, one short of a chunk,
  // exactly one, one over, and four chunks of which the last holds 5 bytes. Empty content must
  // still be found as a file.
  const std::size_t sizes[] = {0, 1, kChunk - 1, kChunk, kChunk + 1, 3 * kChunk + 5};
  for (std::size_t size : sizes) {
    SCOPED_TRACE("size " + std::to_string(size));
    std::string key = "f" + std::to_string(size);
    ASSERT_EQ(addFileFromText(*store, account, key, "~/f", patterned(size, 'a')).value(), Outcome::done);
    // Compared inside EXPECT_TRUE, so that a failure does not print contents of several chunks;
    // EXPECT_EQ would.
    EXPECT_TRUE(store->file(account, key).value()->content == patterned(size, 'a'));
    // Larger, then smaller again: nothing of an earlier content stays.
    ASSERT_EQ(replaceFileFromText(*store, account, key, patterned(size + kChunk, 'b')).value(),
              Outcome::done);
    EXPECT_TRUE(store->file(account, key).value()->content == patterned(size + kChunk, 'b'));
    ASSERT_EQ(replaceFileFromText(*store, account, key, patterned(size, 'c')).value(), Outcome::done);
    EXPECT_TRUE(store->file(account, key).value()->content == patterned(size, 'c'));
  }
}

TEST_P(StoreTest, WhatIsStoredOutlivesTheStoreObject) {
  ASSERT_EQ(addFileFromText(*store, account, "vimrc", "~/.vimrc", "set nu").value(), Outcome::done);
  ASSERT_TRUE(store->addResetToken(account, "r1", 4000000000).ok());
  // The first store is gone before the second opens, so what is read below can come only from the
  // database. The fixture's pointer is null from here on.
  store.reset();
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->file(account, "vimrc").value()->content, "set nu");
  EXPECT_EQ(again->sessionAccount("t1").value(), account);
  EXPECT_EQ(again->resetPassword("r1", 1000, "new").value(), Outcome::done);
}

TEST_P(StoreTest, ParallelWritersLoseNothing) {
  constexpr int kThreads = 8, kFiles = 20;
  auto second = open();
  ASSERT_TRUE(second);
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // Half the writers on each of two instances.
    server::Store& instance = t % 2 ? *second : *store;
    // The thread's number is copied because the loop goes on changing t, while the store is used
    // through a reference to an object that outlives the threads.
    writers.emplace_back([&, t] {
      for (int f = 0; f < kFiles; ++f) {
        std::string key = std::to_string(t) + "-" + std::to_string(f);
        EXPECT_EQ(addFileFromText(instance, account, key, "~/x", key).value(), Outcome::done);
        // The cap has to be at least 161, for 8 times 20 sessions and t1: t1 is the oldest, would
        // be the first to end past the cap, and is expected alive below.
        EXPECT_TRUE(instance.addSession(account, "s" + key, server_testing::kManySessions).ok());
      }
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(store->listFiles(account).value().size(), static_cast<std::size_t>(kThreads * kFiles));
  EXPECT_EQ(second->file(account, "7-19").value()->content, "7-19");
  EXPECT_TRUE(store->endOtherSessions(account, "t1").ok());
  // The sessions were ended through the first instance and are looked up through the second, so
  // neither may answer from a memory of its own.
  EXPECT_FALSE(second->sessionAccount("s0-0").value());
  EXPECT_EQ(second->sessionAccount("t1").value(), account);
}

// Two instances replace one file over and over with contents of several
// chunks while a third reads it: every read is one whole content.
TEST_P(StoreTest, ConcurrentReplacesNeverMixContents) {
  constexpr int kRounds = 15;
  const std::size_t size = 2 * server::postgres::kChunkBytes + 17;
  // All three have the same length, two full chunks and 17 bytes, so a mixture could not be told
  // by its size; with one letter throughout, a single foreign chunk makes the content differ from
  // all three.
  const std::string contents[] = {std::string(size, 'A'), std::string(size, 'B'), std::string(size, 'C')};
  ASSERT_EQ(addFileFromText(*store, account, "big", "~/big", contents[2]).value(), Outcome::done);
  auto second = open();
  ASSERT_TRUE(second);
  std::atomic<int> writing{2};
  std::atomic<int> reads{0};
  // The checks in here are not fatal, so a failed replacement does not end the loop early and the
  // count of writers still goes down, which the reading loop below waits for.
  auto writer = [&](server::Store& instance, const std::string& content) {
    for (int i = 0; i < kRounds; ++i)
      EXPECT_EQ(said(replaceFileFromText(instance, account, "big", content)), "done");
    --writing;
  };
  // std::thread copies its arguments; std::ref and std::cref pass the store and the content
  // themselves.
  std::thread a(writer, std::ref(*store), std::cref(contents[0]));
  std::thread b(writer, std::ref(*second), std::cref(contents[1]));
  auto reader = open();
  ASSERT_TRUE(reader);
  // The second condition makes sure of at least one read, even if both writers finish before the
  // reader starts.
  while (writing > 0 || reads == 0) {
    auto seen = reader->file(account, "big");
    ASSERT_TRUE(seen.ok()) << seen.error().text;
    const std::string& content = seen.value()->content;
    ASSERT_TRUE(std::find(std::begin(contents), std::end(contents), content) != std::end(contents))
        << "a mixed or cut content of " << content.size() << " bytes";
    ++reads;
  }
  a.join();
  b.join();
  std::string last = store->file(account, "big").value()->content;
  // Either writer may come last, but the C content from the start must be gone, since both writers
  // have finished their rounds.
  EXPECT_TRUE(last == contents[0] || last == contents[1]);
}

// Of several instances doing the same one-time thing at once, exactly one
// succeeds: registering one address, adding one key, using one reset token,
// taking an account's last free file.
TEST_P(StoreTest, OneOfManyAtOnceWins) {
  constexpr int kInstances = 4;
  std::vector<std::unique_ptr<server::Store>> instances;
  for (int i = 0; i < kInstances; ++i) {
    instances.push_back(open());
    ASSERT_TRUE(instances.back());
  }
  ASSERT_TRUE(store->addResetToken(account, "r1", 4000000000).ok());
  struct Race {
    const char* what;
    // The index lets each attempt bring something of its own, such as a session token, a password
    // or a key, beside what all of them compete for.
    std::function<Result<Outcome>(server::Store&, int)> attempt;
    std::string loser;
  };
  // The races run in this order on one database, and the last depends on the second: "add" leaves
  // the file "same", which takes one of the two places that the quota allows.
  const Race races[] = {
      {"register",
       [](server::Store& s, int i) {
         return s.createAccount("cy@example.org", "cy@example.org", "h", numbered("c", i));
       },
       "conflict"},
      {"add",
       [&](server::Store& s, int i) {
         return addFileFromText(s, account, "same", "~/same", std::to_string(i));
       },
       "conflict"},
      {"reset", [](server::Store& s, int i) { return s.resetPassword("r1", 1000, numbered("p", i)); },
       "missing"},
      // Distinct keys, with room for one file beside "same".
      {"quota",
       [&](server::Store& s, int i) {
         return s.addFileVersion(account, numbered("k", i), "~/k", spooled("x"), server::FileQuota{2, 1000});
       },
       "tooManyFiles"},
  };
  for (const Race& race : races) {
    SCOPED_TRACE(race.what);
    // Sized before the threads start, so that each writes its own element and no lock is needed.
    std::vector<std::string> outcomes(kInstances);
    std::vector<std::thread> threads;
    for (int i = 0; i < kInstances; ++i) {
      threads.emplace_back([&, i] { outcomes[i] = said(race.attempt(*instances[i], i)); });
    }
    for (auto& thread : threads) thread.join();
    std::sort(outcomes.begin(), outcomes.end());
    std::vector<std::string> expected(kInstances - 1, race.loser);
    expected.push_back("done");
    // Which instance wins is open, so both lists are sorted. The winner's place depends on the
    // word: "done" comes after "conflict" but before "missing" and "tooManyFiles".
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(outcomes, expected);
  }
}

TEST_P(StoreTest, ResetTokenNamesItsAccountUntilItExpires) {
  ASSERT_TRUE(store->addResetToken(account, "r1", 2000).ok());
  EXPECT_EQ(store->resetTokenAccount("r1", 1999).value(), account);
  EXPECT_FALSE(store->resetTokenAccount("r1", 2000).value());
  EXPECT_FALSE(store->resetTokenAccount("r2", 1000).value());
  // Only looked at: the token still works.
  EXPECT_EQ(store->resetPassword("r1", 1999, "new").value(), Outcome::done);
  EXPECT_FALSE(store->resetTokenAccount("r1", 1999).value());
}

TEST_P(StoreTest, ALoginPastTheCapEndsTheOldestSessions) {
  ASSERT_EQ(store->createAccount("bo@example.org", "bo@example.org", "hash", "b1").value(), Outcome::done);
  // The cap counts the new session as well: with a cap of 2, t2 joins t1, and t3 then ends t1. The
  // later t4 ends t2 in the same way.
  for (const char* token : {"t2", "t3"}) ASSERT_TRUE(store->addSession(account, token, 2).ok());
  EXPECT_FALSE(store->sessionAccount("t1").value());
  ASSERT_TRUE(store->addSession(account, "t4", 2).ok());
  std::vector<std::string> live;
  for (const char* token : {"t1", "t2", "t3", "t4"}) {
    if (store->sessionAccount(token).value()) live.push_back(token);
  }
  EXPECT_EQ(live, (std::vector<std::string>{"t3", "t4"}));
  // Another account's sessions do not count.
  EXPECT_TRUE(store->sessionAccount("b1").value());
}

// Empty both for a file that does not exist and for an empty list, so tests for a missing file
// look at the optional itself.
std::vector<std::int64_t> numbersOf(const std::optional<std::vector<server::VersionDetails>>& versions) {
  std::vector<std::int64_t> numbers;
  if (versions) {
    for (const auto& details : *versions) numbers.push_back(details.version);
  }
  return numbers;
}

TEST_P(StoreTest, ReplacingKeepsTheNewestVersionsUpToTheirNumber) {
  ASSERT_EQ(said(store->addFileVersion(account, "vimrc", "~/.vimrc", spooled("v1", 0600), {})), "done");
  // The number of versions to keep includes the current one: with 3, writing v4 drops version 1
  // and leaves 4, 3 and 2.
  for (const char* content : {"v2", "v3", "v4"}) {
    ASSERT_EQ(said(store->replaceFileVersion(account, "vimrc", spooled(content), {}, 3, {})), "done");
  }
  EXPECT_EQ(numbersOf(store->listVersions(account, "vimrc").value()), (std::vector<std::int64_t>{4, 3, 2}));
  auto current = store->currentVersion(account, "vimrc").value();
  ASSERT_TRUE(current);
  EXPECT_EQ(server_testing::contentOf(*current->content), "v4");
  EXPECT_EQ(current->defaultPath, "~/.vimrc");
  EXPECT_EQ(current->details.version, 4);
  EXPECT_EQ(current->details.sha256, sha256Hex("v4"));
  EXPECT_EQ(current->details.size, 2);
  EXPECT_EQ(current->details.mode, 0600u) << "a replacement without bits keeps the file's";
  EXPECT_GT(current->details.modified, 1700000000);

  struct Case {
    std::int64_t number;
    std::optional<std::string> content;
  };
  // Three numbers must find nothing: 1 was dropped, 5 is not written yet, and 0 comes before the
  // first version.
  const Case cases[] = {{4, "v4"},         {3, "v3"},         {2, "v2"},
                        {1, std::nullopt}, {5, std::nullopt}, {0, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE("version " + std::to_string(c.number));
    auto stored = store->storedVersion(account, "vimrc", c.number);
    ASSERT_TRUE(stored.ok()) << stored.error().text;
    ASSERT_EQ(stored.value().has_value(), c.content.has_value());
    if (!c.content) continue;
    EXPECT_EQ(server_testing::contentOf(*stored.value()->content), *c.content);
    EXPECT_EQ(stored.value()->details.version, c.number);
    EXPECT_EQ(stored.value()->details.sha256, sha256Hex(*c.content));
  }

  // Refused by the caller's check of the current digest: nothing changes.
  auto onlyV1 = [](const std::string& digest) { return digest == sha256Hex("v1"); };
  // The check is given the digest of the current content, v4, and not of an older one, so a caller
  // who last saw v1 is refused.
  EXPECT_EQ(said(store->replaceFileVersion(account, "vimrc", spooled("v5"), onlyV1, 3, {})), "conflict");
  auto acceptsV4 = [](const std::string& digest) { return digest == sha256Hex("v4"); };
  EXPECT_EQ(said(store->replaceFileVersion(account, "vimrc", spooled("v5", 0644), acceptsV4, 1, {})), "done");
  // Keeping one version leaves only the current one. Its number is 5, so the refused attempt
  // before it used up no number.
  EXPECT_EQ(numbersOf(store->listVersions(account, "vimrc").value()), (std::vector<std::int64_t>{5}));
  EXPECT_EQ(store->currentVersion(account, "vimrc").value()->details.mode, 0644u);
  EXPECT_EQ(said(store->replaceFileVersion(account, "other", spooled("x"), {}, 3, {})), "missing");
  EXPECT_FALSE(store->listVersions(account, "other").value());
  EXPECT_FALSE(store->storedVersion(account, "other", 1).value());

  // Kept versions go with their file.
  ASSERT_EQ(said(store->replaceFileVersion(account, "vimrc", spooled("v6"), {}, 3, {})), "done");
  ASSERT_EQ(store->removeFile(account, "vimrc").value(), Outcome::done);
  ASSERT_EQ(said(store->addFileVersion(account, "vimrc", "~/.vimrc", spooled("new"), {})), "done");
  EXPECT_EQ(numbersOf(store->listVersions(account, "vimrc").value()), (std::vector<std::int64_t>{1}));
  // Version 5 was still kept beside v6 when the file was removed, so a version left behind would
  // be found here under the new file, whose numbers start again at 1.
  EXPECT_FALSE(store->storedVersion(account, "vimrc", 5).value());
}

TEST_P(StoreTest, VersionsOfSeveralChunksComeBackWhole) {
  const std::size_t size = 2 * server::postgres::kChunkBytes + 3;
  const std::string first = patterned(size, 'a'), second = patterned(size + 1, 'b');
  ASSERT_EQ(said(store->addFileVersion(account, "big", "~/big", spooled(first), {})), "done");
  ASSERT_EQ(said(store->replaceFileVersion(account, "big", spooled(second), {}, 10, {})), "done");
  ASSERT_EQ(said(store->replaceFileVersion(account, "big", spooled("small"), {}, 10, {})), "done");
  // Versions 1 and 2 each fill two chunks and a few bytes more, and are read back after a short
  // content has taken their place as the current one.
  EXPECT_TRUE(server_testing::contentOf(*store->storedVersion(account, "big", 1).value()->content) == first);
  EXPECT_TRUE(server_testing::contentOf(*store->storedVersion(account, "big", 2).value()->content) == second);
  EXPECT_EQ(store->file(account, "big").value()->content, "small");
  auto summaries = store->listFileSummaries(account).value();
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0].key, "big");
  EXPECT_EQ(summaries[0].current.version, 3);
  EXPECT_EQ(summaries[0].current.size, 5);
}

// Quotas count every file and the bytes of current and kept versions; a
// refused change leaves the account as it was.
TEST_P(StoreTest, QuotasCountKeptVersions) {
  struct Step {
    const char* what;
    std::function<Result<Outcome>(server::Store&)> change;
    std::string outcome;
  };
  // At most 3 files and 10 bytes in all; reaching a limit is allowed, passing it is not.
  const server::FileQuota quota{3, 10};
  auto add = [&](const char* key, const char* content) {
    // The returned function runs after add has returned, so it copies the parameters; a reference
    // to them would no longer be valid.
    return [=, this](server::Store& s) {
      return s.addFileVersion(account, key, "~/" + std::string(key), spooled(content), quota);
    };
  };
  auto replace = [&](const char* key, const char* content, int keep) {
    return [=, this](server::Store& s) {
      return s.replaceFileVersion(account, key, spooled(content), {}, keep, quota);
    };
  };
  // Each step builds on the ones before. The bytes run 4, then 10 with b. Replacing a by one byte
  // while keeping its 4 would make 4 + 1 + 6 = 11, but keeping one version only swaps 4 for 4.
  // Removing b leaves 4, "aa" beside the kept "aaaa" makes 6, and d brings it to 10 again.
  const Step steps[] = {
      {"a of 4 bytes", add("a", "aaaa"), "done"},
      {"b of 7 bytes would make 11", add("b", "bbbbbbb"), "tooManyBytes"},
      {"b of 6 bytes makes 10", add("b", "bbbbbb"), "done"},
      {"c, empty, is a third file", add("c", ""), "done"},
      {"d is a fourth file", add("d", ""), "tooManyFiles"},
      {"a replaced keeps 4 bytes more", replace("a", "a", 10), "tooManyBytes"},
      {"a replaced keeping one version", replace("a", "aaaa", 1), "done"},
      {"c replaced keeps its empty version", replace("c", "", 10), "done"},
      {"b removed", [&](server::Store& s) { return s.removeFile(account, "b"); }, "done"},
      {"a replaced now fits, kept version and all", replace("a", "aa", 10), "done"},
      {"d fits as a third file", add("d", "dddd"), "done"},
      {"e is a fourth file", add("e", ""), "tooManyFiles"},
      {"c of 9 bytes, the account holding 10 with kept versions", replace("c", "ccccccccc", 10),
       "tooManyBytes"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(said(step.change(*store)), step.outcome);
  }
  auto summaries = store->listFileSummaries(account);
  ASSERT_TRUE(summaries.ok()) << summaries.error().text;
  std::vector<std::string> held;
  for (const auto& summary : summaries.value()) {
    held.push_back(summary.key + " " + std::to_string(summary.current.size) + " v" +
                   std::to_string(summary.current.version));
  }
  // Refused steps leave no trace in the numbers either: a was replaced twice with success and once
  // refused, and stands at version 3.
  EXPECT_EQ(held, (std::vector<std::string>{"a 2 v3", "c 0 v2", "d 4 v1"}));
}

TEST(SecretsTest, TokensAreFreshAndHashedPasswordsVerify) {
  ASSERT_TRUE(server::initSecrets().ok());
  EXPECT_NE(server::newToken(), server::newToken());
  // The hash of a token has a fixed length and is the same each time, which is what allows a
  // session to be looked up by it.
  EXPECT_EQ(server::tokenHash("x").size(), 32u);
  EXPECT_EQ(server::tokenHash("x"), server::tokenHash("x"));
  // The minimal cost keeps the test quick; the check below needs no cost given, only the hash and
  // the password.
  auto hash = server::hashPassword("password1", server::HashCost::minimal);
  ASSERT_TRUE(hash.ok());
  // Searching backwards from position 0 can match only at the very start, so this tests that the
  // hash begins with the name of its algorithm.
  EXPECT_EQ(hash.value().rfind("$argon2id$", 0), 0u);
  EXPECT_TRUE(server::passwordMatches(hash.value(), "password1"));
  EXPECT_FALSE(server::passwordMatches(hash.value(), "password2"));
}

}  // namespace
