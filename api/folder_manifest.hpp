// A tracked folder's definition in the account: the key PREFIX/ (the
// folder's prefix and a "/") whose default path is the folder's path and
// whose content is the manifest: a first line "vorly folder 1", then one
// line per symbolic link in the folder, "link REL TARGET", both
// percent-encoded ("/" kept) so that any bytes fit. The files of the folder
// are the ordinary keys PREFIX/REL; its excludes are its .vorlyignore file,
// which travels as one of them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace api {

struct FolderManifest {
  std::map<std::string, std::string> links;  // relative path -> target text
};

inline constexpr std::string_view kIgnoreFileName = ".vorlyignore";

// Pure: the manifest's text and back; nullopt for a text that is none.
std::string encodeFolderManifest(const FolderManifest& manifest);
std::optional<FolderManifest> decodeFolderManifest(std::string_view text);

// Whether a registry or account key names a tracked folder: it ends in "/".
inline bool isFolderKey(std::string_view key) { return key.size() > 1 && key.back() == '/'; }

}  // namespace api
