// The time as the service's logs write it: UTC to the millisecond, as in
// 2026-01-31T12:00:00.123Z, the same on the access log and standard error.
#pragma once

#include <chrono>
#include <string>

namespace server {

std::string utcTime(std::chrono::system_clock::time_point time);

}  // namespace server
