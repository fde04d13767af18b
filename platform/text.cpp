#include "platform/text.hpp"

#include <cstdio>
#include <iterator>

#include "platform/utf8.hpp"

namespace {

// The longest UTF-8 encoding of a white-space character (U+3000).
constexpr size_t kMaxSpaceWidth = 3;

size_t leadingSpace(std::string_view text) {
  if (text.empty()) return 0;
  Utf8Char first = decodeUtf8(text, 0);
  return first.width > 0 && isWhiteSpace(first.codePoint) ? first.width : 0;
}

// The last character is the one that starts `width` bytes before the end
// and decodes to exactly those bytes; stray bytes of broken UTF-8 never
// make one.
size_t trailingSpace(std::string_view text) {
  for (size_t width = 1; width <= kMaxSpaceWidth && width <= text.size(); ++width) {
    Utf8Char last = decodeUtf8(text, text.size() - width);
    if (last.width == width) return isWhiteSpace(last.codePoint) ? width : 0;
  }
  return 0;
}

}  // namespace

bool isWhiteSpace(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string trimSpace(std::string_view text) {
  while (size_t width = leadingSpace(text)) text.remove_prefix(width);
  while (size_t width = trailingSpace(text)) text.remove_suffix(width);
  return std::string(text);
}

std::string readableSize(long long bytes) {
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string quotedTag(std::string_view text) {
  std::string tag = "\"";
  tag += text;
  tag += '"';
  return tag;
}
