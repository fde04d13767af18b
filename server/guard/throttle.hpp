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
