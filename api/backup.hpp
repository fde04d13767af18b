// Backups of local edits: before a command replaces a local file whose
// content is neither the incoming content nor the content last synced, that
// content is kept in the state folder, under backups/KEY/ (the key
// percent-encoded as in the state file), in a file named by the UTC time of
// the backup to the nanosecond, such as 2026-12-20T08-11-00.123456789Z. The
// last 10 per key are kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/state.hpp"
#include "platform/error.hpp"

namespace api {

inline constexpr int kBackupsPerKey = 10;

// Keeps the file at `localPath` when a replacement by `incomingSha256` would
// lose an edit: when it exists and its content is neither that one nor the
// one of `lastSynced` (an unknown last sync counts as different). A file
// whose stamp is the recorded one is not read at all; any other is hashed
// and copied piece by piece, never whole in memory. Gives the backup's path,
// or nullopt when none was needed. A file that exists but cannot be read or
// kept is an error: the caller must not replace it then.
Result<std::optional<std::string>> keepLocalEdit(const std::string& key, const std::string& localPath,
                                                 const std::string& incomingSha256,
                                                 const std::optional<SyncRecord>& lastSynced);

// One kept backup of a key.
struct BackupFile {
  std::string path;
  std::string time;  // when it was made, in UTC: 2026-12-20T08:11:00.123456789Z
  std::int64_t size = 0;
};

// The key's backups, newest first; none when there is no folder for them.
std::vector<BackupFile> listBackups(const std::string& key);

}  // namespace api
