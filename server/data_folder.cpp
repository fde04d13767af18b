/*
 * Two independent checks on a data folder. checkEarlierStore looks for leftovers beside a missing
 * SQLite file and changes nothing; lockDataFolder creates the lock file when needed and returns an
 * object that owns its descriptor.
 */
#include "server/data_folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <vector>

#include "server/layer_settings.hpp"
#include "server/store/database_url.hpp"
#include "server/store/open_store.hpp"

namespace server {
namespace {

// Every failure of stat counts as absence, and a link to a missing file is absent too.
bool exists(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0;
}

}  // namespace

Status checkEarlierStore(const Settings& settings) {
  if (settings.newStore) return Status::success();
  auto url = parseDatabaseUrl(databaseUrl(storeSettingsOf(settings)));
  // A URL that does not parse passes as well: this check judges only SQLite files.
  if (!url.ok() || url.value().kind != StoreKind::sqlite) return Status::success();
  const std::string& database = url.value().location;
  if (exists(database)) return Status::success();
  const std::vector<std::string> traces = {database + "-wal", database + "-reserve", database + "-content",
                                           settings.dataDir + "/outbox", settings.dataDir + "/tls/cert.pem"};
  for (const std::string& trace : traces) {
    if (!exists(trace)) continue;
    return Error{"there is no database " + database + ", but " + trace +
                 " is left of an earlier one: was it moved or deleted? Put it back, "
                 "or start with --new-store to begin with an empty store"};
  }
  return Status::success();
}

DataFolderLock::~DataFolderLock() { ::close(fd_); }

Result<std::unique_ptr<DataFolderLock>> lockDataFolder(const std::string& dataDir) {
  std::string path = dataDir + "/vorly.lock";
  // O_CLOEXEC keeps a program started from this process from inheriting the descriptor, which
  // would hold the lock after this process ends. The file itself stays behind; only the lock on it
  // counts.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Error{"cannot open " + path + ": " + systemReason(errno)};
  // flock, not fcntl's locks: those a process loses when it closes any
  // descriptor of the file, and SQLite opens and closes files of its own.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close may overwrite errno.
    int failure = errno;
    ::close(fd);
    if (failure == EWOULDBLOCK) {
      return Error{"the data folder " + dataDir + " is in use by another vorly-server: stop that one first"};
    }
    return Error{"cannot lock " + path + ": " + systemReason(failure)};
  }
  return std::unique_ptr<DataFolderLock>(new DataFolderLock(fd));
}

}  // namespace server
