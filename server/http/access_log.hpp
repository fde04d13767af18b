// The access log: one line per request, on standard output or in a file,
//   2026-01-31T12:00:00.123Z 127.0.0.1 GET /files/vimrc 200 4096 2ms
// with the time in UTC, the client's address, the method and target as
// sent, the status, the bytes of the answer's body and how long it took.
// What the client sent is escaped (every byte outside printable ASCII, and
// the backslash, as \xHH), so that no request can forge a line or drive the
// operator's terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <memory>
#include <string_view>

#include "platform/error.hpp"

namespace server {

struct AccessEntry {
  std::chrono::system_clock::time_point time;
  std::string_view address;
  std::string_view method;  // empty when the head could not be read
  std::string_view target;
  int status = 0;
  std::uint64_t bytes = 0;
  std::chrono::steady_clock::duration took{};
};

// The bytes with every one outside " " to "~", and "\", written \xHH; "-"
// for none.
std::string escapeForLog(std::string_view bytes);

// The line, with its line feed.
std::string accessLine(const AccessEntry& entry);

// Where the lines go: standard output, a file, or nowhere.
class AccessLog {
 public:
  // "-": standard output; "off": nowhere; anything else a file, appended
  // to, made private (mode 0600) when new: its lines name files' keys.
  static Result<std::unique_ptr<AccessLog>> open(const std::string& target);
  ~AccessLog();
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  bool on() const { return fd_ >= 0; }
  // The line, at once and whole; safe from any thread.
  void write(const AccessEntry& entry) const;
  // A file is opened again under its name, as after logrotate moved it;
  // lines being written meanwhile go to one file or the other, whole. On
  // failure the file in use stays.
  Status reopen();

 private:
  AccessLog(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;  // empty: not a file of its own
  int fd_;
};

}  // namespace server
