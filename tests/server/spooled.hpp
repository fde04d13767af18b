// Spools made from and read back into text, for tests of the store.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "server/base/spool.hpp"

namespace server_testing {

// A spool holding `content`, in memory or (when large) in a file in `folder`.
inline std::unique_ptr<server::Spool> spoolOf(const std::string& folder, const std::string& content) {
  auto spool = std::make_unique<server::Spool>(folder);
  EXPECT_TRUE(spool->append(content).ok());
  return spool;
}

// Everything a spool holds.
inline std::string contentOf(const server::Spool& spool) {
  std::string content(spool.size(), '\0');
  std::size_t at = 0;
  while (at < content.size()) {
    auto read = spool.readAt(at, content.data() + at, content.size() - at);
    if (!read.ok() || read.value() == 0) break;
    at += read.value();
  }
  return content.substr(0, at);
}

// The files in `folder` that this process has open, other than a SQLite
// store's own: spools have no name, but their descriptors still point there.
inline int filesOpenIn(const std::string& folder) {
  int open = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && target.rfind(folder + "/", 0) == 0 && target.find("vorly.db") == std::string::npos) ++open;
  }
  return open;
}

}  // namespace server_testing
