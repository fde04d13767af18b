// What only the PostgreSQL store has: its schema steps, applied once however
// many instances start together, and a refusal of a schema newer than known.
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "server/store/open_store.hpp"
#include "server/store/postgres/postgres_chunks.hpp"
#include "server/store/postgres/postgres_migrations.hpp"
#include "server/store/postgres/postgres_store.hpp"
#include "tests/server/store_calls.hpp"
#include "tests/server/test_database.hpp"
#include "tests/support/run_vorly.hpp"

namespace {

using server::postgres::Connection;
using server::postgres::Migration;

class PostgresStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!database.available()) GTEST_SKIP() << server_testing::kNoTestDatabase;
  }

  // A store on the test's database holding one account, al; its id in `account`.
  std::unique_ptr<server::Store> storeWithAccount(server::AccountId& account) {
    auto opened = server::openStore(database.url());
    EXPECT_TRUE(opened.ok()) << opened.error().text;
    if (!opened.ok()) return nullptr;
    EXPECT_EQ(opened.value()->createAccount("al@example.org", "al@example.org", "h", "t1").value(),
              server::Outcome::done);
    auto found = opened.value()->accountByEmail("al@example.org");
    EXPECT_TRUE(found.ok() && found.value());
    if (!found.ok() || !found.value()) return nullptr;
    account = found.value()->id;
    return std::move(opened.value());
  }

  // The same, the account holding the file "f" with the content "old".
  std::unique_ptr<server::Store> storeWithFile(server::AccountId& account) {
    auto store = storeWithAccount(account);
    if (!store) return nullptr;
    auto added = server_testing::addFileFromText(*store, account, "f", "~/f", "old");
    EXPECT_TRUE(added.ok() && added.value() == server::Outcome::done);
    if (!added.ok() || added.value() != server::Outcome::done) return nullptr;
    return store;
  }

  std::unique_ptr<Connection> connect() {
    auto connection = Connection::open(database.url());
    EXPECT_TRUE(connection.ok()) << connection.error().text;
    return connection.ok() ? std::move(connection.value()) : nullptr;
  }

  // Until `sessions` sessions of this database wait for a lock (other
  // tests' sessions wait in databases of their own), or a bound passes.
  static void waitUntilSessionsWait(Connection& watcher, std::int64_t sessions) {
    for (int i = 0; i < 3000; ++i) {
      auto waiting = watcher.query(
          "SELECT count(*) FROM pg_stat_activity "
          "WHERE wait_event_type = 'Lock' AND datname = current_database()",
          {}, "ask");
      if (waiting.ok() && waiting.value().integer(0, 0) >= sessions) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "fewer than " << sessions << " sessions wait";
  }

  // The versions that schema_version records, in order.
  std::vector<std::int64_t> recordedVersions() {
    auto connection = connect();
    if (!connection) return {};
    auto rows = connection->query("SELECT version FROM schema_version ORDER BY version", {}, "read");
    EXPECT_TRUE(rows.ok()) << rows.error().text;
    std::vector<std::int64_t> versions;
    for (int i = 0; rows.ok() && i < rows.value().count(); ++i)
      versions.push_back(rows.value().integer(i, 0));
    return versions;
  }

  bool tableExists(const std::string& name) {
    auto connection = connect();
    auto rows =
        connection->query("SELECT to_regclass($1) IS NOT NULL", {server::postgres::text(name)}, "look");
    return rows.ok() && rows.value().view(0, 0) == std::string_view("\1", 1);
  }

  std::vector<std::int64_t> everyKnownVersion() {
    std::vector<std::int64_t> versions;
    for (const Migration& migration : server::postgres::storeMigrations())
      versions.push_back(migration.version);
    return versions;
  }

  server_testing::TestDatabase database;
};

TEST_F(PostgresStoreTest, InstancesStartingTogetherMigrateOnce) {
  constexpr int kInstances = 6;
  std::vector<std::string> failures(kInstances);
  std::vector<std::thread> starts;
  for (int i = 0; i < kInstances; ++i) {
    starts.emplace_back([&, i] {
      auto store = server::openStore(database.url());
      if (!store.ok()) failures[i] = store.error().text;
    });
  }
  for (auto& start : starts) start.join();
  EXPECT_EQ(failures, std::vector<std::string>(kInstances));
  EXPECT_EQ(recordedVersions(), everyKnownVersion());
  // A later start finds nothing to do.
  ASSERT_TRUE(server::openStore(database.url()).ok());
  EXPECT_EQ(recordedVersions(), everyKnownVersion());
}

TEST_F(PostgresStoreTest, ASchemaNewerThanKnownIsRefusedAndLeftAlone) {
  ASSERT_TRUE(server::openStore(database.url()).ok());
  int known = static_cast<int>(everyKnownVersion().back());
  auto connection = connect();
  ASSERT_TRUE(connection
                  ->query("INSERT INTO schema_version (version) VALUES ($1)",
                          {server::postgres::integer(known + 1)}, "insert")
                  .ok());
  auto opened = server::openStore(database.url());
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().text, "database " + database.url() + ": the database's schema is at version " +
                                     std::to_string(known + 1) + ", newer than this vorly-server knows (" +
                                     std::to_string(known) +
                                     "): run the newer vorly-server that upgraded it");
  std::vector<std::int64_t> versions = everyKnownVersion();
  versions.push_back(known + 1);
  EXPECT_EQ(recordedVersions(), versions);
}

