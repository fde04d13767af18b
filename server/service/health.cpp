/*
 * A failed ping keeps its error text for the log; the caller only gets a fixed 503 sentence.
 */
#include "server/service/health.hpp"

#include "server/service/context.hpp"

namespace server {

Reply healthReply(const Status& ping) {
  if (ping.ok()) return success("ok");
  logProblem("health check failed: " + ping.error().text);
  return refusal(503, message::kStoreUnavailable);
}

Reply checkHealth(Store& store) { return healthReply(store.ping()); }

}  // namespace server
