/*
 * Writes a folder's links as text and reads them back, both directions going by the two constants
 * below, so changing either constant also stops manifests already stored from being read.
 */
#include "api/folder_manifest.hpp"

#include "platform/folder_walk.hpp"
#include "platform/percent.hpp"
#include "platform/text.hpp"

namespace api {
namespace {

constexpr std::string_view kFirstLine = "vorly folder 1";
constexpr std::string_view kLinkWord = "link ";

}  // namespace

std::string encodeFolderManifest(const FolderManifest& manifest) {
  std::string text = std::string(kFirstLine) + "\n";
  // The map runs in path order, so equal manifests give identical text; a link "a b" to "c"
  // becomes "link a%20b c", leaving one bare space as the separator.
  for (const auto& [path, target] : manifest.links) {
    text += std::string(kLinkWord) + percentEncode(path, "/") + " " + percentEncode(target, "/") + "\n";
  }
  return text;
}

std::optional<FolderManifest> decodeFolderManifest(std::string_view text) {
  FolderManifest manifest;
  if (takeLine(text) != kFirstLine) return std::nullopt;
  while (!text.empty()) {
    std::string_view line = takeLine(text);
    // Lines of kinds this client does not know are for later versions.
    if (line.substr(0, kLinkWord.size()) != kLinkWord) continue;
    line.remove_prefix(kLinkWord.size());
    std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    std::optional<std::string> path = percentDecode(line.substr(0, space));
    std::optional<std::string> target = percentDecode(line.substr(space + 1));
    // One malformed link rejects the whole manifest rather than returning part of it.
    if (!path || !target || !isFolderRelativePath(*path)) return std::nullopt;
    // A path given twice keeps its last target.
    manifest.links[*path] = *target;
  }
  return manifest;
}

}  // namespace api
