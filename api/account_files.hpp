// The account's file list with what the service tells of each file's
// content, and the facts about each tracked key that status and sync judge.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/compare.hpp"
#include "config/config.hpp"
#include "platform/error.hpp"

namespace api {

struct AccountFile {
  std::string key;
  std::string defaultPath;
  std::optional<std::string> sha256;  // nullopt: the service did not say
  // The digest of what the service stores, as its list gives it: the tag
  // that If-Match names. The same as sha256 as the list is read; on an
  // encrypted account both are the ciphertext's (plainDigestOf tells the
  // plaintext's where this machine knows it).
  std::optional<std::string> storedSha256;
  std::optional<unsigned> mode;
  std::optional<std::string> generation;  // changes when the key is removed and added again
  std::int64_t size = -1;                 // -1: the service did not say
};

// Pure: the file list's body as entries, read as the file list is read
// elsewhere (members matched by name, other kinds left empty); a body that
// is not one JSON array gives no entries.
std::vector<AccountFile> decodeAccountFiles(std::string_view body);

// The GET request on "/files", decoded, with sealed default paths opened.
Result<std::vector<AccountFile>> fetchAccountFiles(const std::string& token);

// The same for status and sync: asked with the tag of the list kept from the
// last time, which is reused when the service answers that it is unchanged.
Result<std::vector<AccountFile>> fetchAccountFilesReusing(const std::string& token);

// The first entry of the list with the key, or nullptr.
const AccountFile* findAccountFile(const std::vector<AccountFile>& files, const std::string& key);

// One tracked key as status and sync see it.
struct TrackedKey {
  config::ConfigurationConfig entry;
  std::string localPath;  // expanded; empty when the recorded path cannot be
  const AccountFile* accountFile = nullptr;
  KeyFacts facts;
};

// The facts of every tracked key, in the registry's order. An account copy
// whose digest the list does not give is fetched to learn it. A local file
// whose stamp is the one recorded at the last sync is not read; with
// `refreshStamps`, one read and found to hold the last synced content gets
// its stamp recorded anew.
Result<std::vector<TrackedKey>> gatherTrackedKeys(const config::configuration& conf,
                                                  const std::vector<AccountFile>& files, bool refreshStamps);

// The account's keys that the registry does not track, in the list's order.
std::vector<const AccountFile*> untrackedFiles(const config::configuration& conf,
                                               const std::vector<AccountFile>& files);

// What status and sync start from: the registry, the account's file list
// and the facts of each tracked key (which point into `files`).
struct AccountView {
  config::configuration conf;
  std::vector<AccountFile> files;
  std::vector<TrackedKey> tracked;
};

// Loads the registry, asks for the file list and gathers the tracked keys.
Result<AccountView> loadAccountView(bool refreshStamps = false);

// The registry's entry of a key this machine tracks, or the error that says
// how to bring the key here.
Result<config::ConfigurationConfig> trackedEntry(const config::configuration& conf, const std::string& key);

// "/files/" and the key as one encoded path segment.
std::string fileEndpointOf(const std::string& key);

}  // namespace api
