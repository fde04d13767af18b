// The account's file list as status and sync last read it, with the tag the
// service named it by, kept in the state folder (file "file-list", mode
// 0600) for the service URL and login it came from, so that the next
// request can ask whether it changed and reuse it when not. The copy only
// helps: one missing, unreadable or unwritable is no error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace api {

struct CachedFileList {
  std::string etag;  // as the service gave it
  std::string body;  // the list's body, as it came
};

// Pure: the copy as the file holds it, for `scope` (which names the service
// URL and the login), and read back; nullopt for a text that is no copy or
// one of another scope.
std::string encodeCachedFileList(const std::string& scope, const CachedFileList& list);
std::optional<CachedFileList> decodeCachedFileList(std::string_view text, const std::string& scope);

// The scope of the service URL and access token: a digest, so that the file
// holds neither the token nor anything that tells it.
std::string fileListScope(const std::string& serviceUrl, const std::string& token);

std::optional<CachedFileList> loadCachedFileList(const std::string& scope);
// Replaces the copy; failures are ignored.
void storeCachedFileList(const std::string& scope, const CachedFileList& list);
// Removes the copy, when the service named no list.
void dropCachedFileList();

}  // namespace api
