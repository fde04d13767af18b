/*
 * Reads a body source ahead on a second thread while the caller uses the pieces already read.
 * run() queues filled pieces on ready_; read() copies from the front one and hands emptied strings
 * back through free_. mutex_ guards these lists and the flags failed_ and stopping_ while the
 * thread runs; sent_ and running_ belong to the thread that calls read().
 */
#include "platform/source_thread.hpp"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>

SourceThread::SourceThread(https::BodySource inner) : inner_(std::move(inner)) {}

SourceThread::~SourceThread() { stop(); }

https::BodySource SourceThread::source() {
  // The lambda keeps `this`, so the object must outlive the source returned here.
  return {inner_.length,
          [this](std::uint64_t offset, char* into, std::size_t count) { return read(offset, into, count); }};
}

void SourceThread::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  running_ = false;
}

void SourceThread::start() {
  // Joined first, so that no thread is left to touch what is reset below without the lock.
  stop();
  ready_.clear();
  free_.clear();
  readyAt_ = 0;
  failed_ = stopping_ = false;
  try {
    thread_ = std::thread(&SourceThread::run, this);
    running_ = true;
  } catch (const std::system_error&) {
    // Out of threads: the inner source is read on the transfer's thread.
  }
}

std::optional<std::size_t> SourceThread::read(std::uint64_t offset, char* into, std::size_t count) {
  if (inner_.length <= kPieceBytes) return inner_.read(offset, into, count);
  // Read front to back: only a new start may go back.
  if (offset == 0 && (sent_ > 0 || !running_)) {
    sent_ = 0;
    start();
  }
  if (offset != sent_) return std::nullopt;
  if (!running_) {
    std::optional<std::size_t> got = inner_.read(offset, into, count);
    if (got) sent_ += *got;
    return got;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  // Pieces queued before a failure are still given out; the failure shows once ready_ is empty.
  changed_.wait(lock, [this] { return !ready_.empty() || failed_; });
  if (ready_.empty()) return std::nullopt;
  std::string& piece = ready_.front();
  // Stays within one piece: with 10 bytes left of it, a request for 100 gets 10.
  std::size_t give = std::min(count, piece.size() - readyAt_);
  std::memcpy(into, piece.data() + readyAt_, give);
  readyAt_ += give;
  if (readyAt_ == piece.size()) {
    piece.clear();
    free_.push_back(std::move(piece));
    ready_.pop_front();
    readyAt_ = 0;
    lock.unlock();
    changed_.notify_all();
  }
  sent_ += give;
  return give;
}

void SourceThread::run() {
  std::uint64_t position = 0;
  std::size_t made = 0;
  while (position < inner_.length) {
    std::string piece;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Makes at most kPiecesAhead strings, then waits until read() gives one back.
      changed_.wait(lock, [&] { return stopping_ || !free_.empty() || made < kPiecesAhead; });
      if (stopping_) return;
      if (!free_.empty()) {
        piece = std::move(free_.back());
        free_.pop_back();
      } else {
        ++made;
      }
    }
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kPieceBytes, inner_.length - position));
    piece.resize(want);
    std::size_t filled = 0;
    while (filled < want) {
      std::optional<std::size_t> got = inner_.read(position + filled, piece.data() + filled, want - filled);
      // A count of 0 would repeat this loop without progress, and one above the request would push
      // filled past want.
      if (!got || *got == 0 || *got > want - filled) {
        std::lock_guard<std::mutex> lock(mutex_);
        failed_ = true;
        changed_.notify_all();
        return;
      }
      filled += *got;
    }
    position += want;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ready_.push_back(std::move(piece));
    }
    changed_.notify_all();
  }
}
