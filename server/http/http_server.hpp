// The transport layer (server/http): HTTPS on the wire, the request and
// reply types the handlers speak, the checks on a request's head, the PROXY
// header, the access log, the worker pool and the counts for metrics. It
// uses only the platform and server/base, and serves whatever Routes it is
// given (the service's are in server/service).
//
// The HTTPS transport of the service, on Boost.Beast and Boost.Asio over
// OpenSSL: TLS 1.2 and 1.3, HTTP/1.1 with keep-alive. Sockets are served
// asynchronously by one thread per core; each request's handler runs on the
// worker pool, but for those that Routes answers in place, which run on the
// connection's thread. Every phase of a connection has its deadline and every
// resource its cap (TransportSettings): the handshake, the head, the body's progress,
// the answer's progress, the wait between requests; connections in all and
// per client address, requests per connection, waiting work.
//
// A connection from a load balancer named in the settings first reads its
// PROXY protocol header, which names the client whose address the
// connection then has (the handshake's deadline covers both).
//
// A connection reads a request's head, lets http_checks refuse it from the
// head alone (closing after the answer, its body unread), sends "100
// Continue" when asked, reads the body into the request (text whole, a file
// into a spool), runs the route's handler on the pool and writes its Reply,
// a spooled file in pieces.
#pragma once

#include <memory>
#include <string>

#include "platform/error.hpp"
#include "server/http/metrics.hpp"
#include "server/http/route.hpp"
#include "server/http/transport_settings.hpp"

namespace server {

class HttpServer {
 public:
  // Binds the address of `settings` with the certificate and key files;
  // serves `routes`, which must outlive the server.
  static Result<std::unique_ptr<HttpServer>> open(const TransportSettings& settings,
                                                  const std::string& certificateFile,
                                                  const std::string& keyFile, const Routes& routes);
  ~HttpServer();

  int port() const;
  // Reads the certificate and key files again for the connections to
  // come; on failure the pair in use stays. Safe from any thread.
  Status reloadCertificate();
  // Opens an access log file again under its name, as after it was
  // rotated; on failure the old file stays in use. Safe from any thread.
  Status reopenAccessLog();
  // What the transport counts, and the requests waiting for a worker now.
  const Metrics& metrics() const;
  std::size_t queuedWork() const;

  // Serves until stop(); fails when the server cannot run.
  Status run();
  // Stops accepting, ends connections waiting between requests, lets
  // requests in flight finish within the stop deadline and then closes the
  // rest; run() returns when all are gone. The first request of a new
  // connection counts as in flight from the handshake on. Safe from any
  // thread, also before run().
  void stop();

  struct State;

 private:
  explicit HttpServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace server
