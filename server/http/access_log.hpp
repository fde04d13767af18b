// The access log: one line per request on standard output,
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
#include <string_view>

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

// Writes the line to standard output at once.
void logAccess(const AccessEntry& entry);

}  // namespace server
