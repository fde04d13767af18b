// sync: every tracked key brought up to date both ways where only one side
// changed since the last sync; a key changed on both sides is never touched.
#include "api/sync.hpp"

#include <functional>
#include <string>
#include <vector>

#include "api/account_files.hpp"
#include "api/api.hpp"
#include "api/encrypted_content.hpp"
#include "api/encryption.hpp"
#include "api/folder_manifest.hpp"
#include "api/folders.hpp"
#include "api/sync_report.hpp"
#include "api/sync_steps.hpp"
#include "api/tracking.hpp"
#include "config/config.hpp"
#include "platform/file_mode.hpp"
#include "platform/local_files.hpp"
#include "platform/output.hpp"
#include "platform/text.hpp"

namespace api {
namespace {

struct Tally {
  int pulled = 0, pushed = 0, upToDate = 0, conflicts = 0, failed = 0, gone = 0, untracked = 0;
};

// What a pull tells once its file is placed or not: the line's ending and
// the count it goes to.
using PullDone = std::function<void(Result<std::optional<std::string>>, bool leftAlone)>;

// The account's copy staged over the local file, a local edit kept first;
// `done` is told the backup's path, if one was made, once the file is in
// place. The account's permission bits come along unless the local file's
// were changed here.
Status pullKey(const std::string& token, const TrackedKey& key, PullDone done) {
  if (key.localPath.empty()) return Error{key.entry.Path + " cannot be expanded"};
  Headers headers = {{"Key", key.entry.Key}};
  Result<Answer> answer =
      authenticatedRequest(token, "GET", fileEndpointOf(key.entry.Key), &headers, std::nullopt);
  if (!answer.ok()) return answer.error();
  Result<std::string> plain = plainContentOf(token, key.entry.Key, std::move(answer.value().body));
  if (!plain.ok()) return plain.error();
  const std::string& content = plain.value();
  std::optional<unsigned> accountMode = fileModeOf(answer.value());
  std::optional<std::string> generation = generationOf(answer.value());
  if (!generation) generation = key.facts.accountGeneration;
  std::optional<std::string> storedSha256 = key.accountFile ? key.accountFile->storedSha256 : std::nullopt;
  auto placed = [name = key.entry.Key, path = key.localPath, facts = key.facts, accountMode, generation,
                 storedSha256, sha256 = sha256Hex(content),
                 done = std::move(done)](IncomingPlacement placement) {
    if (placement.placement != Placement::placed)
      return done(placement.status.error(), placement.placement == Placement::leftAlone);
    bool modeKeptHere = !facts.localMode || !facts.lastMode || facts.localMode == facts.lastMode;
    if (accountMode && facts.localExists && modeKeptHere && facts.localMode != accountMode) {
      if (Status set = setPermissionBits(path, *accountMode); !set.ok()) return done(set.error(), false);
    }
    // Taken now, after the renames: the stamp of the file as it stays.
    recordContent(name, path, Synced{sha256, accountMode, generation, settledStampOf(path)});
    if (storedSha256) rememberPlainDigest(*storedSha256, sha256);
    done(placement.backup, false);
  };
  return stageIncoming(key.entry.Key, key.localPath, content, accountMode, generation, std::move(placed));
}

// The local file pushed, on the condition that the account still has the
// copy this run saw: a change made elsewhere meanwhile is refused (412).
Status pushKey(const std::string& token, const TrackedKey& key) {
  // Taken before the read: a change made while the content travels then shows.
  std::optional<FileStamp> stamp = settledStampOf(key.localPath);
  Result<std::string> content = readWholeFile(key.localPath);
  if (!content.ok()) return content.error();
  // The tag of what the account stores: on an encrypted account the
  // ciphertext's, which the list gives.
  std::string tag = key.accountFile && key.accountFile->storedSha256 ? *key.accountFile->storedSha256
                                                                     : key.facts.accountSha256.value_or("");
  Headers headers = {{"Content-Type", "text/plain"}, {"If-Match", quotedTag(tag)}};
  addFileMode(headers, key.localPath);
  std::string sent = sha256Hex(content.value());
  std::optional<std::string> cipherSha256;
  Result<Answer> answer = sendWholeContent(token, "PUT", fileEndpointOf(key.entry.Key), headers,
                                           key.entry.Key, content.value(), cipherSha256);
  if (!answer.ok()) return answer.error();
  if (cipherSha256) rememberPlainDigest(*cipherSha256, sent);
  std::optional<std::string> generation = generationOf(answer.value());
  recordContent(key.entry.Key, key.localPath,
                Synced{sent, std::nullopt, generation ? generation : key.facts.accountGeneration, stamp});
  return Status::success();
}

// The account's permission bits set on the local file, whose content is the account's.
Status takeAccountMode(const TrackedKey& key) {
  const KeyFacts& facts = key.facts;
  if (Status set = setPermissionBits(key.localPath, *facts.accountMode); !set.ok()) return set;
  recordContent(
      key.entry.Key, key.localPath,
      Synced{*facts.localSha256, facts.accountMode, facts.accountGeneration, settledStampOf(key.localPath)});
  return Status::success();
}

// Acts on one key and says what happened. A pull says so once its file is in place.
void syncKey(const std::string& token, const TrackedKey& key, bool dryRun, Tally& tally, SyncReport& lines) {
  auto report = [&lines](const std::string& key, const std::string& what) { lines.say(key, what); };
  const std::string& name = key.entry.Key;
  const KeyFacts& facts = key.facts;
  KeyState state = compareKey(facts);
  switch (state) {
    case KeyState::upToDate:
      // Both sides agree: that is the last sync now, whatever was recorded.
      if (!dryRun &&
          (facts.lastSynced != facts.localSha256 || facts.lastGeneration != facts.accountGeneration)) {
        recordContent(name, key.localPath,
                      Synced{*facts.localSha256, facts.accountMode, facts.accountGeneration,
                             settledStampOf(key.localPath)});
      }
      ++tally.upToDate;
      return report(name, "up to date");
    case KeyState::changedInAccount:
    case KeyState::missingHere: {
      if (dryRun) {
        ++tally.pulled;
        return report(name, "would pull");
      }
      std::size_t place = lines.hold();
      auto pulled = [&tally, &lines, place, name](Result<std::optional<std::string>> backup, bool leftAlone) {
        if (leftAlone) {
          ++tally.conflicts;
          return lines.fill(
              place, name,
              "conflict: changed here while the account's copy was on its way; " + conflictAdvice(name));
        }
        if (!backup.ok()) {
          ++tally.failed;
          return lines.fill(place, name, "not pulled: " + backup.error().text);
        }
        ++tally.pulled;
        // A backup only when the local file changed after this run had looked at it.
        if (backup.value())
          return lines.fill(place, name, "pulled; the local edit it replaced is kept in " + *backup.value());
        lines.fill(place, name, "pulled");
      };
      if (Status staged = pullKey(token, key, pulled); !staged.ok()) pulled(staged.error(), false);
      return;
    }
    case KeyState::changedHere:
    case KeyState::modeChangedHere: {
      std::string what =
          state == KeyState::modeChangedHere ? " the mode " + octalModeText(*facts.localMode) : "";
      if (dryRun) {
        ++tally.pushed;
        return report(name, "would push" + what);
      }
      if (Status failed = pushKey(token, key); !failed.ok()) {
        ++tally.failed;
        return report(name, "not pushed: " + failed.error().text);
      }
      ++tally.pushed;
      return report(name, "pushed" + what);
    }
    case KeyState::modeChangedInAccount: {
      std::string what = " the mode " + octalModeText(*facts.accountMode);
      if (dryRun) {
        ++tally.pulled;
        return report(name, "would pull" + what);
      }
      if (Status failed = takeAccountMode(key); !failed.ok()) {
        ++tally.failed;
        return report(name, "not pulled: " + failed.error().text);
      }
      ++tally.pulled;
      return report(name, "pulled" + what);
    }
    case KeyState::changedOnBoth:
      ++tally.conflicts;
      return report(name, "conflict: changed here and in the account; " + conflictAdvice(name));
    case KeyState::differs:
      ++tally.conflicts;
      return report(name, "conflict: differs from the account, and no last sync is known here; " +
                              conflictAdvice(name));
    case KeyState::readdedInAccount:
      ++tally.conflicts;
      return report(name, "conflict: removed from the account and added again since the last sync here; " +
                              conflictAdvice(name));
    case KeyState::unreadableHere:
      ++tally.failed;
      return report(name, "not synced: " + key.entry.Path + " cannot be read");
    case KeyState::goneFromAccount:
      ++tally.gone;
      return report(name, "gone from account; 'vorly forget -k " + name + "' stops tracking it here");
  }
}

std::string summary(const Tally& tally, bool dryRun) {
  auto count = [](int n, const char* what) { return std::to_string(n) + " " + what; };
  std::string text =
      dryRun ? "Would sync: " + count(tally.pulled, "to pull, ") + count(tally.pushed, "to push, ")
             : "Synced: " + count(tally.pulled, "pulled, ") + count(tally.pushed, "pushed, ");
  text += count(tally.upToDate, "up to date, ") +
          count(tally.conflicts, tally.conflicts == 1 ? "conflict, " : "conflicts, ") +
          count(tally.failed, "failed, ") + count(tally.gone, "gone from account, ") +
          count(tally.untracked, "not tracked here.\n");
  return text;
}

// Counts what became of a key that sync -a took.
void count(TakenKey taken, Tally& tally) {
  switch (taken) {
    case TakenKey::taken: ++tally.pulled; return;
    case TakenKey::same: ++tally.upToDate; return;
    case TakenKey::conflict: ++tally.conflicts; return;
    case TakenKey::failed: ++tally.failed; return;
  }
}

}  // namespace

Result<SyncOutcome> Sync(bool dryRun, bool takeNewKeys) {
  SharedConnection connection;  // one connection for all the run's requests
  Tally tally;
  SyncReport lines;  // before the batch: its files, when placed, count and report here
  StateBatch batch;  // files placed together, folders flushed once, the state file written once
  Result<AccountView> view = loadAccountView(!dryRun);
  if (!view.ok()) return view.error();
  config::configuration& conf = view.value().conf;

  for (const TrackedKey& key : view.value().tracked) syncKey(conf.AccessToken, key, dryRun, tally, lines);
  bool tookAny = false;
  auto counted = [&tally](TakenKey taken) { count(taken, tally); };
  for (const AccountFile* file : untrackedFiles(conf, view.value().files)) {
    // A key listed twice is taken once.
    if (config::DotfileInfo(conf, file->key).ok()) continue;
    if (takeNewKeys) {
      tookAny = true;
      // A folder is taken whole: tracked at its path, its files synced below with the other folders'.
      if (isFolderKey(file->key)) {
        batch.placeFiles();  // its line after those before it
        if (!takeFolder(conf, *file)) ++tally.conflicts;
        continue;
      }
      takeUntracked(conf.AccessToken, conf, *file, dryRun, lines, counted);
      continue;
    }
    ++tally.untracked;
    lines.say(file->key, "in the account, not tracked here; 'vorly sync -a' takes it at its default path");
  }
  // The keys' lines are out before the folders'.
  batch.placeFiles();
  FolderCounts folders = syncFolders(conf, view.value().files, dryRun);
  tally.pulled += folders.pulled;
  tally.pushed += folders.pushed;
  tally.upToDate += folders.upToDate;
  tally.conflicts += folders.conflicts;
  tally.failed += folders.failed;
  tally.gone += folders.gone;
  // What was written is on disk, and recorded, before the run says it is done.
  batch.commit();
  writeOut(summary(tally, dryRun));
  if (tookAny && !dryRun) {
    if (Status stored = config::Store(conf); !stored.ok()) return stored.error();
  }
  return SyncOutcome{tally.conflicts > 0, tally.failed > 0};
}

}  // namespace api
