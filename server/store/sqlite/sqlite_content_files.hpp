// Large file content of the SQLite store kept as files of their own beside
// the database, in <database>-content/, one per content row: the upload's
// spool file becomes the content file (linked into its place, not copied),
// so that its bytes are written once, and outside the single writer, so
// that uploads write in parallel and the writer commits only what
// describes them. Small content stays in the database.
//
// A file is whole on the disk, under its name, before the row naming it
// commits; it is removed after the commit that drops that row. Names are
// random (128 bits) and never used twice, so a download that found a name
// reads that content or nothing, and a file open for a download stays
// readable after its removal. A crash between leaves a file that no row
// names, removed at the next start (tidy).
//
// Several stores may use one database at once (the service, add-account,
// tests): each holds a shared lock on the folder while it is open, and
// only one that finds no other (an exclusive lock) removes what no row
// names, since another's upload may have named its file and not yet
// committed its row.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "platform/error.hpp"
#include "server/base/spool.hpp"

namespace server {

// Content over this size is kept in a file: all that a spool keeps on disk.
inline constexpr std::uint64_t kContentFileThreshold = Spool::kMemoryBytes;

// A content file open for reading; closed when the last holder lets it go.
class OpenContentFile {
 public:
  explicit OpenContentFile(int fd) : fd_(fd) {}
  ~OpenContentFile();
  OpenContentFile(const OpenContentFile&) = delete;
  OpenContentFile& operator=(const OpenContentFile&) = delete;
  Result<std::size_t> read(std::uint64_t offset, char* buffer, std::size_t capacity) const;
  // Every byte, for tools and copies, not for requests.
  Result<std::string> readWhole() const;

 private:
  int fd_;
};

class ContentFiles {
 public:
  // The folder of the content files of the database at `databasePath`.
  static std::string folderOf(const std::string& databasePath);

  explicit ContentFiles(std::string folder) : folder_(std::move(folder)) {}
  ~ContentFiles();
  ContentFiles(const ContentFiles&) = delete;
  ContentFiles& operator=(const ContentFiles&) = delete;

  // What tidy did.
  struct Tidied {
    std::size_t removed = 0;  // files no row named
    std::string movedAside;   // where a folder that `db` does not own went
  };
  // Makes the folder when it is not there and takes the store's shared
  // lock on it. When no other store has it open: removes every file that
  // no content row of `db` names (left by a crash before a commit or
  // after one), or, when `db` names none at all (made anew, or put in
  // another's place), moves the folder aside whole for the operator.
  Result<Tidied> tidy(sqlite3* db);

  // Makes the spool's bytes a content file, durably, and gives its name;
  // nullopt when the content is small enough for the database. Out of
  // room, the error's kind is kNoRoom, and nothing is left behind.
  Result<std::optional<std::string>> keep(const Spool& content) const;
  // Removes the named file (best effort: what stays is swept at the start).
  void remove(const std::string& name) const;
  // Opens the named file, which holds `size` bytes (any number when
  // negative). Nullopt when it is gone:
  // removed after a commit that a reader's snapshot does not see yet.
  Result<std::optional<std::shared_ptr<OpenContentFile>>> open(const std::string& name,
                                                               std::int64_t size) const;
  // Every file name in the folder.
  Result<std::vector<std::string>> names() const;

  const std::string& folder() const { return folder_; }

 private:
  std::string pathOf(const std::string& name) const;
  Status makeSubfolder(const std::string& name) const;
  Result<std::optional<std::string>> copyIn(const Spool& content, const std::string& name) const;
  Result<std::size_t> sweep(sqlite3* db) const;
  // Opens the folder, made if needed, and locks it: exclusively when it
  // can at once (true), else shared.
  Result<bool> openLocked();

  std::string folder_;
  int lock_ = -1;  // the folder, open and locked
};

// The files of the content rows that the writer's transaction drops,
// removed once it commits and only then: a temporary trigger on the
// writer's connection notes each name in a temporary table, which rolls
// back with the change (or the savepoint) that dropped the row.
class DroppedContentFiles {
 public:
  explicit DroppedContentFiles(const ContentFiles& files) : files_(files) {}

  // Sets up the trigger on the writer's connection, once its tables exist.
  Status watch(sqlite3* db);
  // Inside the transaction, before its commit: takes the names noted.
  void collect(sqlite3* db);
  // After the commit: removes the files taken if it committed.
  void settle(bool committed);

 private:
  const ContentFiles& files_;
  bool watching_ = false;
  std::vector<std::string> taken_;
};

}  // namespace server
