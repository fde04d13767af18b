// A PostgreSQL server that stops answering (its processes stopped with
// SIGSTOP, as a hung machine or disk would leave it): every call gives up
// within its deadline, the health check within its own, and all goes on
// once the server does. Only on a server that this test may stop, which
// VORLY_TEST_FREEZABLE_POSTGRES says (tests/CMakeLists.txt starts one of
// its own with scripts/with-postgres); elsewhere it skips.
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "server/http/reply.hpp"
#include "server/store/postgres/postgres_store.hpp"
#include "tests/server/service_harness.hpp"
#include "tests/server/store_calls.hpp"
#include "tests/server/test_database.hpp"

namespace {

using namespace std::chrono_literals;
using namespace server_testing;
namespace message = server::message;

bool freezable() { return std::getenv("VORLY_TEST_FREEZABLE_POSTGRES") != nullptr; }

// The folder of the server's socket, which with-postgres keeps beside its data.
std::string socketFolder(const std::string& url) {
  std::string folder;
  PQconninfoOption* options = PQconninfoParse(url.c_str(), nullptr);
  for (PQconninfoOption* option = options; option && option->keyword; ++option) {
    if (std::string(option->keyword) == "host" && option->val) folder = option->val;
  }
  PQconninfoFree(options);
  return folder;
}

// The postmaster and its children: the first line of postmaster.pid, and
// the processes whose parent it is.
std::vector<pid_t> serverProcesses(const std::string& dataFolder) {
  std::ifstream pidFile(dataFolder + "/postmaster.pid");
  pid_t postmaster = 0;
  if (!(pidFile >> postmaster) || postmaster <= 0) return {};
  std::vector<pid_t> processes = {postmaster};
  DIR* proc = ::opendir("/proc");
  while (dirent* entry = proc ? ::readdir(proc) : nullptr) {
    pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    std::getline(stat, line);
    // "pid (name) state ppid ...": the name may hold blanks, not ") ".
    auto close = line.rfind(") ");
    if (close == std::string::npos) continue;
    char state = 0;
    pid_t parent = 0;
    if (std::sscanf(line.c_str() + close + 2, "%c %d", &state, &parent) == 2 && parent == postmaster) {
      processes.push_back(pid);
    }
  }
  if (proc) ::closedir(proc);
  return processes;
}

// Stops every process of the server until thaw(), the end of the value, or
// the watchdog's deadline, whichever comes first: a test that hangs still
// leaves a server that with-postgres can stop.
class FrozenServer {
 public:
  explicit FrozenServer(const std::string& url) : dataFolder_(socketFolder(url) + "/data") {}
  ~FrozenServer() { thaw(); }
  FrozenServer(const FrozenServer&) = delete;
  FrozenServer& operator=(const FrozenServer&) = delete;

  bool freeze() {
    stopped_ = serverProcesses(dataFolder_);
    for (pid_t pid : stopped_) ::kill(pid, SIGSTOP);
    watchdog_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mutex_);
      thawed_.wait_for(lock, 60s, [this] { return thawing_; });
      for (pid_t pid : stopped_) ::kill(pid, SIGCONT);
    });
    return !stopped_.empty();
  }

  void thaw() {
    if (!watchdog_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      thawing_ = true;
    }
    thawed_.notify_all();
    watchdog_.join();
  }

 private:
  std::string dataFolder_;
  std::vector<pid_t> stopped_;
  std::mutex mutex_;
  std::condition_variable thawed_;
  bool thawing_ = false;
  std::thread watchdog_;
};

TEST(PostgresFreezeTest, CallsGiveUpWithinTheirDeadlineAndGoOnAfter) {
  if (!freezable()) GTEST_SKIP() << "needs a PostgreSQL server of its own that it may stop";
  TestDatabase database;
  ASSERT_TRUE(database.available());
  auto opened = server::openPostgresStore(database.url(), {.connectionWait = 1s, .timeout = 1s});
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  server::Store& store = *opened.value();
  ASSERT_EQ(store.createAccount("al@example.org", "al@example.org", "h", "t1").value(), server::Outcome::done);
  server::AccountId account = store.accountByEmail("al@example.org").value()->id;

  FrozenServer server(database.url());
  ASSERT_TRUE(server.freeze());
  EXPECT_FALSE(store.ping().ok());
  EXPECT_FALSE(store.accountById(account).ok());
  EXPECT_FALSE(addFileFromText(store, account, "f", "~/f", "content").ok());
  EXPECT_FALSE(store.sessionAccount("t1").ok());
  server.thaw();

  EXPECT_TRUE(store.ping().ok());
  EXPECT_EQ(addFileFromText(store, account, "f", "~/f", "content").value(), server::Outcome::done);
  EXPECT_EQ(store.file(account, "f").value()->content, "content");
}

TEST(PostgresFreezeTest, TheServiceAnswersWithinItsDeadlinesWhileTheServerIsStopped) {
  if (!freezable()) GTEST_SKIP() << "needs a PostgreSQL server of its own that it may stop";
  TestDatabase database;
  ASSERT_TRUE(database.available());
  TempDir data;
  server::Settings settings = testSettings(data.path());
  settings.database = database.url();
  settings.databaseTimeout = 1s;
  InProcessService service(settings);
  ASSERT_TRUE(service.ok());
  Caller api = service.caller();
  std::string token = api.newAccount("al@example.org");
  ASSERT_EQ(api.add(token, "kept", "~/kept", "content").status, 200);

  FrozenServer server(database.url());
  ASSERT_TRUE(server.freeze());
  expectAnswer(api.request("GET", "/healthz"), 503, message::kStoreUnavailable);
  expectAnswer(api.fetch(token, "kept"), 500, message::kServiceFailed);
  expectAnswer(api.add(token, "new", "~/new", "n"), 500, message::kServiceFailed);
  server.thaw();

  EXPECT_EQ(api.request("GET", "/healthz").status, 200);
  EXPECT_EQ(api.add(token, "new", "~/new", "n").status, 200);
  EXPECT_EQ(api.fetch(token, "kept").body, "content");
}

}  // namespace
