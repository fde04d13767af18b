// A small HTTP/1.1 server over OpenSSL, written by hand rather than taken from
// cpp-httplib: the tests must see each request exactly as it came on the wire
// (the raw target with its percent-encoding, every header in order, an empty
// header value as present and empty), which a server library decodes away.
//
// One thread accepts; each connection gets its own thread, reads one request,
// records it, answers from the script with "Connection: close", and ends;
// or, when connections are kept open, reads the next request after each answer.
#include "tests/support/fake_service.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "server/certificate.hpp"
#include "tests/support/http_fields.hpp"
#include "tests/support/run_vorly.hpp"

namespace testing_support {
namespace {

// Bounds a request's head, so that a broken client cannot grow it forever.
constexpr std::size_t kMaxHeadSize = 1 << 20;

// The fake's own table, kept apart from the client's so that tests of the
// client's status texts do not check the client against itself.
std::string standardReason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 422: return "Unprocessable Content";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

bool writeAll(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 16));
    int written = SSL_write(ssl, data.data(), chunk);
    if (written <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Appends what the peer sends next to `buffer`; false at the end of the
// connection or on an error.
bool readSome(SSL* ssl, std::string& buffer) {
  char chunk[16384];
  int got = SSL_read(ssl, chunk, sizeof chunk);
  if (got <= 0) return false;
  buffer.append(chunk, static_cast<std::size_t>(got));
  return true;
}

// Parses the head (request line and header lines, without the final CRLF
// CRLF) into `request`; false when it is not an HTTP request.
bool parseHead(std::string_view head, RecordedRequest& request) {
  std::size_t lineEnd = head.find("\r\n");
  std::string_view requestLine = head.substr(0, lineEnd);
  std::size_t firstSpace = requestLine.find(' ');
  std::size_t lastSpace = requestLine.rfind(' ');
  if (firstSpace == std::string_view::npos || lastSpace == firstSpace) return false;
  request.method = std::string(requestLine.substr(0, firstSpace));
  request.target = std::string(requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1));
  return appendHeaderFields(head, request.headers);
}

// Process-wide, once: a client that hangs up while we write must give an
// error here, not kill the test process.
void ignoreBrokenPipes() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

std::string renderAnswer(const ScriptedAnswer& answer, bool keepOpen) {
  std::string reason = answer.reason.empty() ? standardReason(answer.status) : answer.reason;
  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason + "\r\n";
  bool hasLength = false;
  for (const auto& [name, value] : answer.headers) {
    out += name + ": " + value + "\r\n";
    if (equalsIgnoringAsciiCase(name, "Content-Length")) hasLength = true;
  }
  if (!hasLength) out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
  out += keepOpen ? "\r\n" : "Connection: close\r\n\r\n";
  out += answer.body;
  return out;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [headerName, value] : headers) {
    if (equalsIgnoringAsciiCase(headerName, name)) return value;
  }
  return std::nullopt;
}

int RecordedRequest::headerCount(std::string_view name) const {
  return static_cast<int>(std::count_if(headers.begin(), headers.end(), [&](const auto& header) {
    return equalsIgnoringAsciiCase(header.first, name);
  }));
}

struct Connection {
  int fd = -1;
  int number = 0;  // 1 for the first accepted
  bool done = false;  // its thread has closed fd
  std::thread thread;
};

struct FakeService::State {
  TempDir dir;
  std::string certificateFile;
  SSL_CTX* context = nullptr;
  int listener = -1;
  int port = 0;
  int wakeRead = -1;
  int wakeWrite = -1;
  std::thread acceptor;

  mutable std::mutex mutex;  // guards everything below
  std::vector<RecordedRequest> requests;
  std::function<ScriptedAnswer(const RecordedRequest&)> script;
  std::vector<std::unique_ptr<Connection>> connections;
  bool keepOpen = false;

  std::mutex scriptMutex;  // the script runs for one request at a time

  void acceptLoop();
  void serve(Connection* connection);
  bool readRequest(SSL* ssl, std::string& buffer, RecordedRequest& request);
  ScriptedAnswer answerFor(const RecordedRequest& request);
};

// Takes the next request from what `buffer` holds and what the peer sends;
// what follows that request stays in `buffer`.
bool FakeService::State::readRequest(SSL* ssl, std::string& buffer, RecordedRequest& request) {
  std::size_t headEnd;
  while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > kMaxHeadSize || !readSome(ssl, buffer)) return false;
  }
  request.head = buffer.substr(0, headEnd + 4);
  if (!parseHead(std::string_view(buffer).substr(0, headEnd), request)) return false;
  std::size_t length = 0;
  if (auto value = request.header("Content-Length")) length = std::strtoull(value->c_str(), nullptr, 10);
  auto expect = request.header("Expect");
  if (length > 0 && expect && equalsIgnoringAsciiCase(*expect, "100-continue")) {
    if (!writeAll(ssl, "HTTP/1.1 100 Continue\r\n\r\n")) return false;
  }
  request.body = buffer.substr(headEnd + 4);
  while (request.body.size() < length) {
    if (!readSome(ssl, request.body)) return false;
  }
  buffer = request.body.substr(length);
  request.body.resize(length);
  return true;
}

