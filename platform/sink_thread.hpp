// A BodySink run on a thread of its own, so that the work done on each
// piece of a download (decrypting, hashing, writing) overlaps the receiving
// of the next instead of adding to it. Pieces are gathered into a few
// buffers of kPieceBytes and handed over through a bounded queue: memory
// stays at kPiecesInFlight buffers, however long the body. A body shorter
// than one buffer never starts the thread; its sink runs at close().
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/https.hpp"

class SinkThread {
 public:
  static constexpr std::size_t kPieceBytes = 256 * 1024;
  static constexpr std::size_t kPiecesInFlight = 4;

  explicit SinkThread(https::BodySink sink);
  // Without close(): what was not taken yet is dropped, and the thread ends.
  ~SinkThread();
  SinkThread(const SinkThread&) = delete;
  SinkThread& operator=(const SinkThread&) = delete;

  // Copies the bytes in, for the sink to take in order; waits while every
  // buffer is in flight. False once the sink refused a piece: nothing more
  // goes to it.
  bool write(std::string_view bytes);
  // Hands over the rest and waits until the sink took everything; whether
  // it took all. The thread has ended when it returns, so that what the
  // sink wrote may be read; write() is refused from then on.
  bool close();

 private:
  bool takeBuffer();
  void handOver();
  void start();
  void run();
  // Gives the queued pieces to the sink on this thread, in order.
  void takeQueuedHere();

  https::BodySink sink_;
  std::string filling_;
  bool holdsBuffer_ = false;
  bool closed_ = false;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> free_;
  std::deque<std::string> queued_;
  std::size_t buffersMade_ = 0;
  bool ending_ = false;                // no more pieces come
  bool dropping_ = false;              // what is queued is not wanted any more
  std::atomic<bool> refused_ = false;  // the sink said no
  bool started_ = false;
  bool withoutThread_ = false;  // none could be started: the sink runs on the writer's
  std::thread thread_;
};
