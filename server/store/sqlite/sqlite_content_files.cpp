/*
 * Turns a spool into a durable, randomly named file and ties that file's life to the database row
 * that names it. `tidy` runs first, to lock the folder and clear what a crash left. An upload then
 * goes through `keep`, which links the spool's file into place or falls back to `copyIn`; the
 * returned name is for the row. Downloads go through `open`, which hands out a shared descriptor.
 * On the writer's connection the order is `watch` once, then `collect` before each commit and
 * `settle` after it, so files go only after their rows.
 */
#include "server/store/sqlite/sqlite_content_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <ctime>

#include "platform/folder_names.hpp"
#include "platform/local_files.hpp"
#include "platform/read_all.hpp"
#include "platform/write_all.hpp"
#include "server/store/sqlite/sqlite_statement.hpp"

namespace server {
namespace {

constexpr std::size_t kCopyPiece = 256 * 1024;

// A used-up quota counts as a full disk: both give kNoRoom, so a caller can tell a lack of room
// from other failures.
ErrorKind kindOf(int errnoValue) {
  return errnoValue == ENOSPC || errnoValue == EDQUOT ? ErrorKind::kNoRoom : ErrorKind::kCommandFailed;
}

Error fileError(const std::string& doing, const std::string& path, int errnoValue) {
  return Error{"content file: " + doing + " " + path + ": " + systemReason(errnoValue), kindOf(errnoValue)};
}

// 128 random bits as 32 lower-case hex digits.
Result<std::string> newName() {
  unsigned char bytes[16];
  // A short count is refused like an error, since the rest of `bytes` would be uninitialised and
  // the name not fully random.
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    return Error{"content file: no random name: " + systemReason(errno)};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  // High digit first: the byte 0xA7 adds "a7", so 16 bytes give the 32 digits that isContentName
  // asks for.
  for (unsigned char byte : bytes) {
    name += kHex[byte >> 4];
    name += kHex[byte & 15];
  }
  return name;
}

// With no slash or dot let through, a name that passes cannot lead out of the folder. A leftover
// "<name>.partial" has 40 characters and fails too, which is how `sweep` comes to remove it.
bool isContentName(const std::string& name) {
  return name.size() == 32 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Flushing a file does not make its name durable; the folder holding the name has to be flushed as
// well. Hence the call after each mkdir, link or rename here.
Status syncFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fileError("open", folder, errno);
  int synced = ::fsync(fd);
  // Saved now because close may set errno itself.
  int reason = errno;
  ::close(fd);
  if (synced != 0) return fileError("flush", folder, reason);
  return Status::success();
}

Result<std::vector<std::string>> entriesOf(const std::string& folder) {
  FolderNames listed = sortedNamesIn(folder);
  if (listed.failure) return fileError("list", folder, listed.failure);
  return std::move(listed.names);
}

}  // namespace

OpenContentFile::~OpenContentFile() { ::close(fd_); }

// The caller has to stop at the size on its own: reading at offset 100 of a 100-byte file is an
// error here, whereas ContentReader returns 0 bytes there.
Result<std::size_t> OpenContentFile::read(std::uint64_t offset, char* buffer, std::size_t capacity) const {
  ssize_t n = readSomeAt(fd_, buffer, capacity, offset);
  if (n < 0) return Error{"content file: read: " + systemReason(errno)};
  // The file is as long as its row says (checked when opened) and never
  // changes: ending early is a fault, not the end.
  if (n == 0 && capacity > 0) return Error{"content file: read: the file ended early"};
  return static_cast<std::size_t>(n);
}

Result<std::string> OpenContentFile::readWhole() const {
  std::string content;
  if (int error = readAll(fd_, content)) return Error{"content file: read: " + systemReason(error)};
  return content;
}

// "/data/s.db" gives "/data/s.db-content".
std::string ContentFiles::folderOf(const std::string& databasePath) { return databasePath + "-content"; }

// A name starting "a7c0" lies at <folder>/a7/a7c0..., the whole name repeated under its first two
// digits. `sweep` relies on this layout.
std::string ContentFiles::pathOf(const std::string& name) const {
  return folder_ + "/" + name.substr(0, 2) + "/" + name;
}

// 256 subfolders by the name's first two digits keep each folder short.
// A subfolder made now is flushed into its parent before a file goes in.
Status ContentFiles::makeSubfolder(const std::string& name) const {
  std::string sub = folder_ + "/" + name.substr(0, 2);
  // The subfolder is tried first, so that once the folders exist an upload costs one failed mkdir.
  // ENOENT below means that the content folder itself is missing and has to be made first.
  if (::mkdir(sub.c_str(), 0700) == 0) return syncFolder(folder_);
  if (errno == EEXIST) return Status::success();
  if (errno != ENOENT) return fileError("make", sub, errno);
  if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) return fileError("make", folder_, errno);
  // rfind gives npos when there is no slash, and npos + 1 is 0: "/data/s.db-content" yields
  // "/data/", while "s.db-content" yields an empty parent, flushed as ".".
  std::string parent = folder_.substr(0, folder_.rfind('/') + 1);
  if (auto err = syncFolder(parent.empty() ? "." : parent); !err.ok()) return err;
  // EEXIST is no failure here: another upload may have made the subfolder since the first try.
  if (::mkdir(sub.c_str(), 0700) != 0 && errno != EEXIST) return fileError("make", sub, errno);
  return syncFolder(folder_);
}

