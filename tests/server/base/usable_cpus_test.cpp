// The CPUs the service sizes its loops and workers by: its affinity mask and
// its cgroup's quota, not every CPU of the machine.
#include <sched.h>

#include <gtest/gtest.h>

#include "server/base/usable_cpus.hpp"

namespace {

TEST(UsableCpusTest, QuotasGrantTheirCpusRoundedUp) {
  struct Case {
    const char* cpuMax;
    std::optional<unsigned> cpus;
  };
  const Case cases[] = {
      {"400000 100000\n", 4u}, {"150000 100000", 2u}, {"50000 100000", 1u}, {"max 100000\n", std::nullopt},
      {"", std::nullopt},      {"0 100000", std::nullopt}, {"12x 100000", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cpuMax);
    EXPECT_EQ(server::cpusOfQuota(c.cpuMax), c.cpus);
  }
}

// As under taskset -c 0: the mask of the calling thread, which new threads
// inherit.
TEST(UsableCpusTest, AnAffinityOfOneCpuIsOneCpu) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  int first = 0;
  while (!CPU_ISSET(first, &before)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  unsigned cpus = server::usableCpus();
  ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(cpus, 1u);
  EXPECT_LE(server::usableCpus(), static_cast<unsigned>(CPU_COUNT(&before)));
}

}  // namespace