// A database of the first schema step, with files stored in several
// chunks and sessions, is upgraded in place: each file becomes version 1
// with its digest and size, and the store works on as if it had made them.
TEST_F(PostgresStoreTest, FilesOfTheFirstSchemaBecomeTheirFirstVersions) {
  auto connection = connect();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(server::postgres::migrate(*connection, server::postgres::storeMigrations().first(1)).ok());
  const std::string big = std::string(server::postgres::kChunkBytes, 'x') + "tail";
  ASSERT_TRUE(
      connection
          ->execute("INSERT INTO accounts (id, email, email_key, password_hash, created_at) "
                    "VALUES (7, 'al@example.org', 'al@example.org', 'h', 1000);"
                    "INSERT INTO sessions (token_hash, account_id, created_at) "
                    "VALUES ('stored first', 7, 1000), ('stored second', 7, 1000);"
                    "INSERT INTO files (id, account_id, key, default_path, size) VALUES "
                    "(1, 7, 'vimrc', '~/.vimrc', 7), (2, 7, 'empty', '~/empty', 0), (3, 7, 'big', '~/big', " +
                        std::to_string(big.size()) +
                        ");"
                        "INSERT INTO file_chunks (file_id, seq, data) VALUES (1, 0, 'set nu\n'), "
                        "(3, 0, repeat('x', " +
                        std::to_string(server::postgres::kChunkBytes) + ")::bytea), (3, 1, 'tail');",
                    "fill the first schema")
          .ok());

  auto opened = server::openStore(database.url());
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  server::Store& store = *opened.value();
  struct Case {
    std::string key;
    std::string content;
  };
  const Case cases[] = {{"vimrc", "set nu\n"}, {"empty", ""}, {"big", big}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto current = store.currentVersion(7, c.key);
    ASSERT_TRUE(current.ok()) << current.error().text;
    ASSERT_TRUE(current.value());
    EXPECT_TRUE(server_testing::contentOf(*current.value()->content) == c.content);
    EXPECT_EQ(current.value()->details.version, 1);
    EXPECT_EQ(current.value()->details.sha256, sha256Hex(c.content));
    EXPECT_EQ(current.value()->details.size, static_cast<std::int64_t>(c.content.size()));
    EXPECT_GT(current.value()->details.modified, 1700000000);
    EXPECT_EQ(current.value()->details.mode, std::nullopt);
    // Each file got a generation of its own.
    EXPECT_EQ(current.value()->generation.size(), 32u);
  }
  auto generations = store.listFileSummaries(7).value();
  ASSERT_EQ(generations.size(), 3u);
  EXPECT_NE(generations[0].generation, generations[1].generation);
  ASSERT_EQ(server_testing::replaceFileFromText(store, 7, "vimrc", "syntax on\n").value(),
            server::Outcome::done);
  auto versions = store.listVersions(7, "vimrc").value();
  ASSERT_TRUE(versions);
  ASSERT_EQ(versions->size(), 2u);
  EXPECT_EQ(server_testing::contentOf(*store.storedVersion(7, "vimrc", 1).value()->content), "set nu\n");
  // The sessions were numbered in the order they were stored.
  ASSERT_TRUE(store.addSession(7, "new", 2).ok());
  EXPECT_FALSE(store.sessionAccount("stored first").value());
  EXPECT_EQ(store.sessionAccount("stored second").value(), 7);
}

