// status of tracked folders: a line per folder, and one per file in it that
// is not up to date.
#include <string>
#include <vector>

#include "api/api.hpp"
#include "api/folder_view.hpp"
#include "api/folders.hpp"
#include "platform/file_mode.hpp"
#include "platform/json_object.hpp"
#include "platform/output.hpp"

namespace api {
namespace {

// A tab follows each padded column, so a key longer than 20 still stands apart from its state.
void line(const std::string& key, std::string_view state, const std::string& path) {
  writeOut(padRight(key, " ", 20) + "\t" + padRight(std::string(state), " ", 18) + "\t" + path + "\n");
}

// One side of the comparison as a nested object; the mode goes out as octal text and is left out
// when unknown.
void sideJson(JsonObjectWriter& entry, std::string_view name, const std::optional<std::string>& sha256,
              const std::optional<unsigned>& mode, const std::optional<std::string>& generation) {
  JsonObjectWriter side(entry.member(name));
  side.optionalText("sha256", sha256);
  if (mode) side.text("mode", octalModeText(*mode));
  side.optionalText("generation", generation);
}

void fileJson(std::string& out, const FolderFile& file, FolderFileState state) {
  const KeyFacts& facts = file.facts;
  JsonObjectWriter entry(out);
  entry.text("key", file.key);
  entry.text("state", folderStateName(state));
  entry.text("localPath", file.localPath);
  // Plain files get no kind. A side that does not exist cannot contradict the other: a link here
  // with nothing in the account is "link", while a link here against a file there is "mixed".
  if (file.localIsLink || file.accountIsLink) {
    entry.text("kind", (file.localIsLink || !facts.localExists) && (file.accountIsLink || !facts.inAccount)
                           ? "link"
                           : "mixed");
  }
  if (facts.localExists) sideJson(entry, "local", facts.localSha256, facts.localMode, std::nullopt);
  if (facts.inAccount)
    sideJson(entry, "account", facts.accountSha256, facts.accountMode, facts.accountGeneration);
  if (facts.lastSynced) sideJson(entry, "lastSynced", facts.lastSynced, facts.lastMode, facts.lastGeneration);
}

}  // namespace

// Appends one JSON array to out and returns whether anything differs; a folder gone from the
// account or unreadable here counts as a difference, skipped special files do not. With no tracked
// folders it appends "[]" and returns false.
bool appendFoldersJson(std::string& out, const config::configuration& conf,
                       const std::vector<AccountFile>& files) {
  SyncState state = loadSyncState();
  // One index serves all folders and is stored once after the loop: store() writes only entries
  // recorded since the load, so an index per folder would drop those of the others.
  FolderIndex index = FolderIndex::load();
  bool anyDiffers = false;
  out += '[';
  bool firstFolder = true;
  for (const config::ConfigurationConfig& entry : trackedFolders(conf)) {
    // The comma goes before each folder but the first, so the early continues below still leave a
    // well-formed array.
    if (!firstFolder) out += ',';
    firstFolder = false;
    JsonObjectWriter folder(out);
    folder.text("key", entry.Key);
    folder.text("path", entry.Path);
    if (!findAccountFile(files, entry.Key)) {
      folder.text("state", "goneFromAccount");
      anyDiffers = true;
      continue;
    }
    Result<FolderView> view =
        gatherFolder(conf.AccessToken, entry, files, state, index, folderMissingHere(entry));
    if (!view.ok()) {
      folder.text("state", "unreadableHere");
      anyDiffers = true;
      continue;
    }
    folder.text("state", "tracked");
    folder.text("localPath", view.value().localPath);
    // The array is built by hand in the text that member() hands back, so its closing bracket must
    // be added before the next member begins.
    std::string& list = folder.member("files");
    list += '[';
    bool firstFile = true;
    for (const FolderFile& file : view.value().files) {
      FolderFileState now = compareFolderFile(file.facts);
      // Neither side has the file any more, so it is no difference; this test must precede the
      // comma, or an empty element would be left.
      if (now == FolderFileState::goneFromBoth) continue;
      anyDiffers = anyDiffers || now != FolderFileState::upToDate;
      if (!firstFile) list += ',';
      firstFile = false;
      fileJson(list, file, now);
    }
    list += ']';
    std::string& skipped = folder.member("skipped");
    skipped += '[';
    for (std::size_t i = 0; i < view.value().skipped.size(); ++i) {
      if (i > 0) skipped += ',';
      // The folder's key already ends in "/", so "dots/" and "a/pipe" join to "dots/a/pipe".
      appendJsonQuoted(skipped, entry.Key + view.value().skipped[i]);
    }
    skipped += ']';
  }
  out += ']';
  // Only a help for the next run.
  index.store();
  return anyDiffers;
}

// The same comparison as appendFoldersJson, printed as lines; false means either no tracked
// folders or no differences.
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
    // Held back because the folder's line, with its count, is printed first. With three files up
    // to date, one changed and one gone from both, that line says 3 and one file line follows. The
    // pointers refer into view, so they hold only within this pass of the loop.
    std::vector<std::pair<const FolderFile*, FolderFileState>> changed;
    for (const FolderFile& file : view.value().files) {
      FolderFileState now = compareFolderFile(file.facts);
      if (now == FolderFileState::goneFromBoth) continue;
      if (now == FolderFileState::upToDate) ++upToDate;
      else changed.emplace_back(&file, now);
    }
    anyDiffers = anyDiffers || !changed.empty();
    line(entry.Key, "folder, " + std::to_string(upToDate) + " up to date", entry.Path);
    // Paths are shown under the folder's path as configured, not under the view's localPath.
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
