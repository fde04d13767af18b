/*
 * Backs up a SQLite store into a new file that gets its final name only after it has been checked.
 * backupCommand reads the options and calls backupStore, which makes a private partial file, has
 * copyAndCheck fill it and compare tallies, and then has publish link it to the target. A failure
 * at any step comes back as an error in place of the tally, and backupStore then removes the
 * partial file.
 */
#include "server/backup.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "server/command_args.hpp"
#include "server/store/database_url.hpp"
#include "server/layer_settings.hpp"
#include "server/store/open_store.hpp"
#include "server/base/secrets.hpp"

namespace server {
namespace {

constexpr const char* kUsage =
    "Usage: vorly-server backup --to FILE [--data DIR | --database sqlite:PATH]\n"
    "\n"
    "Writes a consistent copy of the SQLite store into the new file FILE\n"
    "(mode 0600) while the service runs, and checks it: SQLite's integrity\n"
    "check, and every row against the store's by count and SHA-256. To\n"
    "restore, stop the service and put FILE in the store's place (see\n"
    "docs/deploy.md). A PostgreSQL store is backed up with pg_dump.\n";

// Uses lstat, so a symbolic link counts as existing even when it points nowhere. Any failure of
// the call, not just a missing file, reads as absent.
bool exists(const std::string& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0;
}

// An empty file of our own, private from the start, for SQLite to fill.
Status makePrivateFile(const std::string& path) {
  // O_EXCL makes this fail when the name is taken, also by a symbolic link, so no other file is
  // ever opened for the copy.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Error{"cannot make " + path + ": " + systemReason(errno)};
  ::close(fd);
  return Status::success();
}

// Gives the checked copy its name: a link, which never replaces a file that
// came meanwhile, and the folder flushed, so that the name survives a crash.
Status publish(const std::string& partial, const std::string& target) {
  if (::link(partial.c_str(), target.c_str()) != 0) {
    return Error{"cannot name the copy " + target + ": " + systemReason(errno)};
  }
  ::unlink(partial.c_str());
  // The slash is kept so that a target in the root works: "/b.db" gives "/", "a/b.db" gives "a/",
  // and a bare "b.db" gives ".".
  std::string folder = target.find('/') == std::string::npos ? "." : target.substr(0, target.rfind('/') + 1);
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error{"cannot open the folder " + folder + ": " + systemReason(errno)};
  int synced = ::fsync(fd);
  // Saved at once, because close may overwrite errno.
  int reason = errno;
  ::close(fd);
  if (synced != 0) return Error{"cannot flush the folder " + folder + ": " + systemReason(reason)};
  return Status::success();
}

// Copies and checks into `partial`, which the caller removes on failure.
Result<StoreTally> copyAndCheck(const std::string& source, const std::string& partial) {
  auto tables = openSqliteTables(source);
  if (!tables.ok()) return tables.error();
  if (auto err = tables.value()->beginRead(); !err.ok()) return err.error();
  // The tally and the copy in the same read transaction: the same snapshot.
  auto tally = tallyInTransaction(*tables.value());
  // A failed tally is carried on as the status instead of returned here, so that the read
  // transaction is ended on both paths.
  Status copied = tally.ok() ? tables.value()->copyInto(partial) : Status(tally.error());
  tables.value()->end();
  if (!copied.ok()) return copied.error();

  // The copy is opened anew from its file and tallied by itself, so the comparison covers what was
  // really written.
  auto copy = openSqliteTables(partial);
  if (!copy.ok()) return copy.error();
  auto copyTally = tallyStore(*copy.value());
  if (!copyTally.ok()) return copyTally.error();
  if (!(copyTally.value() == tally.value())) {
    return Error{"the copy differs from the store: " + describe(tally.value()) + " with digest " +
                 tally.value().digest + " were copied as " + describe(copyTally.value()) + " with digest " +
                 copyTally.value().digest};
  }
  return tally.value();
}

}  // namespace

// Checks that are cheap and touch nothing come first: the kind of store, the source, the target.
// From makePrivateFile on there is a partial file to clean up.
Result<StoreTally> backupStore(const std::string& url, const std::string& target) {
  auto parsed = parseDatabaseUrl(url);
  if (!parsed.ok()) return parsed.error();
  if (parsed.value().kind != StoreKind::sqlite) {
    return Error{"backup copies a SQLite store; back up PostgreSQL with pg_dump (see docs/deploy.md)"};
  }
  const std::string& source = parsed.value().location;
  if (!exists(source)) return Error{"there is no store at " + source};
  // An early answer that spares a long copy; a file that appears later is still caught by the link
  // in publish.
  if (exists(target)) return Error{target + " exists already: backup writes only a new file"};
  // Beside the target, so that the rename stays on one file system.
  std::string partial = target + ".partial";
  // A ".partial" file that is already there ends the backup here, before the cleanup below could
  // remove it.
  if (auto err = makePrivateFile(partial); !err.ok()) return err.error();
  auto tally = copyAndCheck(source, partial);
  if (tally.ok()) {
    // The error replaces the good tally, so a copy that could not be published counts as failed
    // below.
    if (auto err = publish(partial, target); !err.ok()) tally = err.error();
  }
  if (!tally.ok()) ::unlink(partial.c_str());
  return tally;
}

int backupCommand(const std::vector<std::string>& args, const EnvironmentLookup& getEnv) {
  // When a status comes back, the usage or the error has been printed already and only the exit is
  // left.
  auto start = startCommand({"backup", false, {{"--to", true}}, kUsage}, args, getEnv);
  if (start.status) return *start.status;
  auto to = start.args.options.find("--to");
  // "--to=" parses as an option with an empty value, so emptiness is checked as well as absence.
  if (to == start.args.options.end() || to->second.empty()) {
    return commandFailed("backup wants the file to write: vorly-server backup --to FILE", 2);
  }
  if (auto err = initSecrets(); !err.ok()) return commandFailed(err.error().text, 1);
  std::string url = databaseUrl(storeSettingsOf(start.args.settings));
  auto tally = backupStore(url, to->second);
  if (!tally.ok()) return commandFailed("backup: " + tally.error().text, 1);
  // The URL is printed in its redacted form, as this line may end up in a log.
  std::printf("Backed up %s to %s: %s.\nChecked: the copy holds the same rows, SHA-256 %s\n",
              redactDatabaseUrl(url).c_str(), to->second.c_str(), describe(tally.value()).c_str(),
              tally.value().digest.c_str());
  return 0;
}

}  // namespace server
