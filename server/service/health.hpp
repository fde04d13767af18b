// The health check, GET /healthz: open to anyone, no login, for a load
// balancer or a supervisor to ask whether this instance can serve. It asks
// the store a trivial query. Healthy answers are left out of the access log,
// since probes ask every few seconds; a failing check is logged as usual.
#pragma once

#include "platform/error.hpp"
#include "server/http/reply.hpp"
#include "server/store/store.hpp"

namespace server {

// 200 "ok" when the ping succeeded; otherwise 503 with a sentence for the
// caller, and the reason in the operator's log.
Reply healthReply(const Status& ping);

// healthReply of the store's ping.
Reply checkHealth(Store& store);

}  // namespace server
