#include "server/store/sqlite/sqlite_writer.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <chrono>

#include "server/base/problem_log.hpp"
#include "server/store/sqlite/sqlite_connection.hpp"
#include "server/store/sqlite/sqlite_statement.hpp"

namespace server {
namespace {

// Room kept on the disk for the changes that make room or barely take any
// (removing files, logging in and out), released when the disk is full:
// thousands of pages, many times what one such change writes.
constexpr off_t kReserveBytes = 8 * 1024 * 1024;

// How long without a change before the writer truncates the WAL.
constexpr auto kIdleTime = std::chrono::milliseconds(500);

// Whether the last call on the connection, or a statement since the flag
// was cleared, failed for want of disk space.
bool outOfRoom(sqlite3* db) { return isFull(sqlite3_extended_errcode(db)) || foundFull(db); }

bool isRefusal(const Result<Outcome>& result) { return result.ok() && result.value() != Outcome::done; }

}  // namespace

Result<std::unique_ptr<SqliteWriter>> SqliteWriter::start(const std::string& path,
                                                          const WriterSettings& settings) {
  // The WAL is left at half its cap when it starts over: it grows back to
  // that before the next checkpoint anyway.
  auto db = openConnection(path, ConnectionRole::writer, settings.walLimit / 2);
  if (!db.ok()) return db.error();
  return std::unique_ptr<SqliteWriter>(new SqliteWriter(db.value(), path, settings));
}

SqliteWriter::SqliteWriter(sqlite3* db, const std::string& path, const WriterSettings& settings)
    : db_(db), path_(path), reservePath_(path + "-reserve"), settings_(settings) {
  {
    Statement query(db_, "PRAGMA page_size");
    if (query.step() == SQLITE_ROW) pageSize_ = query.integer(0);
  }
  {
    Statement query(db_, "PRAGMA secure_delete");
    if (query.step() == SQLITE_ROW)
      secureDelete_ = "PRAGMA secure_delete=" + std::to_string(query.integer(0));
  }
  // After every commit: how many frames the WAL holds.
  sqlite3_wal_hook(
      db_,
      [](void* writer, sqlite3*, const char*, int frames) {
        static_cast<SqliteWriter*>(writer)->walFrames_ = frames;
        return SQLITE_OK;
      },
      this);
  thread_ = std::thread([this] { loop(); });
}

SqliteWriter::~SqliteWriter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changeCame_.notify_all();
  thread_.join();
  closeConnection(db_);
}

Result<Outcome> SqliteWriter::run(ChangeKind kind, std::uint64_t bytes, Change change) {
  std::future<Result<Outcome>> outcome;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    bool placed = placeFreed_.wait_for(lock, std::chrono::seconds(kQueueWaitSeconds),
                                       [&] { return queue_.size() < settings_.queueCapacity; });
    if (!placed) return Error{"database: too many changes are waiting to be written"};
    queue_.push_back(Job{kind, bytes, std::move(change), {}});
    outcome = queue_.back().outcome.get_future();
  }
  changeCame_.notify_one();
  return outcome.get();
}

void SqliteWriter::holdReserve() {
  // Before the thread takes changes, or on it: the reserve is the writer's.
  // Best effort: a reserve not made now is made at the next change that grows.
  ignoreFailure(run(ChangeKind::plain, 0, [this](sqlite3*) -> Result<Outcome> {
    remakeReserve();
    return Outcome::done;
  }));
}

void SqliteWriter::loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (queue_.empty() && !stopping_) {
      bool came = changeCame_.wait_for(lock, kIdleTime, [&] { return !queue_.empty() || stopping_; });
      if (!came && !truncated_) {
        lock.unlock();
        truncated_ = mayCheckpoint() && checkpoint(SQLITE_CHECKPOINT_TRUNCATE, kReaderWaitMs);
        lock.lock();
      }
      continue;
    }
    if (queue_.empty()) return;
    std::vector<Job> batch = takeBatch(lock);
    lock.unlock();
    placeFreed_.notify_all();
    runBatch(batch);
    checkpointIfLarge();
    lock.lock();
  }
}

