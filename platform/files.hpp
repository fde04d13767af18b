// Whole-file reading and safe whole-file replacement.
#pragma once

#include <string>
#include <sys/types.h>

#include "platform/error.hpp"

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

// Replaces the file's content with `content` so that a failure at any point
// leaves the old file whole: a temporary file in the same directory is written,
// flushed to disk and renamed over the target. A symbolic link is followed and
// its target replaced, the link kept. An existing file keeps its permission
// bits; a new one gets `newFileMode` less the file-creation mask. An existing
// file that may not be written is refused, as writing it in place would be.
// Error text names `path` as given: "open PATH: permission denied".
Status replaceFile(const std::string& path, const std::string& content, mode_t newFileMode);

// Creates the directory and every missing one above it with mode 0777 less
// the file-creation mask. Error text: "mkdir PATH: reason", naming the
// directory that failed.
Status makeDirectories(const std::string& path);
