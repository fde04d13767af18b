#include "platform/text.hpp"

namespace {

// The UTF-8 encodings of every character Unicode counts as white space.
// Each begins with a lead byte and is complete, so a text that starts or ends
// with one of them starts or ends with that character; stray bytes of broken
// UTF-8 never match.
constexpr std::string_view kSpaces[] = {
    " ",            "\t",           "\n",           "\v",           "\f",
    "\r",           "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80",
    "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

size_t leadingSpace(std::string_view text) {
  for (std::string_view space : kSpaces) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

size_t trailingSpace(std::string_view text) {
  for (std::string_view space : kSpaces) {
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}

}  // namespace

std::string trimSpace(std::string_view text) {
  while (size_t width = leadingSpace(text)) text.remove_prefix(width);
  while (size_t width = trailingSpace(text)) text.remove_suffix(width);
  return std::string(text);
}
