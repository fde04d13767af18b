/*
 * Queues each line, an awaited one as an empty optional, and writes from the front until it meets
 * one.
 */
#include "api/sync_report.hpp"

#include "platform/output.hpp"

namespace api {

void SyncReport::say(const std::string& key, const std::string& what) {
  waiting_.emplace_back(key + ": " + what + "\n");
  writeReady();
}

std::size_t SyncReport::hold() {
  waiting_.emplace_back();
  // Counts the lines already written, so places handed out stay valid as the front is popped.
  return first_ + waiting_.size() - 1;
}

void SyncReport::fill(std::size_t place, const std::string& key, const std::string& what) {
  // With first_ 3 and two lines waiting, only places 3 and 4 pass.
  if (place < first_ || place - first_ >= waiting_.size()) return;
  waiting_[place - first_] = key + ": " + what + "\n";
  writeReady();
}

void SyncReport::writeReady() {
  while (!waiting_.empty() && waiting_.front()) {
    writeOut(*waiting_.front());
    waiting_.pop_front();
    ++first_;
  }
}

}  // namespace api
