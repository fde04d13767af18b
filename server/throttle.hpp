// Limits attempts per subject (an email address, a client address): at most
// `limit` within a sliding window. Kept in memory, so a restart forgets it;
// the lock is held only for the bookkeeping, never across I/O.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace server {

class Throttle {
 public:
  using Clock = std::chrono::steady_clock;

  Throttle(std::size_t limit, Clock::duration window) : limit_(limit), window_(window) {}

  // Whether the subject has fewer than `limit` attempts in the window ending now.
  bool allows(const std::string& subject, Clock::time_point now);
  void record(const std::string& subject, Clock::time_point now);
  void forget(const std::string& subject);

 private:
  void dropOld(std::deque<Clock::time_point>& attempts, Clock::time_point now) const;
  void sweep(Clock::time_point now);

  std::size_t limit_;
  Clock::duration window_;
  std::mutex mutex_;
  std::map<std::string, std::deque<Clock::time_point>> attempts_;
  std::size_t recordsSinceSweep_ = 0;
};

// The subject for a value of some kind ("email", "address", "account"):
// the kind and a digest of the value, so that an email of megabytes, kept
// for the whole window, costs no more than any other.
std::string throttleSubject(std::string_view kind, std::string_view value);

}  // namespace server
