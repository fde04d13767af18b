/*
 * Keys and addresses are checked as code points, not bytes, so that control characters and white
 * space beyond ASCII are found too. The byte limit is tested before decoding, which bounds the
 * decoded list.
 */
#include "server/service/validation.hpp"

#include <vector>

#include "platform/ascii.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"
#include "server/http/reply.hpp"

namespace server {
namespace {

constexpr std::size_t kMaxKeyBytes = 255;
constexpr std::size_t kMaxEmailBytes = 254;

// The code points of valid UTF-8, or nullopt at the first invalid byte.
std::optional<std::vector<char32_t>> decodeUtf8Text(std::string_view text) {
  std::vector<char32_t> points;
  for (std::size_t i = 0; i < text.size();) {
    Utf8Char c = decodeUtf8(text, i);
    if (c.width == 0) return std::nullopt;
    points.push_back(c.codePoint);
    i += c.width;
  }
  return points;
}

// The ranges are C0, then DEL together with C1.
bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::optional<std::string_view> keyProblem(std::string_view key) {
  if (key.empty() || key.size() > kMaxKeyBytes) return message::kKeyLength;
  auto points = decodeUtf8Text(key);
  if (!points) return message::kKeyUtf8;
  for (char32_t c : *points) {
    if (isControl(c)) return message::kKeyControl;
  }
  // front and back need at least one code point, which the length check above ensures. White space
  // inside a key is allowed.
  if (isWhiteSpace(points->front()) || isWhiteSpace(points->back())) return message::kKeySpace;
  return std::nullopt;
}

bool isValidEmail(std::string_view email) {
  if (email.size() > kMaxEmailBytes) return false;
  auto points = decodeUtf8Text(email);
  if (!points) return false;
  for (char32_t c : *points) {
    if (isControl(c) || isWhiteSpace(c)) return false;
  }
  // The last "@" counts, so "a@b@c" passes, while "@b" and "a@" fail.
  auto at = email.rfind('@');
  return at != std::string_view::npos && at > 0 && at + 1 < email.size();
}

std::string foldEmail(std::string_view email) {
  std::string folded(email);
  for (char& c : folded) c = asciiLower(c);
  return folded;
}

std::size_t characterCount(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) {
    // Continuation bytes have the form 10xxxxxx and are skipped: "é" is C3 A9, and only C3 is
    // counted.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

}  // namespace server
