/*
 * Both functions cut the target at "?" and "/" while it is still encoded and decode the key last;
 * decoding first would turn a "%2F" inside a key into a separator.
 */
#include "server/service/target.hpp"

#include "platform/percent.hpp"

namespace server {

std::optional<std::string> keyOfTarget(std::string_view target) {
  constexpr std::string_view kPrefix = "/files/";
  if (target.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view encoded = target.substr(kPrefix.size());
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
  // A slash at 0 means an empty key; no slash means nothing follows the key.
  if (slash == 0 || slash == std::string_view::npos) return std::nullopt;
  std::string_view encodedKey = rest.substr(0, slash);
  rest.remove_prefix(slash);
  if (rest.substr(0, kVersions.size()) != kVersions) return std::nullopt;
  rest.remove_prefix(kVersions.size());
  VersionsTarget parsed;
  if (!rest.empty()) {
    // The prefix test above also lets "/versionsX" through; its remaining "X" fails here, as do
    // "/" alone and "/1/2".
    bool oneSegment = rest[0] == '/' && rest.size() > 1 && rest.find('/', 1) == std::string_view::npos;
    if (!oneSegment) return std::nullopt;
    parsed.version = std::string(rest.substr(1));
  }
  auto key = percentDecode(encodedKey);
  if (!key) return std::nullopt;
  parsed.key = std::move(*key);
  return parsed;
}

}  // namespace server
