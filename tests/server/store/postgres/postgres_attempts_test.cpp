// The throttles' counts on PostgreSQL answer as those in memory do, and
// are shared: attempts recorded through one counter object count for
// another on the same database, as for two service instances.
#include <chrono>

#include <gtest/gtest.h>

#include "server/guard/throttle.hpp"
#include "server/store/open_store.hpp"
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
    auto waited = counters.wait(subject, rule, start + at);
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

}  // namespace
