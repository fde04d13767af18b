// A scriptable HTTPS service on loopback for tests: it records every request
// as it arrived on the wire and answers as the test says. Each instance makes
// its own self-signed certificate for "localhost" and 127.0.0.1.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support {

struct RecordedRequest {
  std::string method;
  std::string target;  // the request target exactly as sent, e.g. "/files/a%2Fb"
  // In order, as sent; each value without the white space around it (an
  // "Authorization:" with nothing after it is present with an empty value).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string head;  // the request line and header lines, bytes as sent, CRLF CRLF included
  std::string keyExchangeGroup;  // as OpenSSL names it ("x25519", "secp384r1", ...)
  int connection = 0;            // the TLS connection it came on: 1 for the first accepted, 2, ...

  // The value of the first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
  // How many headers of that name (case-insensitive) came.
  int headerCount(std::string_view name) const;
};

// Every member has an initializer, so {.status = 404, .body = "no"} works.
struct ScriptedAnswer {
  int status = 200;
  std::string reason{};  // empty: the standard phrase for the status
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // When set, the answer stops this long halfway through its body: a slow
  // transfer.
  std::chrono::milliseconds pauseMidBody{0};
};

class FakeService {
 public:
  FakeService();  // listens on 127.0.0.1 on a free port
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // "https://localhost:PORT"
  std::string baseUrl() const;
  int port() const;
  // PEM file of the certificate, for SSL_CERT_FILE.
  std::string certificateFile() const;

  // Answers each later request with what `script` returns (called on the
  // service's threads, one request at a time, after the request is recorded).
  // Until one is set, every request is answered 200 with an empty body.
  // Each answer ends with "Connection: close" (see keepConnectionsOpen); a
  // Content-Length is added unless the script gives one.
  void answerWith(std::function<ScriptedAnswer(const RecordedRequest&)> script);
  // Answers every later request the same way.
  void answerAlways(ScriptedAnswer answer);
  // From now on, a connection stays open after each answer for the client's
  // next request, as a real service keeps it alive, until the client closes it.
  void keepConnectionsOpen();

  // The requests received so far, in order.
  std::vector<RecordedRequest> requests() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The one request `service` received; fails the test when it received none or
// more than one (and then gives an empty request, or the first).
RecordedRequest onlyRequest(const FakeService& service);

}  // namespace testing_support
