/*
 * Checks that one UTF-8 character is decoded from a given byte position into a code point and a
 * width, with width 0 for bytes that are not valid there. A table covers sequences of one to four
 * bytes and the ways they can be broken; a second test starts at several positions within one
 * string.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/utf8.hpp"

namespace {

struct Case {
  std::string text;
  char32_t codePoint;
  std::size_t width;  // 0: invalid at the first byte
};

TEST(Utf8Test, DecodesValidSequencesAndRefusesInvalidOnes) {
  const Case kCases[] = {
      {"a", U'a', 1},
      {"\x7f", 0x7f, 1},
      {"\xc3\xa9", 0xe9, 2},
      {"\xe2\x80\xa8", 0x2028, 3},
      {"\xf0\x9f\x98\x80", 0x1f600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10ffff, 4},
      {"\x80", 0, 0},              // a continuation byte alone
      {"\xc3", 0, 0},              // cut short
      {"\xc3x", 0, 0},             // not continued
      {"\xc0\xaf", 0, 0},          // overlong "/"
      {"\xe0\x80\xaf", 0, 0},      // overlong, three bytes
      {"\xed\xa0\x80", 0, 0},      // a surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xf5\x80\x80\x80", 0, 0},
      {"\xff", 0, 0},
  };
  // The code point is compared only for valid input; for width 0 the table makes no demand on it.
  for (const Case& c : kCases) {
    Utf8Char decoded = decodeUtf8(c.text, 0);
    EXPECT_EQ(decoded.width, c.width) << testing::PrintToString(c.text);
    if (c.width > 0) {
      EXPECT_EQ(decoded.codePoint, c.codePoint) << testing::PrintToString(c.text);
    }
  }
}

TEST(Utf8Test, DecodesAtAPositionWithoutLookingBeforeIt) {
  // Byte 0 is a lone continuation byte, invalid at its own position but no hindrance to later
  // ones. At position 2, C3 A9 gives 3 * 64 + 0x29 = 0xe9.
  const std::string text = "\xa9x\xc3\xa9";
  EXPECT_EQ(decodeUtf8(text, 0).width, 0u);
  EXPECT_EQ(decodeUtf8(text, 1).codePoint, U'x');
  EXPECT_EQ(decodeUtf8(text, 2).codePoint, 0xe9u);
}

}  // namespace
