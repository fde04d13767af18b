#include "api/account_files.hpp"

#include <sys/stat.h>

#include "api/api.hpp"
#include "api/encrypted_content.hpp"
#include "api/encryption.hpp"
#include "api/file_list_cache.hpp"
#include "api/folder_manifest.hpp"
#include "api/service_url.hpp"
#include "api/state.hpp"
#include "platform/file_mode.hpp"
#include "platform/json.hpp"
#include "platform/paths.hpp"
#include "platform/percent.hpp"
#include "platform/sha256.hpp"

namespace api {
namespace {

// An element that is no object is still an entry, with empty fields.
bool decodeAccountFile(JsonReader& reader, AccountFile& file) {
  if (reader.peek() != JsonReader::Kind::Object) return reader.skipValue();
  reader.enterObject();
  std::string name;
  while (reader.nextMember(name)) {
    bool read = true;
    if (jsonNameMatches(name, "key")) {
      read = readStringMember(reader, file.key);
    } else if (jsonNameMatches(name, "defaultPath")) {
      read = readStringMember(reader, file.defaultPath);
    } else if (jsonNameMatches(name, "sha256")) {
      read = readStringMember(reader, file.sha256);
    } else if (jsonNameMatches(name, "size")) {
      read = readIntegerMember(reader, file.size);
    } else if (jsonNameMatches(name, "generation")) {
      read = readStringMember(reader, file.generation);
      if (file.generation && file.generation->empty()) file.generation.reset();
    } else if (jsonNameMatches(name, "mode")) {
      std::optional<std::string> text;
      read = readStringMember(reader, text);
      if (text) file.mode = parseOctalMode(*text);
    } else {
      read = reader.skipValue();
    }
    if (!read) return false;
  }
  return !reader.failed();
}

// Follows symbolic links, so a link whose target is gone counts as absent, as does a path that
// stat cannot reach for some other reason.
bool exists(const std::string& path) {
  struct stat status;
  return !path.empty() && ::stat(path.c_str(), &status) == 0;
}

// The account copy's digest: from the list, or from its content. Where this
// machine holds an encryption key, the list's digest may be a ciphertext's:
// the plaintext's is remembered, or learnt from the content once.
Result<std::optional<std::string>> accountDigest(const std::string& token, const AccountFile& file) {
  bool encrypted = heldDataKey().has_value();
  if (file.sha256 && !encrypted) return file.sha256;
  if (file.sha256) {
    if (std::optional<std::string> plain = plainDigestOf(*file.sha256)) return plain;
  }
  Headers headers = {{"Key", file.key}};
  Result<Answer> answer =
      authenticatedRequest(token, "GET", fileEndpointOf(file.key), &headers, std::nullopt);
  if (!answer.ok()) return answer.error();
  if (!encrypted) return std::optional<std::string>(sha256Hex(answer.value().body));
  Result<std::string> plain = plainContentOf(token, file.key, std::move(answer.value().body));
  if (!plain.ok()) return plain.error();
  std::string digest = sha256Hex(plain.value());
  if (file.storedSha256) rememberPlainDigest(*file.storedSha256, digest);
  return std::optional<std::string>(digest);
}

}  // namespace

std::vector<AccountFile> decodeAccountFiles(std::string_view body) {
  std::vector<AccountFile> files;
  bool whole = readWholeArray(
      body, [&](JsonReader& reader) { return decodeAccountFile(reader, files.emplace_back()); });
  // Only one whole, well-formed array lists anything.
  if (!whole) return {};
  return files;
}

namespace {

// The list's body as entries, with sealed default paths opened.
Result<std::vector<AccountFile>> readAccountFiles(const std::string& token, std::string_view body) {
  std::vector<AccountFile> files = decodeAccountFiles(body);
  for (AccountFile& file : files) {
    file.storedSha256 = file.sha256;
    Result<std::string> path = readableDefaultPath(token, file.key, file.defaultPath);
    if (!path.ok()) return path.error();
    file.defaultPath = path.value();
  }
  return files;
}

}  // namespace

Result<std::vector<AccountFile>> fetchAccountFiles(const std::string& token) {
  Result<Answer> answer = authenticatedRequest(token, "GET", "/files", nullptr, std::nullopt);
  if (!answer.ok()) return answer.error();
  return readAccountFiles(token, answer.value().body);
}

Result<std::vector<AccountFile>> fetchAccountFilesReusing(const std::string& token) {
  Result<std::string> base = serviceBaseUrl();
  if (!base.ok()) return base.error();
  std::string scope = fileListScope(base.value(), token);
  std::optional<CachedFileList> kept = loadCachedFileList(scope);
  // Only a tag the service gave is sent: a service that names no list is
  // asked as it always was.
  Headers headers;
  if (kept) headers["If-None-Match"] = kept->etag;
  Result<Answer> answer = revalidatingRequest(token, "/files", headers);
  if (!answer.ok()) return answer.error();
  if (answer.value().status == 304 && kept) return readAccountFiles(token, kept->body);
  if (answer.value().status == 304) return Error{"the service said the file list is unchanged, "
                                                 "but none was asked for. Run the command again."};
  std::optional<std::string> etag = answer.value().header("ETag");
  if (etag) {
    storeCachedFileList(scope, {*etag, answer.value().body});
  } else if (kept) {
    dropCachedFileList();
  }
  return readAccountFiles(token, answer.value().body);
}

const AccountFile* findAccountFile(const std::vector<AccountFile>& files, const std::string& key) {
  for (const AccountFile& file : files) {
    if (file.key == key) return &file;
  }
  return nullptr;
}

Result<std::vector<TrackedKey>> gatherTrackedKeys(const config::configuration& conf,
                                                  const std::vector<AccountFile>& files, bool refreshStamps) {
  bool refreshed = false;
  std::vector<TrackedKey> tracked;
  if (!conf.Configs) return tracked;
  // Read only when a single key needs it: a registry of folders alone spares it.
  bool singles = false;
  for (const config::ConfigurationConfig& entry : *conf.Configs) singles = singles || !isFolderKey(entry.Key);
  SyncState state = singles ? loadSyncState() : SyncState{};
  for (const config::ConfigurationConfig& entry : *conf.Configs) {
    // A key listed twice in the registry is the first entry, as everywhere.
    bool seen = false;
    for (const TrackedKey& earlier : tracked) seen = seen || earlier.entry.Key == entry.Key;
    // A tracked folder is gathered whole, by the folder code.
    if (seen || isFolderKey(entry.Key)) continue;
    TrackedKey key;
    key.entry = entry;
    Result<std::string> expanded = expandHome(entry.Path);
    key.localPath = expanded.ok() ? expanded.value() : "";
    key.accountFile = findAccountFile(files, entry.Key);
    KeyFacts& facts = key.facts;
    facts.inAccount = key.accountFile != nullptr;
    if (facts.inAccount) {
      Result<std::optional<std::string>> digest = accountDigest(conf.AccessToken, *key.accountFile);
      if (!digest.ok()) return digest.error();
      facts.accountSha256 = digest.value();
    }
    std::optional<SyncRecord> last = lastSynced(state, entry.Key);
    if (last) {
      facts.lastSynced = last->sha256;
      facts.lastMode = last->mode;
      facts.lastGeneration = last->generation;
    }
    if (key.accountFile) {
      facts.accountMode = key.accountFile->mode;
      facts.accountGeneration = key.accountFile->generation;
    }
    facts.localExists = exists(key.localPath);
    if (facts.localExists) {
      facts.localMode = permissionBits(key.localPath);
      if (last && stampMatches(*last, key.localPath)) {
        facts.localSha256 = last->sha256;
      } else if (Result<std::string> digest = sha256OfFile(key.localPath); digest.ok()) {
        facts.localSha256 = digest.value();
        if (refreshStamps && last && digest.value() == last->sha256) {
          std::optional<FileStamp> stamp = settledStampOf(key.localPath);
          refreshed = refreshed || (stamp && stamp != last->stamp);
          state.records[entry.Key].stamp = stamp;
        }
      }
    }
    tracked.push_back(std::move(key));
  }
  // Only a faster start next time: a state file that cannot be written is no error.
  if (refreshed) (void)storeSyncState(state);
  return tracked;
}

std::vector<const AccountFile*> untrackedFiles(const config::configuration& conf,
                                               const std::vector<AccountFile>& files) {
  std::vector<const AccountFile*> untracked;
  std::vector<std::string_view> folders;  // the account's folders not tracked here
  for (const AccountFile& file : files) {
    if (config::DotfileInfo(conf, file.key).ok()) continue;
    // A folder's files are told by its own line.
    bool inFolder = false;
    for (std::string_view folder : folders) inFolder = inFolder || file.key.rfind(folder, 0) == 0;
    if (inFolder) continue;
    if (isFolderKey(file.key)) folders.push_back(file.key);
    untracked.push_back(&file);
  }
  return untracked;
}

Result<AccountView> loadAccountView(bool refreshStamps) {
  Result<config::configuration> loaded = config::Load();
  if (!loaded.ok()) return loaded.error();
  AccountView view;
  view.conf = std::move(loaded.value());
  Result<std::vector<AccountFile>> files = fetchAccountFilesReusing(view.conf.AccessToken);
  if (!files.ok()) return files.error();
  view.files = std::move(files.value());
  // Gathered once the list is in its place: the keys point into it, and a
  // moved vector keeps its elements where they are.
  Result<std::vector<TrackedKey>> tracked = gatherTrackedKeys(view.conf, view.files, refreshStamps);
  if (!tracked.ok()) return tracked.error();
  view.tracked = std::move(tracked.value());
  return view;
}

Result<config::ConfigurationConfig> trackedEntry(const config::configuration& conf, const std::string& key) {
  Result<config::ConfigurationConfig> entry = config::DotfileInfo(conf, key);
  if (!entry.ok()) {
    return Error{key + " is not tracked on this machine. Run 'vorly pull -k " + key + "' to bring it here."};
  }
  return entry;
}

// Encoding keeps a slash inside a key from adding a path level: "a/b" gives "/files/a%2Fb".
std::string fileEndpointOf(const std::string& key) { return "/files/" + encodePathSegment(key); }

}  // namespace api
