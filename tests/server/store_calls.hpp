// Short calls of the Store interface for tests that fill a store: a file
// added or replaced from text (spooled in memory, or in the system's
// temporary folder when large), no quota and versions kept as the service
// keeps them by default; content read back as text.
#pragma once

#include <cstdlib>
#include <string>

#include "server/store/store.hpp"
#include "tests/server/spooled.hpp"

namespace server_testing {

inline constexpr int kDefaultKeptVersions = 10;
inline constexpr std::size_t kManySessions = 1000;

// Where spools of tests put what is past memory.
inline std::string spoolFolder() {
  const char* folder = std::getenv("TMPDIR");
  return folder && *folder ? folder : "/tmp";
}

inline Result<server::Outcome> addFileFromText(server::Store& store, server::AccountId account,
                                               const std::string& key, const std::string& defaultPath,
                                               const std::string& content) {
  return store.addFileVersion(account, key, defaultPath, {*spoolOf(spoolFolder(), content), {}}, {});
}

inline Result<server::Outcome> replaceFileFromText(server::Store& store, server::AccountId account,
                                           const std::string& key, const std::string& content,
                                           int keepVersions = kDefaultKeptVersions) {
  return store.replaceFileVersion(account, key, {*spoolOf(spoolFolder(), content), {}}, {}, keepVersions, {});
}

}  // namespace server_testing