Result<std::optional<std::string>> ContentFiles::keep(const Spool& content) const {
  // Content of exactly the threshold still goes into the database; one byte more makes a file.
  if (content.size() <= kContentFileThreshold) return std::optional<std::string>();
  auto name = newName();
  if (!name.ok()) return name.error();
  if (auto err = makeSubfolder(name.value()); !err.ok()) return err.error();
  std::string path = pathOf(name.value());
  int fd = content.fileDescriptor();
  if (fd < 0) return copyIn(content, name.value());
  // The bytes are flushed before the name exists, so a crash cannot leave a durable name on
  // content that was not yet written out.
  if (::fdatasync(fd) != 0) return fileError("flush", path, errno);
  // The spool's unnamed file gets the name: its bytes are not written again.
  // Where it cannot (another file system, a spool file that had a name),
  // the bytes are copied.
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  // The /proc entry is a symbolic link to the open file. AT_SYMLINK_FOLLOW makes linkat name the
  // file behind it; without the flag it would try to link the entry in /proc itself.
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    // A copy would need even more room, so a full disk ends the attempt; other failures fall
    // through to the copy.
    if (errno == ENOSPC || errno == EDQUOT) return fileError("name", path, errno);
    return copyIn(content, name.value());
  }
  std::string sub = path.substr(0, path.rfind('/'));
  if (auto err = syncFolder(sub); !err.ok()) {
    ::unlink(path.c_str());
    return err.error();
  }
  return std::optional<std::string>(name.value());
}

// Written beside its place under a temporary name, flushed, renamed: a
// crash leaves either nothing under the name or the whole content.
Result<std::optional<std::string>> ContentFiles::copyIn(const Spool& content, const std::string& name) const {
  std::string path = pathOf(name);
  std::string partial = path + ".partial";
  // `keep` has made the subfolder already. O_EXCL makes an existing partial file an error instead
  // of writing into it.
  int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fileError("make", partial, errno);
  // Takes a finished Error, so the errno behind it is read before close and unlink can change it.
  auto failed = [&](const Error& error) -> Result<std::optional<std::string>> {
    ::close(fd);
    ::unlink(partial.c_str());
    return error;
  };
  std::string piece(kCopyPiece, '\0');
  for (std::uint64_t offset = 0; offset < content.size();) {
    auto read = content.readAt(offset, piece.data(), piece.size());
    if (!read.ok()) return failed(read.error());
    // Without this check a read of 0 bytes would leave `offset` where it is and the loop would not
    // end.
    if (read.value() == 0) return failed(Error{"content file: the spooled content ended early"});
    if (int error = writeAll(fd, std::string_view(piece.data(), read.value())))
      return failed(fileError("write", partial, error));
    offset += read.value();
  }
  if (::fdatasync(fd) != 0) return failed(fileError("flush", partial, errno));
  ::close(fd);
  if (::rename(partial.c_str(), path.c_str()) != 0) {
    int reason = errno;
    ::unlink(partial.c_str());
    return fileError("name", path, reason);
  }
  // The caller gets an error and no name, so no row will name this file: it is taken away again.
  if (auto err = syncFolder(path.substr(0, path.rfind('/'))); !err.ok()) {
    ::unlink(path.c_str());
    return err.error();
  }
  return std::optional<std::string>(name);
}

