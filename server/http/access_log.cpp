#include "server/http/access_log.hpp"

#include <cstdio>
#include <ctime>
#include <unistd.h>

#include "platform/hex.hpp"
#include "platform/write_all.hpp"

namespace server {

std::string escapeForLog(std::string_view bytes) {
  if (bytes.empty()) return "-";
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    // A blank would split a field in two; none can reach here from the
    // request line, but a value may.
    if (byte > 0x20 && byte < 0x7f && byte != '\\') {
      out += c;
    } else {
      out += "\\x";
      appendHex(out, byte, 2);
    }
  }
  return out;
}

namespace {

std::string utcTime(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  std::time_t seconds = system_clock::to_time_t(time);
  auto millis = duration_cast<milliseconds>(time.time_since_epoch()).count() % 1000;
  if (millis < 0) millis += 1000;
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(millis));
  return text;
}

}  // namespace

std::string accessLine(const AccessEntry& entry) {
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(entry.took).count();
  return utcTime(entry.time) + " " + escapeForLog(entry.address) + " " + escapeForLog(entry.method) + " " +
         escapeForLog(entry.target) + " " + std::to_string(entry.status) + " " + std::to_string(entry.bytes) +
         " " + std::to_string(millis) + "ms\n";
}

// One write of the whole line, past stdio: no lock held across threads,
// and lines never interleave.
void logAccess(const AccessEntry& entry) {
  std::string line = accessLine(entry);
  // A log that cannot be written has nobody left to tell.
  (void)writeAll(STDOUT_FILENO, line);
}

}  // namespace server
