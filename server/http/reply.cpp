#include "server/http/reply.hpp"

#include "server/base/problem_log.hpp"

namespace server {

Reply serviceFailed(const Error& error) {
  logProblem(error.text);
  return refusal(500, message::kServiceFailed);
}

}  // namespace server