// Everything waiting, up to a quarter of the WAL's cap of content (and at
// least one change), so that one batch leaves the WAL within its cap.
std::vector<SqliteWriter::Job> SqliteWriter::takeBatch(std::unique_lock<std::mutex>&) {
  std::vector<Job> batch;
  std::uint64_t bytes = 0;
  while (!queue_.empty()) {
    Job& next = queue_.front();
    if (!batch.empty() && bytes + next.bytes > settings_.walLimit / 4) break;
    bytes += next.bytes;
    batch.push_back(std::move(next));
    queue_.pop_front();
  }
  return batch;
}

void SqliteWriter::runBatch(std::vector<Job>& batch) {
  std::optional<std::vector<Result<Outcome>>> together;
  if (batch.size() > 1) together = runTogether(batch);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    batch[i].outcome.set_value(together ? (*together)[i] : runAlone(batch[i]));
  }
  truncated_ = false;
}

// The batch in one transaction, each change in a savepoint of its own that
// is rolled back alone when the change fails or is refused. Nullopt when
// the batch as a whole must be given up and each change run alone: the disk
// is full (then each change decides alone whether it gets the reserve or is
// refused), SQLite ended the transaction itself, or the commit failed.
std::optional<std::vector<Result<Outcome>>> SqliteWriter::runTogether(std::vector<Job>& batch) {
  // Another process kept the write lock past the busy time-out: each
  // change alone would wait as long again.
  if (auto err = execute(db_, "BEGIN IMMEDIATE"); !err.ok())
    return std::vector<Result<Outcome>>(batch.size(), err.error());
  std::vector<Result<Outcome>> outcomes(batch.size(), Outcome::done);
  std::size_t ran = 0;
  for (; ran < batch.size(); ++ran) {
    Job& job = batch[ran];
    if (job.kind == ChangeKind::grows && !remakeReserve()) {
      outcomes[ran] = Outcome::noRoom;
      continue;
    }
    foundFull(db_) = false;
    if (!execute(db_, "SAVEPOINT change").ok()) break;
    outcomes[ran] = job.change(db_);
    const Result<Outcome>& outcome = outcomes[ran];
    bool full = (!outcome.ok() && outOfRoom(db_)) || (outcome.ok() && outcome.value() == Outcome::noRoom);
    if (full || sqlite3_get_autocommit(db_)) break;
    // A savepoint that cannot be rolled back to fails the RELEASE below.
    if (!outcome.ok() || isRefusal(outcome)) ignoreFailure(execute(db_, "ROLLBACK TO change"));
    if (!execute(db_, "RELEASE change").ok()) break;
  }
  if (ran == batch.size()) {
    if (auto err = stillAtPath(); !err.ok()) {
      ignoreFailure(execute(db_, "ROLLBACK"));  // the refusal is what each change gets
      return std::vector<Result<Outcome>>(batch.size(), err.error());
    }
  }
  if (ran < batch.size() || !commit().ok()) {
    // The changes are run again one by one, which reports what went wrong.
    if (!sqlite3_get_autocommit(db_)) ignoreFailure(execute(db_, "ROLLBACK"));
    return std::nullopt;
  }
  return outcomes;
}

Result<Outcome> SqliteWriter::runAlone(Job& job) {
  if (job.kind == ChangeKind::grows && !remakeReserve()) return Outcome::noRoom;
  Result<Outcome> outcome = transaction(job.change);
  if (job.kind != ChangeKind::makesRoom || !outcome.ok() || outcome.value() != Outcome::noRoom)
    return outcome;
  releaseReserve();
  return transaction(job.change);
}

// BEGIN IMMEDIATE takes the write lock at once: another process's writer
// is waited for in the busy handler, not met at the upgrade. Commits only
// when the change is done; a refusal leaves nothing behind either. A full
// disk is an outcome, noRoom, not an error.
Result<Outcome> SqliteWriter::transaction(const Change& change) {
  if (auto err = execute(db_, "BEGIN IMMEDIATE"); !err.ok()) return err.error();
  foundFull(db_) = false;
  Result<Outcome> outcome = change(db_);
  if (!outcome.ok() || outcome.value() != Outcome::done) {
    bool full = !outcome.ok() && outOfRoom(db_);
    // The change's own outcome is the one to report.
    if (!sqlite3_get_autocommit(db_)) ignoreFailure(execute(db_, "ROLLBACK"));
    if (full) return Outcome::noRoom;
    return outcome;
  }
  if (auto err = stillAtPath(); !err.ok()) {
    ignoreFailure(execute(db_, "ROLLBACK"));  // the refusal is the outcome to report
    return err.error();
  }
  if (auto err = commit(); !err.ok()) {
    bool full = outOfRoom(db_);
    // The commit's failure is the one to report.
    if (!sqlite3_get_autocommit(db_)) ignoreFailure(execute(db_, "ROLLBACK"));
    if (full) return Outcome::noRoom;
    return err.error();
  }
  return outcome;
}

