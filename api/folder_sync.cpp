// sync of tracked folders: each file of a folder brought up to date both
// ways, files new on either side added there, files removed on one side
// removed on the other (a local copy always kept in the backups), and a file
// changed on both sides left alone, as for single keys.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "api/api.hpp"
#include "api/backup.hpp"
#include "api/encrypted_content.hpp"
#include "api/encryption.hpp"
#include "api/folder_view.hpp"
#include "api/folders.hpp"
#include "api/send_file.hpp"
#include "api/sync_steps.hpp"
#include "crypto/content_stream.hpp"
#include "platform/file_mode.hpp"
#include "platform/local_files.hpp"
#include "platform/output.hpp"
#include "platform/paths.hpp"
#include "platform/sha256.hpp"

namespace api {
namespace {

void report(const std::string& key, const std::string& what) { writeOut(key + ": " + what + "\n"); }

// The stamp the state file recorded for the file, when it did.
std::optional<FileStamp> recordedStamp(const SyncState& state, const std::string& key) {
  auto found = state.records.find(key);
  return found == state.records.end() ? std::nullopt : found->second.stamp;
}

std::string quotedTag(const std::string& sha256) {
  std::string tag = "\"";
  tag += sha256;
  tag += '"';
  return tag;
}

std::string parentOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// The state file's records as a run changes them, and whether it did, so
// that a run that changed nothing does not write the file again.
struct StateEdits {
  SyncState& state;
  bool changed = false;

  void set(const std::string& key, SyncRecord record) {
    auto found = state.records.find(key);
    if (found != state.records.end() && found->second.sha256 == record.sha256 &&
        found->second.mode == record.mode && found->second.generation == record.generation &&
        found->second.stamp == record.stamp)
      return;
    state.records.insert_or_assign(key, std::move(record));
    changed = true;
  }
  void erase(const std::string& key) { changed = state.records.erase(key) > 0 || changed; }
};

// What one run does to one folder, kept until the end of the folder.
class FolderRun {
 public:
  FolderRun(const std::string& token, FolderView& view, StateEdits& state, FolderIndex& index, bool dryRun,
            FolderCounts& counts)
      : token_(token),
        view_(view),
        state_(state),
        index_(index),
        dryRun_(dryRun),
        counts_(counts),
        links_(view.accountManifest) {}

  void syncFile(const FolderFile& file);
  // Sends the manifest when links changed here; false when that failed.
  void finish();

 private:
  void act(const FolderFile& file, FolderFileState state);
  Status pull(const FolderFile& file, std::optional<std::string>& backup);
  Status push(const FolderFile& file, bool isNew);
  Status removeFromAccount(const FolderFile& file);
  Result<std::string> removeHere(const FolderFile& file);
  Status checkFoldersAbove(const FolderFile& file);
  void record(const FolderFile& file, const std::string& sha256, std::optional<unsigned> mode,
              std::optional<std::string> generation, std::optional<FileStamp> stamp) {
    state_.set(file.key, SyncRecord{sha256, mode, std::move(generation), stamp});
  }
  void failed(const FolderFile& file, const std::string& what, const Error& error) {
    ++counts_.failed;
    report(file.key, what + ": " + error.text);
  }

