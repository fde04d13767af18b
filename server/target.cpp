/*
 * Takes the file key, and for version requests the version's text, out of a request target. Both
 * parsers remove the prefix and the query before percentDecode runs, and versionsTargetOf also
 * splits at slashes first, so an encoded "/" or "?" stays part of the key instead of separating.
 */
#include "server/target.hpp"

namespace server {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes every %XX (hex digits of either case); nullopt when a "%" is not
// followed by two hex digits. Nothing else changes: "+" stays "+".
std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text: "%4" has size 2, and 0 + 2 >= 2 refuses it before they
    // are read.
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hexValue(text[i + 1]);
    int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // For "%2F" this is 2 * 16 + 15 = 47, the byte of "/".
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<std::string> keyOfTarget(std::string_view target) {
  constexpr std::string_view kPrefix = "/files/";
  if (target.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view encoded = target.substr(kPrefix.size());
  // Without a "?" find gives npos, and substr then keeps everything.
  encoded = encoded.substr(0, encoded.find('?'));
  return percentDecode(encoded);
}

std::optional<VersionsTarget> versionsTargetOf(std::string_view target) {
  constexpr std::string_view kPrefix = "/files/";
  constexpr std::string_view kVersions = "/versions";
  if (target.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view rest = target.substr(kPrefix.size());
  rest = rest.substr(0, rest.find('?'));
  std::size_t slash = rest.find('/');
  if (slash == 0 || slash == std::string_view::npos) return std::nullopt;
  std::string_view encodedKey = rest.substr(0, slash);
  rest.remove_prefix(slash);
  if (rest.substr(0, kVersions.size()) != kVersions) return std::nullopt;
  rest.remove_prefix(kVersions.size());
  VersionsTarget parsed;
  if (!rest.empty()) {
    // After "/versions" nothing or one non-empty segment may follow: "/versions/3" gives "3",
    // while "/versions/", "/versions/3/4" and "/versionsX" are refused. The segment is kept as
    // undecoded text.
    if (rest[0] != '/' || rest.size() == 1 || rest.find('/', 1) != std::string_view::npos) return std::nullopt;
    parsed.version = std::string(rest.substr(1));
  }
  auto key = percentDecode(encodedKey);
  if (!key) return std::nullopt;
  parsed.key = std::move(*key);
  return parsed;
}

}  // namespace server
