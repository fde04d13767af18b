// Counts attempts per subject (a pair of account and client address, an
// account, a client address) within a sliding window, so that a rule of "at
// most so many in so long" can be checked. Abstract, so that several service
// instances can share the counts in their database (server/store/postgres);
// MemoryAttemptCounters in throttle.hpp keeps them in memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace server {

// At most `limit` attempts within `window`.
struct ThrottleRule {
  std::size_t limit = 10;
  std::chrono::system_clock::duration window = std::chrono::minutes(15);
};

// One count an attempt is checked against and recorded in.
struct Count {
  std::string subject;
  ThrottleRule rule;
};
using Counts = std::vector<Count>;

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

  // What take() did: when `wait` is above zero, nothing, and one more
  // attempt is allowed after that long; otherwise the attempt is recorded
  // in every count, as `ids`.
  struct Taken {
    Clock::duration wait{};
    std::vector<std::int64_t> ids;
  };
  // Checks every count and, when none is at its limit, records the attempt
  // in all of them, as one step: attempts at the same time, here or in
  // another instance, never pass a limit together.
  virtual Result<Taken> take(const Counts& counts, Clock::time_point now) = 0;
  // Takes back an attempt that take() recorded and that turned out not to
  // count (a right password, a hash the service was too busy for).
  virtual Status giveBack(const Counts& counts, const std::vector<std::int64_t>& ids) = 0;
};

}  // namespace server
