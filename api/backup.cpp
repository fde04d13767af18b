#include "api/backup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "api/api.hpp"
#include "api/state.hpp"
#include "platform/folder_names.hpp"
#include "platform/local_files.hpp"
#include "platform/percent.hpp"
#include "platform/sha256.hpp"

namespace api {
namespace {

bool isRegularFile(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool exists(const std::string& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0;
}

// A folder of this user's alone: backups may hold private files.
Status makePrivateDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return Status::success();
  return Error{"mkdir " + path + ": " + systemReason(errno)};
}

// The UTC time to the nanosecond, so that the names sort in the order in
// which the backups were made: 2026-12-20T08-11-00.123456789Z.
std::string utcStamp() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  char seconds[32];
  std::strftime(seconds, sizeof seconds, "%Y-%m-%dT%H-%M-%S", &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%s.%09ldZ", seconds, static_cast<long>(now.tv_nsec));
  return text;
}

// A name not taken yet in the folder.
std::string freshBackupPath(const std::string& folder) {
  std::string path;
  do {
    path = folder + "/" + utcStamp();
  } while (exists(path));
  return path;
}

// The names in the folder, oldest first: the names begin with the time.
std::vector<std::string> backupNames(const std::string& folder) { return sortedNamesIn(folder).names; }

// The backups' folder of the key. Appended piece by piece: g++ 12 at -O3
// warns falsely (-Wrestrict) on "/" + temporary.
std::string backupFolderOf(const std::string& stateFolder, const std::string& key) {
  std::string folder = stateFolder;
  folder += "/backups/";
  folder += encodePathSegment(key);
  return folder;
}

// "2026-12-20T08-11-00.123456789Z" as a time: the colons back in place.
std::string backupTime(std::string name) {
  if (name.size() > 19 && name[10] == 'T') {
    name[13] = ':';
    name[16] = ':';
  }
  return name;
}

void dropOldBackups(const std::string& folder) {
  std::vector<std::string> names = backupNames(folder);
  if (names.size() <= static_cast<std::size_t>(kBackupsPerKey)) return;
  for (std::size_t i = 0; i + kBackupsPerKey < names.size(); ++i) ::unlink((folder + "/" + names[i]).c_str());
}

Error backupFailure(const std::string& localPath, const Error& cause) {
  return Error{"Unable to keep a backup of " + localPath + " before replacing it (" + cause.text + ")."};
}

}  // namespace

std::vector<BackupFile> listBackups(const std::string& key) {
  std::vector<BackupFile> backups;
  std::optional<std::string> state = stateDirectory();
  if (!state) return backups;
  std::string folder = backupFolderOf(*state, key);
  std::vector<std::string> names = backupNames(folder);
  for (auto name = names.rbegin(); name != names.rend(); ++name) {
    std::string path = folder + "/" + *name;
    struct stat status;
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    backups.push_back(BackupFile{path, backupTime(*name), static_cast<std::int64_t>(status.st_size)});
  }
  return backups;
}

Result<std::optional<std::string>> keepLocalEdit(const std::string& key, const std::string& localPath,
                                                 const std::string& incomingSha256,
                                                 const std::optional<SyncRecord>& lastSynced) {
  // Only a file's content can be lost; anything else the write refuses anyway.
  if (!isRegularFile(localPath)) return std::optional<std::string>();
  if (lastSynced && stampMatches(*lastSynced, localPath)) return std::optional<std::string>();
  Result<std::string> sha256 = sha256OfFile(localPath);
  if (!sha256.ok()) return backupFailure(localPath, sha256.error());
  if (sha256.value() == incomingSha256 || (lastSynced && sha256.value() == lastSynced->sha256))
    return std::optional<std::string>();

  Result<std::string> state = makeStateDirectory();
  if (!state.ok()) return backupFailure(localPath, state.error());
  if (Status made = makePrivateDirectory(state.value() + "/backups"); !made.ok())
    return backupFailure(localPath, made.error());
  std::string folder = backupFolderOf(state.value(), key);
  if (Status made = makePrivateDirectory(folder); !made.ok()) return backupFailure(localPath, made.error());
  std::string path = freshBackupPath(folder);
  if (Status copied = copyFile(localPath, path, 0600); !copied.ok())
    return backupFailure(localPath, copied.error());
  dropOldBackups(folder);
  return std::optional<std::string>(path);
}

}  // namespace api
