// What the tests' own HTTP pieces (the fake service, the TLS client, the wire
// parser) share of the rules of header fields. Names compare without regard
// to ASCII letter case: equalsIgnoringAsciiCase.
#pragma once

#include <string_view>

#include "platform/ascii.hpp"

namespace testing_support {

// A field value without the blanks (spaces and tabs) around it.
inline std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace testing_support