  const std::string& token_;
  FolderView& view_;
  StateEdits& state_;
  FolderIndex& index_;
  bool dryRun_;
  FolderCounts& counts_;
  FolderManifest links_;  // the account's links, as this run leaves them
  bool linksChanged_ = false;
};

// A path inside the folder must not pass through a link or a file: what
// arrives is written inside the folder or not at all.
Status FolderRun::checkFoldersAbove(const FolderFile& file) {
  std::string path = view_.localPath;
  const std::string& rel = file.relativePath;
  for (std::size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
    std::string above = path + "/" + rel.substr(0, slash);
    struct stat status;
    if (::lstat(above.c_str(), &status) != 0) return Status::success();  // made below
    if (!S_ISDIR(status.st_mode)) return Error{above + " is not a folder"};
  }
  return Status::success();
}

Status FolderRun::pull(const FolderFile& file, std::optional<std::string>& backup) {
  if (Status checked = checkFoldersAbove(file); !checked.ok()) return checked;
  std::string content, incoming;
  std::optional<unsigned> mode;
  std::optional<std::string> generation = file.facts.accountGeneration;
  if (file.accountIsLink) {
    incoming = linkDigest(file.accountLinkTarget);
  } else {
    Headers headers = {{"Key", file.key}};
    Result<Answer> answer =
        authenticatedRequest(token_, "GET", fileEndpointOf(file.key), &headers, std::nullopt);
    if (!answer.ok()) return answer.error();
    // Never written as it came when it came encrypted: decrypted, or not at all.
    Result<std::string> plain = plainContentOf(token_, file.key, std::move(answer.value().body));
    if (!plain.ok()) return plain.error();
    content = std::move(plain.value());
    if (heldDataKey() && file.accountFile && file.accountFile->sha256)
      rememberPlainDigest(*file.accountFile->sha256, sha256Hex(content));
    mode = fileModeOf(answer.value());
    if (std::optional<std::string> named = generationOf(answer.value())) generation = named;
    incoming = sha256Hex(content);
  }
  if (!file.localIsLink) {
    // The last sync counts only while it is of the account's file as it is now.
    std::optional<SyncRecord> last = lastSynced(state_.state, file.key);
    if (file.facts.readded()) last.reset();
    Result<std::optional<std::string>> kept = keepLocalEdit(file.key, file.localPath, incoming, last);
    if (!kept.ok()) return kept.error();
    backup = kept.value();
  }
  if (Status made = makeDirectories(parentOf(file.localPath)); !made.ok()) return made;
  // A link here is replaced, never written through: its target may lie outside the folder.
  if (file.localIsLink && ::unlink(file.localPath.c_str()) != 0 && errno != ENOENT)
    return Error{"unlink " + file.localPath + ": " + systemReason(errno)};
  if (file.accountIsLink) {
    std::string temporary = file.localPath + ".vorly-link";
    ::unlink(temporary.c_str());
    if (::symlink(file.accountLinkTarget.c_str(), temporary.c_str()) != 0)
      return Error{"symlink " + file.localPath + ": " + systemReason(errno)};
    if (::rename(temporary.c_str(), file.localPath.c_str()) != 0) {
      int error = errno;
      ::unlink(temporary.c_str());
      return Error{"rename " + file.localPath + ": " + systemReason(error)};
    }
    record(file, incoming, std::nullopt, std::nullopt, std::nullopt);
    return Status::success();
  }
  Status written = writeFileAtomically(file.localPath, content, newFileMode(mode), deferredFolderFlushes());
  if (!written.ok()) return written;
  record(file, incoming, mode ? mode : permissionBits(file.localPath), generation,
         settledStampOf(file.localPath));
  return Status::success();
}

Status FolderRun::push(const FolderFile& file, bool isNew) {
  if (file.localIsLink) {
    links_.links[file.relativePath] = file.localLinkTarget;
    linksChanged_ = true;
    if (file.accountFile) {
      Result<Answer> removed =
          authenticatedRequest(token_, "DELETE", fileEndpointOf(file.key), nullptr, std::nullopt);
      if (!removed.ok()) return removed.error();
    }
    record(file, linkDigest(file.localLinkTarget), std::nullopt, std::nullopt, std::nullopt);
    return Status::success();
  }
  // Taken before the read: a change made while the content travels then shows.
  std::optional<FileStamp> stamp = settledStampOf(file.localPath);
  // Sent as it is read, never whole in memory, and whole or not at all;
  // encrypted when the account's content is.
  Result<SizedFile> opened = SizedFile::open(file.localPath);
  if (!opened.ok()) return opened.error();
  SizedFile& content = opened.value();
  Headers headers = {{"Content-Type", "text/plain"}};
  addFileMode(headers, file.localPath);
  Result<Sent> sent = Error{""};
  if (isNew || !file.accountFile) {
    headers["Key"] = file.key;
    sent = sendFile(token_, "POST", "/files", headers, file.key, content, file.localPath,
                    view_.entry.Path + "/" + file.relativePath);
  } else {
    // The tag of what the account stores: on an encrypted account the ciphertext's, which the list gives.
    headers["If-Match"] = quotedTag(file.accountFile->sha256.value_or(file.facts.accountSha256.value_or("")));
    sent = sendFile(token_, "PUT", fileEndpointOf(file.key), headers, file.key, content, file.localPath,
                    std::nullopt);
  }
  if (content.failed()) return Error{"read " + file.localPath + ": the file changed while it was sent"};
  if (!sent.ok()) {
    if (sent.error().text.rfind("413", 0) == 0) index_.recordTooLarge(file.key, file.stamp);
    return sent.error();
  }
  if (file.accountIsLink) {
    links_.links.erase(file.relativePath);
    linksChanged_ = true;
  }
  std::optional<std::string> generation = sent.value().generation;
  record(file, sent.value().plainSha256, file.facts.localMode,
         generation ? generation : file.facts.accountGeneration, stamp);
  return Status::success();
}

Status FolderRun::removeFromAccount(const FolderFile& file) {
  if (file.accountIsLink) {
    links_.links.erase(file.relativePath);
    linksChanged_ = true;
  } else {
    Result<Answer> answer =
        authenticatedRequest(token_, "DELETE", fileEndpointOf(file.key), nullptr, std::nullopt);
    if (!answer.ok()) return answer.error();
  }
  state_.erase(file.key);
  return Status::success();
}

// The local file goes, a copy of a file's content kept first; so do the
// folders above it that it leaves empty.
Result<std::string> FolderRun::removeHere(const FolderFile& file) {
  std::string backup;
  if (!file.localIsLink) {
    // Kept whatever it holds: nothing of what the account removed is lost here.
    Result<std::optional<std::string>> kept = keepLocalEdit(file.key, file.localPath, "", std::nullopt);
    if (!kept.ok()) return kept.error();
    if (kept.value()) backup = *kept.value();
  }
  if (::unlink(file.localPath.c_str()) != 0 && errno != ENOENT)
    return Error{"unlink " + file.localPath + ": " + systemReason(errno)};
  for (std::string above = parentOf(file.localPath); above.size() > view_.localPath.size();
       above = parentOf(above)) {
    if (::rmdir(above.c_str()) != 0) break;
  }
  state_.erase(file.key);
  return backup;
}

void FolderRun::syncFile(const FolderFile& file) {
  FolderFileState state = compareFolderFile(file.facts);
  bool sendsHere = state == FolderFileState::newHere || state == FolderFileState::changedHere ||
                   state == FolderFileState::removedInAccountChangedHere;
  if (sendsHere && !file.localIsLink && index_.refusedAsTooLarge(file.key, file.stamp)) {
    // Told, and left out on purpose: no failure of this run.
    index_.recordTooLarge(file.key, file.stamp);
    return report(file.key, "skipped: the account refused it as too large; it is sent again once it changes");
  }
  act(file, state);
}

void FolderRun::act(const FolderFile& file, FolderFileState state) {
  const std::string& key = file.key;
  switch (state) {
    case FolderFileState::goneFromBoth:
      if (!dryRun_) state_.erase(key);
      return;
    case FolderFileState::upToDate:
      // Both sides agree: that is the last sync now, with the stamp that spares reading the file next time.
      if (!dryRun_ && (file.facts.lastSynced != file.facts.localSha256 || !file.facts.lastMode ||
                       (file.settledStamp && recordedStamp(state_.state, key) != file.settledStamp))) {
        record(file, *file.facts.localSha256, file.facts.localMode, file.facts.accountGeneration,
               file.settledStamp);
      }
      ++counts_.upToDate;
      return;
    case FolderFileState::newInAccount:
    case FolderFileState::changedInAccount:
    case FolderFileState::removedHereChangedInAccount: {
      ++counts_.pulled;
      std::string how = state == FolderFileState::removedHereChangedInAccount
                            ? "removed here but changed in the account; "
                            : "";
      if (dryRun_) return report(key, how + "would pull");
      std::optional<std::string> backup;
      if (Status pulled = pull(file, backup); !pulled.ok()) {
        --counts_.pulled;
        return failed(file, "not pulled", pulled.error());
      }
      if (backup) return report(key, how + "pulled; the local edit it replaced is kept in " + *backup);
      return report(key, how + "pulled");
    }
    case FolderFileState::newHere:
    case FolderFileState::changedHere:
    case FolderFileState::removedInAccountChangedHere: {
      bool isNew = state != FolderFileState::changedHere;
      std::string how = state == FolderFileState::removedInAccountChangedHere
                            ? "removed in the account but changed here; "
                            : "";
      std::string done = isNew ? "added" : "pushed";
      ++counts_.pushed;
      if (dryRun_) return report(key, how + "would be " + done);
      if (Status pushed = push(file, isNew); !pushed.ok()) {
        --counts_.pushed;
        return failed(file, "not " + done, pushed.error());
      }
      return report(key, how + done);
    }
    case FolderFileState::removedHere:
      ++counts_.pushed;
      if (dryRun_) return report(key, "removed here; would be removed from the account");
      if (Status removed = removeFromAccount(file); !removed.ok()) {
        --counts_.pushed;
        return failed(file, "removed here, not removed from the account", removed.error());
      }
      return report(key, "removed here; removed from the account");
    case FolderFileState::removedInAccount: {
      ++counts_.pulled;
      if (dryRun_) return report(key, "removed in the account; would be removed here");
      Result<std::string> removed = removeHere(file);
      if (!removed.ok()) {
        --counts_.pulled;
        return failed(file, "removed in the account, not removed here", removed.error());
      }
      if (removed.value().empty()) return report(key, "removed in the account; removed here");
      return report(key, "removed in the account; removed here, a copy kept in " + removed.value());
    }
    case FolderFileState::modeChangedInAccount: {
      ++counts_.pulled;
      std::string bits = octalModeText(file.facts.accountMode.value_or(0644));
      if (dryRun_) return report(key, "would take the account's mode " + bits);
      if (Status set = setPermissionBits(file.localPath, *file.facts.accountMode); !set.ok()) {
        --counts_.pulled;
        return failed(file, "mode not taken", set.error());
      }
      record(file, *file.facts.localSha256, file.facts.accountMode, file.facts.accountGeneration,
             settledStampOf(file.localPath));
      return report(key, "took the account's mode " + bits);
    }
    case FolderFileState::changedOnBoth:
      ++counts_.conflicts;
      return report(key, "conflict: changed here and in the account; " + conflictAdvice(key));
    case FolderFileState::differs:
      ++counts_.conflicts;
      return report(
          key, "conflict: differs from the account, and no last sync is known here; " + conflictAdvice(key));
    case FolderFileState::readdedInAccount:
      ++counts_.conflicts;
      return report(key, "conflict: removed from the account and added again since the last sync here; " +
                             conflictAdvice(key));
    case FolderFileState::unreadableHere:
      ++counts_.failed;
      return report(key, "not synced: " + file.localPath + " cannot be read");
  }
}

void FolderRun::finish() {
  const std::string& key = view_.entry.Key;
  if (!linksChanged_ || dryRun_) return;
  std::string text = encodeFolderManifest(links_);
  Headers headers = {{"Content-Type", "text/plain"},
                     {"If-Match", quotedTag(view_.manifestFile->sha256.value_or(""))}};
  std::optional<std::string> cipherSha256;
  Result<Answer> answer =
      sendWholeContent(token_, "PUT", fileEndpointOf(key), headers, key, text, cipherSha256);
  if (cipherSha256 && answer.ok()) rememberPlainDigest(*cipherSha256, sha256Hex(text));
  if (!answer.ok()) {
    // The links sent are not in the account: their records go, so that the
    // next sync compares them afresh.
    for (const auto& [rel, target] : links_.links) {
      if (view_.accountManifest.links.count(rel) == 0 || view_.accountManifest.links.at(rel) != target)
        state_.erase(key + rel);
    }
    ++counts_.failed;
    return report(key, "links not sent: " + answer.error().text);
  }
  state_.set(key, SyncRecord{sha256Hex(text), std::nullopt});
  keepSyncedManifest(key, text);
}

// Pulls the account's .vorlyignore first when only the account changed it,
// so that the walk already goes by it.
void takeAccountPatterns(const std::string& token, const config::ConfigurationConfig& entry,
                         const std::vector<AccountFile>& files, StateEdits& edits) {
  const SyncState& state = edits.state;
  std::string key = entry.Key + std::string(kIgnoreFileName);
  const AccountFile* account = findAccountFile(files, key);
  Result<std::string> folder = expandHome(entry.Path);
  if (!account || !folder.ok()) return;
  std::string path = folder.value() + "/" + std::string(kIgnoreFileName);
  KeyFacts facts;
  facts.inAccount = true;
  facts.accountSha256 = account->sha256;
  // On an encrypted account the list names the ciphertext: the plaintext it stands for, where known.
  if (account->sha256 && heldDataKey()) {
    if (std::optional<std::string> plain = plainDigestOf(*account->sha256)) facts.accountSha256 = plain;
  }
  Result<std::string> local = sha256OfFile(path);
  struct stat status;
  facts.localExists = ::lstat(path.c_str(), &status) == 0;
  if (local.ok()) facts.localSha256 = local.value();
  if (auto last = lastSynced(state, key)) facts.lastSynced = last->sha256;
  FolderFileState now = compareFolderFile(facts);
  if (now != FolderFileState::newInAccount && now != FolderFileState::changedInAccount) return;
  if (facts.localExists && S_ISLNK(status.st_mode)) return;
  Headers headers = {{"Key", key}};
  Result<Answer> answer = authenticatedRequest(token, "GET", fileEndpointOf(key), &headers, std::nullopt);
  if (!answer.ok()) return;  // the walk goes by the local patterns; the file's own line tells
  // Never written as it came when it came encrypted: decrypted, or not at all.
  Result<std::string> patterns = plainContentOf(token, key, std::move(answer.value().body));
  if (!patterns.ok()) return;
  std::string digest = sha256Hex(patterns.value());
  if (heldDataKey() && account->sha256) rememberPlainDigest(*account->sha256, digest);
  Result<std::optional<std::string>> kept = keepLocalEdit(key, path, digest, lastSynced(state, key));
  if (!kept.ok() || !makeDirectories(folder.value()).ok()) return;
  std::optional<unsigned> mode = fileModeOf(answer.value());
  if (!writeFileAtomically(path, patterns.value(), newFileMode(mode), deferredFolderFlushes()).ok()) return;
  edits.set(key, SyncRecord{digest, mode ? mode : permissionBits(path)});
  report(key, "pulled");
}

}  // namespace

FolderCounts syncFolders(const config::configuration& conf, const std::vector<AccountFile>& files,
                         bool dryRun, bool reportEmptyFolders) {
  FolderCounts counts;
  std::vector<config::ConfigurationConfig> folders = trackedFolders(conf);
  if (folders.empty()) return counts;
  SyncState state = loadSyncState();
  StateEdits edits{state};
  FolderIndex index = FolderIndex::load();
  for (const config::ConfigurationConfig& entry : folders) {
    const std::string& key = entry.Key;
    std::string prefix = key.substr(0, key.size() - 1);
    if (!findAccountFile(files, key)) {
      ++counts.gone;
      report(key, "folder gone from account; 'vorly untrack -k " + prefix + "' stops tracking it here");
      continue;
    }
    bool missing = folderMissingHere(entry);
    if (!dryRun) {
      // A folder that only the account has yet arrives here.
      if (Result<std::string> local = expandHome(entry.Path); missing && local.ok())
        ignoreFailure(makeDirectories(local.value()));
      takeAccountPatterns(conf.AccessToken, entry, files, edits);
    }
    Result<FolderView> view = gatherFolder(conf.AccessToken, entry, files, state, index, missing);
    if (!view.ok()) {
      ++counts.failed;
      report(key, "not synced: " + view.error().text);
      continue;
    }
    FolderRun run(conf.AccessToken, view.value(), edits, index, dryRun, counts);
    int upToDateBefore = counts.upToDate;
    for (const FolderFile& file : view.value().files) run.syncFile(file);
    run.finish();
    for (const std::string& rel : view.value().skipped)
      report(key + rel, "skipped: neither a regular file nor a symbolic link");
    for (const std::string& problem : view.value().unreadable) {
      ++counts.failed;
      report(key, "not synced: " + problem);
    }
    if (reportEmptyFolders) {
      for (const std::string& rel : view.value().emptyFolders)
        report(key + rel + "/", "empty folder, not tracked (only files are)");
    }
    int upToDate = counts.upToDate - upToDateBefore;
    report(key,
           std::to_string(upToDate) + (upToDate == 1 ? " file" : " files") + " up to date in " + entry.Path);
  }
  if (!dryRun) {
    // Both only help: without them the next run reads every file again.
    if (edits.changed) storeSyncState(state);
    index.store();
  }
  return counts;
}

}  // namespace api
