// What the request handlers work with: the store, the mail, the throttles and
// the few settings they need. Owned by the service, shared by all threads.
#pragma once

#include <string>

#include "platform/error.hpp"
#include "server/mail.hpp"
#include "server/reply.hpp"
#include "server/settings.hpp"
#include "server/store.hpp"
#include "server/throttle.hpp"

namespace server {

struct Context {
  Store& store;
  Mailer& mailer;
  Throttle& failedLogins;   // per email, account and client address
  Throttle& resetRequests;  // per email and client address
  HashCost hashCost;
  int keepVersions;  // versions of each file kept, the current one counted
};

// A problem the operator should see (never with secrets in it), on stderr.
void logProblem(const std::string& text);

// The 500 answer to a request the store or the system failed, with the
// reason logged for the operator and not shown to the caller.
Reply serviceFailed(const Error& error);

}  // namespace server
