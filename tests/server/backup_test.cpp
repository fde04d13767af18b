// vorly-server backup --to FILE beside the running service: the copy is
// checked, private, and restores a service that serves every file as the
// original did.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "server/store/copy_store.hpp"
#include "server/store/open_store.hpp"
#include "tests/server/service_harness.hpp"

namespace {

using namespace server_testing;

// Runs the built server's backup command as a child process and judges it by exit status, exact
// messages and the file it leaves. The main test takes a copy from a live service, changes the
// original afterwards, then starts a second service on the copy and reads everything back over
// HTTPS. tallyOf then counts the rows straight from the restored database; if the store cannot be
// opened or counted, it records a failure and returns an empty tally, so the caller's comparisons
// still run.
server::StoreTally tallyOf(const std::string& path) {
  auto tables = server::openStoreTables("sqlite:" + path);
  EXPECT_TRUE(tables.ok());
  if (!tables.ok()) return {};
  auto tally = server::tallyStore(*tables.value());
  EXPECT_TRUE(tally.ok());
  return tally.ok() ? tally.value() : server::StoreTally{};
}

TEST(BackupTest, ACopyMadeWhileServingIsCheckedAndRestoresTheService) {
  SKIP_ON_POSTGRES_STORE("PostgreSQL is backed up with pg_dump");
  TempDir data;
  std::string certificate = data.path() + "/tls/cert.pem";
  std::string token;
  std::string backup = data.path() + "/backup.db";
  {
    ServerProcess server({"--listen", "127.0.0.1:0", "--data", data.path()});
    int port = server.waitUntilListening();
    ASSERT_GT(port, 0) << server.err;
    Caller api(port, certificate);
    token = api.newAccount("al@example.org");
    ASSERT_EQ(api.add(token, "vimrc", "~/.vimrc", "set nu\n").status, 200);
    ASSERT_EQ(api.push(token, "vimrc", "set nonu\n").status, 200);
    // At 3 MiB this is far larger than the small text files. Only the single backup file and the
    // TLS pair are carried over later, so reading this content back shows that the backup file
    // holds it all.
    ASSERT_EQ(api.add(token, "big", "~/big", std::string(3 * 1024 * 1024, 'b')).status, 200);

    ServerProcess made({"backup", "--to", backup, "--data", data.path()});
    ASSERT_EQ(made.wait(), 0) << made.err;
    // The counts follow from the calls above: one account with its one session, the files vimrc
    // and big, and one kept version, because the push replaced "set nu\n".
    EXPECT_NE(made.out.find("Backed up sqlite:" + data.path() + "/vorly.db to " + backup +
                            ": accounts 1, sessions 1, reset tokens 0, files 2, kept versions 1, wrapped keys 0.\n"
                            "Checked: the copy holds the same rows, SHA-256 "),
              std::string::npos)
        << made.out;
    // A change after the copy is the original's alone.
    ASSERT_EQ(api.push(token, "vimrc", "after the backup\n").status, 200);

    ServerProcess again({"backup", "--to", backup, "--data", data.path()});
    EXPECT_EQ(again.wait(), 1);
    EXPECT_EQ(again.err, "vorly-server: backup: " + backup + " exists already: backup writes only a new file\n");
    server.signal(SIGTERM);
    ASSERT_EQ(server.wait(), 0);
  }
  struct stat status;
  ASSERT_EQ(::stat(backup.c_str(), &status), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions: read and
  // write for the owner alone.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_FALSE(testing_support::fileExists(backup + ".partial"));

  // Restored: the backup in a data folder's place.
  TempDir restored;
  std::filesystem::copy_file(backup, restored.path() + "/vorly.db");
  std::filesystem::create_directories(restored.path() + "/tls");
  // The restored service needs the same certificate and key, since the second Caller still checks
  // against the first folder's certificate.
  for (const char* file : {"/tls/cert.pem", "/tls/key.pem"}) {
    std::filesystem::copy_file(data.path() + file, restored.path() + file);
  }
  ServerProcess server({"--listen", "127.0.0.1:0", "--data", restored.path()});
  int port = server.waitUntilListening();
  ASSERT_GT(port, 0) << server.err;
  Caller api(port, certificate);
  // The token issued before the backup still works, and the content is that of the backup's
  // moment, not "after the backup\n".
  EXPECT_EQ(api.fetch(token, "vimrc").body, "set nonu\n");
  EXPECT_EQ(api.fetch(token, "big").body, std::string(3 * 1024 * 1024, 'b'));
  EXPECT_EQ(api.withToken(token, "GET", "/files/vimrc/versions/1").body, "set nu\n");
  server.signal(SIGTERM);
  ASSERT_EQ(server.wait(), 0);
  auto copy = tallyOf(restored.path() + "/vorly.db");
  EXPECT_EQ(copy.files, 2);
  EXPECT_EQ(copy.versions, 1);
}

TEST(BackupTest, WhatCannotBeBackedUpIsRefused) {
  TempDir data;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"backup", "--data", data.path()}, 2, "backup wants the file to write: vorly-server backup --to FILE"},
      {{"backup", "--to", data.path() + "/b.db", "--data", data.path() + "/none"}, 1,
       "backup: there is no store at " + data.path() + "/none/vorly.db"},
      {{"backup", "--to", data.path() + "/b.db", "--database", "postgresql://vorly@db.invalid/vorly"}, 1,
       "backup: backup copies a SQLite store; back up PostgreSQL with pg_dump (see docs/deploy.md)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    ServerProcess refused(c.args);
    EXPECT_EQ(refused.wait(), c.status);
    EXPECT_EQ(refused.err, "vorly-server: " + c.err + "\n");
  }
}

}  // namespace
