/*
 * Turns bytes into percent-escaped text and back, one byte at a time with no regard to character
 * encoding; decoding yields nothing at the first malformed escape, and "+" stays "+".
 */
#include "platform/percent.hpp"

#include "platform/ascii.hpp"
#include "platform/hex.hpp"

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must exist: "%4" fails here, "%41" passes.
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hexDigitValue(text[i + 1]);
    int low = hexDigitValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    // The loop's own step passes the third character, so decoded output is never decoded again:
    // "%2541" gives "%41".
    i += 2;
  }
  return out;
}

std::string percentEncode(std::string_view text, std::string_view alsoKept) {
  std::string encoded;
  encoded.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    bool unreserved = isAsciiAlphanumeric(byte) || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved || alsoKept.find(c) != std::string_view::npos) {
      encoded += c;
    } else {
      encoded += '%';
      appendHex(encoded, byte, 2, HexCase::kUpper);
    }
  }
  return encoded;
}

std::string encodePathSegment(std::string_view key) {
  // percentEncode keeps dots, so these two would otherwise go out as the current and parent path
  // segments.
  if (key == ".") return "%2E";
  if (key == "..") return "%2E%2E";
  return percentEncode(key);
}
