// Changes to what this machine tracks that leave the account alone: a key
// forgotten here, and the account's keys that this machine does not track
// taken at their default paths (sync -a).
#pragma once

#include <functional>
#include <string>

#include "api/account_files.hpp"
#include "api/sync_report.hpp"
#include "config/config.hpp"
#include "platform/error.hpp"

namespace api {

// What became of a key that sync -a took.
enum class TakenKey {
  taken,     // written at its default path and tracked
  same,      // tracked: the file there held its content already
  conflict,  // left alone: the file there holds other content (tracked all
             // the same), the default path is outside the home folder or
             // tracked for another key
  failed,
};

// Takes the untracked key `file` at its default path, below the home folder
// only, writing its content where nothing is yet (staged with the run's other
// files); appends it to `conf` (to be stored by the caller) and records its
// sync. Its report line goes to `lines`, and what became of it to `counted`,
// once its file is in place (a copy of it waits for that). With `dryRun`,
// only says what it would do.
void takeUntracked(const std::string& token, config::configuration& conf, const AccountFile& file,
                   bool dryRun, SyncReport& lines, const std::function<void(TakenKey)>& counted);

// Stops tracking the key on this machine: its registry entry and its record
// of the last sync go; the local file and the account's copy stay as they
// are. Gives the path that was recorded for the key.
Result<std::string> Forget(const std::string& key);

}  // namespace api
