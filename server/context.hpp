// What the request handlers work with: the store, the mail, the throttle
// counters, the bound on hashing and the rules from the settings. Owned by
// the service, shared by all threads.
#pragma once

#include <cstdint>
#include <string>

#include "platform/error.hpp"
#include "server/hash_gate.hpp"
#include "server/mail.hpp"
#include "server/reply.hpp"
#include "server/settings.hpp"
#include "server/store.hpp"
#include "server/throttle.hpp"

namespace server {

// The limits that keep one caller from spoiling the service for others.
struct Rules {
  bool registrationOpen = true;
  // Wrong passwords (logins, password changes) and wrong reset tokens.
  ThrottleRule failuresPerPair;
  ThrottleRule failuresPerAddress;
  ThrottleRule failuresPerAccount;
  ThrottleRule registrationsPerAddress;
  ThrottleRule resetRequestsPerAddress;
  FileQuota quota;
  std::size_t maxSessions = 100;
};

Rules rulesOf(const Settings& settings);

// The hashes at once and the waiters the settings ask for; 0 in them means
// one per core but at most kDefaultMostHashesAtOnce, and as many waiters as
// hashes.
inline constexpr std::size_t kDefaultMostHashesAtOnce = 4;
std::size_t hashesAtOnce(const Settings& settings);
std::size_t hashWaiters(const Settings& settings);

struct Context {
  Context(Store& store, Mailer& mailer, AttemptCounters& attempts, const Settings& settings)
      : store(store),
        mailer(mailer),
        attempts(attempts),
        hashGate(hashesAtOnce(settings), hashWaiters(settings)),
        rules(rulesOf(settings)),
        hashCost(settings.hashCost),
        keepVersions(settings.keepVersions) {}

  Store& store;
  Mailer& mailer;
  AttemptCounters& attempts;
  HashGate hashGate;
  const Rules rules;
  const HashCost hashCost;
  const int keepVersions;  // versions of each file kept, the current one counted
};

// A problem the operator should see (never with secrets in it), on stderr.
void logProblem(const std::string& text);

// The 500 answer to a request the store or the system failed, with the
// reason logged for the operator and not shown to the caller.
Reply serviceFailed(const Error& error);

}  // namespace server
