#include "server/http/http_server.hpp"

#include <algorithm>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "server/base/client_network.hpp"
#include "server/base/problem_log.hpp"
#include "server/base/usable_cpus.hpp"
#include "server/http/access_log.hpp"
#include "server/http/http_answer.hpp"
#include "server/http/http_checks.hpp"
#include "server/http/http_parser.hpp"
#include "server/http/metrics.hpp"
#include "server/http/proxy_header.hpp"
#include "server/http/tls_context.hpp"
#include "server/http/worker_pool.hpp"

namespace server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = beast::error_code;
using Clock = std::chrono::steady_clock;

// Bytes read from a socket at a time, and the largest piece of a spooled
// answer in memory.
constexpr std::size_t kReadSize = 16 * 1024;
constexpr std::size_t kChunkSize = 64 * 1024;
// How often a connection looks again for content still being copied.
constexpr auto kContentPoll = std::chrono::microseconds(200);
// Room for a whole head, and for the body bytes that came with it.
constexpr std::size_t kBufferLimit = kMaxHeadBytes + kReadSize;
// After an answer that ends a connection, how long the close of TLS may
// take.
constexpr auto kShutdownTime = std::chrono::seconds(2);
// After a refusal from the head, the body a client may still be sending is
// read and dropped, at most this much, for at most this long in all and
// with no longer silence, so that the client reads the refusal rather than
// a reset connection (as nginx's lingering close does).
constexpr std::uint64_t kLingerBytes = 64 * 1024 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(5);
constexpr auto kLingerSilence = std::chrono::seconds(1);

class Connection;

// An event loop and what it knows of its own connections' work.
struct Loop {
  asio::io_context context{1};
  // Makes the loop's epoll set now: left to a loop's first connection, it
  // would be made when descriptors may have run out, and its failure would
  // end the whole service.
  asio::steady_timer reactorNow{context};
  // Requests of this loop's connections handed to the pool whose answers
  // have not come back yet. Only the loop's own thread reads or changes it.
  std::size_t awaited = 0;
};

// What every connection shares: settings, TLS, handlers, the pool, and the
// count of open connections (in all and per address) behind the caps.
struct Shared {
  TransportSettings settings;
  std::unique_ptr<TlsContext> tls;
  std::unique_ptr<AccessLog> log;
  const Routes* routes = nullptr;
  std::unique_ptr<WorkerPool> pool;
  Metrics metrics;

  std::mutex mutex;
  bool stopping = false;
  std::unordered_map<std::string, std::size_t> perAddress;
  std::size_t unauthenticatedBodies = 0;  // requests without a token still sending a body
  std::unordered_map<Connection*, std::weak_ptr<Connection>> live;
  std::function<void()> lastGone;  // while stopping

  // One event loop per thread, each with its share of the connections, so
  // that no two threads contend for one loop's queue. The first also
  // accepts. Last, so that they go first: the handlers they still hold end
  // their connections, which then leave the count above.
  std::vector<std::unique_ptr<Loop>> loops;
  std::size_t nextLoop = 0;

  asio::io_context& acceptLoop() { return loops.front()->context; }
  // The loop of a new connection, in turn.
  Loop& loopForNext() { return *loops[nextLoop++ % loops.size()]; }

