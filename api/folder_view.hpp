// One tracked folder as status and sync see it: its files here (one walk of
// the folder), its keys in the account's file list, and what this machine
// last synced of each, paired up by their path inside the folder.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/account_files.hpp"
#include "api/folder_compare.hpp"
#include "api/folder_index.hpp"
#include "api/folder_manifest.hpp"
#include "api/state.hpp"
#include "config/config.hpp"
#include "platform/folder_walk.hpp"
#include "platform/ignore_patterns.hpp"

namespace api {

// One path of the folder, on either side or both. A symbolic link is known
// by the digest of its target text (linkDigest), so that links and files
// are compared alike.
struct FolderFile {
  std::string key;  // the prefix and the relative path
  std::string relativePath;
  std::string localPath;
  bool localIsLink = false;
  bool accountIsLink = false;
  std::string localLinkTarget;
  std::string accountLinkTarget;
  WalkStamp stamp;  // the local file's, when there is one
  // The local file's stamp as the state file records it, when its times lie
  // before the present tick of the clock (a write within it could keep them).
  std::optional<FileStamp> settledStamp;
  const AccountFile* accountFile = nullptr;  // when the account has it as a file
  KeyFacts facts;
};

struct FolderView {
  config::ConfigurationConfig entry;          // the registry's "PREFIX/" and the folder's path
  std::string localPath;                      // expanded
  const AccountFile* manifestFile = nullptr;  // nullptr: the folder is gone from the account
  FolderManifest accountManifest;
  std::vector<FolderFile> files;     // by relative path
  std::vector<std::string> skipped;  // relative paths of what is neither a file nor a link
  std::vector<std::string> emptyFolders;
  std::vector<std::string> unreadable;  // folders below that could not be opened
};

// The digest by which a link is compared: of its target text, marked so
// that it never equals the digest of a file's content.
std::string linkDigest(const std::string& target);

// The folder's patterns: the built-in ones, then its .vorlyignore.
IgnorePatterns folderPatterns(const std::string& folder);

// Whether a path inside the folder, or a folder above it, is excluded.
bool excludedPath(const IgnorePatterns& patterns, const std::string& relativePath);

// The manifest the account has for the folder: the copy kept when this
// machine last synced it if the digests agree, otherwise fetched.
Result<FolderManifest> accountManifestOf(const std::string& token, const AccountFile& manifestFile);

// Keeps the manifest as last synced for the folder key.
void keepSyncedManifest(const std::string& folderKey, const std::string& text);

// Walks the folder and pairs its paths with the account's keys below the
// prefix and the records of the last sync. An error when the folder cannot
// be walked at all. A folder that is not there (never was here, or was
// moved away) holds nothing and has no last sync: its files are new in the
// account, never removed from it.
Result<FolderView> gatherFolder(const std::string& token, const config::ConfigurationConfig& entry,
                                const std::vector<AccountFile>& files, const SyncState& state,
                                FolderIndex& index, bool folderMissing);

// Whether the folder's path names no folder here (nothing, or a dangling link).
bool folderMissingHere(const config::ConfigurationConfig& entry);

// The folder entries of the registry, in its order.
std::vector<config::ConfigurationConfig> trackedFolders(const config::configuration& conf);

}  // namespace api
