// track and untrack: a folder begins or ends being tracked on this machine.
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "api/api.hpp"
#include "api/encrypted_content.hpp"
#include "api/folder_view.hpp"
#include "api/folders.hpp"
#include "api/send_file.hpp"
#include "api/state.hpp"
#include "platform/local_files.hpp"
#include "platform/output.hpp"
#include "platform/paths.hpp"
#include "platform/sha256.hpp"
#include "platform/text.hpp"

namespace api {
namespace {

Status checkPrefix(const std::string& prefix) {
  if (prefix.empty() || trimSpace(prefix) != prefix || prefix.front() == '/' || prefix.back() == '/' ||
      !isFolderRelativePath(prefix))
    return Error{"A folder's key must be a name such as nvim or config/nvim, without a \"/\" at either end."};
  return Status::success();
}

bool startsWith(const std::string& text, const std::string& start) {
  return text.size() >= start.size() && text.compare(0, start.size(), start) == 0;
}

// The registry's entries that stand in the way of the folder `key`: another
// folder inside or around it, a single file below its prefix recorded at
// another path. Single files at the path the folder gives them are dropped
// from the registry, the folder taking them over.
Status makeRoomFor(config::configuration& conf, const std::string& key, const std::string& folderPath) {
  if (!conf.Configs) return Status::success();
  std::vector<config::ConfigurationConfig> kept;
  for (const config::ConfigurationConfig& entry : *conf.Configs) {
    if (entry.Key == key) return Error{key + " is tracked here already, in " + entry.Path + "."};
    if (isFolderKey(entry.Key) && (startsWith(entry.Key, key) || startsWith(key, entry.Key)))
      return Error{"The folder " + entry.Key + " (" + entry.Path +
                   ") is tracked here, and folders cannot nest."};
    if (startsWith(entry.Key, key)) {
      if (entry.Path != folderPath + "/" + entry.Key.substr(key.size())) {
        return Error{entry.Key + " is tracked here as a single file at " + entry.Path +
                     ", outside the folder; stop tracking it first."};
      }
      continue;
    }
    kept.push_back(entry);
  }
  conf.Configs = std::move(kept);
  return Status::success();
}

bool isFolder(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

Status Track(const std::string& prefix, const std::string& folder) {
  if (Status checked = checkPrefix(prefix); !checked.ok()) return checked;
  std::string key = prefix + "/";
  Result<config::configuration> loaded = config::Load();
  if (!loaded.ok()) return loaded.error();
  config::configuration& conf = loaded.value();
  Result<std::vector<AccountFile>> listed = fetchAccountFiles(conf.AccessToken);
  if (!listed.ok()) return listed.error();
  std::vector<AccountFile>& files = listed.value();
  const AccountFile* defined = findAccountFile(files, key);

  std::string folderPath;
  if (!folder.empty()) {
    folderPath = homeRelativeForm(folder);
  } else if (defined) {
    Result<std::string> readable = readableDefaultPath(conf.AccessToken, key, defined->defaultPath);
    if (!readable.ok()) return readable.error();
    folderPath = readable.value();
  } else {
    return Error{"The account has no folder " + prefix + " yet: name the folder to track with -d."};
  }
  Result<std::string> local = expandHome(folderPath);
  if (!local.ok()) return Error{folderPath + " cannot be expanded"};
  if (!isFolder(local.value())) {
    struct stat status;
    bool there = ::lstat(local.value().c_str(), &status) == 0;
    if (there || !defined) {
      return Error{local.value() + (there ? " is not a folder." : " does not exist.")};
    }
    // The account's folder arrives on a machine that has none yet.
    if (Status made = makeDirectories(local.value()); !made.ok()) return made;
  }
  if (Status room = makeRoomFor(conf, key, folderPath); !room.ok()) return room;

  if (!defined) {
    std::string manifest = encodeFolderManifest({});
    // Sent as add sends a file: encrypted, its path sealed, when the
    // account's content is, and again in the account's form when the
    // service says that this machine does not know it yet (encryption
    // turned on or off elsewhere).
    Headers headers = {{"Content-Type", "text/plain"}, {"Key", key}};
    SizedFile content = SizedFile::ofContent(manifest);
    Result<Sent> sent = sendFile(conf.AccessToken, "POST", "/files", headers, key, content, "", folderPath);
    if (!sent.ok()) return sent.error();
    AccountFile made;
    made.key = key;
    made.defaultPath = folderPath;
    // The digest of what the account stores; unknown when it went encrypted
    // and the service named none, and then read from the account.
    const std::optional<std::string>& cipher = sent.value().cipherSha256;
    if (!cipher) made.sha256 = sha256Hex(manifest);
    if (cipher && !cipher->empty()) made.sha256 = *cipher;
    files.push_back(made);
    recordSynced(key, SyncRecord{sha256Hex(manifest), std::nullopt});
    keepSyncedManifest(key, manifest);
  }
  config::appendEntry(conf, key, folderPath);
  if (Status stored = config::Store(conf); !stored.ok()) return stored;

  config::configuration only = conf;
  only.Configs = std::vector<config::ConfigurationConfig>{{key, folderPath}};
  FolderCounts counts = syncFolders(only, files, false, true);
  if (counts.failed > 0 || counts.conflicts > 0) {
    return Error{
        "The folder is tracked, but some of its files are not synced; see above, and run 'vorly sync' "
        "once they are dealt with."};
  }
  return Status::success();
}

bool takeFolder(config::configuration& conf, const AccountFile& folder) {
  const std::string& key = folder.key;
  auto refuse = [&](const std::string& why) {
    writeOut(key + ": conflict: " + why + "; 'vorly track -k " + key.substr(0, key.size() - 1) +
             " -d FOLDER' tracks it where you choose\n");
    return false;
  };
  if (!checkPrefix(key.substr(0, key.size() - 1)).ok()) return refuse("no folder's key");
  Result<std::string> readable = readableDefaultPath(conf.AccessToken, key, folder.defaultPath);
  if (!readable.ok()) return refuse(readable.error().text);
  const std::string& path = readable.value();
  if (path.rfind("~/", 0) != 0 || !isFolderRelativePath(path.substr(2)))
    return refuse("its path " + path + " is not inside the home folder");
  if (Status room = makeRoomFor(conf, key, path); !room.ok()) return refuse(room.error().text);
  config::appendEntry(conf, key, path);
  writeOut(key + ": folder taken at " + path + "\n");
  return true;
}

Status Untrack(const std::string& prefix) {
  std::string key = prefix.empty() || prefix.back() == '/' ? prefix : prefix + "/";
  Result<config::configuration> loaded = config::Load();
  if (!loaded.ok()) return loaded.error();
  config::configuration& conf = loaded.value();
  bool tracked = false;
  for (const config::ConfigurationConfig& entry : trackedFolders(conf)) tracked = tracked || entry.Key == key;
  if (!tracked) return Error{"No folder " + key + " is tracked on this machine."};
  config::removeEntry(conf, key);
  SyncState state = loadSyncState();
  for (auto it = state.records.lower_bound(key); it != state.records.end() && startsWith(it->first, key);)
    it = state.records.erase(it);
  // Only a help: a record left behind makes the next track compare more carefully.
  storeSyncState(state);
  return config::Store(conf);
}

}  // namespace api
