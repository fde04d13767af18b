#include "api/folder_view.hpp"

#include <sys/stat.h>
#include <time.h>

#include <cerrno>

#include <algorithm>
#include <map>

#include "api/api.hpp"
#include "api/encrypted_content.hpp"
#include "api/encryption.hpp"
#include "platform/local_files.hpp"
#include "platform/paths.hpp"
#include "platform/percent.hpp"
#include "platform/sha256.hpp"

namespace api {
namespace {

std::optional<std::string> manifestCopyPath(const std::string& folderKey) {
  std::optional<std::string> directory = stateDirectory();
  if (!directory) return std::nullopt;
  return *directory + "/folders/" + encodePathSegment(folderKey);
}

FolderFile& fileAt(std::map<std::string, FolderFile>& byPath, const FolderView& view,
                   const std::string& rel) {
  FolderFile& file = byPath[rel];
  if (file.key.empty()) {
    file.key = view.entry.Key + rel;
    file.relativePath = rel;
    file.localPath = view.localPath + "/" + rel;
  }
  return file;
}

// The digest of the plaintext of an account's file, fetched and decrypted.
Result<std::optional<std::string>> plainDigestFromAccount(const std::string& token, const AccountFile& file) {
  Headers headers = {{"Key", file.key}};
  Result<Answer> answer =
      authenticatedRequest(token, "GET", fileEndpointOf(file.key), &headers, std::nullopt);
  if (!answer.ok()) return answer.error();
  Result<std::string> plain = plainContentOf(token, file.key, std::move(answer.value().body));
  if (!plain.ok()) return plain.error();
  std::string digest = sha256Hex(plain.value());
  if (file.sha256) rememberPlainDigest(*file.sha256, digest);
  return std::optional<std::string>(digest);
}

}  // namespace

std::string linkDigest(const std::string& target) { return sha256Hex("vorly symbolic link\n" + target); }

IgnorePatterns folderPatterns(const std::string& folder) {
  IgnorePatterns patterns;
  patterns.add(kBuiltInIgnorePatterns);
  Result<std::string> own = readWholeFile(folder + "/" + std::string(kIgnoreFileName));
  if (own.ok()) patterns.add(own.value());
  return patterns;
}

bool excludedPath(const IgnorePatterns& patterns, const std::string& relativePath) {
  for (std::size_t slash = relativePath.find('/'); slash != std::string::npos;
       slash = relativePath.find('/', slash + 1)) {
    if (patterns.excludes(std::string_view(relativePath).substr(0, slash), true)) return true;
  }
  return patterns.excludes(relativePath, false);
}

Result<FolderManifest> accountManifestOf(const std::string& token, const AccountFile& manifestFile) {
  if (std::optional<std::string> copy = manifestCopyPath(manifestFile.key)) {
    Result<std::string> text = readWholeFile(*copy);
    // On an encrypted account the list names the ciphertext: its plaintext's digest is remembered.
    std::optional<std::string> listed = manifestFile.sha256;
    if (listed && heldDataKey()) {
      if (std::optional<std::string> plain = plainDigestOf(*listed)) listed = plain;
    }
    if (text.ok() && listed == sha256Hex(text.value())) {
      if (std::optional<FolderManifest> kept = decodeFolderManifest(text.value())) return *kept;
    }
  }
  Headers headers = {{"Key", manifestFile.key}};
  Result<Answer> answer =
      authenticatedRequest(token, "GET", fileEndpointOf(manifestFile.key), &headers, std::nullopt);
  if (!answer.ok()) return answer.error();
  Result<std::string> text = plainContentOf(token, manifestFile.key, std::move(answer.value().body));
  if (!text.ok()) return text.error();
  if (heldDataKey() && manifestFile.sha256)
    rememberPlainDigest(*manifestFile.sha256, sha256Hex(text.value()));
  std::optional<FolderManifest> manifest = decodeFolderManifest(text.value());
  if (!manifest) return Error{manifestFile.key + " in the account is no folder's definition"};
  return *manifest;
}

void keepSyncedManifest(const std::string& folderKey, const std::string& text) {
  Result<std::string> directory = makeStateDirectory();
  if (!directory.ok()) return;
  if (!makeDirectories(directory.value() + "/folders").ok()) return;
  if (std::optional<std::string> copy = manifestCopyPath(folderKey)) {
    // Only a help: without it the manifest is fetched again.
    ignoreFailure(writeFileAtomically(*copy, text, 0600));
  }
}

Result<FolderView> gatherFolder(const std::string& token, const config::ConfigurationConfig& entry,
                                const std::vector<AccountFile>& files, const SyncState& state,
                                FolderIndex& index, bool folderMissing) {
  FolderView view;
  view.entry = entry;
  Result<std::string> expanded = expandHome(entry.Path);
  if (!expanded.ok()) return Error{entry.Path + " cannot be expanded"};
  view.localPath = expanded.value();
  view.manifestFile = findAccountFile(files, entry.Key);
  if (view.manifestFile) {
    Result<FolderManifest> manifest = accountManifestOf(token, *view.manifestFile);
    if (!manifest.ok()) return manifest.error();
    view.accountManifest = std::move(manifest.value());
  }

  IgnorePatterns patterns = folderPatterns(view.localPath);
  Result<FolderWalk> walked =
      folderMissing ? Result<FolderWalk>(FolderWalk{})
                    : walkFolder(view.localPath, [&patterns](std::string_view rel, bool isFolder) {
                        return patterns.excludes(rel, isFolder);
                      });
  if (!walked.ok()) return walked.error();
  view.emptyFolders = std::move(walked.value().emptyFolders);
  view.unreadable = std::move(walked.value().unreadable);

  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  std::int64_t settledBefore = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  std::map<std::string, FolderFile> byPath;
  for (WalkEntry& found : walked.value().entries) {
    if (found.kind == WalkEntry::Kind::other) {
      view.skipped.push_back(found.relativePath);
      continue;
    }
    FolderFile& file = fileAt(byPath, view, found.relativePath);
    file.facts.localExists = true;
    file.facts.localMode = found.stamp.mode;
    file.stamp = found.stamp;
    if (found.kind == WalkEntry::Kind::link) {
      file.localIsLink = true;
      file.localLinkTarget = found.linkTarget;
      file.facts.localSha256 = linkDigest(found.linkTarget);
      continue;
    }
    const WalkStamp& s = found.stamp;
    FileStamp stamp{s.size, s.modifiedNs, s.inode, s.changedNs};
    if (s.modifiedNs < settledBefore && s.changedNs < settledBefore) file.settledStamp = stamp;
    // The last sync's stamp first, then the index of files changed since.
    auto last = state.records.find(file.key);
    std::optional<std::string> digest;
    if (last != state.records.end() && last->second.stamp == stamp) {
      digest = last->second.sha256;
    } else {
      digest = index.digestOf(file.key, s);
      if (!digest) {
        Result<std::string> read = sha256OfFile(file.localPath);
        if (read.ok()) digest = read.value();
      }
      if (digest) index.record(file.key, s, *digest);
    }
    file.facts.localSha256 = digest;
  }
  // An account key that is no path inside a folder is left alone, as is one
  // that this machine's patterns exclude: a file not looked at here must not
  // count as removed here. A path the walk found passed the patterns already.
  bool encrypted = heldDataKey().has_value();
  auto admitted = [&](const std::string& rel) {
    return byPath.count(rel) > 0 || (isFolderRelativePath(rel) && !excludedPath(patterns, rel));
  };
  for (const AccountFile& account : files) {
    if (account.key.size() <= entry.Key.size() || account.key.compare(0, entry.Key.size(), entry.Key) != 0)
      continue;
    std::string rel = account.key.substr(entry.Key.size());
    if (!admitted(rel)) continue;
    FolderFile& file = fileAt(byPath, view, rel);
    file.accountFile = &account;
    file.facts.inAccount = true;
    file.facts.accountSha256 = account.sha256;
    if (encrypted && account.sha256) {
      // The plaintext's digest: remembered, or learnt from the content when
      // there is a local file to compare it with.
      std::optional<std::string> plain = plainDigestOf(*account.sha256);
      if (!plain && file.facts.localExists) {
        Result<std::optional<std::string>> learnt = plainDigestFromAccount(token, account);
        if (!learnt.ok()) return learnt.error();
        plain = learnt.value();
      }
      file.facts.accountSha256 = plain;
    }
    file.facts.accountMode = account.mode;
    file.facts.accountGeneration = account.generation;
  }
  for (const auto& [rel, target] : view.accountManifest.links) {
    if (!admitted(rel)) continue;
    FolderFile& file = fileAt(byPath, view, rel);
    if (file.accountFile) continue;  // a file and a link of one name: the file counts
    file.accountIsLink = true;
    file.accountLinkTarget = target;
    file.facts.inAccount = true;
    file.facts.accountSha256 = linkDigest(target);
  }
  // A path synced before and now on neither side still has its record.
  auto records = folderMissing ? state.records.end() : state.records.lower_bound(entry.Key);
  for (auto it = records; it != state.records.end(); ++it) {
    if (it->first.compare(0, entry.Key.size(), entry.Key) != 0) break;
    std::string rel = it->first.substr(entry.Key.size());
    if (!admitted(rel)) continue;
    KeyFacts& facts = fileAt(byPath, view, rel).facts;
    facts.lastSynced = it->second.sha256;
    facts.lastMode = it->second.mode;
    facts.lastGeneration = it->second.generation;
  }
  for (auto& [rel, file] : byPath) view.files.push_back(std::move(file));
  return view;
}

bool folderMissingHere(const config::ConfigurationConfig& entry) {
  Result<std::string> local = expandHome(entry.Path);
  struct stat status;
  return local.ok() && ::stat(local.value().c_str(), &status) != 0 && errno == ENOENT;
}

std::vector<config::ConfigurationConfig> trackedFolders(const config::configuration& conf) {
  std::vector<config::ConfigurationConfig> folders;
  if (!conf.Configs) return folders;
  for (const config::ConfigurationConfig& entry : *conf.Configs) {
    if (!isFolderKey(entry.Key)) continue;
    bool seen =
        std::any_of(folders.begin(), folders.end(), [&](const auto& f) { return f.Key == entry.Key; });
    if (!seen) folders.push_back(entry);
  }
  return folders;
}

}  // namespace api
