#include "server/http/worker_pool.hpp"

#include <chrono>

namespace server {
namespace {

// How long a worker that has finished a task looks for the next one before
// it sleeps: under load the next task is usually there by then, and taking
// it costs no wake-up of a sleeping thread.
constexpr auto kSpinTime = std::chrono::microseconds(250);

}  // namespace

WorkerPool::WorkerPool(std::size_t threads, std::size_t queueLimit) : queueLimit_(queueLimit) {
  if (threads == 0) threads = 1;
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

bool WorkerPool::submit(std::function<void()> task) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ || queue_.size() >= queueLimit_) return false;
    queue_.push_back(std::move(task));
    queued_.store(queue_.size(), std::memory_order_relaxed);
    // Each spinning worker takes one of the waiting tasks; a task beyond
    // them wakes a sleeper, or it would wait behind a busy worker while
    // another sleeps. One about to sleep looks again under the lock first.
    wake = sleeping_ > 0 && queue_.size() > spinning_;
  }
  if (wake) wake_.notify_one();
  return true;
}

bool WorkerPool::take(std::function<void()>& task) {
  std::unique_lock<std::mutex> lock(mutex_);
  ++spinning_;
  auto until = std::chrono::steady_clock::now() + kSpinTime;
  while (queue_.empty() && !stopping_ && std::chrono::steady_clock::now() < until) {
    lock.unlock();
    while (queued_.load(std::memory_order_relaxed) == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    lock.lock();
  }
  --spinning_;
  ++sleeping_;
  wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
  --sleeping_;
  if (queue_.empty()) return false;
  task = std::move(queue_.front());
  queue_.pop_front();
  queued_.store(queue_.size(), std::memory_order_relaxed);
  return true;
}

void WorkerPool::work() {
  std::function<void()> task;
  while (take(task)) {
    task();
    task = nullptr;
  }
}

}  // namespace server
