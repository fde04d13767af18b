/*
 * Checks keys and emails, and folds and counts text. keyProblem and isValidEmail decode the bytes
 * into code points first, so that control characters and white space beyond ASCII are recognised
 * too; a key's problem comes back as a message, an email's only as false. foldEmail and
 * characterCount work on bytes and do not check the encoding.
 */
#include "server/validation.hpp"

#include <vector>

#include "server/reply.hpp"

namespace server {
namespace {

constexpr std::size_t kMaxKeyBytes = 255;
constexpr std::size_t kMaxEmailBytes = 254;

// Decodes valid UTF-8 into code points; nullopt at the first invalid byte
// (overlong forms, surrogates and values above U+10FFFF included).
std::optional<std::vector<char32_t>> decodeUtf8(std::string_view text) {
  std::vector<char32_t> points;
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    // The high bits of the first byte give the length: 110xxxxx starts two bytes, 1110xxxx three,
    // 11110xxx four. 0 stands for a byte that can start no character.
    int length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) return std::nullopt;
    // The mask drops the length bits. For C3 A9 it is 0x7F >> 2 = 0x1F, leaving 3, and the loop
    // makes (3 << 6) | 0x29 = 0xE9.
    char32_t point = length == 1 ? byte : byte & (0x7F >> length);
    for (int k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      point = (point << 6) | (next & 0x3F);
    }
    // Indexed by length: C0 80 decodes to 0, below the 0x80 that two bytes must reach, and is
    // refused as overlong.
    constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kSmallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
      return std::nullopt;
    }
    points.push_back(point);
    i += length;
  }
  return points;
}

bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The same white space as the client trims.
bool isSpace(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

std::optional<std::string_view> keyProblem(std::string_view key) {
  if (key.empty() || key.size() > kMaxKeyBytes) return message::kKeyLength;
  auto points = decodeUtf8(key);
  if (!points) return message::kKeyUtf8;
  for (char32_t c : *points) {
    if (isControl(c)) return message::kKeyControl;
  }
  // front() and back() exist, since a key that is not empty and decodes has at least one point.
  if (isSpace(points->front()) || isSpace(points->back())) return message::kKeySpace;
  return std::nullopt;
}

bool isValidEmail(std::string_view email) {
  if (email.size() > kMaxEmailBytes) return false;
  auto points = decodeUtf8(email);
  if (!points) return false;
  for (char32_t c : *points) {
    if (isControl(c) || isSpace(c)) return false;
  }
  // The last "@" counts and needs a byte on either side; an empty email fails here, as none is
  // found.
  auto at = email.rfind('@');
  return at != std::string_view::npos && at > 0 && at + 1 < email.size();
}

std::string foldEmail(std::string_view email) {
  std::string folded(email);
  for (char& c : folded) {
    // Only ASCII letters change; the bytes of other characters lie outside this range.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

std::size_t characterCount(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

}  // namespace server
