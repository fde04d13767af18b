// The commands that compare this machine with the account and reconcile
// them, so that no edit is lost silently: status, diff, sync, history and
// restore. Each writes its own report to standard output and returns success
// or one error, as the other operations do.
#pragma once

#include <cstdint>
#include <string>

#include "platform/error.hpp"

namespace api {

// One line per tracked key with its state and local path, then the
// account's keys that this machine does not track. Gives whether any
// tracked key is not up to date. With `json`, the one JSON object of
// statusJson instead.
Result<bool> SyncStatus(bool json = false);

// The account's copy of the key against the local file, through diff -u
// (coloured with `colour`); the content is not fetched when the account's
// digest is the local file's. Gives whether the two differ.
Result<bool> Diff(const std::string& key, bool colour);

// What a sync found: whether any key conflicted or failed.
struct SyncOutcome {
  bool conflicts = false;
  bool failed = false;
};

// Brings every tracked key up to date where only one side changed since the
// last sync; with `takeNewKeys`, also takes the account's keys that this
// machine does not track at their default paths (takeUntracked); with
// `dryRun`, only says what it would do.
Result<SyncOutcome> Sync(bool dryRun, bool takeNewKeys = false);

// The account's kept versions of the key, newest first; with `json`, as
// one JSON object.
Status History(const std::string& key, bool json = false);

// The key's backups on this machine, newest first, numbered from 1.
Status Backups(const std::string& key);

// Writes backup `number` (as Backups numbers it) to the local file, keeping
// the content it replaces as a backup in its turn; the account is unchanged.
Status RestoreBackup(const std::string& key, std::int64_t number);

// Writes version `version` of the key to the local file; the account is unchanged.
Status Restore(const std::string& key, std::int64_t version);

}  // namespace api
