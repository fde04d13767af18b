// The service layer: the requests of the protocol and their handlers
// (accounts, files, versions, health), the context they work in, the
// validation of what callers send, and the sentences of every refusal. It
// uses the transport's request and reply types (server/http), the guards
// (server/guard) and the store interface (server/store); the top of
// server/ assembles it.
//
// The requests: one table of routes, each a method, a path, what kind of
// body it takes, and a handler. A new request is one more row in kRoutes in
// routes.cpp. Handlers run on the worker pool; they may block, except those
// of quick reads on a store that reads in place, which the transport runs
// on its own threads. No SQL and no account logic here.
#pragma once

#include <string_view>

#include "server/http/http_request.hpp"
#include "server/http/reply.hpp"
#include "server/http/route.hpp"
#include "server/service/context.hpp"

namespace server {

// The health check's path.
inline constexpr std::string_view kHealthPath = "/healthz";

// The route of a method and a target (any query after "?" aside), or null
// when the service has no such request.
const Route* findRoute(std::string_view method, std::string_view target);

// The routes served with a context, which must outlive them.
class ServiceRoutes final : public Routes {
 public:
  explicit ServiceRoutes(Context& context) : context_(context) {}
  const Route* find(std::string_view method, std::string_view target) const override;
  Reply handle(const Route& route, const Request& request) const override;
  std::optional<Reply> refuseBeforeBody(const Route& route, const Request& head) const override;
  // A quick read, on a store whose reads never wait for another process
  // or a network.
  bool answersInPlace(const Route& route) const override;

 private:
  Context& context_;
};

}  // namespace server
