// Texts that tests build again and again: numbered names and quoted values.
// They are appended piece by piece: written as "k" + std::to_string(n), g++
// 12 at -O3 warns of an overlap that cannot happen (-Wrestrict).
#pragma once

#include <string>
#include <string_view>

namespace testing_support {

// The prefix, the number and the suffix: numbered("k", 7) is "k7",
// numbered("c", 3, "@example.org") is "c3@example.org".
inline std::string numbered(std::string_view prefix, long number, std::string_view suffix = "") {
  std::string text(prefix);
  text += std::to_string(number);
  text += suffix;
  return text;
}

// The text in double quotes, as an entity tag or a value in a message.
inline std::string quoted(std::string_view text) {
  std::string result = "\"";
  result += text;
  result += '"';
  return result;
}

}  // namespace testing_support
