/*
 * Feeds a body to a sink on a second thread through a few reused buffers. write() fills filling_,
 * handOver() queues it, and run() gives it to the sink and returns the emptied string to free_ for
 * takeBuffer(). mutex_ guards the two lists and the ending flags; filling_, holdsBuffer_, closed_
 * and started_ are used without it, so write() and close() belong to one thread.
 */
#include "platform/sink_thread.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

SinkThread::SinkThread(https::BodySink sink) : sink_(std::move(sink)) {}

SinkThread::~SinkThread() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // dropping_ makes run() return with pieces still queued; the join below still waits for a sink
    // call under way.
    ending_ = dropping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool SinkThread::write(std::string_view bytes) {
  if (closed_) return false;
  while (!bytes.empty()) {
    if (!holdsBuffer_ && !takeBuffer()) return false;
    std::size_t take = std::min(bytes.size(), kPieceBytes - filling_.size());
    filling_.append(bytes.data(), take);
    bytes.remove_prefix(take);
    // 600 KiB in one write() hands over two pieces of 256 KiB and leaves 88 KiB in filling_.
    if (filling_.size() == kPieceBytes) handOver();
  }
  return !refused_;
}

bool SinkThread::close() {
  if (closed_) return !refused_;
  closed_ = true;
  if (holdsBuffer_ && !filling_.empty()) {
    std::lock_guard<std::mutex> lock(mutex_);
    queued_.push_back(std::move(filling_));
  }
  holdsBuffer_ = false;
  // No thread is running, so the sink takes the rest here; an empty body queued nothing and never
  // calls it.
  if (!started_) {
    takeQueuedHere();
    return !refused_;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Ends run() only once queued_ is empty, so pieces handed over before are still taken unless
    // the sink refuses one.
    ending_ = true;
  }
  changed_.notify_all();
  thread_.join();
  return !refused_;
}

bool SinkThread::takeBuffer() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Buffers are made as they are first needed: a short body costs one.
  if (free_.empty() && buffersMade_ < kPiecesInFlight) {
    ++buffersMade_;
    filling_ = std::string();
    filling_.reserve(kPieceBytes);
  } else {
    changed_.wait(lock, [this] { return !free_.empty() || refused_; });
    if (refused_) return false;
    filling_ = std::move(free_.back());
    free_.pop_back();
  }
  holdsBuffer_ = true;
  return !refused_;
}

void SinkThread::handOver() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queued_.push_back(std::move(filling_));
  }
  filling_ = std::string();
  holdsBuffer_ = false;
  if (!started_ && !withoutThread_) start();
  if (withoutThread_) {
    takeQueuedHere();
    return;
  }
  changed_.notify_all();
}

void SinkThread::start() {
  try {
    thread_ = std::thread(&SinkThread::run, this);
    started_ = true;
  } catch (const std::system_error&) {
    // Out of threads: slower, but the same work in the same order.
    withoutThread_ = true;
  }
}

void SinkThread::run() {
  for (;;) {
    std::string piece;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return !queued_.empty() || ending_; });
      if (dropping_ || queued_.empty()) return;
      piece = std::move(queued_.front());
      queued_.pop_front();
    }
    // Called without the lock, so that the writer can fill and queue more meanwhile.
    bool taken = sink_(piece);
    piece.clear();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      free_.push_back(std::move(piece));
      if (!taken) refused_ = true;
    }
    changed_.notify_all();
    if (!taken) return;
  }
}

void SinkThread::takeQueuedHere() {
  std::lock_guard<std::mutex> lock(mutex_);
  while (!queued_.empty() && !refused_) {
    std::string piece = std::move(queued_.front());
    queued_.pop_front();
    if (!sink_(piece)) refused_ = true;
    piece.clear();
    free_.push_back(std::move(piece));
  }
}
