/*
 * Talks HTTP/1.1 to a service on the loopback address, over TLS or bare TCP, and reports answers,
 * closes and handshake results as plain values instead of exceptions. The constructor and the
 * static makers open the socket and set its time limits; the TLS ones then run the handshake,
 * which sets ssl_ only on success. Sending and reading choose between TLS and the raw socket by
 * whether ssl_ is set. Received bytes gather in pending_, which outlives a single call, so the
 * start of a second answer that came along with the first is kept for the next read.
 */
#include "tests/support/tls_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>

#include "tests/support/http_fields.hpp"

namespace testing_support {
namespace {

// Connects from the loopback address `from` ("127.0.0.1" unless a test
// stands for another client). Bound only for another address: a socket bound
// before connect holds its port for any destination, which many connections
// of a load test would run short of.
int connectLoopback(int port, const std::string& from = "127.0.0.1") {
  // A write after the service has closed must fail, not end the tests.
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  // The source port stays 0, so the kernel picks a free one. An address that inet_pton cannot
  // parse counts as a failed bind and gives -1.
  bool bound = from == "127.0.0.1" || (::inet_pton(AF_INET, from.c_str(), &source.sin_addr) == 1 &&
                                        ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0);
  if (!bound || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void setPatience(int fd, std::chrono::milliseconds patience) {
  // 1500 ms becomes 1 s and 500000 µs. A limit of zero would mean no limit at all to the socket,
  // so callers must pass a positive time.
  timeval limit{static_cast<time_t>(patience.count() / 1000), static_cast<suseconds_t>(patience.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

}  // namespace

// The first field of that name wins. An absent field and an empty one both give "", and hasHeader
// tells them apart.
std::string HttpAnswer::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (equalsIgnoringAsciiCase(field, name)) return value;
  }
  return "";
}

bool HttpAnswer::hasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& field) { return equalsIgnoringAsciiCase(field.first, name); });
}

// Returns status 0 while the bytes are incomplete or not an HTTP/1.1 answer, and leaves `used`
// untouched then. readAnswer relies on this to know that it must read more.
HttpAnswer parseAnswer(std::string_view bytes, std::size_t* used) {
  HttpAnswer answer;
  std::size_t headEnd = bytes.find("\r\n\r\n");
  // The shortest head that passes is "HTTP/1.1 200", 12 bytes, so the three status digits at
  // offset 9 are there to be cut out.
  if (headEnd == std::string_view::npos || bytes.substr(0, 9) != "HTTP/1.1 " || headEnd < 12) return answer;
  std::string_view head = bytes.substr(0, headEnd);
  std::size_t lineEnd = head.find("\r\n");
  std::string_view statusLine = head.substr(0, lineEnd);
  HttpAnswer parsed;
  parsed.status = std::atoi(std::string(statusLine.substr(9, 3)).c_str());
  // In "HTTP/1.1 200 OK" the space is at offset 12 and the reason starts at 13.
  if (statusLine.size() > 13) parsed.reason = std::string(statusLine.substr(13));
  if (!appendHeaderFields(head, parsed.headers)) return answer;
  // A 100 answer has no body; a missing Content-Length converts from "" to 0.
  std::size_t length = parsed.status == 100 ? 0 : std::strtoull(parsed.header("Content-Length").c_str(), nullptr, 10);
  std::size_t bodyStart = headEnd + 4;
  // Subtracting cannot wrap, since the blank line was found within `bytes`, whereas adding a huge
  // length to bodyStart could.
  if (bytes.size() - bodyStart < length) return answer;
  parsed.body = std::string(bytes.substr(bodyStart, length));
  // For a 34-byte head and Content-Length: 2, the body starts at 38 and 40 bytes are used.
  if (used) *used = bodyStart + length;
  return parsed;
}

TlsConnection::TlsConnection(int port, const std::string& certificate, std::chrono::milliseconds patience,
                             const std::string& from)
    : patience_(patience) {
  fd_ = connectLoopback(port, from);
  if (fd_ < 0) return;
  setPatience(fd_, patience);
  handshake(certificate, 0);
}

TlsConnection TlsConnection::speakingOnly(int version, int port, const std::string& certificate) {
  TlsConnection connection;
  connection.fd_ = connectLoopback(port);
  if (connection.fd_ < 0) return connection;
  setPatience(connection.fd_, connection.patience_);
  connection.handshake(certificate, version);
  return connection;
}

TlsConnection TlsConnection::offeringGroups(const std::string& groups, int port, const std::string& certificate) {
  TlsConnection connection;
  connection.fd_ = connectLoopback(port);
  if (connection.fd_ < 0) return connection;
  setPatience(connection.fd_, connection.patience_);
  connection.handshake(certificate, 0, groups);
  return connection;
}

std::string TlsConnection::keyExchangeGroup() const {
  const char* name = ssl_ ? SSL_group_to_name(ssl_, SSL_get_negotiated_group(ssl_)) : nullptr;
  return name ? name : "";
}

// On an early return ssl_ stays null, while context_ is kept for the destructor to free. Only the
// given certificate file is loaded as a trust root.
void TlsConnection::handshake(const std::string& certificate, int version, const std::string& groups) {
  context_ = SSL_CTX_new(TLS_client_method());
  if (!context_ || SSL_CTX_load_verify_locations(context_, certificate.c_str(), nullptr) != 1) return;
  if (!groups.empty() && SSL_CTX_set1_groups_list(context_, groups.c_str()) != 1) return;
  SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
  if (version != 0) {
    // The library's default security level can rule out old protocol versions, so it is lowered
    // before one is pinned. With minimum and maximum equal, the handshake uses that version or
    // fails.
    SSL_CTX_set_security_level(context_, 0);
    if (SSL_CTX_set_min_proto_version(context_, version) != 1 ||
        SSL_CTX_set_max_proto_version(context_, version) != 1) {
      return;
    }
  }
  SSL* ssl = SSL_new(context_);
  if (!ssl) return;
  if (SSL_set_fd(ssl, fd_) == 1 && SSL_set_tlsext_host_name(ssl, "localhost") == 1 && SSL_connect(ssl) == 1) {
    ssl_ = ssl;
  } else {
    // Freed here because the destructor only knows ssl_; the descriptor stays open and still
    // belongs to fd_.
    SSL_free(ssl);
  }
}

TlsConnection TlsConnection::plainTcp(int port, std::chrono::milliseconds patience) {
  TlsConnection connection;
  connection.plain_ = true;
  connection.patience_ = patience;
  connection.fd_ = connectLoopback(port);
  if (connection.fd_ >= 0) setPatience(connection.fd_, patience);
  return connection;
}

TlsConnection TlsConnection::afterPlainBytes(int port, const std::string& certificate, std::string_view bytes,
                                             const std::string& from) {
  TlsConnection connection;
  connection.fd_ = connectLoopback(port, from);
  if (connection.fd_ < 0) return connection;
  setPatience(connection.fd_, connection.patience_);
  // ssl_ is still null here, so send writes these bytes raw, ahead of the handshake.
  if (connection.send(bytes)) connection.handshake(certificate, 0);
  return connection;
}

// The source is left with -1 and null pointers, so its destructor releases nothing that the new
// object now owns.
TlsConnection::TlsConnection(TlsConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      context_(std::exchange(other.context_, nullptr)),
      ssl_(std::exchange(other.ssl_, nullptr)),
      plain_(other.plain_),
      patience_(other.patience_),
      pending_(std::move(other.pending_)) {}

// No SSL_shutdown is made, so the peer sees the TCP connection end without a TLS close notice.
TlsConnection::~TlsConnection() {
  if (ssl_) SSL_free(ssl_);
  if (context_) SSL_CTX_free(context_);
  if (fd_ >= 0) ::close(fd_);
}

bool TlsConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // Keeps the length within int and within one TLS record: 40000 bytes are offered as 16384,
    // 16384 and 7232. A raw send may take less, so only what was written is dropped.
    int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 16384));
    int written = ssl_ ? SSL_write(ssl_, bytes.data(), chunk)
                       : (fd_ >= 0 ? static_cast<int>(::send(fd_, bytes.data(), static_cast<std::size_t>(chunk), MSG_NOSIGNAL)) : -1);
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

