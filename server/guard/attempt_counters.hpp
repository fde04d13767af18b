// Counts attempts per subject (a pair of account and client address, an
// account, a client address) within a sliding window, so that a rule of "at
// most so many in so long" can be checked. Abstract, so that several service
// instances can share the counts in their database (server/store/postgres);
// MemoryAttemptCounters in throttle.hpp keeps them in memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "platform/error.hpp"

namespace server {

// At most `limit` attempts within `window`.
struct ThrottleRule {
  std::size_t limit = 10;
  std::chrono::system_clock::duration window = std::chrono::minutes(15);
};

class AttemptCounters {
 public:
  // Wall-clock time, which instances on several machines share.
  using Clock = std::chrono::system_clock;

  virtual ~AttemptCounters() = default;

  // How long until the subject has fewer than the rule's limit of attempts
  // in the window ending then: zero when it has already.
  virtual Result<Clock::duration> wait(const std::string& subject, const ThrottleRule& rule,
                                       Clock::time_point now) = 0;
  virtual Status record(const std::string& subject, const ThrottleRule& rule,
                        Clock::time_point now) = 0;
  virtual Status forget(const std::string& subject) = 0;
};

}  // namespace server
