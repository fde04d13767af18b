// What the request handlers work with: the store, the mail, the throttle
// counters, the bound on hashing and the rules from the settings. Owned by
// the service, shared by all threads.
#pragma once

#include <cstdint>
#include <string>

#include "platform/error.hpp"
#include "server/base/hash_cost.hpp"
#include "server/base/problem_log.hpp"
#include "server/guard/hash_gate.hpp"
#include "server/guard/throttle.hpp"
#include "server/http/reply.hpp"
#include "server/service/mailer.hpp"
#include "server/store/store.hpp"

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

// What the handlers take of the service's settings (filled in by the top).
struct ServiceSettings {
  Rules rules;
  std::size_t hashesAtOnce = 1;  // passwords hashed at once
  std::size_t hashWaiters = 1;   // requests that may wait for a hash
  HashCost hashCost = HashCost::interactive;
  int keepVersions = 10;                     // versions of each file kept, the current one counted
  std::size_t maxUpload = 64 * 1024 * 1024;  // the largest file
};

struct Context {
  Context(Store& store, Mailer& mailer, AttemptCounters& attempts, const ServiceSettings& settings)
      : store(store),
        mailer(mailer),
        attempts(attempts),
        hashGate(settings.hashesAtOnce, settings.hashWaiters),
        rules(settings.rules),
        hashCost(settings.hashCost),
        keepVersions(settings.keepVersions),
        maxUpload(settings.maxUpload) {}

  Store& store;
  Mailer& mailer;
  AttemptCounters& attempts;
  HashGate hashGate;
  const Rules rules;
  const HashCost hashCost;
  const int keepVersions;       // versions of each file kept, the current one counted
  const std::size_t maxUpload;  // the largest file
};

}  // namespace server
