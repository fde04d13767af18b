// What the tests' own HTTP pieces (the fake service, the TLS client, the wire
// parser) share of the rules of header fields. Names compare without regard
// to ASCII letter case: equalsIgnoringAsciiCase.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ascii.hpp"

namespace testing_support {

// A field value without the blanks (spaces and tabs) around it.
inline std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Appends the header fields of a head (without its final CRLF CRLF) to
// `fields` as name and value, the first line (request or status line)
// passed over. False at a line without a colon; the fields before it stay.
inline bool appendHeaderFields(std::string_view head, std::vector<std::pair<std::string, std::string>>& fields) {
  std::size_t lineEnd = head.find("\r\n");
  while (lineEnd != std::string_view::npos) {
    std::size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    std::string_view line = head.substr(start, lineEnd == std::string_view::npos ? head.npos : lineEnd - start);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    fields.emplace_back(std::string(line.substr(0, colon)), std::string(trimBlanks(line.substr(colon + 1))));
  }
  return true;
}

}  // namespace testing_support