  // False when a cap refuses a new connection from `address`. An empty
  // address (a balancer's connection, its client not known yet) is counted
  // in all only, until admitFrom names the client.
  bool admit(const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex);
    if (stopping || live.size() >= settings.maxConnections) return false;
    return address.empty() || countFrom(address);
  }

  // False when the cap per address refuses one more connection from
  // `address`, for a connection admitted already.
  bool admitFrom(const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex);
    return countFrom(address);
  }

  // Under the lock.
  bool countFrom(const std::string& address) {
    std::size_t& fromThere = perAddress[address];
    if (fromThere >= settings.maxConnectionsPerAddress) return false;
    ++fromThere;
    return true;
  }

  // A place for the body of a request without a token; false when all
  // are taken.
  bool takeBodyPlace() {
    std::lock_guard<std::mutex> lock(mutex);
    if (unauthenticatedBodies >= settings.maxUnauthenticatedBodies) return false;
    ++unauthenticatedBodies;
    return true;
  }

  void leaveBodyPlace() {
    std::lock_guard<std::mutex> lock(mutex);
    --unauthenticatedBodies;
  }

  // When a body or an answer begun at `start` must have moved `bytes` to
  // keep the minimum rate after the grace.
  Clock::time_point paced(Clock::time_point start, std::uint64_t bytes) const {
    auto atRate =
        std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(settings.minRate));
    return start + settings.rateGrace + std::chrono::duration_cast<Clock::duration>(atRate);
  }

  void enter(Connection* connection, const std::shared_ptr<Connection>& shared) {
    std::lock_guard<std::mutex> lock(mutex);
    live.emplace(connection, shared);
    metrics.connectionOpened();
  }

  void leave(Connection* connection, const std::string& address) {
    std::function<void()> gone;
    {
      std::lock_guard<std::mutex> lock(mutex);
      live.erase(connection);
      metrics.connectionClosed();
      auto found = perAddress.find(address);
      if (found != perAddress.end() && --found->second == 0) perAddress.erase(found);
      if (stopping && live.empty()) gone = lastGone;
    }
    if (gone) gone();
  }

  std::vector<std::shared_ptr<Connection>> connections() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::shared_ptr<Connection>> all;
    for (auto& [raw, weak] : live) {
      if (auto connection = weak.lock()) all.push_back(std::move(connection));
    }
    return all;
  }
};

