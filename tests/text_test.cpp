/*
 * Checks trimSpace and readableSize by running tables of input and expected text through them, one
 * loop per table, with failures reported per row.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/text.hpp"

namespace {

// Trimming works on whole characters: the two bytes C2 85 are removed as one white space, while a
// lone 85 or C2 stays. Cutting byte by byte would damage text that merely ends in such a byte.
TEST(TrimSpaceTest, RemovesWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string text, trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"vimrc", "vimrc"},
      {" \t\n\v\f\rvimrc \t\n\v\f\r", "vimrc"},
      {"  two  words \t", "two  words"},
      {"a\tb\nc", "a\tb\nc"},
      {"secret\n", "secret"},
      {"secret\r\n", "secret"},
      // Unicode white space, each at both ends.
      {"\xC2\x85x\xC2\x85", "x"},
      {"\xC2\xA0x\xC2\xA0", "x"},
      {"\xE1\x9A\x80x\xE1\x9A\x80", "x"},
      {"\xE2\x80\x80x\xE2\x80\x8A", "x"},
      {"\xE2\x80\x85x\xE2\x80\x89", "x"},
      {"\xE2\x80\xA8x\xE2\x80\xA9", "x"},
      {"\xE2\x80\xAFx\xE2\x81\x9F", "x"},
      {"\xE3\x80\x80x\xE3\x80\x80", "x"},
      {"\xE3\x80\x80 \xC2\xA0\tx y\xE3\x80\x80\n\xE2\x80\x83", "x y"},
      {"x\xE3\x80\x80y", "x\xE3\x80\x80y"},  // inner white space is kept
      // Look-alikes that are not white space.
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero-width space
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                          // byte order mark
      {"\xE1\xA0\x8Ex", "\xE1\xA0\x8Ex"},                          // Mongolian vowel separator
      {"\x1Cx\x1F", "\x1Cx\x1F"},
      // Bytes of broken UTF-8 are not white space, even where they resemble it.
      {"\xC2", "\xC2"},
      {" x\xC2 ", "x\xC2"},
      {" \xC2x", "\xC2x"},
      {"x\x85", "x\x85"},
      {"\xA0x", "\xA0x"},
      {"x\xE3\x80", "x\xE3\x80"},
      {"\x80\x80x", "\x80\x80x"},
      {std::string("\0x\0", 3), std::string("\0x\0", 3)},
  };
  for (const Case& c : cases) {
    // PrintToString escapes unprintable bytes, so a failing row can be told from its neighbours.
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(trimSpace(c.text), c.trimmed);
  }
}

}  // namespace

TEST(ReadableSizeTest, BytesThenOneDecimalInTheLargestUnit) {
  struct Case {
    long long bytes;
    std::string text;
  };
  // 1023 is still counted in bytes and 1024 starts the next unit; 1536 / 1024 gives 1.5. The ll
  // suffix keeps the shifts in long long, as 3 << 30 does not fit a 32-bit int.
  const Case cases[] = {
      {0, "0 bytes"},           {1, "1 byte"},           {1023, "1023 bytes"},
      {1024, "1.0 KiB"},        {1536, "1.5 KiB"},       {64ll << 20, "64.0 MiB"},
      {(3ll << 30) / 2, "1.5 GiB"}, {5ll << 40, "5.0 TiB"},
  };
  for (const Case& c : cases) EXPECT_EQ(readableSize(c.bytes), c.text) << c.bytes;
}