ScriptedAnswer FakeService::State::answerFor(const RecordedRequest& request) {
  std::function<ScriptedAnswer(const RecordedRequest&)> current;
  {
    std::lock_guard lock(mutex);
    requests.push_back(request);
    current = script;
  }
  if (!current) return ScriptedAnswer{};
  std::lock_guard lock(scriptMutex);
  return current(request);
}

void FakeService::State::serve(Connection* connection) {
  SSL* ssl = SSL_new(context);
  if (ssl && SSL_set_fd(ssl, connection->fd) == 1 && SSL_accept(ssl) == 1) {
    std::string group;
    if (const char* name = SSL_group_to_name(ssl, SSL_get_negotiated_group(ssl))) group = name;
    std::string buffer;
    for (;;) {
      RecordedRequest request;
      request.keyExchangeGroup = group;
      request.connection = connection->number;
      if (!readRequest(ssl, buffer, request)) break;
      bool keepOpen;
      {
        std::lock_guard lock(mutex);
        keepOpen = this->keepOpen;
      }
      ScriptedAnswer answer = answerFor(request);
      std::string text = renderAnswer(answer, keepOpen);
      std::size_t half = text.size() - answer.body.size() / 2;
      bool written = writeAll(ssl, std::string_view(text).substr(0, half));
      if (written && answer.pauseMidBody.count() > 0) std::this_thread::sleep_for(answer.pauseMidBody);
      if (!written || !writeAll(ssl, std::string_view(text).substr(half))) break;
      if (!keepOpen) {
        SSL_shutdown(ssl);
        break;
      }
    }
  }
  SSL_free(ssl);
  ERR_clear_error();
  std::lock_guard lock(mutex);
  ::close(connection->fd);
  connection->done = true;
}

void FakeService::State::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {wakeRead, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex);
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    connection->number = static_cast<int>(connections.size()) + 1;
    Connection* raw = connection.get();
    connection->thread = std::thread([this, raw] { serve(raw); });
    connections.push_back(std::move(connection));
  }
}

FakeService::FakeService() : state_(std::make_unique<State>()) {
  ignoreBrokenPipes();
  State& s = *state_;
  s.certificateFile = s.dir.path() + "/certificate.pem";
  std::string keyFile = s.dir.path() + "/key.pem";
  if (auto err = server::writeSelfSignedCertificate(s.certificateFile, keyFile); !err.ok()) {
    ADD_FAILURE() << "fake service: " << err.error().text;
    return;
  }
  s.context = SSL_CTX_new(TLS_server_method());
  if (!s.context || SSL_CTX_use_certificate_chain_file(s.context, s.certificateFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(s.context, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    ADD_FAILURE() << "fake service: cannot load its certificate";
    return;
  }
  s.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t size = sizeof address;
  if (s.listener < 0 || ::bind(s.listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(s.listener, 64) != 0 ||
      ::getsockname(s.listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ADD_FAILURE() << "fake service: cannot listen: " << std::strerror(errno);
    return;
  }
  s.port = ntohs(address.sin_port);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "fake service: pipe: " << std::strerror(errno);
    return;
  }
  s.wakeRead = wake[0];
  s.wakeWrite = wake[1];
  s.acceptor = std::thread([&s] { s.acceptLoop(); });
}

FakeService::~FakeService() {
  State& s = *state_;
  if (s.acceptor.joinable()) {
    char byte = 0;
    while (::write(s.wakeWrite, &byte, 1) < 0 && errno == EINTR) {}
    s.acceptor.join();
  }
  std::vector<std::unique_ptr<Connection>> connections;
  {
    // Wakes every connection still waiting on its client, so that it ends.
    std::lock_guard lock(s.mutex);
    for (auto& connection : s.connections) {
      if (!connection->done) ::shutdown(connection->fd, SHUT_RDWR);
    }
    connections = std::move(s.connections);
  }
  for (auto& connection : connections) connection->thread.join();
  for (int fd : {s.listener, s.wakeRead, s.wakeWrite}) {
    if (fd >= 0) ::close(fd);
  }
  SSL_CTX_free(s.context);
}

std::string FakeService::baseUrl() const { return "https://localhost:" + std::to_string(state_->port); }

int FakeService::port() const { return state_->port; }

std::string FakeService::certificateFile() const { return state_->certificateFile; }

void FakeService::answerWith(std::function<ScriptedAnswer(const RecordedRequest&)> script) {
  std::lock_guard lock(state_->mutex);
  state_->script = std::move(script);
}

void FakeService::answerAlways(ScriptedAnswer answer) {
  answerWith([answer = std::move(answer)](const RecordedRequest&) { return answer; });
}

void FakeService::keepConnectionsOpen() {
  std::lock_guard lock(state_->mutex);
  state_->keepOpen = true;
}

std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

RecordedRequest onlyRequest(const FakeService& service) {
  std::vector<RecordedRequest> received = service.requests();
  EXPECT_EQ(received.size(), 1u);
  return received.empty() ? RecordedRequest{} : received.front();
}

}  // namespace testing_support
