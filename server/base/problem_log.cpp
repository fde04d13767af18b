/*
 * Writes operator messages to standard error, each built whole with its time and flushed at once.
 */
#include "server/base/problem_log.hpp"

#include <cstdio>

#include "server/base/utc_time.hpp"

namespace server {

void logProblem(const std::string& text) {
  std::string line = utcTime(std::chrono::system_clock::now()) + " vorly-server: " + text + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace server
