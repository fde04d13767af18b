// Two service instances on one PostgreSQL database, as behind a load
// balancer: what one does holds on the other, failed logins spread over
// both trip the throttle as on one, and pushes of one key through both at
// once leave one whole content.
#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "server/http/reply.hpp"
#include "server/store/open_store.hpp"
#include "tests/server/service_harness.hpp"
#include "tests/server/test_database.hpp"

namespace {

using namespace server_testing;

class TwoInstancesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!database.available()) GTEST_SKIP() << kNoTestDatabase;
    server::Settings settings = testSettings(firstData.path());
    settings.database = database.url();
    settings.failuresPerPair = 3;
    first.emplace(settings);
    settings.dataDir = secondData.path();
    second.emplace(settings);
    ASSERT_TRUE(first->ok() && second->ok());
    a.emplace(first->caller());
    b.emplace(second->caller());
  }

  TestDatabase database;
  TempDir firstData, secondData;
  std::optional<InProcessService> first, second;
  std::optional<Caller> a, b;
};

TEST_F(TwoInstancesTest, WrongPasswordsThroughBothTripTheThrottleOnce) {
  ASSERT_EQ(a->registerAccount("al@example.org", "password1").status, 200);
  const Caller* through[] = {&*a, &*b, &*a};
  for (const Caller* caller : through) EXPECT_EQ(caller->login("al@example.org", "password9").status, 401);
  for (const Caller* caller : {&*b, &*a}) {
    Answer refused = caller->login("al@example.org", "password1");
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.body, server::message::tooManyAttempts(15));
  }
}

TEST_F(TwoInstancesTest, APasswordChangeThroughOneEndsTheOtherSessionsOnBoth) {
  std::string kept = a->registerAccount("al@example.org", "password1").body;
  std::string onB = b->login("al@example.org", "password1").body;
  std::string onA = a->login("al@example.org", "password1").body;
  ASSERT_EQ(b->list(onB).status, 200);
  Answer changed = a->withToken(kept, "PUT", "/accounts/password", {{"Content-Type", "application/json"}},
                                "{\"currentPassword\":\"password1\",\"password\":\"password2\"}");
  ASSERT_EQ(changed.status, 200) << changed.body;
  struct Case {
    const char* what;
    const Caller* caller;
    const std::string* token;
    int status;
  };
  const Case cases[] = {
      {"B's session, through B", &*b, &onB, 401},       {"A's other session, through B", &*b, &onA, 401},
      {"A's other session, through A", &*a, &onA, 401}, {"the kept one, through B", &*b, &kept, 200},
      {"the kept one, through A", &*a, &kept, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.caller->list(*c.token).status, c.status);
  }
  EXPECT_EQ(b->login("al@example.org", "password2").status, 200);
  EXPECT_EQ(b->login("al@example.org", "password1").status, 401);
}

// Contents of several of the store's chunks, pushed over and over through
// both instances while a third reader fetches: every fetch and every kept
// version is one whole content.
TEST_F(TwoInstancesTest, PushesOfOneKeyThroughBothNeverMixOrLoseContent) {
  constexpr int kRounds = 6;
  const std::size_t size = 600 * 1024;
  const std::string contents[] = {std::string(size, 'A'), std::string(size, 'B'), std::string(size, 'C')};
  auto isWhole = [&](const std::string& content) {
    return std::find(std::begin(contents), std::end(contents), content) != std::end(contents);
  };
  std::string token = a->registerAccount("al@example.org", "password1").body;
  ASSERT_EQ(a->add(token, "big", "~/big", contents[2]).status, 200);
  std::atomic<int> writing{2};
  auto pusher = [&](const Caller& caller, const std::string& content) {
    for (int i = 0; i < kRounds; ++i) EXPECT_EQ(caller.push(token, "big", content).status, 200);
    --writing;
  };
  std::thread throughA(pusher, std::cref(*a), std::cref(contents[0]));
  std::thread throughB(pusher, std::cref(*b), std::cref(contents[1]));
  int fetches = 0;
  while (writing > 0 || fetches == 0) {
    Answer seen = (fetches % 2 ? *a : *b).fetch(token, "big");
    ASSERT_EQ(seen.status, 200);
    ASSERT_TRUE(isWhole(seen.body)) << "a mixed or cut content of " << seen.body.size() << " bytes";
    ++fetches;
  }
  throughA.join();
  throughB.join();
  std::string last = b->fetch(token, "big").body;
  EXPECT_TRUE(last == contents[0] || last == contents[1]);
  // Every push made a version: the first content and 2 * kRounds more.
  Answer versions = a->withToken(token, "GET", "/files/big/versions");
  ASSERT_EQ(versions.status, 200);
  EXPECT_NE(versions.body.find("\"version\":" + std::to_string(2 * kRounds + 1)), std::string::npos)
      << versions.body;
  for (int number = 2 * kRounds + 1; number > 2 * kRounds + 1 - 10; --number) {
    SCOPED_TRACE("version " + std::to_string(number));
    Answer version = b->withToken(token, "GET", "/files/big/versions/" + std::to_string(number));
    ASSERT_EQ(version.status, 200);
    EXPECT_TRUE(isWhole(version.body));
  }
}

}  // namespace