// One client connection, from the handshake to the close. Every step runs
// on the connection's loop, one thread; only the handler runs elsewhere, on
// the pool, while the connection waits for it.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `proxied`: from a trusted balancer, whose PROXY header comes first and
  // names the client; `address` is then the balancer's.
  Connection(tcp::socket socket, Loop& loop, Shared& shared, std::string address, bool proxied)
      : tls_(shared.tls->current()),
        stream_(std::move(socket), *tls_),
        loop_(loop),
        shared_(shared),
        address_(std::move(address)),
        countedAddress_(proxied ? "" : clientNetwork(address_)),
        proxied_(proxied),
        buffer_(kBufferLimit) {}
  ~Connection() {
    leaveBodyPlace();
    shared_.leave(this, countedAddress_);
  }

  // The header and the TLS handshake together within the handshake's time.
  void start() {
    lowest().expires_after(shared_.settings.handshakeTimeout);
    if (proxied_) return readProxyHeader();
    stream_.async_handshake(asio::ssl::stream_base::server,
                            [self = shared_from_this()](error_code ec) { self->onHandshake(ec); });
  }

  // Graceful: a connection waiting between requests ends now, one in a
  // request after its answer. A new connection is in its first request from
  // the start: its client may have sent it already, unread here yet, and
  // would get no answer at all. Its own deadlines and the stop deadline
  // bound the wait for it.
  void stop() {
    stopping_ = true;
    if (phase_ == Phase::idle && served_ > 0) close();
  }

  void abort() { close(); }

  asio::any_io_executor executor() { return stream_.get_executor(); }

 private:
  enum class Phase { handshake, idle, head, body, working, writing, closing };

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  void close() {
    contentWait_.cancel();
    paceWait_.cancel();
    error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().close();
  }

  // A piece at a time until the header is whole, never more than the
  // longest header: what comes after it is the start of the TLS handshake.
  void readProxyHeader() {
    std::size_t got = proxyBytes_.size();
    proxyBytes_.resize(kMaxProxyHeaderBytes);
    lowest().async_read_some(asio::buffer(proxyBytes_.data() + got, proxyBytes_.size() - got),
                             [self = shared_from_this(), got](error_code ec, std::size_t n) {
                               self->proxyBytes_.resize(got + n);
                               if (ec) return self->refuseProxied();
                               self->onProxyBytes();
                             });
  }

  void onProxyBytes() {
    ProxyHeader header = server::readProxyHeader(proxyBytes_);
    if (header.state == ProxyHeader::State::malformed) return refuseProxied();
    if (header.state == ProxyHeader::State::incomplete) {
      if (proxyBytes_.size() == kMaxProxyHeaderBytes) return refuseProxied();
      return readProxyHeader();
    }
    if (header.client) address_ = addressText(*header.client);
    if (!shared_.admitFrom(clientNetwork(address_))) return close();
    countedAddress_ = clientNetwork(address_);
    std::string early = proxyBytes_.substr(header.length);
    std::string().swap(proxyBytes_);
    if (early.empty()) {
      return stream_.async_handshake(asio::ssl::stream_base::server,
                                     [self = shared_from_this()](error_code ec) { self->onHandshake(ec); });
    }
    // The bytes read past the header are the handshake's first.
    auto held = std::make_shared<std::string>(std::move(early));
    stream_.async_handshake(asio::ssl::stream_base::server, asio::buffer(*held),
                            AfterBufferedHandshake{shared_from_this(), held});
  }

  // The handler of a handshake given its first bytes. Beast 1.81 declares
  // that call as wanting a handler of (error_code) while it calls it with
  // (error_code, bytes used), so the handler takes both.
  struct AfterBufferedHandshake {
    std::shared_ptr<Connection> self;
    std::shared_ptr<std::string> held;
    void operator()(error_code ec) const { self->onHandshake(ec); }
    void operator()(error_code ec, std::size_t) const { self->onHandshake(ec); }
  };

  void refuseProxied() {
    if (!stopping_) shared_.metrics.proxyHeaderRefused();
    close();
  }

  void onHandshake(error_code ec) {
    if (ec) return close();
    nextRequest();
  }

  void nextRequest() {
    if (stopping_ && served_ > 0) return close();
    request_ = std::make_unique<Request>();
    request_->address = address_;
    parser_.emplace(*request_);
    route_ = nullptr;
    phase_ = Phase::idle;
    if (buffer_.size() > 0) return readHead();
    // A connection that waits holds no more than a small buffer.
    buffer_.shrink_to_fit();
    lowest().expires_after(shared_.settings.idleTimeout);
    stream_.async_read_some(buffer_.prepare(kReadSize),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              if (ec) return self->close();
                              self->buffer_.commit(n);
                              self->readHead();
                            });
  }

  // The head's deadline runs from its first byte.
  void readHead() {
    phase_ = Phase::head;
    started_ = Clock::now();
    startedAt_ = std::chrono::system_clock::now();
    lowest().expires_after(shared_.settings.headTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](error_code ec, std::size_t) { self->onHead(ec); });
  }

  void onHead(error_code ec) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      return refuseFromHead(refusal(431, message::kHeadTooLarge));
    }
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) return close();
    if (ec && &ec.category() == &http::make_error_code(http::error::bad_method).category()) {
      return refuseFromHead(refusal(400, message::kUnreadableRequest));
    }
    if (ec) return close();
    route_ = shared_.routes->find(request_->method, request_->target);
    auto length = parser_->content_length();
    HeadFacts facts{*request_, route_, length ? std::optional<std::uint64_t>(*length) : std::nullopt,
                    parser_->chunked()};
    UploadLimit upload{shared_.settings.maxUpload, shared_.settings.maxUploadBody};
    if (auto refused = refusalOfHead(facts, upload)) return refuseFromHead(std::move(*refused));
    if (route_->body == BodyKind::file) {
      request_->upload = std::make_unique<Spool>(shared_.settings.spoolFolder);
      parser_->bodyInto(*request_->upload);
    } else {
      parser_->bodyInto(request_->body);
    }
    if (parser_->is_done()) return dispatch();
    bodyStarted_ = Clock::now();
    bodyRead_ = 0;
    // A body still to come is read only for a token that is a session's,
    // and, without a token, in one of the places kept for such bodies: so
    // that neither a stranger nor anyone dripping bodies holds connections
    // that others need. One that came with the head is simply taken.
    if (buffer_.size() >= length.value_or(0)) return continueBody();
    if (route_->takesToken) return checkBeforeBody();
    if (!shared_.takeBodyPlace()) return answer(busy(), true);
    holdsBodyPlace_ = true;
    continueBody();
  }

  // The check of the head on the pool, since it asks the store.
  void checkBeforeBody() {
    phase_ = Phase::working;
    lowest().expires_never();
    auto work = asio::prefer(executor(), asio::execution::outstanding_work.tracked);
    ++loop_.awaited;
    bool queued = shared_.pool->submit([self = shared_from_this(), work] {
      std::optional<Reply> refused = self->refusalBeforeBody();
      asio::post(self->executor(), [self, refused = std::move(refused)]() mutable {
        --self->loop_.awaited;
        if (refused) return self->refuseFromHead(std::move(*refused));
        self->continueBody();
      });
    });
    if (!queued) {
      --loop_.awaited;
      shared_.metrics.workRefused();
      refuseFromHead(busy());
    }
  }

  // On the pool; what it throws is the operator's to know.
  static void runAfterAnswer(const std::function<void()>& work) {
    try {
      work();
    } catch (const std::exception& failure) {
      logProblem(std::string("work after an answer failed: ") + failure.what());
    }
  }

  // On the pool, as handle().
  std::optional<Reply> refusalBeforeBody() {
    try {
      return shared_.routes->refuseBeforeBody(*route_, *request_);
    } catch (const std::exception& failure) {
      return serviceFailed(Error{std::string("a request failed: ") + failure.what()});
    }
  }

  // An answer that ends the connection before the body was read: what the
  // client still sends of it is then read and dropped (linger()).
  void refuseFromHead(Reply reply) {
    // A head refused before it was whole states no length that counts.
    auto length = parser_->is_header_done() ? parser_->content_length() : boost::none;
    lingerLeft_ = std::min<std::uint64_t>(length ? *length : kLingerBytes, kLingerBytes);
    answer(std::move(reply), true);
  }

  void leaveBodyPlace() {
    if (!holdsBodyPlace_) return;
    holdsBodyPlace_ = false;
    shared_.leaveBodyPlace();
  }

  void continueBody() {
    if (!expectsContinue(*request_)) return readBody();
    lowest().expires_after(shared_.settings.writeTimeout);
    asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this()](error_code ec, std::size_t) {
                        if (ec) return self->close();
                        self->readBody();
                      });
  }

  // Two deadlines: one for progress, which starts again with every piece,
  // and the minimum rate's for the body as a whole, which moves on with
  // what came. The first closes the connection; the second ends the read
  // (pacedOut_) so that the client is told why.
  void readBody() {
    phase_ = Phase::body;
    lowest().expires_after(shared_.settings.bodyTimeout);
    paceWait_.expires_at(shared_.paced(bodyStarted_, bodyRead_ + 1));
    paceWait_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || self->phase_ != Phase::body) return;
      self->pacedOut_ = true;
      self->lowest().cancel();
    });
    http::async_read_some(stream_, buffer_, *parser_,
                          [self = shared_from_this()](error_code ec, std::size_t n) {
                            self->bodyRead_ += n;
                            self->paceWait_.cancel();
                            self->onBody(ec);
                          });
  }

  void onBody(error_code ec) {
    if (ec && !parser_->bodyFailure().ok()) return answer(uploadFailed(parser_->bodyFailure().error()), true);
    if (ec && pacedOut_) return answer(refusal(408, message::bodyTooSlow(shared_.settings.minRate)), true);
    if (ec) return close();
    if (!parser_->is_done()) return readBody();
    dispatch();
  }

  void dispatch() {
    leaveBodyPlace();
    phase_ = Phase::working;
    lowest().expires_never();
    if (shared_.routes->answersInPlace(*route_)) return answerInPlace();
    // Keeps the loop running until the answer is back on it.
    auto work = asio::prefer(executor(), asio::execution::outstanding_work.tracked);
    ++loop_.awaited;
    bool queued = shared_.pool->submit([self = shared_from_this(), work] {
      std::function<void()> later;
      Reply reply = self->handled(later);
      asio::post(self->executor(), [self, reply = std::move(reply)]() mutable {
        --self->loop_.awaited;
        self->answer(std::move(reply), false);
      });
      // Here, on the pool, while the loop already sends what is there.
      if (later) later();
    });
    if (!queued) {
      --loop_.awaited;
      shared_.metrics.workRefused();
      answer(busy(), false);
    }
  }

  // A handler that neither waits nor lasts runs here, on the loop: no
  // hand-off to a worker and back, no thread woken. What its reply leaves
  // to do still goes to the pool; when the pool has no room for it, the
  // client is told the service is busy, as for any work refused.
  void answerInPlace() {
    std::function<void()> later;
    Reply reply = handled(later);
    if (later && !shared_.pool->submit(std::move(later))) {
      shared_.metrics.workRefused();
      return answer(busy(), false);
    }
    answer(std::move(reply), false);
  }

  // The handler's reply, and in `later` what it leaves to be done once the
  // answer has begun: filling its content, then its work after the answer.
  Reply handled(std::function<void()>& later) {
    Reply reply = handle();
    // Handlers answer 503 when the bound on password hashing is full, and
    // when the store fails (the health check) or refuses writes.
    if (reply.status == 503 && reply.body == message::kHashingBusy) shared_.metrics.hashingRefused();
    std::function<void()> fill = std::move(reply.fill);
    std::function<void()> afterAnswer = std::move(reply.afterAnswer);
    reply.fill = nullptr;
    reply.afterAnswer = nullptr;
    if (fill || afterAnswer) {
      later = [fill = std::move(fill), afterAnswer = std::move(afterAnswer)] {
        if (fill) fill();
        if (afterAnswer) runAfterAnswer(afterAnswer);
      };
    }
    return reply;
  }

  // On the pool. Handlers return errors as replies; anything thrown from a
  // library below them still becomes one.
  Reply handle() {
    try {
      return shared_.routes->handle(*route_, *request_);
    } catch (const std::exception& failure) {
      return serviceFailed(Error{std::string("a request failed: ") + failure.what()});
    }
  }

  void answer(Reply reply, bool closing) {
    leaveBodyPlace();
    paceWait_.cancel();
    ++served_;
    closing = closing || stopping_ || !parser_->is_header_done() || !parser_->keep_alive() ||
              !parser_->http11() || served_ >= shared_.settings.maxRequestsPerConnection;
    closing_ = closing;
    reply_ = std::move(reply);
    // The head and, when it is in memory (a text of at most 64 KiB, or a
    // spool of at most 64 KiB), the body in one piece: one TLS record and
    // one write for most answers. A larger text goes out after it from
    // where it is, not copied.
    head_ = answerHead(reply_, closing_);
    bodyBytes_ = bodyLength(reply_);
    if (!reply_.content && reply_.body.size() <= kChunkSize) {
      head_ += reply_.body;
      reply_.body.clear();
    } else if (reply_.content && reply_.content->inMemory()) {
      head_ += reply_.content->bytes();
      reply_.content.reset();
    }
    phase_ = Phase::writing;
    sent_ = 0;
    answerStarted_ = Clock::now();
    expireWriting(head_.size());
    asio::async_write(stream_, asio::buffer(head_), [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->close();
      self->writeContent();
    });
  }

  // The deadline of a write that ends with byte `upTo` of the answer: the
  // earlier of the progress deadline and the minimum rate's.
  void expireWriting(std::uint64_t upTo) {
    lowest().expires_at(
        std::min(Clock::now() + shared_.settings.writeTimeout, shared_.paced(answerStarted_, upTo)));
  }

  // A spooled body, one piece at a time; the deadline starts again with
  // each piece.
  void writeContent() {
    if (!reply_.content && !reply_.body.empty()) return writeText();
    if (!reply_.content || sent_ == reply_.content->size()) return answered();
    chunk_.resize(kChunkSize);
    auto read = reply_.content->readAt(sent_, chunk_.data(), chunk_.size());
    if (read.ok() && read.value() == 0 && reply_.content->awaiting(sent_)) return awaitContent();
    if (!read.ok() || read.value() == 0) {
      if (!read.ok()) logProblem(read.error().text);
      return close();
    }
    sent_ += read.value();
    expireWriting(head_.size() + sent_);
    asio::async_write(stream_, asio::buffer(chunk_.data(), read.value()),
                      [self = shared_from_this()](error_code ec, std::size_t) {
                        if (ec) return self->close();
                        self->writeContent();
                      });
  }

  // Content still being copied into its spool comes at the disk's pace:
  // looked for again shortly.
  void awaitContent() {
    contentWait_.expires_after(kContentPoll);
    contentWait_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec) return self->close();
      self->writeContent();
    });
  }

  // A text body too large to go with the head, in one write.
  void writeText() {
    expireWriting(head_.size() + reply_.body.size());
    asio::async_write(stream_, asio::buffer(reply_.body),
                      [self = shared_from_this()](error_code ec, std::size_t) {
                        if (ec) return self->close();
                        self->reply_.body.clear();
                        self->answered();
                      });
  }

  // Every request that got its whole answer passes here once: the access
  // log's place, and the place to count requests for metrics.
  void answered() {
    shared_.metrics.countRequest(route_, reply_.status, Clock::now() - started_);
    bool healthy = route_ && route_->healthCheck && reply_.status == 200;
    if (shared_.log->on() && !healthy) {
      shared_.log->write({startedAt_, address_, request_->method, request_->target, reply_.status, bodyBytes_,
                          Clock::now() - started_});
    }
    reply_ = Reply();
    std::vector<char>().swap(chunk_);
    if (!closing_) return nextRequest();
    phase_ = Phase::closing;
    if (lingerLeft_ > 0) return linger();
    shutDown();
  }

  void shutDown() {
    phase_ = Phase::closing;
    lowest().expires_after(std::min<Clock::duration>(kShutdownTime, shared_.settings.writeTimeout));
    stream_.async_shutdown([self = shared_from_this()](error_code) { self->close(); });
  }

  // Reads and drops what the client still sends of a refused body, until
  // it has sent the length it stated or closes, or the bounds are reached.
  // TLS is closed only then: a client that is still sending when the
  // connection closes may never read the answer waiting for it.
  void linger() {
    lingerUntil_ = Clock::now() + kLingerTime;
    std::uint64_t buffered = std::min<std::uint64_t>(buffer_.size(), lingerLeft_);
    buffer_.consume(buffer_.size());
    lingerLeft_ -= buffered;
    chunk_.resize(kReadSize);
    lingerRead();
  }

  void lingerRead() {
    auto now = Clock::now();
    if (lingerLeft_ == 0 || now >= lingerUntil_ || stopping_) return shutDown();
    lowest().expires_at(std::min(
        lingerUntil_, now + std::min<Clock::duration>(kLingerSilence, shared_.settings.bodyTimeout)));
    stream_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](error_code ec, std::size_t n) {
      if (ec == beast::error::timeout) return self->close();
      if (ec) return self->shutDown();
      self->lingerLeft_ -= std::min<std::uint64_t>(n, self->lingerLeft_);
      self->lingerRead();
    });
  }

  // The pair in use when the connection came, kept for its life: a reload
  // changes only what later connections get.
  std::shared_ptr<asio::ssl::context> tls_;
  beast::ssl_stream<beast::tcp_stream> stream_;
  Loop& loop_;
  Shared& shared_;
  std::string address_;         // the client's, for the throttles and the log
  std::string countedAddress_;  // where the cap per address counts it; "": not yet
  bool proxied_ = false;
  std::string proxyBytes_;  // the PROXY header as read so far
  beast::flat_buffer buffer_;
  Phase phase_ = Phase::handshake;
  bool stopping_ = false;
  std::size_t served_ = 0;

  std::unique_ptr<Request> request_;
  std::optional<RequestParser> parser_;
  const Route* route_ = nullptr;
  Clock::time_point started_;
  Clock::time_point bodyStarted_;
  std::uint64_t bodyRead_ = 0;  // of the body, as the parser took it
  bool holdsBodyPlace_ = false;
  bool pacedOut_ = false;  // the body fell behind the minimum rate
  asio::steady_timer paceWait_{stream_.get_executor()};
  std::uint64_t lingerLeft_ = 0;  // of a refused body, still to drop
  Clock::time_point lingerUntil_;
  std::chrono::system_clock::time_point startedAt_;

  Reply reply_;
  std::string head_;
  bool closing_ = false;
  Clock::time_point answerStarted_;
  std::uint64_t bodyBytes_ = 0;
  std::uint64_t sent_ = 0;
  std::vector<char> chunk_;
  asio::steady_timer contentWait_{stream_.get_executor()};
};

