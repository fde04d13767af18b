/*
 * Finds header fields by walking the list as received, so repeated fields stay apart: a caller
 * that must not accept duplicates asks headerCount, since header stops at the first match.
 */
#include "server/http/http_request.hpp"

#include <algorithm>

#include "platform/ascii.hpp"

namespace server {

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (equalsIgnoringAsciiCase(field, name)) return value;
  }
  return std::nullopt;
}

int Request::headerCount(std::string_view name) const {
  return static_cast<int>(std::count_if(headers.begin(), headers.end(),
                                        [&](const auto& field) { return equalsIgnoringAsciiCase(field.first, name); }));
}

}  // namespace server
