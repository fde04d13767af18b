// One HTTPS exchange over libcurl: a new handle per request, TLS always
// verified (system CA store, or SSL_CERT_FILE / SSL_CERT_DIR when set), https
// only, redirects followed up to 10 times and only to https, 30 s to connect,
// 10 s for the TLS handshake, no overall time-out, no cookie store, proxies
// from the environment.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace https {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::chrono::milliseconds kHandshakeTimeLimit{10'000};

struct Request {
  std::string method;  // "GET", "POST", "PUT", "DELETE"
  std::string url;
  // Sent in this order, each exactly as given; an empty value is sent present
  // and empty. No other header is added but the client's own (Host, Accept,
  // User-Agent, Content-Length).
  HeaderList headers;
  std::optional<std::string> body;  // sent with its exact length
  // How long the TLS handshake may take once the TCP connection stands;
  // past it the request fails with the cause "TLS handshake timed out".
  std::chrono::milliseconds handshakeTimeLimit = kHandshakeTimeLimit;
};

struct Response {
  int status = 0;
  std::string statusText;  // "404 Not Found": code, space, reason phrase
  HeaderList headers;      // of the final response, in the order received
  std::string body;        // read whole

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

// The status text of an answer from its status line as received ("HTTP/1.1
// 404 Not Found\r\n"): over HTTP/1.x what follows the version, exactly as
// sent ("404 Not Found"); over HTTP/2, which sends no reason phrase, the code,
// a space and the standard phrase for `status`.
std::string statusTextOf(std::string_view statusLine, int status);

// The standard reason phrase of an HTTP status code ("Not Found"), or "" for
// an unknown code.
std::string_view reasonPhrase(int status);

}  // namespace https
