/*
 * Derives the request handlers' limits from the settings and gives one way to report an internal
 * failure. Context calls rulesOf, hashesAtOnce and hashWaiters while it is built, so later changes
 * to the settings do not reach those values.
 */
#include "server/context.hpp"

#include <algorithm>
#include <cstdio>
#include <thread>

namespace server {

Rules rulesOf(const Settings& settings) {
  Rules rules;
  rules.registrationOpen = settings.registrationOpen;
  // Only the limit of each throttle rule comes from the settings; the rest of the rule keeps its
  // defaults.
  rules.failuresPerPair.limit = settings.failuresPerPair;
  rules.failuresPerAddress.limit = settings.failuresPerAddress;
  rules.failuresPerAccount.limit = settings.failuresPerAccount;
  rules.registrationsPerAddress.limit = settings.registrationsPerAddress;
  rules.resetRequestsPerAddress.limit = settings.resetRequestsPerAddress;
  rules.quota = FileQuota{settings.maxFiles, settings.maxAccountBytes};
  rules.maxSessions = settings.maxSessions;
  return rules;
}

std::size_t hashesAtOnce(const Settings& settings) {
  // A number set by the operator is taken as it is, even above the default cap.
  if (settings.hashesAtOnce > 0) return settings.hashesAtOnce;
  // Four at once already check 40 passwords a second in 256 MiB; more would
  // take memory and the threads that other requests are served on.
  unsigned cores = std::thread::hardware_concurrency();
  // An unknown core count is reported as 0 and becomes 1; 2 cores give 2, and 16 give 4.
  return std::clamp<std::size_t>(cores, 1, kDefaultMostHashesAtOnce);
}

std::size_t hashWaiters(const Settings& settings) {
  return settings.hashWaiters > 0 ? settings.hashWaiters : hashesAtOnce(settings);
}

void logProblem(const std::string& text) {
  std::fprintf(stderr, "vorly-server: %s\n", text.c_str());
  std::fflush(stderr);
}

Reply serviceFailed(const Error& error) {
  logProblem(error.text);
  return refusal(500, message::kServiceFailed);
}

}  // namespace server
