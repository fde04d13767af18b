// HTTP/1.1 as bytes, apart from any HTTP library: a request with its
// Content-Length, and the answer read back from what a service sent until it
// closed the connection. For tests that must not depend on the library the
// service is built with.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

using WireHeaders = std::vector<std::pair<std::string, std::string>>;

// "METHOD TARGET HTTP/1.1", Host, the headers, Content-Length (always, also
// for an empty body), "Connection: close", then the body.
std::string wireRequest(const std::string& method, const std::string& target, const WireHeaders& headers,
                        const std::string& body);

struct WireAnswer {
  int status = 0;
  WireHeaders headers;
  std::string body;
  // The value of the first header of that name (case-insensitive), if any.
  std::optional<std::string> header(const std::string& name) const;
};

// The answer in the bytes, or nothing when they are not a whole answer (a
// service that died while answering): the status line, the headers, and a
// body of its Content-Length, chunked, or up to the end.
std::optional<WireAnswer> parseWireAnswer(const std::string& bytes);

}  // namespace testing_support
