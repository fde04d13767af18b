// A BodySource read on a thread of its own, ahead of the transfer that
// sends it, so that the work of making each piece (reading, hashing,
// encrypting) overlaps the sending of the one before. Pieces of kPieceBytes
// wait in a bounded queue: memory stays at kPiecesAhead buffers, however
// long the body. The body is read front to back; a transfer that starts
// over from its first byte (a redirect) starts the reading over too. A body
// of one piece or less is read on the transfer's own thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/https.hpp"

class SourceThread {
 public:
  static constexpr std::size_t kPieceBytes = 256 * 1024;
  static constexpr std::size_t kPiecesAhead = 4;

  explicit SourceThread(https::BodySource inner);
  ~SourceThread();
  SourceThread(const SourceThread&) = delete;
  SourceThread& operator=(const SourceThread&) = delete;

  // The body to send in place of the inner one: the same length and bytes.
  https::BodySource source();
  // Ends the reading; after it, what the inner source reads into (a digest,
  // a file's state) may be looked at. Called by the destructor too.
  void stop();

 private:
  std::optional<std::size_t> read(std::uint64_t offset, char* into, std::size_t count);
  void start();
  void run();

  https::BodySource inner_;
  std::uint64_t sent_ = 0;  // what the transfer took so far

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> ready_;
  std::size_t readyAt_ = 0;  // taken of ready_.front()
  std::vector<std::string> free_;
  bool failed_ = false;  // the inner source could not give its bytes
  bool stopping_ = false;
  bool running_ = false;
  std::thread thread_;
};
