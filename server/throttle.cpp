#include "server/throttle.hpp"

#include "server/secrets.hpp"

namespace server {

// Every so many records, subjects without recent attempts are dropped, so
// that the map does not grow with every address that ever failed once.
constexpr std::size_t kSweepEvery = 1024;

void Throttle::dropOld(std::deque<Clock::time_point>& attempts, Clock::time_point now) const {
  while (!attempts.empty() && attempts.front() + window_ <= now) attempts.pop_front();
}

bool Throttle::allows(const std::string& subject, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = attempts_.find(subject);
  if (found == attempts_.end()) return true;
  dropOld(found->second, now);
  return found->second.size() < limit_;
}

void Throttle::record(const std::string& subject, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& attempts = attempts_[subject];
  dropOld(attempts, now);
  attempts.push_back(now);
  // More than the limit need not be remembered: the oldest ones decide.
  while (attempts.size() > limit_) attempts.pop_front();
  if (++recordsSinceSweep_ >= kSweepEvery) sweep(now);
}

void Throttle::forget(const std::string& subject) {
  std::lock_guard<std::mutex> lock(mutex_);
  attempts_.erase(subject);
}

void Throttle::sweep(Clock::time_point now) {
  recordsSinceSweep_ = 0;
  for (auto it = attempts_.begin(); it != attempts_.end();) {
    dropOld(it->second, now);
    it = it->second.empty() ? attempts_.erase(it) : std::next(it);
  }
}

std::string throttleSubject(std::string_view kind, std::string_view value) {
  return std::string(kind) + ":" + tokenHash(std::string(value));
}

}  // namespace server
