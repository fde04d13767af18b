// What the service (and add-account) check of the data folder before they
// use it: that a folder which has served before still has its SQLite
// database, and that no other service uses the folder at the same time.
#pragma once

#include <memory>
#include <string>

#include "platform/error.hpp"
#include "server/settings.hpp"

namespace server {

// Fails when the settings' store is SQLite, its database file is missing,
// and the data folder or the database's own folder holds what an earlier
// store left (its WAL, its reserve, its content files, the outbox, the
// certificate): the
// database was moved or deleted, and a new empty one would hide that.
// `settings.newStore` lets it through, to start afresh on purpose.
Status checkEarlierStore(const Settings& settings);

// An advisory lock on <data>/vorly.lock, held until the value goes (or the
// process ends, however it ends).
class DataFolderLock {
 public:
  ~DataFolderLock();
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;

 private:
  friend Result<std::unique_ptr<DataFolderLock>> lockDataFolder(const std::string& dataDir);
  explicit DataFolderLock(int fd) : fd_(fd) {}
  int fd_;
};

// Takes the lock, or fails with one sentence when another vorly-server has
// it. add-account and copy-store take none: they may run beside the service,
// and their changes go through the database's own locking (SQLite's write
// lock, PostgreSQL's transactions).
Result<std::unique_ptr<DataFolderLock>> lockDataFolder(const std::string& dataDir);

}  // namespace server
