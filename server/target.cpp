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
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hexValue(text[i + 1]);
    int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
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
  encoded = encoded.substr(0, encoded.find('?'));
  return percentDecode(encoded);
}

}  // namespace server
