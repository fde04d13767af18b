// The requests of the protocol: one table of routes, each a method, a path
// and a handler, and what kind of body the route takes. A new request (a
// health check, metrics) is one more row in kRoutes in routes.cpp. Handlers
// run on the worker pool; they may block. No SQL and no account logic here.
#pragma once

#include <string_view>

#include "server/context.hpp"
#include "server/http_request.hpp"
#include "server/reply.hpp"

namespace server {

// Text and JSON bodies are read whole, bounded by kMaxTextBody; a file's
// content is spooled, bounded by the upload limit.
enum class BodyKind { text, file };

inline constexpr std::size_t kMaxTextBody = 64 * 1024;

struct Route {
  std::string_view method;
  // The whole path, or, ending in "/", every path that starts with it; a
  // "*" stands for one segment.
  std::string_view path;
  BodyKind body;
  Reply (*handle)(Context&, const Request&);
};

// The health check's path. Its healthy answers are not written to the
// access log.
inline constexpr std::string_view kHealthPath = "/healthz";

// The route of a method and a target (any query after "?" aside), or null
// when the service has no such request.
const Route* findRoute(std::string_view method, std::string_view target);

}  // namespace server
