// A TLS client on loopback for the service's tests: it sends bytes exactly as
// given (a test can send what no well-behaved client would: a head dripping
// a byte at a time, a body that never ends, a wrong length) and reads the
// answers as they come, one at a time on a kept-alive connection or all until
// the service closes. It trusts only the certificate it is given.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/ssl.h>

namespace testing_support {

// One answer as it came: the status line's parts, the header lines in
// order, and the body of the length its Content-Length gives.
struct HttpAnswer {
  int status = 0;  // 0: no whole answer came
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header (letter case aside), "" when there is none.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

// Parses the answer at the start of `bytes`; `used` gets the bytes it took.
// Status 0 when no whole answer is there.
HttpAnswer parseAnswer(std::string_view bytes, std::size_t* used = nullptr);

class TlsConnection {
 public:
  // Connects to 127.0.0.1:port from the loopback address `from` and makes
  // the TLS handshake; ok() says whether it worked. No read or write waits
  // longer than `patience`.
  TlsConnection(int port, const std::string& certificate,
                std::chrono::milliseconds patience = std::chrono::seconds(30),
                const std::string& from = "127.0.0.1");
  // Connects without the handshake, for tests of what comes before it.
  static TlsConnection plainTcp(int port, std::chrono::milliseconds patience = std::chrono::seconds(30));
  // Connects from `from`, sends `bytes` as they are (a PROXY protocol
  // header, say), and only then makes the TLS handshake.
  static TlsConnection afterPlainBytes(int port, const std::string& certificate, std::string_view bytes,
                                       const std::string& from = "127.0.0.1");
  // Connects speaking only the one TLS version given (TLS1_VERSION,
  // TLS1_2_VERSION, ...), with this client's own floor of versions and
  // ciphers lowered, so that only the service can refuse an old version.
  static TlsConnection speakingOnly(int version, int port, const std::string& certificate);
  // Connects offering only the key-exchange groups given ("P-384:X25519"),
  // in that order.
  static TlsConnection offeringGroups(const std::string& groups, int port, const std::string& certificate);
  ~TlsConnection();
  TlsConnection(TlsConnection&& other) noexcept;
  TlsConnection& operator=(TlsConnection&&) = delete;
  TlsConnection(const TlsConnection&) = delete;

  bool ok() const { return ssl_ != nullptr || (plain_ && fd_ >= 0); }
  // Whether the TCP connection was made, whatever became of the handshake.
  bool connected() const { return fd_ >= 0; }

  // False when the service has closed the connection or the write failed.
  bool send(std::string_view bytes);
  // The next whole answer; status 0 when the connection ends (or patience
  // runs out) before one has come. Interim "100 Continue" answers count as
  // answers.
  HttpAnswer readAnswer();
  // Everything the service sends until it closes the connection, or what
  // came within the patience.
  std::string readUntilClosed();
  // Whether the service closes the connection (or resets it) within
  // `limit`, reading and keeping what it sends until then.
  bool closedWithin(std::chrono::milliseconds limit);
  // Reads at most one TLS record's worth of what comes within `wait`, into
  // pending(), as a slow reader does; false once the service has closed the
  // connection.
  bool readPiece(std::chrono::milliseconds wait);

  // The key-exchange group of the handshake, as OpenSSL names it ("x25519").
  std::string keyExchangeGroup() const;

  // What was read but not yet taken by readAnswer.
  const std::string& pending() const { return pending_; }

 private:
  TlsConnection() = default;
  // The handshake over fd_; `version` 0: any version this client allows,
  // `groups` empty: the groups OpenSSL offers by default.
  void handshake(const std::string& certificate, int version, const std::string& groups = {});
  enum class Read { data, nothing, closed };
  // Reads what comes within `wait` into pending_.
  Read readMore(std::chrono::milliseconds wait);

  int fd_ = -1;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  bool plain_ = false;
  std::chrono::milliseconds patience_{30000};
  std::string pending_;
};

}  // namespace testing_support
