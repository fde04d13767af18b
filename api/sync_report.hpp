// The lines that sync prints, one per key, in the order of the keys, while
// the outcome of some keys waits for their files to be put in place with the
// others: a line goes out at once unless a line before it is still awaited.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>

namespace api {

class SyncReport {
 public:
  SyncReport() = default;
  SyncReport(const SyncReport&) = delete;
  SyncReport& operator=(const SyncReport&) = delete;

  // "KEY: WHAT\n", now or after the lines awaited before it.
  void say(const std::string& key, const std::string& what);
  // The place of a line that comes later, through fill().
  std::size_t hold();
  void fill(std::size_t place, const std::string& key, const std::string& what);

 private:
  void writeReady();

  std::deque<std::optional<std::string>> waiting_;  // from the first line not written yet
  std::size_t first_ = 0;                           // the place of waiting_.front()
};

}  // namespace api