// A database from before the running totals: each account's totals are
// counted from its files and kept versions, and quotas hold on them.
TEST_F(PostgresStoreTest, AccountsBeforeRunningTotalsAreCounted) {
  auto connection = connect();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(server::postgres::migrate(*connection, server::postgres::storeMigrations().first(4)).ok());
  ASSERT_TRUE(
      connection
          ->execute(
              "INSERT INTO accounts (id, email, email_key, password_hash, created_at) "
              "VALUES (7, 'al@example.org', 'al@example.org', 'h', 1000), (8, 'bo@example.org', "
              "'bo@example.org', 'h', 1);"
              "INSERT INTO files (id, account_id, key, default_path, size, version, sha256, modified) VALUES "
              "(1, 7, 'vimrc', '~/.vimrc', 20, 2, 'x', 6), (2, 7, 'empty', '~/e', 0, 1, 'x', 6),"
              "(3, 8, 'other', '~/o', 500, 1, 'x', 6);"
              "INSERT INTO file_chunks (file_id, seq, data) VALUES (1, 0, repeat('a', 20)::bytea),"
              "(3, 0, repeat('b', 500)::bytea);"
              "INSERT INTO file_versions (file_id, version, sha256, size, modified) VALUES (1, 1, 'x', 10, "
              "5);"
              "INSERT INTO version_chunks (file_id, version, seq, data) VALUES (1, 1, 0, repeat('c', "
              "10)::bytea);"
              "SELECT setval(pg_get_serial_sequence('files', 'id'), 10);",
              "fill the schema before running totals")
          .ok());

  auto opened = server::openStore(database.url());
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  server::Store& store = *opened.value();
  // Each account's list has a tag of its own, which a change replaces.
  std::string tag = store.fileListTag(7).value();
  EXPECT_EQ(tag.size(), 32u);
  EXPECT_NE(store.fileListTag(8).value(), tag);
  EXPECT_EQ(store.fileListTag(7).value(), tag);
  // Two files, and 30 bytes: 20 current and 10 kept of vimrc, none of empty.
  struct Quota {
    server::FileQuota quota;
    server::Outcome outcome;
  };
  const Quota quotas[] = {{{2, 1000}, server::Outcome::tooManyFiles},
                          {{3, 30}, server::Outcome::tooManyBytes},
                          {{3, 31}, server::Outcome::done}};
  for (const Quota& q : quotas) {
    SCOPED_TRACE(q.quota.maxBytes);
    auto spool = server_testing::spoolOf(server_testing::spoolFolder(), "x");
    auto added = store.addFileVersion(7, "new", "~/n", {*spool, {}}, q.quota);
    ASSERT_TRUE(added.ok()) << added.error().text;
    EXPECT_EQ(added.value(), q.outcome);
  }
  // Removing vimrc frees its 30 bytes; the other account's file is its own.
  auto removed = store.removeFile(7, "vimrc");
  ASSERT_TRUE(removed.ok()) << removed.error().text;
  ASSERT_EQ(removed.value(), server::Outcome::done);
  EXPECT_NE(store.fileListTag(7).value(), tag);
  auto spool = server_testing::spoolOf(server_testing::spoolFolder(), std::string(30, 'y'));
  EXPECT_EQ(store.addFileVersion(7, "big", "~/b", {*spool, {}}, {3, 31}).value(), server::Outcome::done);
  EXPECT_EQ(store.addFileVersion(8, "big", "~/b", {*spool, {}}, {3, 529}).value(),
            server::Outcome::tooManyBytes);
}

// A database from before usage shares and chunks by version: each
// account's totals and file list tag stay as they were (a client's kept
// list is still current), every content is there, and its quotas hold
// exactly from there on.
TEST_F(PostgresStoreTest, AccountsBeforeUsageSharesKeepTheirTotalsAndTags) {
  auto connection = connect();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(server::postgres::migrate(*connection, server::postgres::storeMigrations().first(8)).ok());
  ASSERT_TRUE(
      connection
          ->execute(
              "INSERT INTO accounts (id, email, email_key, password_hash, created_at, file_count, "
              "stored_bytes, list_tag) "
              "VALUES (7, 'al@example.org', 'al@example.org', 'h', 1000, 2, 30, 'tag of al');"
              "INSERT INTO files (id, account_id, key, default_path, size, version, sha256, modified) VALUES "
              "(1, 7, 'vimrc', '~/.vimrc', 20, 2, 'x', 6), (2, 7, 'empty', '~/e', 0, 1, 'x', 6);"
              "INSERT INTO file_chunks (file_id, seq, data) VALUES (1, 0, repeat('a', 20)::bytea);"
              "INSERT INTO file_versions (file_id, version, sha256, size, modified) VALUES (1, 1, 'x', 10, "
              "5);"
              "INSERT INTO version_chunks (file_id, version, seq, data) VALUES (1, 1, 0, repeat('c', "
              "10)::bytea);"
              "UPDATE accounts SET list_tag = 'tag of al';"
              "SELECT setval(pg_get_serial_sequence('files', 'id'), 10);",
              "fill the schema before usage shares")
          .ok());

  auto opened = server::openStore(database.url());
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  server::Store& store = *opened.value();
  EXPECT_EQ(store.fileListTag(7).value(), "tag of al");
  EXPECT_EQ(store.file(7, "vimrc").value()->content, std::string(20, 'a'));
  EXPECT_EQ(server_testing::contentOf(*store.storedVersion(7, "vimrc", 1).value()->content),
            std::string(10, 'c'));
  EXPECT_EQ(server_testing::contentOf(*store.currentVersion(7, "empty").value()->content), "");
  struct Case {
    server::FileQuota quota;
    server::Outcome outcome;
  };
  const Case cases[] = {{{2, 1000}, server::Outcome::tooManyFiles},
                        {{3, 30}, server::Outcome::tooManyBytes},
                        {{3, 31}, server::Outcome::done},
                        {{4, 31}, server::Outcome::tooManyBytes}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.quota.maxFiles) + " files, " + std::to_string(c.quota.maxBytes));
    auto spool = server_testing::spoolOf(server_testing::spoolFolder(), "x");
    auto added =
        store.addFileVersion(7, "new" + std::to_string(c.quota.maxFiles), "~/n", {*spool, {}}, c.quota);
    ASSERT_TRUE(added.ok()) << added.error().text;
    EXPECT_EQ(added.value(), c.outcome);
  }
  EXPECT_NE(store.fileListTag(7).value(), "tag of al");
  auto accounts = store.listAccounts().value();
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].files, 3);
  EXPECT_EQ(accounts[0].bytes, 31);
}