// How long a loop that has just run something keeps looking for more
// before it sleeps, while an answer from the pool is due: it usually comes
// back within this time, and taking it then costs no wake-up of a sleeping
// thread. With nothing due, what comes next comes from the sockets, and the
// loop waits for them at once rather than spend a CPU that others need.
constexpr auto kLoopSpinTime = std::chrono::microseconds(250);

void serveLoop(Loop& loop) {
  auto lastWork = Clock::now();
  for (;;) {
    if (loop.context.poll() > 0) {
      lastWork = Clock::now();
      continue;
    }
    if (loop.context.stopped()) return;
    if (loop.awaited > 0 && Clock::now() - lastWork < kLoopSpinTime) {
      std::this_thread::yield();
      continue;
    }
    if (loop.context.run_one() == 0) return;
    lastWork = Clock::now();
  }
}

IpAddress ipAddressOf(const asio::ip::address& address) {
  IpAddress ip;
  if (address.is_v4()) {
    auto bytes = address.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), ip.bytes.begin());
    ip.size = bytes.size();
  } else {
    auto bytes = address.to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), ip.bytes.begin());
    ip.size = bytes.size();
  }
  return ip;
}

}  // namespace

struct HttpServer::State {
  std::unique_ptr<Shared> shared = std::make_unique<Shared>();
  std::optional<tcp::acceptor> acceptor;
  // Each loop runs while the service serves, with or without connections.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> serving;
  std::optional<asio::steady_timer> retry;
  std::optional<asio::steady_timer> stopDeadline;
  bool stopping = false;
  int port = 0;

