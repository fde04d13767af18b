/*
 * Serves scrapes over plain HTTP on one thread that runs one io_context. MetricsListener::open
 * binds the address, queues the first accept and only then starts the thread; accept then queues
 * itself again, and a Session takes one request through State::answer to the close. Handlers hold
 * plain pointers or references to State, so it must outlive them. The destructor therefore stops
 * the loop and joins the thread before it takes State apart.
 */
#include "server/metrics_listener.hpp"

#include <optional>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "server/http/metrics.hpp"
#include "server/service/context.hpp"

namespace server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = beast::error_code;

constexpr std::uint32_t kMaxHeadBytes = 8 * 1024;

}  // namespace

// What the listener and its sessions share. While the thread runs, the acceptor, the timer and the
// count belong to it; other threads may read the port, which is set before the thread starts, and
// stop the loop. The optionals let open build the parts in order and the destructor drop them in
// order.
struct MetricsListener::State {
  Settings settings;
  std::function<std::string()> scrape;
  std::size_t open = 0;  // connections, on the listener's thread only
  std::optional<asio::io_context> loop;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> retry;
  std::optional<std::thread> thread;
  int port = 0;

  void accept();
  http::response<http::string_body> answer(const http::request<http::empty_body>& request);
};

namespace {

// One scrape connection: a request, its answer, the close.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, MetricsListener::State& listener)
      : stream_(std::move(socket)), listener_(listener) {
    ++listener_.open;
  }
  // Counted by the object's life, so a session holds its place under the cap until the last
  // handler that owns it is gone, however it ended.
  ~Session() { --listener_.open; }

  void start() {
    parser_.header_limit(kMaxHeadBytes);
    // A request that announces a body fails the read and is closed without an answer.
    parser_.body_limit(0);
    // Set once for the whole read, so a client that sends its head in small pieces gains no time
    // by it.
    stream_.expires_after(listener_.settings.headTimeout);
    // The handler owns the session: nothing else keeps it alive between the read and the write.
    http::async_read(stream_, buffer_, parser_, [self = shared_from_this()](error_code ec, std::size_t) {
      self->onRequest(ec);
    });
  }

 private:
  void onRequest(error_code ec) {
    if (ec) return close();
    // Kept in a member because async_write reads from it until its handler runs.
    response_ = listener_.answer(parser_.get());
    stream_.expires_after(listener_.settings.writeTimeout);
    http::async_write(stream_, response_, [self = shared_from_this()](error_code, std::size_t) { self->close(); });
  }

  void close() {
    // The peer may already be gone, so a failed shutdown changes nothing; the socket is closed
    // either way.
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  MetricsListener::State& listener_;
  beast::flat_buffer buffer_;
  http::request_parser<http::empty_body> parser_;
  http::response<http::string_body> response_;
};

http::response<http::string_body> plainAnswer(http::status status, unsigned version, std::string body) {
  http::response<http::string_body> response{status, version};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::move(body);
  return response;
}

}  // namespace

void MetricsListener::State::accept() {
  acceptor->async_accept([this](error_code ec, tcp::socket socket) {
    // The accept was cancelled, as when the acceptor closes; the chain of accepts ends here.
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors, most likely: try again shortly, not in a spin.
      retry->expires_after(std::chrono::milliseconds(100));
      retry->async_wait([this](error_code waited) {
        if (!waited) accept();
      });
      return;
    }
    // Past the cap a connection is closed unread.
    if (open < kMetricsConnections) std::make_shared<Session>(std::move(socket), *this)->start();
    // Exactly one accept waits at a time, and this queues the next. A socket turned away above
    // closes itself when the handler returns.
    accept();
  });
}

http::response<http::string_body> MetricsListener::State::answer(const http::request<http::empty_body>& request) {
  std::string_view target = request.target();
  // The query is ignored: "/metrics?x=1" is answered like "/metrics". Without a '?' find gives
  // npos and the whole target stays.
  target = target.substr(0, target.find('?'));
  http::response<http::string_body> response;
  if (target != "/metrics") {
    response = plainAnswer(http::status::not_found, request.version(), "Only /metrics is here.\n");
  } else if (request.method() != http::verb::get) {
    response = plainAnswer(http::status::method_not_allowed, request.version(), "Only GET is answered here.\n");
    response.set(http::field::allow, "GET");
  } else {
    // Runs on the listener's thread, so other scrapes wait until the text is made.
    response = plainAnswer(http::status::ok, request.version(), scrape());
    response.set(http::field::content_type, kExpositionType);
  }
  response.keep_alive(false);
  // Sets Content-Length from the body, so it must come after the body is in place.
  response.prepare_payload();
  return response;
}

MetricsListener::MetricsListener(std::unique_ptr<State> state) : state_(std::move(state)) {}

MetricsListener::~MetricsListener() {
  // The join must come before the resets: until the thread has ended, a handler may still use
  // these members.
  stop();
  if (state_->thread) state_->thread->join();
  // The acceptor before its loop; the loop then drops the sessions that its
  // handlers still hold, while the count they leave is still here.
  state_->retry.reset();
  state_->acceptor.reset();
  state_->loop.reset();
}

Result<std::unique_ptr<MetricsListener>> MetricsListener::open(const Settings& settings,
                                                              std::function<std::string()> scrape) {
  auto state = std::make_unique<State>();
  state->settings = settings;
  state->scrape = std::move(scrape);
  // The hint tells Asio that a single thread runs this loop.
  state->loop.emplace(1);
  std::string address = settings.metricsHost + ":" + std::to_string(settings.metricsPort);
  Error unavailable{"cannot listen for metrics on " + address + ": the address is in use or not available"};
  error_code ec;
  tcp::resolver resolver(*state->loop);
  auto endpoints = resolver.resolve(settings.metricsHost, std::to_string(settings.metricsPort),
                                    tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || endpoints.empty()) return unavailable;
  // Only the first address is used when the host name resolves to several.
  tcp::endpoint endpoint = endpoints.begin()->endpoint();
  tcp::acceptor& acceptor = state->acceptor.emplace(*state->loop);
  acceptor.open(endpoint.protocol(), ec);
  // Lets a restarted service bind although connections of the previous run still linger in
  // TIME_WAIT.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(static_cast<int>(kMetricsConnections), ec);
  if (ec) return unavailable;
  // Asked of the socket rather than taken from the settings: for port 0 the system picks one.
  state->port = acceptor.local_endpoint(ec).port();
  if (ec) return unavailable;

  state->retry.emplace(*state->loop);
  State* raw = state.get();
  // Queued before the thread starts, because run() returns at once when the loop has no work. The
  // plain pointer stays good when the unique_ptr moves into the listener.
  raw->accept();
  raw->thread.emplace([raw] {
    // An exception that left the thread's function would end the whole process; caught here, it
    // ends just the metrics.
    try {
      raw->loop->run();
    } catch (const std::exception& failure) {
      logProblem(std::string("the metrics listener stopped: ") + failure.what());
    }
  });
  return std::unique_ptr<MetricsListener>(new MetricsListener(std::move(state)));
}

int MetricsListener::port() const { return state_->port; }

// Only tells the loop to return; open connections are dropped later, in the destructor. A second
// call does no harm, and the destructor makes one.
void MetricsListener::stop() { state_->loop->stop(); }

}  // namespace server
