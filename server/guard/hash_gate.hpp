// The bound on password hashing. Each Argon2id hash takes tens of MiB and a
// core for a tenth of a second, and anyone may ask for one (registration,
// login, reset), so at most `atOnce` run at a time and at most `waiting`
// callers wait for a turn; past that a caller is turned away at once.
// Works under any threading: a caller that waits blocks only its own thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>

namespace server {

class HashGate {
 public:
  HashGate(std::size_t atOnce, std::size_t waiting) : atOnce_(atOnce), maxWaiting_(waiting) {}
  HashGate(const HashGate&) = delete;
  HashGate& operator=(const HashGate&) = delete;

  // A turn to hash, held until it goes out of scope.
  class Turn {
   public:
    explicit Turn(HashGate& gate) : gate_(&gate) {}
    Turn(Turn&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
    Turn& operator=(Turn&& other) noexcept {
      if (this != &other) {
        if (gate_) gate_->leave();
        gate_ = other.gate_;
        other.gate_ = nullptr;
      }
      return *this;
    }
    Turn(const Turn&) = delete;
    ~Turn() {
      if (gate_) gate_->leave();
    }

   private:
    HashGate* gate_;
  };

  // A turn, after waiting for one if need be; nullopt when every turn is
  // taken and the line of waiters is full.
  std::optional<Turn> enter();

  // How many hash now and how many wait, for tests and the operator.
  std::size_t hashing() const;
  std::size_t waiting() const;

 private:
  void leave();

  const std::size_t atOnce_;
  const std::size_t maxWaiting_;
  mutable std::mutex mutex_;
  std::condition_variable turnFree_;
  std::size_t hashing_ = 0;
  std::size_t waiting_ = 0;
};

}  // namespace server
