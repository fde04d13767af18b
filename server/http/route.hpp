// What the transport knows of the requests it serves: a route is a method,
// a path pattern and the kind of body it takes, found from the head alone;
// Routes, which the service implements (server/service/routes.hpp), finds a
// request's route and runs its handler once the body is in.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "server/http/http_request.hpp"
#include "server/http/reply.hpp"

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
  // Whether the request must carry an access token: its body is read only
  // once Routes::refuseBeforeBody has let it through.
  bool takesToken = false;
  // The health check: its healthy answers are not written to the access
  // log, and its 503s are not the hashing bound's refusals.
  bool healthCheck = false;
  // A read of one thing by its name: a few indexed lookups, no hashing and
  // nothing that grows with the account. Routes::answersInPlace says when
  // its handler may run on the connection's own thread.
  bool quickRead = false;
};

class Routes {
 public:
  virtual ~Routes() = default;
  // The route of a method and a target (any query after "?" aside), or null
  // when the service has no such request.
  virtual const Route* find(std::string_view method, std::string_view target) const = 0;
  // Runs the handler of a route that find() gave; on the worker pool, where
  // it may block.
  virtual Reply handle(const Route& route, const Request& request) const = 0;
  // For a route that takes a token whose body is still to come: the refusal
  // to answer from the head instead of reading the body (a token of no
  // session), or nullopt. On the worker pool, where it may block.
  virtual std::optional<Reply> refuseBeforeBody(const Route& route, const Request& head) const = 0;
  // Whether handle() for `route` does no work that waits or lasts, so that
  // the transport runs it on the thread that serves the connection: the
  // hand-off to the pool and back costs more than such a handler. A reply
  // that has fill or afterAnswer work still gets it done on the pool.
  virtual bool answersInPlace(const Route&) const { return false; }
};

}  // namespace server