// Content is written once: a replacement leaves the chunks of the content
// it replaces as they were written (the same rows, by the same
// transaction), and only dropping that version removes them.
TEST_F(PostgresStoreTest, AReplacementLeavesTheOldContentWhereItWasWritten) {
  server::AccountId account = 0;
  auto opened = storeWithAccount(account);
  ASSERT_TRUE(opened);
  server::Store& store = *opened;
  const std::string first(2 * server::postgres::kChunkBytes + 1, 'a');
  ASSERT_EQ(server_testing::addFileFromText(store, account, "f", "~/f", first).value(),
            server::Outcome::done);
  auto connection = connect();
  ASSERT_TRUE(connection);
  // Each chunk of version 1 with the transaction that wrote it.
  auto writers = [&] {
    auto rows = connection->query(
        "SELECT seq::bigint, xmin::text FROM version_chunks WHERE version = 1 ORDER BY seq", {}, "look");
    EXPECT_TRUE(rows.ok()) << rows.error().text;
    std::vector<std::string> found;
    for (int i = 0; rows.ok() && i < rows.value().count(); ++i)
      found.push_back(std::to_string(rows.value().integer(i, 0)) + " by " + rows.value().bytes(i, 1));
    return found;
  };
  std::vector<std::string> written = writers();
  ASSERT_EQ(written.size(), 3u);

  ASSERT_EQ(server_testing::replaceFileFromText(store, account, "f", "second", 2).value(),
            server::Outcome::done);
  EXPECT_EQ(writers(), written);
  EXPECT_TRUE(server_testing::contentOf(*store.storedVersion(account, "f", 1).value()->content) == first);
  // Keeping two versions, a third replacement drops version 1 and its chunks.
  ASSERT_EQ(server_testing::replaceFileFromText(store, account, "f", "third", 2).value(),
            server::Outcome::done);
  EXPECT_TRUE(writers().empty());
  auto chunks = connection->query("SELECT count(*) FROM version_chunks", {}, "count");
  ASSERT_TRUE(chunks.ok());
  EXPECT_EQ(chunks.value().integer(0, 0), 2);
}

// Content past a spool's memory is read out of its chunks as it is sent, a
// chunk at a time, with no copy of it: a replacement meanwhile keeps it as a
// version and changes nothing of what is sent; a removal ends the reading
// with an error, not with another content's bytes.
TEST_F(PostgresStoreTest, LargeContentIsReadFromItsChunksAsItIsSent) {
  server::AccountId account = 0;
  auto store = storeWithAccount(account);
  ASSERT_TRUE(store);
  std::string first(3 * server::postgres::kChunkBytes + 5, 'a');
  for (std::size_t i = 0; i < first.size(); i += 4096) first[i] = static_cast<char>(i / 4096);
  std::string second = first.substr(10) + "second";
  ASSERT_EQ(server_testing::addFileFromText(*store, account, "large", "~/l", first).value(),
            server::Outcome::done);

  int openBefore = server_testing::filesOpenIn(server_testing::spoolFolder());
  auto sent = store->currentVersion(account, "large").value();
  ASSERT_TRUE(sent);
  EXPECT_EQ(server_testing::filesOpenIn(server_testing::spoolFolder()), openBefore);
  EXPECT_FALSE(sent->content->inMemory());
  EXPECT_EQ(sent->content->size(), first.size());
  std::string piece(1000, '\0');
  ASSERT_EQ(sent->content->readAt(0, piece.data(), piece.size()).value(), piece.size());
  EXPECT_EQ(piece, first.substr(0, piece.size()));
  ASSERT_EQ(server_testing::replaceFileFromText(*store, account, "large", second).value(),
            server::Outcome::done);
  EXPECT_TRUE(server_testing::contentOf(*sent->content) == first);
  auto kept = store->storedVersion(account, "large", 1).value();
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->content->inMemory());
  EXPECT_TRUE(server_testing::contentOf(*kept->content) == first);

  auto removedUnderReader = store->currentVersion(account, "large").value();
  ASSERT_TRUE(removedUnderReader);
  ASSERT_EQ(store->removeFile(account, "large").value(), server::Outcome::done);
  ASSERT_EQ(server_testing::addFileFromText(*store, account, "large", "~/l", second).value(),
            server::Outcome::done);
  EXPECT_FALSE(removedUnderReader->content->readAt(2 * server::postgres::kChunkBytes, piece.data(), 1).ok());
}

