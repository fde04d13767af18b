// Short calls of the Store interface for tests that fill a store: a file
// added or replaced with its digest, no quota and versions kept as the
// service keeps them by default.
#pragma once

#include <string>

#include "platform/sha256.hpp"
#include "server/store.hpp"

namespace server_testing {

inline constexpr int kDefaultKeptVersions = 10;
inline constexpr std::size_t kManySessions = 1000;

inline Result<server::Outcome> addFile(server::Store& store, server::AccountId account,
                                       const std::string& key, const std::string& defaultPath,
                                       const std::string& content) {
  return store.addFileVersion(account, key, defaultPath, server::NewContent{content, sha256Hex(content), {}},
                              {});
}

inline Result<server::Outcome> replaceFile(server::Store& store, server::AccountId account,
                                           const std::string& key, const std::string& content,
                                           int keepVersions = kDefaultKeptVersions) {
  return store.replaceFileVersion(account, key, server::NewContent{content, sha256Hex(content), {}}, {},
                                  keepVersions, {});
}

}  // namespace server_testing