  void accept() {
    Loop& loop = shared->loopForNext();
    acceptor->async_accept(loop.context, [this, &loop](error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || stopping) return;
      if (ec) {
        // Out of descriptors, most likely: try again shortly, not in a spin.
        retry->expires_after(std::chrono::milliseconds(100));
        retry->async_wait([this](error_code waited) {
          if (!waited && !stopping) accept();
        });
        return;
      }
      admit(std::move(socket), loop);
      accept();
    });
  }

  // Refused by a cap, a connection is closed at once: no handshake, no
  // thread, nothing else spent on it.
  void admit(tcp::socket socket, Loop& loop) {
    error_code ec;
    auto remote = socket.remote_endpoint(ec);
    if (ec) return;
    std::string address = remote.address().to_string();
    bool proxied = !shared->settings.proxyProtocolFrom.empty() &&
                   inRanges(shared->settings.proxyProtocolFrom, ipAddressOf(remote.address()));
    if (!shared->admit(proxied ? "" : address)) return;
    socket.set_option(tcp::no_delay(true), ec);
    auto connection = std::make_shared<Connection>(std::move(socket), loop, *shared, address, proxied);
    shared->enter(connection.get(), connection);
    asio::post(connection->executor(), [connection] { connection->start(); });
  }

  void beginStop() {
    if (stopping) return;
    stopping = true;
    error_code ignored;
    acceptor->close(ignored);
    retry->cancel();
    std::vector<std::shared_ptr<Connection>> open;
    {
      std::lock_guard<std::mutex> lock(shared->mutex);
      shared->stopping = true;
      shared->lastGone = [this] { asio::post(shared->acceptLoop(), [this] { stopDeadline->cancel(); }); };
    }
    // The loops end once their connections have.
    for (auto& guard : serving) guard.reset();
    open = shared->connections();
    if (open.empty()) return;
    for (auto& connection : open) asio::post(connection->executor(), [connection] { connection->stop(); });
    stopDeadline->expires_after(shared->settings.stopTimeout);
    stopDeadline->async_wait([this](error_code ec) {
      if (ec) return;
      for (auto& connection : shared->connections()) {
        asio::post(connection->executor(), [connection] { connection->abort(); });
      }
    });
  }
};

