// Text helpers shared by the prompts, the operations and the service's rules
// for keys and addresses.
#pragma once

#include <string>
#include <string_view>

// White space: ASCII space, \t \n \v \f \r and the characters Unicode counts
// as white space (U+0085, U+00A0, U+1680, U+2000–U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000).
bool isWhiteSpace(char32_t codePoint);

// Removes white space at both ends. Bytes that are not valid UTF-8 are never
// white space.
std::string trimSpace(std::string_view text);

// The text in double quotes, as an entity tag (If-Match) names a digest.
// Built by appending: g++ 12 at -O3 warns falsely (-Wrestrict) on "\"" + text.
std::string quotedTag(std::string_view text);

// A size for people: "1 byte", "512 bytes", then one decimal in the largest
// binary unit below it: "1.5 KiB", "64.0 MiB", "2.0 GiB".
std::string readableSize(long long bytes);

// The text up to its first line feed (without it, the whole text when it has
// none), taken off the front of `text` with that line feed.
inline std::string_view takeLine(std::string_view& text) {
  std::size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  return line;
}