// Uploads into one account through both instances at once, far more than
// its quota holds, each adding 100 bytes (a new file, or a replacement 100
// bytes larger, one version kept): each limit is reached exactly, never
// passed, and what was accepted is exactly what the account holds.
class TwoInstancesAtTheQuotaTest : public ::testing::TestWithParam<int> {};

TEST_P(TwoInstancesAtTheQuotaTest, UploadsThroughBothNeverPassIt) {
  TestDatabase database;
  if (!database.available()) GTEST_SKIP() << kNoTestDatabase;
  const bool filesLimit = GetParam() == 0;
  TempDir firstData, secondData;
  server::Settings settings = testSettings(firstData.path());
  settings.database = database.url();
  settings.keepVersions = 1;
  settings.maxFiles = filesLimit ? 37 : 1000;
  settings.maxAccountBytes = filesLimit ? 1000000 : 5000;
  InProcessService first(settings);
  settings.dataDir = secondData.path();
  InProcessService second(settings);
  ASSERT_TRUE(first.ok() && second.ok());
  Caller a(first.caller()), b(second.caller());
  std::string token = a.registerAccount("al@example.org", "password1").body;

  constexpr int kThreads = 8, kEach = 12;
  // Each thread replaces a file of its own.
  for (int t = 0; t < kThreads; ++t)
    ASSERT_EQ(a.add(token, "r" + std::to_string(t), "~/r", std::string(100, 'r')).status, 200);
  std::atomic<int> added{0}, grown{0}, refused{0};
  auto uploader = [&](const Caller& caller, int thread) {
    std::size_t size = 100;
    for (int i = 0; i < kEach; ++i) {
      bool replacing = i % 4 == 3;
      Answer answer = replacing
                          ? caller.push(token, "r" + std::to_string(thread), std::string(size + 100, 'g'))
                          : caller.add(token, "k" + std::to_string(thread) + "-" + std::to_string(i), "~/k",
                                       std::string(100, 'a'));
      if (answer.status != 200) {
        EXPECT_EQ(answer.status, 507) << answer.body;
        ++refused;
      } else if (replacing) {
        size += 100;
        ++grown;
      } else {
        ++added;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(uploader, std::cref(t % 2 ? b : a), t);
  for (auto& thread : threads) thread.join();

  auto store = server::openStore(database.url());
  ASSERT_TRUE(store.ok()) << store.error().text;
  auto accounts = store.value()->listAccounts();
  ASSERT_TRUE(accounts.ok()) << accounts.error().text;
  ASSERT_EQ(accounts.value().size(), 1u);
  const server::AccountOverview& account = accounts.value()[0];
  EXPECT_GT(refused, 0);
  EXPECT_EQ(account.files, kThreads + added);
  EXPECT_EQ(account.bytes, 100 * (kThreads + added + grown));
  // A refusal is made on the exact count: the limit was reached.
  if (filesLimit) {
    EXPECT_EQ(account.files, 37);
  } else {
    EXPECT_EQ(account.bytes, 5000);
  }
}

INSTANTIATE_TEST_SUITE_P(EachLimit, TwoInstancesAtTheQuotaTest, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param == 0 ? "Files" : "Bytes"; });
