// The built vorly-server killed with SIGKILL at random moments while several
// clients upload and overwrite files: after each restart on the same data,
// every upload it acknowledged is there with exactly that content (or with a
// later upload of the same key that was under way at the kill), and the
// database passes its integrity check. On PostgreSQL also one of two
// instances sharing the database is killed while clients upload through
// both: the survivor serves on and holds every acknowledged upload. The
// clients speak plain HTTP/1.1 with Content-Length over TLS, so that the
// test holds whatever HTTP library the service is built with.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "tests/server/service_harness.hpp"
#include "tests/server/test_database.hpp"

namespace {

using namespace server_testing;

constexpr int kClients = 6;
constexpr int kKeysPerClient = 3;
constexpr int kRounds = 6;

// What the test knows of one key of one account.
struct KeyState {
  std::string key;
  std::optional<std::string> acknowledged;  // the content the service said it kept
  std::vector<std::string> underWay;        // sent since then, no answer seen
};

struct Client {
  std::string token;
  std::vector<KeyState> keys;
  std::uint64_t version = 0;
};

// The whole answer, or nothing when the service died before it was sent whole.
std::optional<Answer> answerTo(int port, const std::string& certificate, const std::string& request) {
  Answer answer = testing_support::parseAnswer(sendRaw(port, certificate, request));
  if (answer.status == 0) return std::nullopt;
  return answer;
}

std::string registerBody(int client) {
  return credentials("crash" + std::to_string(client) + "@example.org", "password1");
}

// Content that names its key and version, of a size from nothing to a few
// hundred KiB, so that some uploads span many database pages.
std::string makeContent(int client, const KeyState& state, std::uint64_t version, std::mt19937& random) {
  std::string content =
      "client " + std::to_string(client) + " " + state.key + " version " + std::to_string(version) + "\n";
  std::uniform_int_distribution<int> pick(0, 9);
  std::size_t size = pick(random) < 7 ? random() % 4096 : random() % (300 * 1024);
  content.append(size, static_cast<char>('a' + version % 26));
  return content;
}

struct Round {
  std::atomic<bool> killed{false};
  std::atomic<bool> stopped{false};
  std::atomic<int> acknowledged{0};
  std::mutex mutex;
  std::vector<std::string> failures;
  void fail(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    failures.push_back(text);
  }
  bool failed() {
    std::lock_guard<std::mutex> lock(mutex);
    return !failures.empty();
  }
};

// The upload of `content` as the key's first (POST) or a replacement (PUT).
std::string uploadRequest(const Client& client, const KeyState& state, const std::string& content) {
  bool isNew = !state.acknowledged && state.underWay.empty();
  if (isNew) {
    return requestBytes("POST", "/files",
                        {{"Authorization", client.token},
                         {"Content-Type", "text/plain"},
                         {"Key", state.key},
                         {"Default-Path", "~/" + state.key}},
                        content);
  }
  return requestBytes("PUT", "/files/" + state.key,
                      {{"Authorization", client.token}, {"Content-Type", "text/plain"}}, content);
}

// A 200 makes `content` the key's acknowledged one; any other status fails
// the round (false then).
bool takeAnswer(KeyState& state, const std::string& content, const Answer& answer, Round& round) {
  if (answer.status != 200) {
    round.fail(state.key + ": status " + std::to_string(answer.status) + " " + answer.body);
    return false;
  }
  state.acknowledged = content;
  state.underWay.clear();
  ++round.acknowledged;
  return true;
}

// Uploads and overwrites the client's keys until the service stops answering.
void upload(int index, Client& client, int port, const std::string& certificate, unsigned seed,
            Round& round) {
  std::mt19937 random(seed + static_cast<unsigned>(index));
  while (true) {
    KeyState& state = client.keys[random() % client.keys.size()];
    std::string content = makeContent(index, state, ++client.version, random);
    std::string request = uploadRequest(client, state, content);
    state.underWay.push_back(content);
    std::optional<Answer> answer = answerTo(port, certificate, request);
    if (!answer) {
      if (!round.killed) round.fail("no answer from a running service for " + state.key);
      return;
    }
    if (!takeAnswer(state, content, *answer, round)) return;
  }
}

// The files of the store's large content: each that a row names is there
// whole (never a row without its file); with `sweptSince`, since a start
// that swept them, nothing else is there either.
void expectContentFiles(sqlite3* db, const std::string& databasePath, bool sweptSince) {
  sqlite3_stmt* named = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT c.file, coalesce((SELECT size FROM files WHERE content_id = c.id), "
                               "(SELECT size FROM file_versions WHERE content_id = c.id)) "
                               "FROM contents c WHERE c.file IS NOT NULL",
                               -1, &named, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  std::size_t rows = 0;
  while (sqlite3_step(named) == SQLITE_ROW) {
    std::string name = reinterpret_cast<const char*>(sqlite3_column_text(named, 0));
    std::string path = databasePath + "-content/" + name.substr(0, 2) + "/" + name;
    std::error_code error;
    auto size = std::filesystem::file_size(path, error);
    EXPECT_FALSE(error) << "a row names " << path << ", which is not there";
    if (!error) {
      EXPECT_EQ(static_cast<std::int64_t>(size), sqlite3_column_int64(named, 1)) << path;
    }
    ++rows;
  }
  sqlite3_finalize(named);
  if (!sweptSince) return;
  std::size_t files = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(databasePath + "-content", error)) {
    if (entry.is_regular_file()) ++files;
  }
  EXPECT_EQ(files, rows) << "files in " << databasePath << "-content that no row names";
}

void expectIntegrity(const std::string& databasePath, bool sweptSince = false) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(databasePath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  std::vector<std::string> rows;
  auto collect = [](void* into, int, char** values, char**) {
    static_cast<std::vector<std::string>*>(into)->push_back(values[0] ? values[0] : "");
    return 0;
  };
  EXPECT_EQ(sqlite3_exec(db, "PRAGMA integrity_check", collect, &rows, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  EXPECT_EQ(rows, std::vector<std::string>{"ok"});
  expectContentFiles(db, databasePath, sweptSince);
  sqlite3_close(db);
}

// Checks each key against what was acknowledged, and takes what the service
// holds as the state the next round starts from.
void expectAcknowledgedContent(int port, const std::string& certificate, std::vector<Client>& clients) {
  for (Client& client : clients) {
    for (KeyState& state : client.keys) {
      SCOPED_TRACE(state.key);
      std::optional<Answer> answer =
          answerTo(port, certificate,
                   requestBytes("GET", "/files/" + state.key,
                                {{"Authorization", client.token}, {"Key", state.key}}, ""));
      ASSERT_TRUE(answer) << "no answer from the restarted service";
      std::vector<std::string> allowed = state.underWay;
      if (state.acknowledged) allowed.push_back(*state.acknowledged);
      if (answer->status == 404 && !state.acknowledged) {
        state.underWay.clear();
        continue;  // an upload under way at the kill that never committed
      }
      ASSERT_EQ(answer->status, 200) << answer->body;
      bool known = std::find(allowed.begin(), allowed.end(), answer->body) != allowed.end();
      EXPECT_TRUE(known) << "content of " << answer->body.size() << " bytes, beginning "
                         << answer->body.substr(0, answer->body.find('\n'));
      state.acknowledged = answer->body;
      state.underWay.clear();
    }
  }
}

// Rounds of uploads killed at a random moment, on the store that `database`
// names (empty: the SQLite store in the data folder, whose integrity is
// checked after each kill).
void killAtRandomMoments(const std::string& database) {
  TempDir data;
  const std::string certificate = data.path() + "/tls/cert.pem";
  std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--data", data.path()};
  if (!database.empty()) args.insert(args.end(), {"--database", database});
  const unsigned seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);

  std::vector<Client> clients(kClients);
  {
    ServerProcess first(args);
    int port = first.waitUntilListening();
    ASSERT_GT(port, 0) << first.err;
    for (int i = 0; i < kClients; ++i) {
      std::optional<Answer> answer = answerTo(
          port, certificate,
          requestBytes("POST", "/accounts", {{"Content-Type", "application/json"}}, registerBody(i)));
      ASSERT_TRUE(answer && answer->status == 200) << (answer ? answer->body : "no answer");
      clients[i].token = answer->body;
      for (int k = 0; k < kKeysPerClient; ++k)
        clients[i].keys.push_back({"file-" + std::to_string(k), {}, {}});
    }
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(), 0);
  }

  for (int number = 1; number <= kRounds; ++number) {
    SCOPED_TRACE("round " + std::to_string(number));
    Round round;
    {
      ServerProcess server(args);
      int port = server.waitUntilListening();
      ASSERT_GT(port, 0) << server.err;
      expectAcknowledgedContent(port, certificate, clients);
      std::vector<std::thread> uploaders;
      for (int i = 0; i < kClients; ++i) {
        uploaders.emplace_back(upload, i, std::ref(clients[i]), port, certificate, seed + 7919u * number,
                               std::ref(round));
      }
      // Killed once uploads are flowing, at a random moment after that.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (round.acknowledged < kClients && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 500));
      round.killed = true;
      server.signal(SIGKILL);
      EXPECT_EQ(server.wait(), 128 + SIGKILL);
      for (std::thread& uploader : uploaders) uploader.join();
    }
    EXPECT_EQ(round.failures, std::vector<std::string>{});
    EXPECT_GT(round.acknowledged.load(), 0) << "the service was killed before it acknowledged anything";
    if (database.empty()) expectIntegrity(data.path() + "/vorly.db");
  }

  ServerProcess last(args);
  int port = last.waitUntilListening();
  ASSERT_GT(port, 0) << last.err;
  expectAcknowledgedContent(port, certificate, clients);
  last.signal(SIGTERM);
  EXPECT_EQ(last.wait(), 0);
  if (database.empty()) expectIntegrity(data.path() + "/vorly.db", true);
}

TEST(CrashConsistencyTest, AKillAtAnyMomentKeepsEveryAcknowledgedUpload) { killAtRandomMoments(""); }

// The same with the store in PostgreSQL: what an instance acknowledged is
// there when it (or another instance) starts again.
TEST(CrashConsistencyTest, AKillAtAnyMomentKeepsEveryAcknowledgedUploadOnPostgresql) {
  server_testing::TestDatabase database;
  if (!database.available()) GTEST_SKIP() << server_testing::kNoTestDatabase;
  killAtRandomMoments(database.url());
}

// Two instances on one database, as behind a balancer: each client uploads
// through either at random until the round stops. Once the doomed one is
// killed, a client that finds it gone goes on through the survivor alone;
// the survivor must answer every request throughout.
void uploadThroughTwo(int index, Client& client, int doomed, int survivor, const std::string& certificate,
                      unsigned seed, Round& round) {
  std::mt19937 random(seed + static_cast<unsigned>(index));
  bool doomedGone = false;
  while (!round.stopped) {
    KeyState& state = client.keys[random() % client.keys.size()];
    std::string content = makeContent(index, state, ++client.version, random);
    std::string request = uploadRequest(client, state, content);
    state.underWay.push_back(content);
    bool throughDoomed = !doomedGone && random() % 2 == 0;
    std::optional<Answer> answer = answerTo(throughDoomed ? doomed : survivor, certificate, request);
    if (!answer && throughDoomed && round.killed) {
      doomedGone = true;
      continue;
    }
    if (!answer) {
      round.fail(std::string("no answer from the ") +
                 (throughDoomed ? "doomed instance before its kill" : "survivor") + " for " + state.key);
      return;
    }
    // The key's first upload went to the doomed instance and was never
    // stored: the key is new again.
    if (answer->status == 404 && !state.acknowledged && round.killed) {
      state.underWay.clear();
      continue;
    }
    if (!takeAnswer(state, content, *answer, round)) return;
  }
}

// Waits (at most 60 seconds) until `round` has acknowledged `count` uploads.
bool waitForAcknowledged(Round& round, int count) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (round.acknowledged < count && !round.failed()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return round.acknowledged >= count;
}

TEST(CrashConsistencyTest, AKillOfOneOfTwoInstancesLosesNoAcknowledgedUploadAndTheOtherServesOn) {
  server_testing::TestDatabase database;
  if (!database.available()) GTEST_SKIP() << server_testing::kNoTestDatabase;
  TempDir doomedData, survivorData;
  const std::string certificate = doomedData.path() + "/tls/cert.pem";
  ServerProcess doomed(
      {"--listen", "127.0.0.1:0", "--data", doomedData.path(), "--database", database.url()});
  int doomedPort = doomed.waitUntilListening();
  ASSERT_GT(doomedPort, 0) << doomed.err;
  ServerProcess survivor({"--listen", "127.0.0.1:0", "--data", survivorData.path(), "--database",
                          database.url(), "--cert", certificate, "--key",
                          doomedData.path() + "/tls/key.pem"});
  int survivorPort = survivor.waitUntilListening();
  ASSERT_GT(survivorPort, 0) << survivor.err;
  const unsigned seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);

