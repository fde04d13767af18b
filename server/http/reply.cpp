#include "server/http/reply.hpp"

#include "server/base/problem_log.hpp"

namespace server {

Reply serviceFailed(const Error& error) {
  // The store logged once that it refuses writes; not once per request.
  if (error.kind == ErrorKind::kStoreUnavailable) return refusal(503, message::kStoreUnavailable);
  logProblem(error.text);
  return refusal(500, message::kServiceFailed);
}

Reply uploadFailed(const Error& error) {
  if (error.kind == ErrorKind::kNoRoom) return refusal(507, message::kNoRoom);
  return serviceFailed(error);
}

}  // namespace server
