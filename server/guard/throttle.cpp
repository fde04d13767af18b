/*
 * Keeps a queue of attempts for each subject, oldest first, and works out from it how long a
 * caller must wait. The public methods take the mutex once and the private helpers rely on it
 * being held, which lets take() check and record as one step. The ids that take() returns are what
 * giveBack() later removes.
 */
#include "server/guard/throttle.hpp"

#include <algorithm>

#include "server/base/secrets.hpp"

namespace server {

// Every so many records, subjects without recent attempts are dropped, so
// that the map does not grow with every address that ever failed once.
constexpr std::size_t kSweepEvery = 1024;

void MemoryAttemptCounters::dropOld(Attempts& attempts, Clock::time_point now) {
  // An attempt exactly one window old is gone: with 15 minutes, one made at 12:00 no longer counts
  // at 12:15. Stopping at the first recent one relies on the oldest being in front.
  while (!attempts.times.empty() && attempts.times.front().at + attempts.window <= now) {
    attempts.times.pop_front();
  }
}

AttemptCounters::Clock::duration MemoryAttemptCounters::waitLocked(const std::string& subject,
                                                                  const ThrottleRule& rule, Clock::time_point now) {
  // find, not [], so that merely asking about an unknown subject adds no entry.
  auto found = subjects_.find(subject);
  if (found == subjects_.end()) return Clock::duration::zero();
  Attempts& attempts = found->second;
  dropOld(attempts, now);
  if (attempts.times.size() < rule.limit) return Clock::duration::zero();
  // The attempt that must leave the window before one more is allowed.
  auto deciding = attempts.times.end() - static_cast<std::ptrdiff_t>(rule.limit);
  // With a limit of 3 in 15 minutes and attempts at minutes 0, 2 and 5, the one at 0 decides: at
  // minute 6 the wait is 0 + 15 - 6 = 9 minutes.
  return deciding->at + rule.window - now;
}

std::int64_t MemoryAttemptCounters::recordLocked(const std::string& subject, const ThrottleRule& rule,
                                                 Clock::time_point now) {
  Attempts& attempts = subjects_[subject];
  attempts.window = rule.window;
  dropOld(attempts, now);
  attempts.times.push_back({now, ++lastId_});
  // More than the limit need not be remembered: the newest ones decide.
  while (attempts.times.size() > rule.limit) attempts.times.pop_front();
  // The sweep may erase entries of the map, so `attempts` is not used after it.
  if (++recordsSinceSweep_ >= kSweepEvery) sweep(now);
  return lastId_;
}

Result<AttemptCounters::Clock::duration> MemoryAttemptCounters::wait(const std::string& subject,
                                                                    const ThrottleRule& rule,
                                                                    Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  return waitLocked(subject, rule, now);
}

Status MemoryAttemptCounters::record(const std::string& subject, const ThrottleRule& rule,
                                     Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  recordLocked(subject, rule, now);
  return Status::success();
}

Result<AttemptCounters::Taken> MemoryAttemptCounters::take(const Counts& counts, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  Taken taken;
  // Every count must have room, so the longest wait decides: waits of 0, 3 and 9 minutes give 9.
  for (const Count& count : counts) taken.wait = std::max(taken.wait, waitLocked(count.subject, count.rule, now));
  // Returning before anything is recorded means that a refused attempt does not lengthen the wait.
  if (taken.wait > Clock::duration::zero()) return taken;
  for (const Count& count : counts) taken.ids.push_back(recordLocked(count.subject, count.rule, now));
  return taken;
}

Status MemoryAttemptCounters::giveBack(const Counts& counts, const std::vector<std::int64_t>& ids) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Count& count : counts) {
    auto found = subjects_.find(count.subject);
    // The subject may have been swept or forgotten since take().
    if (found == subjects_.end()) continue;
    // Ids are unique across subjects, so each queue loses only its own attempts; one that has
    // already aged out is simply not found.
    std::erase_if(found->second.times, [&](const Attempt& attempt) {
      return std::find(ids.begin(), ids.end(), attempt.id) != ids.end();
    });
  }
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
    // erase gives the next entry, which keeps the loop valid while it removes.
    it = it->second.times.empty() ? subjects_.erase(it) : std::next(it);
  }
}

std::string throttleSubject(std::string_view kind, std::string_view value) {
  // The kind stays outside the digest, so the same value under two kinds is counted apart.
  return std::string(kind) + ":" + tokenHash(std::string(value));
}

long minutesToWait(AttemptCounters::Clock::duration wait) {
  // 60 seconds give 1, 61 give 2, and zero is raised to 1.
  auto minutes = std::chrono::ceil<std::chrono::minutes>(wait).count();
  return minutes < 1 ? 1 : static_cast<long>(minutes);
}

}  // namespace server
