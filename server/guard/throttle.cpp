#include "server/guard/throttle.hpp"

#include <arpa/inet.h>
#include <cstring>

#include "server/base/secrets.hpp"

namespace server {

// Every so many records, subjects without recent attempts are dropped, so
// that the map does not grow with every address that ever failed once.
constexpr std::size_t kSweepEvery = 1024;

void MemoryAttemptCounters::dropOld(Attempts& attempts, Clock::time_point now) {
  while (!attempts.times.empty() && attempts.times.front() + attempts.window <= now) {
    attempts.times.pop_front();
  }
}

Result<AttemptCounters::Clock::duration> MemoryAttemptCounters::wait(const std::string& subject,
                                                                    const ThrottleRule& rule,
                                                                    Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = subjects_.find(subject);
  if (found == subjects_.end()) return Clock::duration::zero();
  Attempts& attempts = found->second;
  dropOld(attempts, now);
  if (attempts.times.size() < rule.limit) return Clock::duration::zero();
  // The attempt that must leave the window before one more is allowed.
  auto deciding = attempts.times.end() - static_cast<std::ptrdiff_t>(rule.limit);
  return *deciding + rule.window - now;
}

Status MemoryAttemptCounters::record(const std::string& subject, const ThrottleRule& rule,
                                     Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  Attempts& attempts = subjects_[subject];
  attempts.window = rule.window;
  dropOld(attempts, now);
  attempts.times.push_back(now);
  // More than the limit need not be remembered: the newest ones decide.
  while (attempts.times.size() > rule.limit) attempts.times.pop_front();
  if (++recordsSinceSweep_ >= kSweepEvery) sweep(now);
  return Status::success();
}

Status MemoryAttemptCounters::forget(const std::string& subject) {
  std::lock_guard<std::mutex> lock(mutex_);
  subjects_.erase(subject);
  return Status::success();
}

void MemoryAttemptCounters::sweep(Clock::time_point now) {
  recordsSinceSweep_ = 0;
  for (auto it = subjects_.begin(); it != subjects_.end();) {
    dropOld(it->second, now);
    it = it->second.times.empty() ? subjects_.erase(it) : std::next(it);
  }
}

std::string throttleSubject(std::string_view kind, std::string_view value) {
  return std::string(kind) + ":" + tokenHash(std::string(value));
}

std::string throttledClient(std::string_view address) {
  in6_addr bytes{};
  if (::inet_pton(AF_INET6, std::string(address).c_str(), &bytes) != 1) return std::string(address);
  static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  char text[INET6_ADDRSTRLEN] = {};
  if (std::memcmp(bytes.s6_addr, kMappedPrefix, sizeof kMappedPrefix) == 0) {
    ::inet_ntop(AF_INET, bytes.s6_addr + 12, text, sizeof text);
    return text;
  }
  std::memset(bytes.s6_addr + 8, 0, 8);
  ::inet_ntop(AF_INET6, &bytes, text, sizeof text);
  return std::string(text) + "/64";
}

long minutesToWait(AttemptCounters::Clock::duration wait) {
  auto minutes = std::chrono::ceil<std::chrono::minutes>(wait).count();
  return minutes < 1 ? 1 : static_cast<long>(minutes);
}

}  // namespace server
