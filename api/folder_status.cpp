// status of tracked folders: a line per folder, and one per file in it that
// is not up to date.
#include <string>
#include <vector>

#include "api/api.hpp"
#include "api/folder_view.hpp"
#include "api/folders.hpp"
#include "platform/output.hpp"

namespace api {
namespace {

void line(const std::string& key, std::string_view state, const std::string& path) {
  writeOut(padRight(key, " ", 20) + "\t" + padRight(std::string(state), " ", 18) + "\t" + path + "\n");
}

}  // namespace

bool showFolderStatus(const config::configuration& conf, const std::vector<AccountFile>& files) {
  std::vector<config::ConfigurationConfig> folders = trackedFolders(conf);
  if (folders.empty()) return false;
  bool anyDiffers = false;
  SyncState state = loadSyncState();
  FolderIndex index = FolderIndex::load();
  for (const config::ConfigurationConfig& entry : folders) {
    if (!findAccountFile(files, entry.Key)) {
      line(entry.Key, "gone from account", entry.Path);
      anyDiffers = true;
      continue;
    }
    Result<FolderView> view =
        gatherFolder(conf.AccessToken, entry, files, state, index, folderMissingHere(entry));
    if (!view.ok()) {
      line(entry.Key, "unreadable here", entry.Path);
      anyDiffers = true;
      continue;
    }
    std::size_t upToDate = 0;
    std::vector<std::pair<const FolderFile*, FolderFileState>> changed;
    for (const FolderFile& file : view.value().files) {
      FolderFileState now = compareFolderFile(file.facts);
      if (now == FolderFileState::goneFromBoth) continue;
      if (now == FolderFileState::upToDate) ++upToDate;
      else changed.emplace_back(&file, now);
    }
    anyDiffers = anyDiffers || !changed.empty();
    line(entry.Key, "folder, " + std::to_string(upToDate) + " up to date", entry.Path);
    for (const auto& [file, now] : changed)
      line(file->key, folderStateText(now), entry.Path + "/" + file->relativePath);
    for (const std::string& rel : view.value().skipped)
      line(entry.Key + rel, "skipped (special)", entry.Path + "/" + rel);
  }
  // Only a help for the next run.
  index.store();
  return anyDiffers;
}

}  // namespace api
