/*
 * Keeps one copy of a file list on disk: a format line, a scope line and a tag line, then the raw
 * body. Storing encodes and writes the whole file; loading reads it whole and decodes it, and a
 * failure on the way gives nullopt. One file serves every scope, so storing under one scope
 * replaces the copy of another.
 */
#include "api/file_list_cache.hpp"

#include <unistd.h>

#include "api/state.hpp"
#include "platform/local_files.hpp"
#include "platform/sha256.hpp"

namespace api {
namespace {

constexpr std::string_view kFirstLine = "vorly file list 1\n";

std::string cacheFilePath(const std::string& directory) { return directory + "/file-list"; }

// The text up to the next line feed, taken off `text`; nullopt when none.
std::optional<std::string_view> takeLine(std::string_view& text) {
  // Without a line feed `text` is left as it was.
  std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end + 1);
  return line;
}

}  // namespace

std::string encodeCachedFileList(const std::string& scope, const CachedFileList& list) {
  return std::string(kFirstLine) + scope + "\n" + list.etag + "\n" + list.body;
}

std::optional<CachedFileList> decodeCachedFileList(std::string_view text, const std::string& scope) {
  // substr stops at the end of a shorter text, so that compares unequal, and remove_prefix below
  // runs only when the whole line is there.
  if (text.substr(0, kFirstLine.size()) != kFirstLine) return std::nullopt;
  text.remove_prefix(kFirstLine.size());
  std::optional<std::string_view> storedScope = takeLine(text);
  if (!storedScope || *storedScope != scope) return std::nullopt;
  std::optional<std::string_view> etag = takeLine(text);
  if (!etag || etag->empty()) return std::nullopt;
  // What remains is the body, which may be empty or hold line feeds itself.
  return CachedFileList{std::string(*etag), std::string(text)};
}

std::string fileListScope(const std::string& serviceUrl, const std::string& token) {
  // The line feed keeps the parts distinct: without it "ab" + "c" and "a" + "bc" would give one
  // digest.
  return sha256Hex(serviceUrl + "\n" + token);
}

std::optional<CachedFileList> loadCachedFileList(const std::string& scope) {
  std::optional<std::string> directory = stateDirectory();
  if (!directory) return std::nullopt;
  Result<std::string> text = readWholeFile(cacheFilePath(*directory));
  if (!text.ok()) return std::nullopt;
  return decodeCachedFileList(text.value(), scope);
}

void storeCachedFileList(const std::string& scope, const CachedFileList& list) {
  // A tag that would break its line is not kept.
  if (list.etag.empty() || list.etag.find_first_of("\r\n") != std::string::npos) return dropCachedFileList();
  Result<std::string> directory = makeStateDirectory();
  if (!directory.ok()) return;
  (void)writeFileAtomically(cacheFilePath(directory.value()), encodeCachedFileList(scope, list), 0600).ok();
}

void dropCachedFileList() {
  std::optional<std::string> directory = stateDirectory();
  if (directory) ::unlink(cacheFilePath(*directory).c_str());
}

}  // namespace api
