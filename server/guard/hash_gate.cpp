/*
 * Counts running and waiting callers under one mutex; the Turn that enter() returns calls leave()
 * when it is destroyed.
 */
#include "server/guard/hash_gate.hpp"

namespace server {

std::optional<HashGate::Turn> HashGate::enter() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (hashing_ >= atOnce_) {
    if (waiting_ >= maxWaiting_) return std::nullopt;
    ++waiting_;
    // Checked again on each wake, since a newcomer may have taken the freed turn first.
    turnFree_.wait(lock, [this] { return hashing_ < atOnce_; });
    --waiting_;
  }
  ++hashing_;
  return std::optional<Turn>(std::in_place, *this);
}

void HashGate::leave() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --hashing_;
  }
  turnFree_.notify_one();
}

std::size_t HashGate::hashing() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return hashing_;
}

std::size_t HashGate::waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_;
}

}  // namespace server