TlsConnection::Read TlsConnection::readMore(std::chrono::milliseconds wait) {
  if (fd_ < 0) return Read::closed;
  if (wait.count() <= 0) return Read::nothing;
  // Bytes already decrypted inside the library do not make the socket readable, so polling for
  // them could time out with data at hand.
  if (!ssl_ || SSL_pending(ssl_) == 0) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return Read::nothing;
  }
  // A TLS record that holds no data (a session ticket) must not make the
  // read wait past `wait`.
  setPatience(fd_, wait);
  char buffer[16384];
  int got = ssl_ ? SSL_read(ssl_, buffer, sizeof buffer) : static_cast<int>(::recv(fd_, buffer, sizeof buffer, 0));
  // Saved at once, because the setsockopt calls in setPatience may change errno.
  int lastErrno = errno;
  setPatience(fd_, patience_);
  if (got > 0) {
    pending_.append(buffer, static_cast<std::size_t>(got));
    return Read::data;
  }
  if (ssl_) {
    int reason = SSL_get_error(ssl_, got);
    if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) return Read::nothing;
    if (reason == SSL_ERROR_SYSCALL && (lastErrno == EAGAIN || lastErrno == EWOULDBLOCK)) return Read::nothing;
    return Read::closed;
  }
  if (got < 0 && (lastErrno == EAGAIN || lastErrno == EWOULDBLOCK)) return Read::nothing;
  return Read::closed;
}

// Parses before reading, as an earlier read may have brought the whole answer. On a close or
// time-out the result has status 0 and the partial bytes stay in pending_.
HttpAnswer TlsConnection::readAnswer() {
  auto deadline = std::chrono::steady_clock::now() + patience_;
  for (;;) {
    std::size_t used = 0;
    HttpAnswer answer = parseAnswer(pending_, &used);
    if (answer.status != 0) {
      pending_.erase(0, used);
      return answer;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || readMore(left) == Read::closed) return HttpAnswer();
  }
}

// Also returns what has come when patience_ runs out, so the text alone does not prove a close.
std::string TlsConnection::readUntilClosed() {
  auto deadline = std::chrono::steady_clock::now() + patience_;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || readMore(left) == Read::closed) break;
  }
  return std::exchange(pending_, std::string());
}

// True also when nothing came in time; only a closed connection gives false.
bool TlsConnection::readPiece(std::chrono::milliseconds wait) { return readMore(wait) != Read::closed; }

// Data that arrives meanwhile does not end the wait and stays in pending_ for a later read.
bool TlsConnection::closedWithin(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (readMore(left) == Read::closed) return true;
  }
}

}  // namespace testing_support