  std::vector<Client> clients(kClients);
  for (int i = 0; i < kClients; ++i) {
    std::optional<Answer> answer =
        answerTo(i % 2 ? survivorPort : doomedPort, certificate,
                 requestBytes("POST", "/accounts", {{"Content-Type", "application/json"}}, registerBody(i)));
    ASSERT_TRUE(answer && answer->status == 200) << (answer ? answer->body : "no answer");
    clients[i].token = answer->body;
    for (int k = 0; k < kKeysPerClient; ++k) clients[i].keys.push_back({"file-" + std::to_string(k), {}, {}});
  }

  Round round;
  std::vector<std::thread> uploaders;
  for (int i = 0; i < kClients; ++i) {
    uploaders.emplace_back(uploadThroughTwo, i, std::ref(clients[i]), doomedPort, survivorPort, certificate,
                           seed, std::ref(round));
  }
  // Killed at a random moment once uploads are flowing through both; then
  // the survivor alone takes as many more.
  int before = kClients + static_cast<int>(random() % (8 * kClients));
  EXPECT_TRUE(waitForAcknowledged(round, before));
  round.killed = true;
  doomed.signal(SIGKILL);
  EXPECT_EQ(doomed.wait(), 128 + SIGKILL);
  EXPECT_TRUE(waitForAcknowledged(round, round.acknowledged + 4 * kClients));
  round.stopped = true;
  for (std::thread& uploader : uploaders) uploader.join();
  EXPECT_EQ(round.failures, std::vector<std::string>{});

  expectAcknowledgedContent(survivorPort, certificate, clients);
  survivor.signal(SIGTERM);
  EXPECT_EQ(survivor.wait(), 0);
}

}  // namespace
