// HTTPS exchanges over libcurl: send() makes a new handle per request, and a
// Connection keeps one alive for many requests in turn. TLS always
// verified (system CA store, or VORLY_CA_FILE, or else SSL_CERT_FILE /
// SSL_CERT_DIR, when set), https
// only, redirects followed up to 10 times and only to https, 30 s to connect,
// 10 s for the TLS handshake, no overall time-out, no cookie store, proxies
// from the environment.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace https {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::chrono::milliseconds kHandshakeTimeLimit{10'000};

// Debian's ca-certificates keeps both: the directory of certificates under
// their subject hashes, and the bundle of all of them in one file.
inline constexpr const char* kSystemCertificateDirectory = "/etc/ssl/certs";
inline constexpr const char* kSystemCertificateBundle = "/etc/ssl/certs/ca-certificates.crt";

// A body read piece by piece while it is sent, so that it is never held
// whole: `length` bytes in all, sent with that exact length. `read` fills
// `into` with up to `count` bytes from `offset` and says how many (at least
// one), or nothing when it cannot, which ends the request as failed. A
// redirect reads it again from its start.
struct BodySource {
  std::uint64_t length = 0;
  std::function<std::optional<std::size_t>(std::uint64_t offset, char* into, std::size_t count)> read;
};

// Takes the body of a 200 answer piece by piece as it arrives, in place of
// Response::body; false ends the transfer as failed. The body of any other
// answer is kept in Response::body, as it becomes an error text.
using BodySink = std::function<bool(std::string_view piece)>;

struct Request {
  std::string method;  // "GET", "POST", "PUT", "DELETE"
  std::string url;
  // Sent in this order, each exactly as given; an empty value is sent present
  // and empty. No other header is added but the client's own (Host, Accept,
  // User-Agent, Content-Length).
  HeaderList headers;
  std::optional<std::string> body;         // sent with its exact length
  std::optional<BodySource> bodySource{};  // in place of `body`
  BodySink bodySink{};                     // none: a 200's body goes into Response::body
  // Whether a transfer that lasts shows a ProgressMeter on standard error.
  bool showProgress = false;
  // How long the TLS handshake may take once the TCP connection stands;
  // past it the request fails with the cause "TLS handshake timed out".
  std::chrono::milliseconds handshakeTimeLimit = kHandshakeTimeLimit;
  // The system's trust store, used when neither SSL_CERT_FILE nor
  // SSL_CERT_DIR is set (see trustSources).
  std::string systemCertificateDirectory = kSystemCertificateDirectory;
  std::string systemCertificateBundle = kSystemCertificateBundle;
};

struct Response {
  int status = 0;
  std::string statusText;  // "404 Not Found": code, space, reason phrase
  HeaderList headers;      // of the final response, in the order received
  std::string body;        // read whole, unless a BodySink took it

  // The first value of the named header (case-insensitive name), if any.
  std::optional<std::string> header(std::string_view name) const;
};

// Sends the request and waits for the whole answer. A transport failure, or a
// header value holding a control byte other than tab (refused before anything
// is sent), gives an Error whose text is `Get "URL": cause`: the method with
// only its first letter in upper case, the URL in double quotes, and the cause
// (libcurl's own words for transport failures). So does a header name that is
// no token; a method that is no token gives `invalid method "METHOD"`.
// An answer other than 200 whose body breaks off comes back with the part
// that arrived; a 200 cut short is a transport failure.
Result<Response> send(const Request& request);

// Requests sent in turn over one kept-alive connection: each goes out as
// send() would send it, byte for byte, over the connection that the one
// before it left open when the service kept it open and the origin is the
// same, or over a new one. A new connection resumes the TLS session of an
// earlier one where the service allows. Not for use on two threads at once.
class Connection {
 public:
  Connection();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Result<Response> send(const Request& request);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Where the certificates that a request trusts come from. Each is a place
// that TLS verification reads; an empty optional leaves libcurl's default.
struct TrustSources {
  std::optional<std::string> file;       // a bundle file, read whole
  std::optional<std::string> directory;  // a hashed directory, read per issuer
  bool withoutFile = false;              // no bundle file at all, the directory alone
};

// SSL_CERT_FILE and SSL_CERT_DIR (empty counts as unset) when either is set,
// each in place of its default. Otherwise the system's hashed directory
// alone, so that verification loads the one issuer it needs instead of
// decoding the whole bundle; or, when the directory holds no hashed
// certificate, the bundle alone.
TrustSources trustSources(const char* certificateFile, const char* certificateDirectory,
                          const std::string& systemDirectory, const std::string& systemBundle);

// Whether the directory holds a certificate under a subject-hash name
// ("5ad8a5d6.0"), as OpenSSL's directory lookup needs.
bool isHashedCertificateDirectory(const std::string& directory);

// The status text of an answer from its status line as received ("HTTP/1.1
// 404 Not Found\r\n"): over HTTP/1.x what follows the version, exactly as
// sent ("404 Not Found"); over HTTP/2, which sends no reason phrase, the code,
// a space and the standard phrase for `status`.
std::string statusTextOf(std::string_view statusLine, int status);

// The standard reason phrase of an HTTP status code ("Not Found"), as
// standardReasonPhrase gives it: "" for an unknown code.
std::string_view reasonPhrase(int status);

}  // namespace https