void ContentFiles::remove(const std::string& name) const {
  if (isContentName(name)) ::unlink(pathOf(name).c_str());
}

Result<std::optional<std::shared_ptr<OpenContentFile>>> ContentFiles::open(const std::string& name,
                                                                           std::int64_t size) const {
  using Found = std::optional<std::shared_ptr<OpenContentFile>>;
  if (!isContentName(name)) return Error{"content file: a row names no content file: " + name};
  std::string path = pathOf(name);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Found();
    return fileError("open", path, errno);
  }
  // Owned from here on, so the error returns below close the descriptor too.
  auto file = std::make_shared<OpenContentFile>(fd);
  struct stat status;
  if (::fstat(fd, &status) != 0) return fileError("read", path, errno);
  // This check is what lets OpenContentFile::read treat an early end as a fault. A size of -1
  // skips it.
  if (size >= 0 && status.st_size != size) {
    return Error{"content file " + path + " holds " + std::to_string(status.st_size) + " bytes, not " +
                 std::to_string(size)};
  }
  return Found(std::move(file));
}

ContentFiles::~ContentFiles() {
  if (lock_ >= 0) ::close(lock_);
}

// True means that no other store holds the folder. The lock belongs to the descriptor in `lock_`,
// so it lasts until that is closed, and `lock_` must hold no open descriptor when this is called.
Result<bool> ContentFiles::openLocked() {
  if (::mkdir(folder_.c_str(), 0700) == 0) {
    std::string parent = folder_.substr(0, folder_.rfind('/') + 1);
    if (auto err = syncFolder(parent.empty() ? "." : parent); !err.ok()) return err.error();
  } else if (errno != EEXIST) {
    return fileError("make", folder_, errno);
  }
  lock_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock_ < 0) return fileError("open", folder_, errno);
  if (::flock(lock_, LOCK_EX | LOCK_NB) == 0) return true;
  if (errno != EWOULDBLOCK) return fileError("lock", folder_, errno);
  // This one waits: a store that is tidying holds the exclusive lock until it is done, and only
  // then does the shared lock come through.
  if (::flock(lock_, LOCK_SH) != 0) return fileError("lock", folder_, errno);
  return false;
}

// Needs the table `contents` to exist. A store that finds another one at work returns an empty
// Tidied, holding just the shared lock.
Result<ContentFiles::Tidied> ContentFiles::tidy(sqlite3* db) {
  auto alone = openLocked();
  if (!alone.ok()) return alone.error();
  Tidied tidied;
  if (!alone.value()) return tidied;
  Statement any(db, "SELECT 1 FROM contents WHERE file IS NOT NULL LIMIT 1");
  int code = any.step();
  if (code != SQLITE_ROW && code != SQLITE_DONE) return databaseError(db, "look for content files");
  auto entries = names();
  if (!entries.ok()) return entries.error();
  // Sweeping here would delete every file, as no row names one. The folder is renamed instead, for
  // example to "s.db-content.before-1700000000".
  if (code == SQLITE_DONE && !entries.value().empty()) {
    tidied.movedAside = folder_ + ".before-" + std::to_string(::time(nullptr));
    if (::rename(folder_.c_str(), tidied.movedAside.c_str()) != 0)
      return fileError("move aside", folder_, errno);
    ::close(lock_);
    // The old lock went with the renamed folder, not with the path, so a new folder is made and
    // locked. Another store may get there first; the shared lock below fits either outcome.
    lock_ = -1;
    alone = openLocked();
    if (!alone.ok()) return alone.error();
  } else if (code == SQLITE_ROW) {
    auto removed = sweep(db);
    if (!removed.ok()) return removed.error();
    tidied.removed = removed.value();
  }
  // Others may open the store now; its own uploads are not yet under way.
  if (::flock(lock_, LOCK_SH) != 0) return fileError("lock", folder_, errno);
  return tidied;
}