Status SqliteWriter::commit() {
  if (settings_.beforeCommit) settings_.beforeCommit(db_);
  Status committed = execute(db_, "COMMIT");
  // A failed COMMIT leaves the transaction open, for the ROLLBACK that follows.
  if (settings_.afterCommit) settings_.afterCommit(committed.ok());
  return committed;
}

// SQLite goes on writing into the file it opened when that file has been
// deleted or moved away, and what it commits there is lost at the next
// start: such a commit is refused, and said once in the log (and once
// more when the file is back).
Status SqliteWriter::stillAtPath() {
  int moved = 0;
  bool checked = sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK;
  bool gone = !checked || moved != 0;
  if (gone != refusing_) {
    refusing_ = gone;
    logProblem(gone ? "database: the file " + path_ +
                          " has been moved or deleted: writes are refused (503) until it is back there"
                    : "database: the file " + path_ + " is back: writes go on");
  }
  if (!gone) return Status::success();
  return Error{"database: the file " + path_ + " has been moved or deleted", ErrorKind::kStoreUnavailable};
}

void SqliteWriter::checkpointIfLarge() {
  std::uint64_t walBytes = static_cast<std::uint64_t>(walFrames_) * static_cast<std::uint64_t>(pageSize_);
  if (walBytes < settings_.walLimit / 2 || !mayCheckpoint()) return;
  if (checkpoint(SQLITE_CHECKPOINT_PASSIVE, 0)) return;
  walBytes = static_cast<std::uint64_t>(walFrames_) * static_cast<std::uint64_t>(pageSize_);
  if (walBytes >= settings_.walLimit) checkpoint(SQLITE_CHECKPOINT_RESTART, kReaderWaitMs);
}

bool SqliteWriter::checkpoint(int mode, int waitMs) {
  int logFrames = 0;
  int copiedFrames = 0;
  // RESTART and TRUNCATE wait in the busy handler for readers on older
  // pages; for no longer than `waitMs`.
  sqlite3_busy_timeout(db_, waitMs);
  int code = sqlite3_wal_checkpoint_v2(db_, "main", mode, &logFrames, &copiedFrames);
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  if (code != SQLITE_OK || copiedFrames < logFrames) {
    if (logFrames >= 0) walFrames_ = logFrames;
    return false;
  }
  walFrames_ = 0;
  return true;
}

// A checkpoint copies the WAL's pages into the database, which grows by
// those past its end: as much as the WAL holds, more than the reserve. Run
// while the reserve is out, it would take the room released for the
// changes that make room, and the next of them would find none. So the WAL
// is left as it is until the disk has room for the reserve again.
bool SqliteWriter::mayCheckpoint() { return remakeReserve(); }

// Whether the reserve is there, made again now if it was released.
bool SqliteWriter::remakeReserve() {
  if (reserveHeld_) return true;
  int fd = ::open(reservePath_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool made = ::posix_fallocate(fd, 0, kReserveBytes) == 0 && ::fsync(fd) == 0;
  ::close(fd);
  if (!made) {
    releaseReserve();
    return false;
  }
  reserveHeld_ = true;
  ignoreFailure(execute(db_, secureDelete_.c_str()));  // as the connection was: at worst FAST stays
  return true;
}

void SqliteWriter::releaseReserve() {
  ::unlink(reservePath_.c_str());
  reserveHeld_ = false;
  // Overwriting every page a removal frees with zeros (secure_delete, on in
  // Debian's SQLite) writes as much to the WAL as the content removed: the
  // reserve would hold a few removals of large files. While it is out, the
  // freed pages keep their bytes until later content takes them.
  ignoreFailure(execute(db_, "PRAGMA secure_delete=FAST"));  // at worst removals take more room
}

}  // namespace server
