// Tracked folders: a folder whose every file is a key PREFIX/REL of the
// account, kept whole by sync and shown by status, and the commands that
// begin and end tracking it here (track, untrack). See folder_manifest.hpp
// for how a folder is defined in the account.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/account_files.hpp"
#include "config/config.hpp"
#include "platform/error.hpp"

namespace api {

// What a sync did with the files of the tracked folders, to be added to
// its summary.
struct FolderCounts {
  int pulled = 0, pushed = 0, upToDate = 0, conflicts = 0, failed = 0, gone = 0;
};

// Syncs every folder of the registry with the account, writing a line for
// each file it acts on or cannot, and one per folder; with
// `reportEmptyFolders`, also one per folder below that holds no file.
FolderCounts syncFolders(const config::configuration& conf, const std::vector<AccountFile>& files,
                         bool dryRun, bool reportEmptyFolders = false);

// status's lines for the folders: one per folder, one per file not up to
// date. Whether any file or folder is not up to date.
bool showFolderStatus(const config::configuration& conf, const std::vector<AccountFile>& files);

// status --json's member "folders", its value written at the end of `out`:
// an array of the tracked folders with each file's state and sides. Whether
// any file or folder is not up to date.
bool appendFoldersJson(std::string& out, const config::configuration& conf,
                       const std::vector<AccountFile>& files);

// Tracks the folder `folder` under the key prefix `prefix` here: defines it
// in the account when it is new there (or takes the account's definition,
// with its default path when `folder` is empty), records it in the registry
// and syncs it.
Status Track(const std::string& prefix, const std::string& folder);

// Stops tracking the folder here; its files and the account stay.
Status Untrack(const std::string& prefix);

// sync -a's step for an account's folder not tracked here: appends it to
// `conf` at its default path (below the home folder only) for the folder
// sync to bring its files, and writes its report line; false, with the
// line saying why, when it cannot be taken.
bool takeFolder(config::configuration& conf, const AccountFile& folder);

}  // namespace api
