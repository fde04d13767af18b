// The throttles' counts on PostgreSQL answer as those in memory do, and
// are shared: attempts recorded through one counter object count for
// another on the same database, as for two service instances.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/guard/throttle.hpp"
#include "server/store/open_store.hpp"
#include "server/store/postgres/postgres_connection.hpp"
#include "tests/server/test_database.hpp"

namespace {

using namespace std::chrono;
using Clock = server::AttemptCounters::Clock;

enum class Counts { memory, postgresql };

std::string nameOf(Counts counts) { return counts == Counts::memory ? "Memory" : "Postgresql"; }
std::string countsName(const ::testing::TestParamInfo<Counts>& info) { return nameOf(info.param); }
void PrintTo(Counts counts, std::ostream* out) { *out << nameOf(counts); }

// Two counter objects: on PostgreSQL two instances' on one database, in
// memory one object twice (a single instance).
class AttemptCountersTest : public ::testing::TestWithParam<Counts> {
 protected:
  void SetUp() override {
    if (GetParam() == Counts::memory) {
      memory = std::make_unique<server::MemoryAttemptCounters>();
      first = second = memory.get();
      return;
    }
    if (!database.available()) GTEST_SKIP() << server_testing::kNoTestDatabase;
    for (auto* counters : {&firstOwned, &secondOwned}) {
      auto opened = server::openAttemptCounters(database.url());
      ASSERT_TRUE(opened.ok()) << opened.error().text;
      *counters = std::move(opened.value());
    }
    first = firstOwned.get();
    second = secondOwned.get();
  }

  Clock::duration wait(server::AttemptCounters& counters, const std::string& subject, minutes at) {
    return wait(counters, subject, at, rule);
  }
  Clock::duration wait(server::AttemptCounters& counters, const std::string& subject, minutes at,
                       const server::ThrottleRule& under) {
    auto waited = counters.wait(subject, under, start + at);
    EXPECT_TRUE(waited.ok()) << waited.error().text;
    return waited.ok() ? waited.value() : Clock::duration::max();
  }

  server_testing::TestDatabase database;
  std::unique_ptr<server::AttemptCounters> memory, firstOwned, secondOwned;
  server::AttemptCounters* first = nullptr;
  server::AttemptCounters* second = nullptr;
  const server::ThrottleRule rule{3, minutes(15)};
  const Clock::time_point start = Clock::time_point{} + hours(24 * 365 * 50);
};

INSTANTIATE_TEST_SUITE_P(BothCounts, AttemptCountersTest,
                         ::testing::Values(Counts::memory, Counts::postgresql), countsName);

TEST_P(AttemptCountersTest, AttemptsThroughEitherTripTheLimitOnce) {
  // Alternately through each: the third attempt, wherever it came, trips both.
  server::AttemptCounters* through[] = {first, second, first};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("attempt " + std::to_string(i + 1));
    EXPECT_EQ(wait(*first, "pair:a", minutes(i)), minutes(0));
    EXPECT_EQ(wait(*second, "pair:a", minutes(i)), minutes(0));
    ASSERT_TRUE(through[i]->record("pair:a", rule, start + minutes(i)).ok());
  }
  // Refused until the first attempt leaves the window, 15 minutes after it.
  EXPECT_EQ(wait(*first, "pair:a", minutes(3)), minutes(12));
  EXPECT_EQ(wait(*second, "pair:a", minutes(3)), minutes(12));
  EXPECT_EQ(wait(*second, "pair:b", minutes(3)), minutes(0));
  EXPECT_EQ(wait(*first, "pair:a", minutes(15)), minutes(0));
  ASSERT_TRUE(second->record("pair:a", rule, start + minutes(15)).ok());
  // Now the second attempt, at minute 1, decides.
  EXPECT_EQ(wait(*first, "pair:a", minutes(15)), minutes(1));
  // Forgotten through one, forgotten for both.
  ASSERT_TRUE(first->forget("pair:a").ok());
  EXPECT_EQ(wait(*second, "pair:a", minutes(15)), minutes(0));
}

