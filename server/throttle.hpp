// Counts attempts per subject (a pair of account and client address, an
// account, a client address) within a sliding window, so that a rule of "at
// most so many in so long" can be checked. Abstract, so that several service
// instances can share the counts in their database; the one here keeps them
// in memory, and a restart forgets them.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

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

// The counts in this process's memory; the lock is held only for the
// bookkeeping, never across I/O.
class MemoryAttemptCounters : public AttemptCounters {
 public:
  Result<Clock::duration> wait(const std::string& subject, const ThrottleRule& rule,
                               Clock::time_point now) override;
  Status record(const std::string& subject, const ThrottleRule& rule, Clock::time_point now) override;
  Status forget(const std::string& subject) override;

 private:
  struct Attempts {
    Clock::duration window{};
    std::deque<Clock::time_point> times;
  };
  static void dropOld(Attempts& attempts, Clock::time_point now);
  void sweep(Clock::time_point now);

  std::mutex mutex_;
  std::map<std::string, Attempts> subjects_;
  std::size_t recordsSinceSweep_ = 0;
};

// The subject for a value of some kind ("pair", "account", "address"): the
// kind and a digest of the value, so that an email of megabytes, kept for
// the whole window, costs no more than any other.
std::string throttleSubject(std::string_view kind, std::string_view value);

// The client as the throttles count it: an IPv4 address as it is (also when
// written IPv4-mapped), an IPv6 address by its /64 network, since one
// subscriber is handed a whole /64 and could otherwise count as billions.
std::string throttledClient(std::string_view address);

// Whole minutes, rounded up and at least one: what a refusal tells the
// caller to wait.
long minutesToWait(AttemptCounters::Clock::duration wait);

}  // namespace server
