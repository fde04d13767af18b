// backups: the local edits that pull, sync and restore kept of a key, and
// one of them written back to the local file.
#include <string>
#include <vector>

#include "api/account_files.hpp"
#include "api/api.hpp"
#include "api/backup.hpp"
#include "api/sync.hpp"
#include "api/sync_steps.hpp"
#include "config/config.hpp"
#include "platform/local_files.hpp"
#include "platform/output.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"

namespace api {

// Numbers the backups from 1 in the order listBackups gives, newest first. RestoreBackup lists
// them anew and counts the same way, so a number holds only until another backup is made: 1 then
// becomes 2.
Status Backups(const std::string& key) {
  std::vector<BackupFile> backups = listBackups(key);
  if (backups.empty()) {
    writeOut("No backups of " + key + " are kept on this machine.\n");
    return Status::success();
  }
  writeOut("Backups of " + key + ", newest first:\n");
  // The size column is at least 14 wide and leaves two spaces after the longest size, so the paths
  // line up: a size text of 13 characters widens it to 15.
  std::size_t sizeWidth = 14;
  for (const BackupFile& backup : backups) sizeWidth = std::max(sizeWidth, readableSize(backup.size).size() + 2);
  for (std::size_t i = 0; i < backups.size(); ++i) {
    const BackupFile& backup = backups[i];
    writeOut(padRight(std::to_string(i + 1), " ", 4) + backup.time + "  " +
             padRight(readableSize(backup.size), " ", sizeWidth) + backup.path + "\n");
  }
  writeOut("'vorly restore -k " + key + " -b N' writes backup N back to the local file.\n");
  return Status::success();
}

// Everything that can be refused is checked before the local file is touched: the configuration,
// the key being tracked, the number, the path and the backup's own content.
Status RestoreBackup(const std::string& key, std::int64_t number) {
  Result<config::configuration> loaded = config::Load();
  if (!loaded.ok()) return loaded.error();
  Result<config::ConfigurationConfig> entry = trackedEntry(loaded.value(), key);
  if (!entry.ok()) return entry.error();
  std::vector<BackupFile> backups = listBackups(key);
  // Zero must be refused here, as the list is indexed by number - 1. With no backups, every number
  // is refused.
  if (number < 1 || static_cast<std::size_t>(number) > backups.size()) {
    return Error{"No backup " + std::to_string(number) + " of " + key + "; 'vorly backups -k " + key +
                 "' lists them."};
  }
  const std::string& recorded = entry.value().Path;
  Result<std::string> target = expandHome(recorded);
  if (!target.ok()) return Error{key + " is a known key but " + recorded + " cannot be written."};
  // Read whole before the write, since keeping the replaced content adds a backup and only a
  // limited number per key stay.
  Result<std::string> content = readWholeFile(backups[number - 1].path);
  if (!content.ok()) return content.error();
  // The content it replaces is kept in its turn, unless it is the last synced.
  Result<std::optional<std::string>> kept =
      writeIncoming(key, target.value(), content.value(), std::nullopt, std::nullopt);
  if (!kept.ok()) return kept.error();
  writeOut("Restored backup " + std::to_string(number) + " of " + key + " (" + backups[number - 1].time +
           ") to " + recorded + ".\n");
  if (kept.value()) writeOut("The content it replaced is kept in " + *kept.value() + ".\n");
  return Status::success();
}

}  // namespace api
