// The guard layer: what keeps one caller from spoiling the service for the
// others. The throttles here, the bound on password hashing at once
// (hash_gate.hpp) and the interface of the attempt counters
// (attempt_counters.hpp) that the stores implement. It uses only the
// platform and server/base; the handlers (server/service) apply it.
//
// The throttles' counts kept in this process's memory (a restart forgets
// them), and how the handlers name what they count: the subjects, the
// client as counted, the minutes a refusal tells the caller to wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "server/guard/attempt_counters.hpp"

namespace server {

// The counts in this process's memory; the lock is held only for the
// bookkeeping, never across I/O.
class MemoryAttemptCounters : public AttemptCounters {
 public:
  Result<Clock::duration> wait(const std::string& subject, const ThrottleRule& rule,
                               Clock::time_point now) override;
  Status record(const std::string& subject, const ThrottleRule& rule, Clock::time_point now) override;
  Status forget(const std::string& subject) override;
  Result<Taken> take(const Counts& counts, Clock::time_point now) override;
  Status giveBack(const Counts& counts, const std::vector<std::int64_t>& ids) override;

 private:
  struct Attempt {
    Clock::time_point at;
    std::int64_t id = 0;
  };
  struct Attempts {
    Clock::duration window{};
    std::deque<Attempt> times;
  };
  static void dropOld(Attempts& attempts, Clock::time_point now);
  // Under the lock.
  Clock::duration waitLocked(const std::string& subject, const ThrottleRule& rule, Clock::time_point now);
  std::int64_t recordLocked(const std::string& subject, const ThrottleRule& rule, Clock::time_point now);
  void sweep(Clock::time_point now);

  std::mutex mutex_;
  std::map<std::string, Attempts> subjects_;
  std::size_t recordsSinceSweep_ = 0;
  std::int64_t lastId_ = 0;
};

// The subject for a value of some kind ("pair", "account", "address"): the
// kind and a digest of the value, so that an email of megabytes, kept for
// the whole window, costs no more than any other.
std::string throttleSubject(std::string_view kind, std::string_view value);


// Whole minutes, rounded up and at least one: what a refusal tells the
// caller to wait.
long minutesToWait(AttemptCounters::Clock::duration wait);

}  // namespace server
