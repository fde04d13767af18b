// The one connection that changes the SQLite store, owned by one thread.
// Request threads hand it their change and wait for its outcome. It takes
// every change waiting, runs each in a savepoint of its own inside one
// transaction, commits once and only then answers them all: each request is
// answered after its own change is durable, and one sync of the disk serves
// all of them. No writer ever waits for another in SQLite's busy handler.
//
// Between batches it checkpoints the WAL (copies it into the database), so
// that no request's commit ever does: a passive checkpoint once the WAL has
// grown past half its cap, a truncating one when no change has come for a
// while. When readers keep the WAL from being copied (they still read older
// pages), the writer waits for them a little, at most kReaderWaitMs, and
// past that lets the WAL stay over its cap until they have moved on. One
// change larger than the cap (a large file) takes the WAL past it for as
// long as that change is in it.
//
// It also keeps a reserve of disk space for the changes that make room
// (and holds the checkpoints while that reserve is released for them),
// and commits nothing while the database file at its path is no longer the
// one it has open (deleted or moved away): those changes would be lost.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "platform/error.hpp"
#include "server/store/store.hpp"

namespace server {

// What a change does to the room the store takes. Out of room, a change
// that grows is refused while the reserve cannot be made again; one that
// makes room (or takes next to none) gets the reserve released for it.
enum class ChangeKind { grows, makesRoom, plain };

struct WriterSettings {
  std::uint64_t walLimit = 64ull * 1024 * 1024;
  // Changes waiting for the writer; past it, a request waits up to
  // kQueueWaitSeconds for a place and then fails.
  std::size_t queueCapacity = 1024;
  // On the writer's connection, inside each transaction just before its
  // commit; then, after it, whether it committed: for what must follow a
  // commit and only a commit (removing the files of dropped content).
  std::function<void(sqlite3*)> beforeCommit;
  std::function<void(bool committed)> afterCommit;
};

class SqliteWriter {
 public:
  using Change = std::function<Result<Outcome>(sqlite3*)>;

  static constexpr int kReaderWaitMs = 200;
  static constexpr int kQueueWaitSeconds = 30;

  // Opens the writer's connection to the database at `path` and starts its thread.
  static Result<std::unique_ptr<SqliteWriter>> start(const std::string& path, const WriterSettings& settings);
  // Runs what is still waiting, then ends the thread and closes the connection.
  ~SqliteWriter();
  SqliteWriter(const SqliteWriter&) = delete;
  SqliteWriter& operator=(const SqliteWriter&) = delete;

  // Runs `change` on the writer's connection and returns its outcome once
  // it is durable; a refusal or a failure keeps nothing of it. `bytes` is
  // the content it writes, which bounds how much one batch takes. The
  // change may be run more than once (after a batch failed for want of
  // room), always from the same database state, and must not depend on
  // being run once.
  Result<Outcome> run(ChangeKind kind, std::uint64_t bytes, Change change);

  // Best effort: a disk full at the start is tried again at the next
  // change that grows the store.
  void holdReserve();

 private:
  struct Job {
    ChangeKind kind;
    std::uint64_t bytes;
    Change change;
    std::promise<Result<Outcome>> outcome;
  };

  SqliteWriter(sqlite3* db, const std::string& path, const WriterSettings& settings);

  void loop();
  std::vector<Job> takeBatch(std::unique_lock<std::mutex>& lock);
  void runBatch(std::vector<Job>& batch);
  std::optional<std::vector<Result<Outcome>>> runTogether(std::vector<Job>& batch);
  Result<Outcome> runAlone(Job& job);
  Result<Outcome> transaction(const Change& change);
  // COMMIT with the settings' hooks around it.
  Status commit();

  // Fails, with the kind kStoreUnavailable, while the database file open is
  // no longer the one at its path.
  Status stillAtPath();
  // Whether a checkpoint may run now: only while the reserve is held.
  bool mayCheckpoint();
  void checkpointIfLarge();
  // Whether the WAL was copied whole into the database.
  bool checkpoint(int mode, int waitMs);

  bool remakeReserve();
  void releaseReserve();

  sqlite3* db_;
  std::string path_;
  std::string reservePath_;
  bool refusing_ = false;  // since the file was found moved or deleted
  bool reserveHeld_ = false;
  WriterSettings settings_;
  std::int64_t pageSize_ = 4096;
  std::string secureDelete_ = "PRAGMA secure_delete=1";  // the statement that sets the connection's own
  // Frames in the WAL not yet copied into the database, as of the last commit.
  int walFrames_ = 0;
  bool truncated_ = true;

  std::mutex mutex_;
  std::condition_variable changeCame_;
  std::condition_variable placeFreed_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace server
