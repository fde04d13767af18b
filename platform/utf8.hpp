// Strict UTF-8 decoding: shortest form only, no surrogates (U+D800..U+DFFF),
// nothing above U+10FFFF. Where a byte starts no valid sequence, that one
// byte is invalid and decoding goes on after it.
#pragma once

#include <cstddef>
#include <string_view>

struct Utf8Char {
  char32_t codePoint = 0;
  std::size_t width = 0;  // 0: the byte at the position starts no valid sequence
};

// The character that starts at text[at] (at < text.size()).
Utf8Char decodeUtf8(std::string_view text, std::size_t at);
