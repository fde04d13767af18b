// Files on this machine's disk: whole-file reading, files read in place while
// they are sent, safe whole-file replacement (also written piece by piece),
// files without a name for data on its way, and folders made.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.hpp"
#include "platform/folder_flushes.hpp"

// An open file descriptor, closed when it goes.
class OpenFile {
 public:
  explicit OpenFile(int fd = -1) : fd_(fd) {}
  OpenFile(OpenFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  OpenFile& operator=(OpenFile&& other) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Opens the file for reading. Error text: "open PATH: reason".
Result<OpenFile> openForReading(const std::string& path);

// Reads the open file to its end. Error text: "read PATH: reason".
Result<std::string> readToEnd(const OpenFile& file, const std::string& path);

// openForReading and readToEnd in one: the whole content, or the error of
// whichever step failed, never a part of the file.
Result<std::string> readWholeFile(const std::string& path);

// A regular file read in place, piece by piece, with the size it had when it
// was opened: reading it gives exactly that many bytes, or fails. A file that
// now ends sooner, or holds more when its last piece is read, fails as
// unreadable, so that a file changing while it is read is never taken for
// its content.
//
// Anything but a regular file (a pipe, a device) has no size to go by: it is
// read whole when it is opened, and its pieces come from memory.
class SizedFile {
 public:
  // Error text: "open PATH: reason", or "read PATH: reason" for a directory
  // or a failed read.
  static Result<SizedFile> open(const std::string& path);
  // Content already in memory, sent as a file is.
  static SizedFile ofContent(std::string content) { return SizedFile(std::move(content)); }

  std::uint64_t size() const { return size_; }

  // Up to `count` bytes at `offset` (offset < size()), at least one; none
  // and failed() from then on when the file cannot be read so.
  std::optional<std::size_t> readAt(std::uint64_t offset, char* into, std::size_t count);
  bool failed() const { return failed_; }

 private:
  SizedFile(OpenFile file, std::uint64_t size) : file_(std::move(file)), size_(size) {}
  explicit SizedFile(std::string content) : size_(content.size()), content_(std::move(content)) {}
  OpenFile file_;  // closed when the content was read whole
  std::uint64_t size_;
  std::string content_;
  bool failed_ = false;
};

// A new file written beside the one it is to replace, which takes that one's
// place only when commit() succeeds: until then, and when anything fails,
// the old file stays whole. Dropped before commit(), the new file goes.
class ReplacementFile {
 public:
  // Starts the replacement of `path`. A symbolic link is followed and its
  // target replaced, the link kept. An existing file keeps its permission
  // bits and owner; a new one gets `newFileMode` less the file-creation
  // mask. What writing the file in place would refuse (a directory, a file
  // that may not be written) is refused here. Error text names `path` as
  // given: "open PATH: permission denied".
  static Result<ReplacementFile> create(const std::string& path, mode_t newFileMode);

  ReplacementFile(ReplacementFile&& other) noexcept;
  ReplacementFile& operator=(ReplacementFile&&) = delete;
  ReplacementFile(const ReplacementFile&) = delete;
  ~ReplacementFile();

  // Appends to the new content. Error text: "write PATH: reason".
  Status write(std::string_view data);
  // Once the content is whole: starts writing it to disk without waiting,
  // so that the flushes of many files made one after another find their
  // data on its way.
  void startWriteback();
  // Flushes the new file to disk, with the old one's owner and bits, and
  // closes it: all of commit() but the rename. Error text: "write PATH: reason".
  Status flush();
  // Flushes the new file to disk (unless flush() did), renames it over the
  // old one and flushes the folder; with `flushLater`, the folder is left
  // to it. With `newcomerKept`, a file that appeared at a place that was
  // empty when create() looked is left as it is: an error ("rename PATH:
  // file exists"), and *newcomerKept set.
  Status commit(FolderFlushes* flushLater = nullptr, bool* newcomerKept = nullptr);

  // Where the rename lands: the path, its links followed.
  const std::string& targetPath() const { return targetPath_; }
  bool targetExisted() const { return targetExisted_; }

 private:
  ReplacementFile() = default;
  Status fail(const char* operation, int errnoValue);
  Status rename(bool* newcomerKept);

  std::string path_;           // as given, for error texts
  std::string targetPath_;     // where the rename lands
  std::string temporaryPath_;  // the new file until the rename
  bool targetExisted_ = false;
  uid_t targetOwner_ = 0;
  gid_t targetGroup_ = 0;
  mode_t targetMode_ = 0;
  int fd_ = -1;
  bool flushed_ = false;  // written to disk and closed; the rename is left
};

// Removes what a run that ended before its rename (a crash, a kill) left of
// replacements of `path`: the new files beside it that no live process
// holds. Each folder is listed once per process. Best effort.
void removeLeftoverReplacements(const std::string& path);

// A new file in `folder` without a name, open for reading and writing, mode
// 0600, gone when it is closed. Where the file system cannot make one, a
// named file is made and unlinked at once. -1 with errno set when neither
// works.
int openUnnamedFile(const std::string& folder);

// A file without a name, in $TMPDIR or /tmp, for data whose place is not
// known yet; it goes when it is dropped.
class ScratchFile {
 public:
  // Error text: "open DIRECTORY: reason".
  static Result<ScratchFile> create();

  // Appends. Error text: "write DIRECTORY: reason".
  Status write(std::string_view data);
  // Appends everything written so far to `target`. Error texts: the read's
  // "read DIRECTORY: reason", or the target's own.
  Status copyInto(ReplacementFile& target) const;
  // How much was written, and up to `count` bytes of it read back from
  // `offset` (offset < size()), at least one; none when the read fails.
  std::uint64_t size() const { return length_; }
  std::optional<std::size_t> readAt(std::uint64_t offset, char* into, std::size_t count) const;

 private:
  ScratchFile(OpenFile file, std::string directory)
      : file_(std::move(file)), directory_(std::move(directory)) {}
  OpenFile file_;
  std::string directory_;
  std::uint64_t length_ = 0;
};

// Replaces the file's content with `content` so that a failure at any point
// leaves the old file whole: a temporary file in the same directory is written,
// flushed to disk and renamed over the target. A symbolic link is followed and
// its target replaced, the link kept. An existing file keeps its permission
// bits; a new one gets `newFileMode` less the file-creation mask. An existing
// file that may not be written is refused, as writing it in place would be.
// Error text names `path` as given: "open PATH: permission denied". The
// folder is flushed after the rename, or left to `flushLater` when given.
Status writeFileAtomically(const std::string& path, const std::string& content, mode_t newFileMode,
                           FolderFlushes* flushLater = nullptr);

// writeFileAtomically with the content of the file at `from`, copied piece by
// piece, never whole in memory. Error texts: "open FROM: reason", "read FROM:
// reason", or the target's own.
Status copyFile(const std::string& from, const std::string& to, mode_t newFileMode);

// Creates the directory and every missing one above it with mode 0777 less
// the file-creation mask. Error text: "mkdir PATH: reason", naming the
// directory that failed.
Status makeDirectories(const std::string& path);