// A step that fails leaves nothing of itself, and the next start retries it.
TEST_F(PostgresStoreTest, EachStepIsWhollyAppliedOrNotAtAll) {
  const Migration broken[] = {
      {1, "CREATE TABLE first_step (x INTEGER)"},
      {2, "CREATE TABLE second_step (x INTEGER); INSERT INTO second_step VALUES (1); SELECT no_such_column"},
  };
  auto connection = connect();
  ASSERT_TRUE(connection);
  Status failed = server::postgres::migrate(*connection, broken);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().text.find("schema step 2"), std::string::npos) << failed.error().text;
  EXPECT_EQ(server::postgres::schemaVersion(*connection).value(), 1);
  EXPECT_TRUE(tableExists("first_step"));
  EXPECT_FALSE(tableExists("second_step"));

  const Migration mended[] = {broken[0], {2, "CREATE TABLE second_step (x INTEGER)"}};
  EXPECT_TRUE(server::postgres::migrate(*connection, mended).ok());
  EXPECT_EQ(server::postgres::schemaVersion(*connection).value(), 2);
  EXPECT_TRUE(tableExists("second_step"));
}

TEST_F(PostgresStoreTest, ThePoolLendsAtMostItsCapacityAndReusesWhatComesBack) {
  using server::postgres::ConnectionPool;
  auto noSetUp = [](Connection&) -> Status { return Status::success(); };
  ConnectionPool pool(database.url(), 2, noSetUp, std::chrono::milliseconds(100));
  auto backend = [](Connection& connection) {
    auto rows = connection.query("SELECT pg_backend_pid()", {}, "ask");
    return rows.ok() ? rows.value().integer(0, 0) : -1;
  };
  std::int64_t firstBackend = 0;
  {
    auto first = pool.acquire();
    auto second = pool.acquire();
    ASSERT_TRUE(first.ok() && second.ok());
    firstBackend = backend(*first.value());
    EXPECT_NE(firstBackend, backend(*second.value()));
    auto third = pool.acquire();
    ASSERT_FALSE(third.ok());
    EXPECT_EQ(third.error().text, "database: all 2 connections stayed busy for 100 ms");
  }
  std::int64_t leftOpen = 0;
  {
    // Given back, they are lent again rather than opened anew.
    auto again = pool.acquire();
    auto other = pool.acquire();
    ASSERT_TRUE(again.ok() && other.ok());
    std::int64_t backends[] = {backend(*again.value()), backend(*other.value())};
    EXPECT_TRUE(backends[0] == firstBackend || backends[1] == firstBackend);
    // One given back inside a transaction is closed, not lent again with it open.
    ASSERT_TRUE(other.value()->execute("BEGIN", "begin").ok());
    leftOpen = backends[1];
  }
  auto third = pool.acquire();
  auto fourth = pool.acquire();
  ASSERT_TRUE(third.ok() && fourth.ok());
  EXPECT_NE(backend(*third.value()), leftOpen);
  EXPECT_NE(backend(*fourth.value()), leftOpen);
}