HttpServer::HttpServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

HttpServer::~HttpServer() {
  // Workers first, while the connections they serve still exist; then the
  // handlers still queued, and with them the connections.
  state_->shared->pool.reset();
  state_->stopDeadline.reset();
  state_->retry.reset();
  state_->acceptor.reset();
  state_->serving.clear();
  {
    std::lock_guard<std::mutex> lock(state_->shared->mutex);
    state_->shared->lastGone = nullptr;
  }
  state_->shared.reset();
}

Result<std::unique_ptr<HttpServer>> HttpServer::open(const TransportSettings& settings,
                                                     const std::string& certificateFile,
                                                     const std::string& keyFile, const Routes& routes) {
  auto state = std::make_unique<State>();
  Shared& shared = *state->shared;
  shared.settings = settings;
  shared.routes = &routes;
  auto tls = TlsContext::open(certificateFile, keyFile);
  if (!tls.ok()) return tls.error();
  shared.tls = std::move(tls.value());
  auto log = AccessLog::open(settings.accessLog);
  if (!log.ok()) return log.error();
  shared.log = std::move(log.value());

  std::string address = hostAndPort(settings.host, settings.port);
  Error unavailable{"cannot listen on " + address + ": the address is in use or not available"};
  error_code ec;
  std::size_t cores = usableCpus();
  try {
    for (std::size_t i = 0; i < cores; ++i) shared.loops.push_back(std::make_unique<Loop>());
  } catch (const boost::system::system_error& failure) {
    return Error{"cannot start the event loops: " + failure.code().message()};
  }
  tcp::resolver resolver(shared.acceptLoop());
  auto endpoints = resolver.resolve(settings.host, std::to_string(settings.port),
                                    tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || endpoints.empty()) return unavailable;
  state->acceptor.emplace(shared.acceptLoop());
  tcp::acceptor& acceptor = *state->acceptor;
  tcp::endpoint endpoint = endpoints.begin()->endpoint();
  acceptor.open(endpoint.protocol(), ec);
  // Not SO_REUSEPORT: a second service on the same port must fail, not take
  // half of the requests.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return unavailable;
  state->port = acceptor.local_endpoint(ec).port();
  if (ec) return unavailable;
  state->retry.emplace(shared.acceptLoop());
  state->stopDeadline.emplace(shared.acceptLoop());
  for (auto& loop : shared.loops) state->serving.push_back(asio::make_work_guard(loop->context));

  shared.pool =
      std::make_unique<WorkerPool>(settings.workers ? settings.workers : 2 * cores, settings.workQueue);
  State* raw = state.get();
  asio::post(shared.acceptLoop(), [raw] { raw->accept(); });
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(state)));
}

int HttpServer::port() const { return state_->port; }

Status HttpServer::reloadCertificate() { return state_->shared->tls->reload(); }

Status HttpServer::reopenAccessLog() { return state_->shared->log->reopen(); }

const Metrics& HttpServer::metrics() const { return state_->shared->metrics; }

std::size_t HttpServer::queuedWork() const { return state_->shared->pool->queued(); }

Status HttpServer::run() {
  Status failed;
  std::mutex failedMutex;
  auto serve = [&](Loop& loop) {
    try {
      serveLoop(loop);
    } catch (const std::exception& failure) {
      std::lock_guard<std::mutex> lock(failedMutex);
      failed = Error{std::string("the HTTPS server stopped unexpectedly: ") + failure.what()};
      for (auto& other : state_->shared->loops) other->context.stop();
    }
  };
  std::vector<std::thread> others;
  auto& loops = state_->shared->loops;
  for (std::size_t i = 1; i < loops.size(); ++i) others.emplace_back(serve, std::ref(*loops[i]));
  serve(*loops.front());
  for (std::thread& thread : others) thread.join();
  return failed;
}

void HttpServer::stop() {
  State* state = state_.get();
  asio::post(state->shared->acceptLoop(), [state] { state->beginStop(); });
}

}  // namespace server
