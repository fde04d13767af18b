// status: where each tracked key stands, from one request for the file list.
#include <string>
#include <vector>

#include "api/account_files.hpp"
#include "api/api.hpp"
#include "api/folder_view.hpp"
#include "api/folders.hpp"
#include "api/status_json.hpp"
#include "api/sync.hpp"
#include "config/config.hpp"
#include "platform/output.hpp"

namespace api {
namespace {

// Printed at most once, after the lists, however many keys stand at 'differs'.
constexpr std::string_view kNoRecordNote =
    "\n'differs': this machine has no record of the last sync of these keys, so only the local file and the "
    "account's copy were compared. 'vorly diff -k KEY' shows how they differ.\n";
constexpr std::string_view kGoneNote =
    "\n'gone from account': 'vorly forget -k KEY' stops tracking such a key here and leaves its file alone.\n";

}  // namespace

// True when something is out of step: a tracked key that is not upToDate, or a folder that
// differs. Account files not tracked here are listed but do not count. An error of
// loadAccountView() goes back before any output here.
Result<bool> SyncStatus(bool json) {
  SharedConnection connection;
  Result<AccountView> view = loadAccountView();
  if (!view.ok()) return view.error();
  const std::vector<TrackedKey>& tracked = view.value().tracked;
  if (json) {
    bool foldersDiffer = false;
    writeOut(statusJson(view.value(), foldersDiffer));
    // The whole document is written by now, so the first key that is not up to date settles the
    // result; with none, the folders decide.
    for (const TrackedKey& key : tracked) {
      if (compareKey(key.facts) != KeyState::upToDate) return true;
    }
    return foldersDiffer;
  }
  std::vector<const AccountFile*> untracked = untrackedFiles(view.value().conf, view.value().files);

  // A machine that tracks folders but no single keys does not get the message below.
  bool folders = !trackedFolders(view.value().conf).empty();
  if (tracked.empty() && !folders) writeOut("No files are tracked on this machine.\n");
  bool withoutRecord = false, anyDiffers = false, anyGone = false;
  for (const TrackedKey& key : tracked) {
    KeyState state = compareKey(key.facts);
    withoutRecord = withoutRecord || state == KeyState::differs;
    anyGone = anyGone || state == KeyState::goneFromAccount;
    anyDiffers = anyDiffers || state != KeyState::upToDate;
    writeOut(padRight(key.entry.Key, " ", 20) + "\t" + padRight(std::string(stateText(state)), " ", 18) +
             "\t" + key.entry.Path + "\n");
  }
  // Called on the left of || so that the folders are shown even when a key already differs; the
  // other way round they would be skipped.
  anyDiffers = showFolderStatus(view.value().conf, view.value().files) || anyDiffers;
  if (!untracked.empty()) {
    writeOut("\nIn the account, not tracked here ('vorly update' registers them):\n");
    for (const AccountFile* file : untracked) {
      writeOut(padRight(file->key, " ", 20) + "\t(default: " + file->defaultPath + ")\n");
    }
  }
  if (withoutRecord) writeOut(kNoRecordNote);
  if (anyGone) writeOut(kGoneNote);
  return anyDiffers;
}

}  // namespace api
