// The steps that add, push, pull and the newer commands share to keep this
// machine's sync state: the permission bits that travel in "File-Mode", the
// mode of a file that arrives new, and what is recorded once content has
// been sent or received.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "api/api.hpp"
#include "api/backup.hpp"
#include "api/state.hpp"
#include "platform/file_mode.hpp"
#include "platform/sha256.hpp"

namespace api {

// Sets "File-Mode" to the file's permission bits, when they can be read.
inline void addFileMode(Headers& headers, const std::string& path) {
  if (std::optional<unsigned> bits = permissionBits(path)) headers["File-Mode"] = octalModeText(*bits);
}

// The bits of an answer's "File-Mode" header; nullopt when it has none or
// one that names no permission bits.
inline std::optional<unsigned> fileModeOf(const Answer& answer) {
  std::optional<std::string> text = answer.header("File-Mode");
  return text ? parseOctalMode(*text) : std::nullopt;
}

// A file that arrives new gets the account's bits, or 0644 when the account
// has none (the file-creation mask applies to both).
inline mode_t newFileMode(std::optional<unsigned> accountMode) {
  return static_cast<mode_t>(accountMode ? *accountMode : 0644);
}

// Records content as the last one synced for the key: with `mode` when the
// account gave one, otherwise with the local file's bits.
inline void recordContent(const std::string& key, const std::string& sha256, const std::string& localPath,
                          std::optional<unsigned> mode) {
  recordSynced(key, SyncRecord{sha256, mode ? mode : permissionBits(localPath)});
}

// keepLocalEdit against the key's last synced digest in the state file.
inline Result<std::optional<std::string>> keepLocalEditOf(const std::string& key,
                                                          const std::string& localPath,
                                                          const std::string& incomingSha256) {
  std::optional<SyncRecord> last = lastSynced(loadSyncState(), key);
  return keepLocalEdit(key, localPath, incomingSha256,
                       last ? std::optional<std::string>(last->sha256) : std::nullopt);
}

// Writes content that arrived for the key over the local file at `target`:
// the folders above it made, a local edit kept first (keepLocalEditOf), a new
// file made with newFileMode(accountMode). Gives the backup's path, if one
// was made. The sync state is left to the caller.
Result<std::optional<std::string>> writeIncoming(const std::string& key, const std::string& target,
                                                 const std::string& content,
                                                 std::optional<unsigned> accountMode);

}  // namespace api
