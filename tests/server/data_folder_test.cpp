// The data folder under an operator's mistakes: its SQLite database moved or
// deleted while the service runs or before it starts, and a second service
// started on the same folder.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "server/data_folder.hpp"
#include "server/http/reply.hpp"
#include "server/service.hpp"
#include "tests/server/service_harness.hpp"

namespace {

using namespace server_testing;
namespace message = server::message;

// The count of `needle` in `text`.
int occurrences(const std::string& text, const std::string& needle) {
  int count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// SQLite would go on committing into the file it has open, and what it
// committed there would be gone at the next start: writes are refused, with
// one line in the log, and go on once the file is back.
TEST(LostDatabaseTest, WritesAreRefusedWhileTheDatabaseFileIsAway) {
  SKIP_ON_POSTGRES_STORE("the database file is moved away");
  TempDir data;
  InProcessService service(testSettings(data.path()));
  ASSERT_TRUE(service.ok());
  Caller api = service.caller();
  std::string token = api.newAccount("al@example.org");
  ASSERT_EQ(api.add(token, "kept", "~/kept", "content").status, 200);

  const std::string database = data.path() + "/vorly.db";
  std::filesystem::rename(database, data.path() + "/elsewhere.db");
  testing::internal::CaptureStderr();
  expectAnswer(api.add(token, "new", "~/new", "n"), 503, message::kStoreUnavailable);
  expectAnswer(api.push(token, "kept", "changed"), 503, message::kStoreUnavailable);
  // Large content, kept in a file of its own, leaves none.
  expectAnswer(api.push(token, "kept", std::string(200 * 1024, 'l')), 503, message::kStoreUnavailable);
  std::size_t contentFiles = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(database + "-content", error)) {
    contentFiles += entry.is_regular_file();
  }
  EXPECT_EQ(contentFiles, 0u);
  expectAnswer(api.remove(token, "kept"), 503, message::kStoreUnavailable);
  expectAnswer(api.registerAccount("bo@example.org", "password1"), 503, message::kStoreUnavailable);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(occurrences(log, "has been moved or deleted"), 1) << log;
  // What is stored can still be read.
  EXPECT_EQ(api.fetch(token, "kept").body, "content");

  std::filesystem::rename(data.path() + "/elsewhere.db", database);
  EXPECT_EQ(api.add(token, "new", "~/new", "n").status, 200);
  EXPECT_EQ(api.fetch(token, "kept").body, "content");
  EXPECT_EQ(api.fetch(token, "new").body, "n");
}

// The certificate, the outbox or what SQLite left beside the database tell
// that the folder has served: a new empty store would hide the lost one.
TEST(LostDatabaseTest, AFolderThatServedBeforeDoesNotStartWithoutItsDatabase) {
  SKIP_ON_POSTGRES_STORE("the database file is deleted");
  struct Case {
    const char* name;
    std::vector<std::string> removed;  // besides vorly.db
    std::string named;                 // the trace the refusal names
  };
  const std::vector<std::string> kDatabase = {"vorly.db-wal", "vorly.db-shm", "vorly.db-reserve",
                                              "vorly.db-content"};
  const Case kCases[] = {
      {"everything of the database", kDatabase, "/outbox"},
      {"and the outbox",
       {"vorly.db-wal", "vorly.db-shm", "vorly.db-reserve", "vorly.db-content", "outbox"},
       "/tls/cert.pem"},
      {"the database alone", {}, "/vorly.db-reserve"},
      {"all but its content files",
       {"vorly.db-wal", "vorly.db-shm", "vorly.db-reserve"},
       "/vorly.db-content"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    {
      InProcessService first(testSettings(data.path()));
      ASSERT_TRUE(first.ok());
      first.caller().newAccount("al@example.org");
    }
    std::filesystem::remove(data.path() + "/vorly.db");
    for (const std::string& name : c.removed) std::filesystem::remove_all(data.path() + "/" + name);

    server::Settings settings = testSettings(data.path());
    auto refused = server::Service::open(settings, nullptr);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text, "there is no database " + data.path() + "/vorly.db, but " + data.path() +
                                        c.named +
                                        " is left of an earlier one: was it moved or deleted? Put it back, "
                                        "or start with --new-store to begin with an empty store");
    EXPECT_FALSE(std::filesystem::exists(data.path() + "/vorly.db"));

    settings.newStore = true;
    InProcessService afresh(settings);
    ASSERT_TRUE(afresh.ok());
    EXPECT_EQ(afresh.caller().login("al@example.org", "password1").status, 401);
  }
}

// Two services on one folder would share its reserve and count the
// throttles' attempts apart, each half of them.
TEST(SecondStartTest, ASecondServiceOnTheSameDataFolderIsRefused) {
  TempDir data;
  {
    InProcessService first(testSettings(data.path()));
    ASSERT_TRUE(first.ok());
    auto second = server::Service::open(testSettings(data.path()), nullptr);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().text,
              "the data folder " + data.path() + " is in use by another vorly-server: stop that one first");
    EXPECT_EQ(first.caller().registerAccount("al@example.org", "password1").status, 200);
  }
  InProcessService again(testSettings(data.path()));
  EXPECT_TRUE(again.ok());
}

// The same for the built binary: the lock is the process's, and goes with
// it however it ends.
TEST(SecondStartTest, ASecondVorlyServerProcessIsRefusedUntilTheFirstIsKilled) {
  TempDir data;
  const std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--data", data.path()};
  auto first = std::make_unique<ServerProcess>(args);
  ASSERT_GT(first->waitUntilListening(), 0) << first->err;
  {
    ServerProcess second(args);
    EXPECT_EQ(second.wait(), 1);
    EXPECT_EQ(withoutTimes(second.err), "vorly-server: the data folder " + data.path() +
                                            " is in use by another vorly-server: stop that one first\n");
  }
  first.reset();  // SIGKILL
  ServerProcess third(args);
  EXPECT_GT(third.waitUntilListening(), 0) << third.err;
}

}  // namespace