TEST_F(PostgresStoreTest, ACallWaitsForTheOnlyConnection) {
  auto opened = server::openPostgresStore(database.url(), {.connections = 1});
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  server::Store& store = *opened.value();
  ASSERT_EQ(store.createAccount("al@example.org", "al@example.org", "h", "t1").value(),
            server::Outcome::done);
  std::vector<std::thread> callers;
  std::atomic<int> answered{0};
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      for (int j = 0; j < 20; ++j) {
        auto found = store.sessionAccount("t1");
        if (found.ok() && found.value()) ++answered;
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(answered, 80);
}

// A full disk: the database refuses to write a table's rows with "disk
// full" (53100), here faked by a trigger. What would grow the store is
// refused as noRoom, with nothing of it kept; what needs no such rows goes on.
TEST_F(PostgresStoreTest, AFullDiskIsNoRoomAndLeavesEverythingAsItWas) {
  server::AccountId account = 0;
  auto opened = storeWithFile(account);
  ASSERT_TRUE(opened);
  server::Store& store = *opened;

  auto admin = connect();
  ASSERT_TRUE(admin);
  ASSERT_TRUE(
      admin
          ->execute(
              "CREATE FUNCTION disk_full() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
              "RAISE EXCEPTION 'could not extend file: No space left on device' USING ERRCODE = 'disk_full'; "
              "END $$; "
              "CREATE TRIGGER full_chunks BEFORE INSERT ON version_chunks FOR EACH ROW EXECUTE FUNCTION "
              "disk_full(); "
              "CREATE TRIGGER full_sessions BEFORE INSERT ON sessions FOR EACH ROW EXECUTE FUNCTION "
              "disk_full();",
              "fill the disk")
          .ok());

  struct Case {
    const char* what;
    std::function<Result<server::Outcome>()> change;
    server::Outcome outcome;
  };
  const Case cases[] = {
      {"add", [&] { return server_testing::addFileFromText(store, account, "g", "~/g", "new"); },
       server::Outcome::noRoom},
      {"replace", [&] { return server_testing::replaceFileFromText(store, account, "f", "new"); },
       server::Outcome::noRoom},
      {"register", [&] { return store.createAccount("bo@example.org", "bo@example.org", "h", "b1"); },
       server::Outcome::noRoom},
      {"remove", [&] { return store.removeFile(account, "missing"); }, server::Outcome::missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto outcome = c.change();
    ASSERT_TRUE(outcome.ok()) << outcome.error().text;
    EXPECT_EQ(outcome.value(), c.outcome);
  }
  Status login = store.addSession(account, "t2", server_testing::kManySessions);
  ASSERT_FALSE(login.ok());
  EXPECT_EQ(login.error().text, "database: the disk is full");

  auto current = store.currentVersion(account, "f").value();
  ASSERT_TRUE(current);
  EXPECT_EQ(server_testing::contentOf(*current->content), "old");
  EXPECT_EQ(current->details.version, 1);
  EXPECT_EQ(store.listFiles(account).value().size(), 1u);
  EXPECT_FALSE(store.accountByEmail("bo@example.org").value());
  EXPECT_TRUE(store.endOtherSessions(account, "t1").ok());
  EXPECT_EQ(store.removeFile(account, "f").value(), server::Outcome::done);
}

// A deadlock between a replace and another session: PostgreSQL ends the
// replace's transaction, and the store tries it again rather than fail it.
TEST_F(PostgresStoreTest, AReplaceEndedByADeadlockIsTriedAgain) {
  server::AccountId account = 0;
  auto opened = storeWithFile(account);
  ASSERT_TRUE(opened);
  server::Store& store = *opened;

  // PostgreSQL looks for a cycle once, deadlock_timeout after a session
  // began to wait, and ends the session that looks. So the replace must be
  // the last to wait, closing the cycle, and the other session must never
  // look: then the replace is the one ended, however slow the machine.
  auto other = connect();
  auto blocker = connect();
  auto watcher = connect();
  ASSERT_TRUE(other && blocker && watcher);
  // Should the cycle not come, its wait ends after a while rather than hang.
  ASSERT_TRUE(other->execute("SET deadlock_timeout = '1h'", "never look").ok());
  ASSERT_TRUE(other->execute("SET lock_timeout = '60s'", "give up at last").ok());
  // The other session holds the content's rows, which the replace must
  // drop (it keeps one version, the new one).
  ASSERT_TRUE(other->execute("BEGIN", "begin").ok());
  ASSERT_TRUE(other->query("SELECT data FROM version_chunks FOR UPDATE", {}, "lock chunks").ok());
  // The blocker holds the replace up after it has the file's row, before it
  // reaches the content: at its copy of the old version.
  ASSERT_TRUE(blocker->execute("BEGIN", "begin").ok());
  ASSERT_TRUE(blocker->execute("LOCK TABLE file_versions IN SHARE MODE", "hold versions").ok());
  auto waitUntilWaiting = [&](std::int64_t sessions) { waitUntilSessionsWait(*watcher, sessions); };

  Result<server::Outcome> replaced = Error{"not run"};
  std::thread replace([&] { replaced = server_testing::replaceFileFromText(store, account, "f", "new", 1); });
  waitUntilWaiting(1);
  // The other session asks for the table of files, which the replace holds
  // (a share of it, for the file's row)… A table's lock, not a row's: it is
  // the other's the moment the replace lets go, before the replace, tried
  // again, can take it first and close the same cycle once more.
  std::string lockFailure = "not run";
  std::thread lockFiles([&] {
    Status locked = other->execute("LOCK TABLE files IN EXCLUSIVE MODE", "lock files");
    lockFailure = locked.ok() ? "" : locked.error().text;
  });
  waitUntilWaiting(2);
  // …and the replace, let go on, asks for the content's rows: the cycle.
  EXPECT_TRUE(blocker->execute("COMMIT", "commit").ok());
  lockFiles.join();
  EXPECT_EQ(lockFailure, "");
  EXPECT_TRUE(other->execute("COMMIT", "commit").ok());
  replace.join();
  ASSERT_TRUE(replaced.ok()) << replaced.error().text;
  EXPECT_EQ(replaced.value(), server::Outcome::done);
  EXPECT_EQ(store.file(account, "f").value()->content, "new");
}

// Turning encryption on or off while another instance uploads: the key's
// change waits for the account first, the upload comes to the account
// after it and is judged by the key as the change left it. Neither order
// leaves encrypted content on an account without a key, or plaintext
// stored after the key came.
TEST_F(PostgresStoreTest, AnUploadBehindAKeyChangeIsJudgedByTheKeyItLeaves) {
  using server::ContentForm;
  using server::Outcome;
  struct Race {
    const char* what;
    bool keyBefore;
    ContentForm form;
    Outcome upload;
  };
  const Race races[] = {
      {"removal, then an encrypted upload", true, ContentForm::encrypted, Outcome::encryptionOff},
      {"first key, then a plaintext upload", false, ContentForm::plaintext, Outcome::encryptionRequired},
  };
  server::AccountId account = 0;
  auto opened = storeWithFile(account);
  ASSERT_TRUE(opened);
  server::Store& store = *opened;
  auto blocker = connect();
  auto watcher = connect();
  ASSERT_TRUE(blocker && watcher);
  auto waitUntilWaiting = [&](std::int64_t sessions) { waitUntilSessionsWait(*watcher, sessions); };
  std::int64_t revision = 0;
  for (const Race& race : races) {
    SCOPED_TRACE(race.what);
    if (race.keyBefore) {
      ASSERT_EQ(store.putWrappedKey(account, "vorly-wrapped-key 1\n", std::nullopt, revision).value(),
                Outcome::done);
    }
    std::string before = store.file(account, "f").value()->content;
    // The blocker holds the table of keys, so that the key's change, which
    // has the account by then, waits for it to write, and the upload waits
    // behind the change.
    ASSERT_TRUE(blocker->execute("BEGIN", "begin").ok());
    ASSERT_TRUE(blocker->execute("LOCK TABLE wrapped_keys IN SHARE MODE", "hold the keys").ok());
    Result<Outcome> changed = Error{"not run"};
    std::thread keyChange([&] {
      server::KeyRemoval removal;
      std::int64_t next = 0;
      changed = race.keyBefore ? store.removeWrappedKey(account, revision, removal)
                               : store.putWrappedKey(account, "vorly-wrapped-key 1\n", std::nullopt, next);
    });
    waitUntilWaiting(1);
    Result<Outcome> uploaded = Error{"not run"};
    std::thread upload([&] {
      auto content = server_testing::spoolOf(server_testing::spoolFolder(), "VORLYENC or not");
      uploaded =
          store.replaceFileVersion(account, "f", {*content, std::nullopt, nullptr, race.form}, {}, 10, {});
    });
    waitUntilWaiting(2);
    ASSERT_TRUE(blocker->execute("COMMIT", "commit").ok());
    keyChange.join();
    upload.join();
    ASSERT_TRUE(changed.ok()) << changed.error().text;
    ASSERT_TRUE(uploaded.ok()) << uploaded.error().text;
    EXPECT_EQ(changed.value(), Outcome::done);
    EXPECT_EQ(uploaded.value(), race.upload);
    EXPECT_EQ(store.wrappedKey(account).value().has_value(), !race.keyBefore);
    EXPECT_EQ(store.file(account, "f").value()->content, before);
  }
}

// A database restart (or an administrator) ends the pool's connections:
// the next calls notice and go on with fresh ones.
TEST_F(PostgresStoreTest, CallsGoOnAfterTheDatabaseEndsTheConnections) {
  server::AccountId account = 0;
  auto opened = storeWithAccount(account);
  ASSERT_TRUE(opened);
  server::Store& store = *opened;

  auto admin = connect();
  ASSERT_TRUE(admin);
  struct Call {
    const char* what;
    std::function<std::string()> run;
  };
  const Call calls[] = {
      {"a read",
       [&] {
         auto found = store.sessionAccount("t1");
         return found.ok() ? (found.value() == account ? "ok" : "wrong") : found.error().text;
       }},
      {"a change",
       [&] {
         auto added = server_testing::addFileFromText(store, account, "f", "~/f", "x");
         return added.ok() ? "ok" : added.error().text;
       }},
      {"a snapshot read",
       [&] {
         auto file = store.file(account, "f");
         return file.ok() ? (file.value() ? "ok" : "missing") : file.error().text;
       }},
  };
  for (const Call& call : calls) {
    SCOPED_TRACE(call.what);
    auto ended = admin->query(
        "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
        "WHERE datname = current_database() AND pid <> pg_backend_pid()",
        {}, "end the store's connections");
    ASSERT_TRUE(ended.ok()) << ended.error().text;
    EXPECT_GE(ended.value().integer(0, 0), 1);
    EXPECT_EQ(call.run(), "ok");
  }
}

// Content given in pieces of any size (as a streamed upload gives it) is
// kept in full chunks, and read back chunk by chunk, whole.
TEST_F(PostgresStoreTest, ContentInPiecesIsKeptInFullChunks) {
  using server::postgres::kChunkBytes;
  server::AccountId account = 0;
  auto opened = storeWithAccount(account);
  ASSERT_TRUE(opened);
  server::Store& store = *opened;
  ASSERT_EQ(server_testing::addFileFromText(store, account, "f", "~/f", "").value(), server::Outcome::done);

  auto connection = connect();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(server::postgres::prepareChunkStatements(*connection).ok());
  auto found = connection->query("SELECT id FROM files", {}, "find");
  ASSERT_TRUE(found.ok());
  std::int64_t fileId = found.value().integer(0, 0);

  std::string content;
  // Pieces larger and smaller than a chunk, some ending on its edge, and
  // many small ones, as a socket gives them.
  std::vector<std::size_t> pieces = {1, kChunkBytes - 1, 7, kChunkBytes, 100000, 3 * kChunkBytes, 5};
  pieces.insert(pieces.end(), 600, 1000);
  ASSERT_TRUE(connection->execute("BEGIN", "begin").ok());
  server::postgres::ChunkWriter writer(*connection, {fileId, 1});
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    std::string piece(pieces[i], static_cast<char>('a' + i % 26));
    content += piece;
    ASSERT_TRUE(writer.append(piece).ok());
  }
  auto written = writer.finish();
  ASSERT_TRUE(written.ok()) << written.error().text;
  EXPECT_EQ(written.value(), static_cast<std::int64_t>(content.size()));
  ASSERT_TRUE(connection
                  ->query("UPDATE files SET size = $1 WHERE id = $2",
                          {server::postgres::integer(written.value()), server::postgres::integer(fileId)},
                          "size")
                  .ok());
  ASSERT_TRUE(connection->execute("COMMIT", "commit").ok());

  std::vector<std::size_t> chunkSizes;
  std::string read;
  auto collect = [&](std::string_view chunk) -> Status {
    chunkSizes.push_back(chunk.size());
    read.append(chunk);
    return Status::success();
  };
  ASSERT_TRUE(server::postgres::readChunks(*connection, {fileId, 1}, written.value(), collect).ok());
  EXPECT_TRUE(read == content);
  ASSERT_EQ(chunkSizes.size(), (content.size() + kChunkBytes - 1) / kChunkBytes);
  for (std::size_t i = 0; i + 1 < chunkSizes.size(); ++i) EXPECT_EQ(chunkSizes[i], kChunkBytes) << i;
  EXPECT_TRUE(store.file(account, "f").value()->content == content);

  // Chunks that do not add up to the recorded size are an error, not a short file.
  Status short_ = server::postgres::readChunks(*connection, {fileId, 1}, written.value() + 1, collect);
  ASSERT_FALSE(short_.ok());
  EXPECT_NE(short_.error().text.find("not " + std::to_string(written.value() + 1)), std::string::npos)
      << short_.error().text;
}

// Sets an environment variable (nullptr: removes it) until the end of the scope.
class ScopedEnvironment {
 public:
  ScopedEnvironment(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    value ? ::setenv(name_.c_str(), value, 1) : ::unsetenv(name_.c_str());
  }
  ~ScopedEnvironment() { old_ ? ::setenv(name_.c_str(), old_->c_str(), 1) : ::unsetenv(name_.c_str()); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The test server wants a password, which scripts/with-postgres puts into
// the file that PGPASSFILE names: it may come from there or from PGPASSWORD,
// and no refusal shows one.
TEST_F(PostgresStoreTest, ThePasswordComesFromLibpqsEnvironmentAndIsNeverShown) {
  const char* passwordFile = std::getenv("PGPASSFILE");
  if (!passwordFile) GTEST_SKIP() << "PGPASSFILE is not set: the test server wants no password";
  std::string line = testing_support::readFile(passwordFile);
  std::string password = line.substr(line.rfind(':') + 1);
  while (!password.empty() && password.back() == '\n') password.pop_back();
  ASSERT_FALSE(password.empty());

  struct Case {
    const char* what;
    std::string passwordFile;
    const char* passwordVariable;
    std::string urlParameters;
    std::string error;  // a part of it; empty: the store opens
  };
  const Case cases[] = {
      {"from the password file", passwordFile, nullptr, "", ""},
      {"from PGPASSWORD", "/nonexistent", password.c_str(), "", ""},
      {"none", "/nonexistent", nullptr, "", "no password supplied"},
      {"a wrong one in the URL, hidden", "/nonexistent", nullptr, "&password=wrong-secret",
       "&password=***: cannot connect: connection to server on socket"},
      {"a wrong one in the URL, refused by the server", "/nonexistent", nullptr, "&password=wrong-secret",
       "password authentication failed for user \"vorly\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnvironment file("PGPASSFILE", c.passwordFile.c_str());
    ScopedEnvironment variable("PGPASSWORD", c.passwordVariable);
    auto opened = server::openStore(database.url() + c.urlParameters);
    if (c.error.empty()) {
      EXPECT_TRUE(opened.ok()) << opened.error().text;
      continue;
    }
    ASSERT_FALSE(opened.ok());
    const std::string& text = opened.error().text;
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
    EXPECT_EQ(text.find("wrong-secret"), std::string::npos) << text;
    EXPECT_EQ(text.find(password), std::string::npos) << text;
  }
}

}  // namespace

// The metrics' counts: exact while the tables are small, the planner's
// estimate once they are large (here an estimate set by hand), so that a
// scrape costs the same at any size.
TEST_F(PostgresStoreTest, CountsAreExactForSmallTablesAndEstimatedForLargeOnes) {
  server::AccountId account = 0;
  auto opened = storeWithAccount(account);
  ASSERT_TRUE(opened);
  server::Store& store = *opened;
  ASSERT_EQ(store.createAccount("bo@example.org", "bo@example.org", "h", "t2").value(),
            server::Outcome::done);
  for (const char* key : {"a", "b", "c"}) {
    ASSERT_EQ(server_testing::addFileFromText(store, account, key, "~/x", "x").value(),
              server::Outcome::done);
  }
  auto counts = store.counts();
  ASSERT_TRUE(counts.ok()) << counts.error().text;
  EXPECT_EQ(counts.value().accounts, 2);
  EXPECT_EQ(counts.value().files, 3);

  auto admin = connect();
  ASSERT_TRUE(admin);
  ASSERT_TRUE(admin
                  ->execute("UPDATE pg_class SET reltuples = 5000000 WHERE oid = 'files'::regclass",
                            "fake an estimate")
                  .ok());
  counts = store.counts();
  ASSERT_TRUE(counts.ok()) << counts.error().text;
  EXPECT_EQ(counts.value().accounts, 2);
  EXPECT_EQ(counts.value().files, 5000000);
}
