// Threads for the work that blocks or burns CPU (password hashing, the
// store, mail), so that none of it ever stalls the threads that move bytes
// on the sockets. The queue of waiting tasks is bounded: when it is full a
// task is refused at once, and the caller answers 503 with Retry-After,
// rather than letting a flood queue without end.
//
// Use: if (!pool.submit([=] { ... })) answer busy(). A task runs exactly once
// on one of the pool's threads, unless it was refused.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace server {

class WorkerPool {
 public:
  // `threads` threads (at least one) and at most `queueLimit` tasks waiting
  // for one of them.
  WorkerPool(std::size_t threads, std::size_t queueLimit);
  // Runs what is queued, then joins the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False, without running the task, when the queue is full or the pool is
  // stopping.
  [[nodiscard]] bool submit(std::function<void()> task);

  std::size_t threads() const { return threads_.size(); }
  // Tasks waiting for a thread now.
  std::size_t queued() const { return queued_.load(std::memory_order_relaxed); }

 private:
  void work();
  // The next task, waiting for one; false when the pool stops.
  bool take(std::function<void()>& task);

  std::size_t queueLimit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::atomic<std::size_t> queued_{0};  // queue_.size(), read without the lock
  std::size_t spinning_ = 0;
  std::size_t sleeping_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace server
