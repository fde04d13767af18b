/*
 * Takes the length and top bits from the lead byte and six more bits from each continuation byte,
 * giving width 0 for malformed input.
 */
#include "platform/utf8.hpp"

Utf8Char decodeUtf8(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1};
  std::size_t width;
  char32_t codePoint;
  char32_t minimum;
  // C0 and C1 could start only overlong forms, so they are refused below.
  if (lead >= 0xC2 && lead <= 0xDF) {
    width = 2, codePoint = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    width = 3, codePoint = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    width = 4, codePoint = lead & 0x07, minimum = 0x10000;
  } else {
    return {};
  }
  if (at + width > text.size()) return {};
  for (std::size_t i = 1; i < width; ++i) {
    unsigned char continuation = byte(at + i);
    if ((continuation & 0xC0) != 0x80) return {};
    // E3 80 80 goes 0x3, 0xC0, 0x3000.
    codePoint = codePoint << 6 | (continuation & 0x3F);
  }
  // E0 80 80 yields 0, under its minimum 0x800.
  if (codePoint < minimum || codePoint > 0x10FFFF) return {};
  if (codePoint >= 0xD800 && codePoint <= 0xDFFF) return {};
  return {codePoint, width};
}