TEST_P(AttemptCountersTest, WaitsAreExactToTheNanosecond) {
  const Clock::duration step = nanoseconds(1);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(first->record("address:x", rule, start + i * step).ok());
  auto waited = second->wait("address:x", rule, start + seconds(1));
  ASSERT_TRUE(waited.ok()) << waited.error().text;
  EXPECT_EQ(waited.value(), minutes(15) - seconds(1));
  // Many more than the limit: the newest decide, whichever recorded them.
  for (int i = 3; i < 20; ++i)
    ASSERT_TRUE((i % 2 ? first : second)->record("address:x", rule, start + i * step).ok());
  waited = first->wait("address:x", rule, start + seconds(1));
  ASSERT_TRUE(waited.ok());
  EXPECT_EQ(waited.value(), minutes(15) - seconds(1) + 17 * step);
}

TEST_P(AttemptCountersTest, TakingChecksEveryCountAndRecordsInAllOrNone) {
  const server::Counts both = {{"pair:a", rule}, {"account:a", server::ThrottleRule{5, minutes(15)}}};
  for (int i = 0; i < 3; ++i) {
    auto taken = (i % 2 ? second : first)->take(both, start + minutes(i));
    ASSERT_TRUE(taken.ok()) << taken.error().text;
    EXPECT_EQ(taken.value().wait, minutes(0));
    EXPECT_EQ(taken.value().ids.size(), 2u);
  }
  // The pair is full: refused with its wait, and the account's count is
  // not touched.
  auto refused = second->take(both, start + minutes(3));
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused.value().wait, minutes(12));
  EXPECT_TRUE(refused.value().ids.empty());
  EXPECT_EQ(wait(*first, "account:a", minutes(3), both[1].rule), minutes(0));
  // Two more for the account alone fill it.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(first->take({both[1]}, start + minutes(3)).value().wait, minutes(0));
  EXPECT_EQ(second->take({both[1]}, start + minutes(3)).value().wait, minutes(12));
}

TEST_P(AttemptCountersTest, AnAttemptGivenBackCountsNowhere) {
  const server::Counts both = {{"pair:a", rule}, {"address:x", rule}};
  std::vector<std::int64_t> last;
  for (int i = 0; i < 3; ++i) last = first->take(both, start + minutes(i)).value().ids;
  EXPECT_EQ(wait(*second, "pair:a", minutes(3)), minutes(12));
  ASSERT_TRUE(second->giveBack(both, last).ok());
  EXPECT_EQ(wait(*first, "pair:a", minutes(3)), minutes(0));
  EXPECT_EQ(wait(*first, "address:x", minutes(3)), minutes(0));
  EXPECT_EQ(second->take(both, start + minutes(3)).value().wait, minutes(0));
  EXPECT_EQ(first->take(both, start + minutes(3)).value().wait, minutes(12));
}

TEST_P(AttemptCountersTest, AttemptsAtOnceNeverPassTheLimitTogether) {
  const server::Counts counts = {{"pair:a", rule}, {"account:a", server::ThrottleRule{100, minutes(15)}}};
  std::atomic<int> taken{0}, failed{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&, i] {
      for (int n = 0; n < 5; ++n) {
        auto result = (i % 2 ? second : first)->take(counts, start);
        if (!result.ok()) ++failed;
        if (result.ok() && result.value().wait == minutes(0)) ++taken;
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(taken, 3);
  // The account's count has the three taken, and no more.
  EXPECT_EQ(wait(*first, "account:a", minutes(0), server::ThrottleRule{3, minutes(15)}), minutes(15));
  EXPECT_EQ(wait(*first, "account:a", minutes(0), server::ThrottleRule{4, minutes(15)}), minutes(0));
}

// The counters hold their connections from the start: once the database
// takes no new one, the throttles still answer, many at once.
TEST(PostgresAttemptCountersTest, KeepWorkingWhenTheDatabaseTakesNoMoreConnections) {
  server_testing::TestDatabase database;
  if (!database.available()) GTEST_SKIP() << server_testing::kNoTestDatabase;
  auto opened = server::openAttemptCounters(database.url());
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  server::AttemptCounters& counters = *opened.value();
  ASSERT_TRUE(database.allowConnections(false));
  EXPECT_FALSE(server::postgres::Connection::open(database.url()).ok());
  std::atomic<int> failed{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&, i] {
      const server::Counts counts = {{"pair:" + std::to_string(i), server::ThrottleRule{1000, minutes(15)}}};
      for (int n = 0; n < 20; ++n) {
        auto taken = counters.take(counts, Clock::now());
        if (!taken.ok()) ++failed;
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(database.allowConnections(true));
}

}  // namespace
