// The throttles' attempt counts in the PostgreSQL store's database, so that
// every service instance on it counts the same attempts: failures spread
// over several instances trip a throttle as they would on one. The answers
// are those of MemoryAttemptCounters (a sliding window over the newest
// attempts), and a restart forgets nothing.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/error.hpp"
#include "server/guard/attempt_counters.hpp"

namespace server {

// Connects to the database that the libpq connection string or URL names
// and brings its schema up to date (as openPostgresStore does).
// `timeout`: how long a statement, connecting, or the wait for a pooled
// connection may take.
Result<std::unique_ptr<AttemptCounters>> openPostgresAttemptCounters(
    const std::string& url, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace server
