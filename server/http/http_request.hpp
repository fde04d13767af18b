// A request as a handler sees it: the method, the target and the header
// values exactly as the client sent them (nothing percent-decoded, nothing
// folded), the client's address, and the body: a JSON or text body whole in
// `body`, an upload in `upload` (spooled, never whole in memory).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/base/spool.hpp"

namespace server {

struct Request {
  std::string method;
  std::string target;  // as sent, e.g. "/files/a%2Fb?x"
  // In the order sent; names as sent, values without the blanks around them.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string address;  // the client's IP address
  std::string body;     // routes that take text or JSON
  std::unique_ptr<Spool> upload;  // routes that take a file; never null there

  // The value of the first header of that name (letter case aside), if any.
  std::optional<std::string> header(std::string_view name) const;
  // How many headers of that name came.
  int headerCount(std::string_view name) const;
};

}  // namespace server
