/*
 * Formats a time point as fixed-width UTC text, taking the milliseconds separately because time_t
 * holds whole seconds.
 */
#include "server/base/utc_time.hpp"

#include <cstdio>
#include <ctime>

namespace server {

std::string utcTime(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  std::time_t seconds = system_clock::to_time_t(time);
  auto millis = duration_cast<milliseconds>(time.time_since_epoch()).count() % 1000;
  if (millis < 0) millis += 1000;
  std::tm parts{};
  // The reentrant form fills our own struct, so threads can log at the same time.
  gmtime_r(&seconds, &parts);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(millis));
  return text;
}

}  // namespace server