// Entries are relative to the folder, as "a7/a7c0...". One subfolder that cannot be listed fails
// the whole call, so `sweep` does not work from a partial list.
Result<std::vector<std::string>> ContentFiles::names() const {
  auto subs = entriesOf(folder_);
  if (!subs.ok()) return subs.error();
  std::vector<std::string> names;
  for (const std::string& sub : subs.value()) {
    auto entries = entriesOf(folder_ + "/" + sub);
    if (!entries.ok()) return entries.error();
    for (const std::string& entry : entries.value()) names.push_back(sub + "/" + entry);
  }
  return names;
}

// Only for a holder of the exclusive lock: another store's upload may have its file in place while
// its row is uncommitted, and that file would be removed here.
Result<std::size_t> ContentFiles::sweep(sqlite3* db) const {
  auto entries = names();
  if (!entries.ok()) return entries.error();
  std::size_t removed = 0;
  for (const std::string& entry : entries.value()) {
    std::string name = entry.substr(entry.find('/') + 1);
    bool kept = false;
    // A file in the wrong subfolder, such as "b1/a7c0...", is removed even if a row has its name,
    // because pathOf would look for it under "a7".
    if (isContentName(name) && entry.compare(0, 2, name, 0, 2) == 0) {
      Statement named(db, "SELECT 1 FROM contents WHERE file = ?");
      named.bindText(1, name);
      int code = named.step();
      if (code != SQLITE_ROW && code != SQLITE_DONE) return databaseError(db, "sweep content files");
      kept = code == SQLITE_ROW;
    }
    if (kept) continue;
    if (::unlink((folder_ + "/" + entry).c_str()) == 0) ++removed;
  }
  return removed;
}

// Temporary objects belong to this connection alone, so rows deleted through another one are not
// noted. Rows with their content in the database have a null `file` and are passed over.
Status DroppedContentFiles::watch(sqlite3* db) {
  Status made =
      execute(db,
              "CREATE TEMP TABLE IF NOT EXISTS dropped_content_files (name TEXT NOT NULL);"
              "CREATE TEMP TRIGGER IF NOT EXISTS content_file_dropped AFTER DELETE ON main.contents "
              "WHEN old.file IS NOT NULL "
              "BEGIN INSERT INTO dropped_content_files (name) VALUES (old.file); END;");
  if (made.ok()) watching_ = true;
  return made;
}

// The DELETE is part of the same transaction: a rollback undoes it with the rest, and a commit
// leaves the table empty, so the next transaction does not take these names again.
void DroppedContentFiles::collect(sqlite3* db) {
  taken_.clear();
  if (!watching_) return;
  {
    Statement query(db, "SELECT name FROM temp.dropped_content_files");
    while (query.step() == SQLITE_ROW) taken_.push_back(query.bytes(0));
  }
  // Only the names: a failure here leaves files for the next start's sweep.
  ignoreFailure(execute(db, "DELETE FROM temp.dropped_content_files"));
}

// After a rollback the rows are back and still need their files, so the names are just forgotten.
// A crash between the commit and this call leaves the files to `sweep`.
void DroppedContentFiles::settle(bool committed) {
  if (committed) {
    for (const std::string& name : taken_) files_.remove(name);
  }
  taken_.clear();
}

}  // namespace server
