// The base of the service (server/base): what every layer may use and
// which uses only the platform: spools of content, secrets (tokens and
// password hashes), the operator's problem log.
//
// The bytes of a file on its way between a connection and the store, never
// held whole in memory: the first few KiB in memory, the rest in a temporary
// file in the data folder. The file has no name (or loses it at once), so
// the system removes it when the spool goes, also after a crash. The
// SHA-256 digest of the bytes is taken as they are added, so that content
// need not be read again for it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/sha256.hpp"

namespace server {

class Spool {
 public:
  // Bytes kept in memory before the spool moves them to a file.
  static constexpr std::size_t kMemoryBytes = 64 * 1024;

  // An empty spool whose file, when it needs one, goes into `folder`.
  explicit Spool(std::string folder);
  // An empty spool for content whose digest is known already, such as a
  // version read back out of the store: its bytes are not hashed again, and
  // sha256() gives `knownSha256`.
  Spool(std::string folder, std::string knownSha256);
  // A spool of `size` bytes of known content that one thread fills, with
  // append() and then finishFilling(), while others already read what is
  // there: straight into its file, so that what was read stays where it is.
  static Result<std::shared_ptr<Spool>> forFilling(std::string folder, std::string knownSha256,
                                                   std::uint64_t size);
  // Reads up to `capacity` bytes from `offset` out of where content is kept;
  // 0 when it cannot read now, and would a moment later.
  using Reader = std::function<Result<std::size_t>(std::uint64_t offset, char* buffer, std::size_t capacity)>;
  // A spool of `size` bytes of known content that is not copied at all:
  // each read asks `reader`, which reads them out of the store (content
  // that never changes once stored, such as a version), so that an answer
  // takes neither memory nor disk for a copy. It takes no appends.
  static std::shared_ptr<Spool> readingFrom(std::string knownSha256, std::uint64_t size, Reader reader);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Adds bytes at the end; refused once the digest has been taken (of a
  // spool that takes it). On a full disk the error's kind is kNoRoom.
  Status append(std::string_view bytes);
  // Reads up to `capacity` bytes from `offset`; 0 at the end, while the
  // bytes there are still being filled in, and when a store's reader has
  // nothing to read with yet (see awaiting()).
  Result<std::size_t> readAt(std::uint64_t offset, char* buffer, std::size_t capacity) const;

  // Of a spool being filled: the filling ended, and how. A failure makes
  // reads past what was filled fail.
  void finishFilling(const Status& outcome);
  // Whether bytes at `offset` are still to come or have just come: a read
  // there is worth trying again shortly.
  bool awaiting(std::uint64_t offset) const;

  // All the bytes, also those of a spool still being filled.
  std::uint64_t size() const { return filling_ ? expectedSize_ : size_; }
  // True while every byte is in memory; then bytes() has them.
  bool inMemory() const { return fd_ < 0 && !reader_; }
  const std::string& bytes() const { return memory_; }
  // The file that holds the bytes, -1 while they are in memory or read from
  // a store: a store may give it a name to keep the content without
  // writing it again (it never changes after the digest is taken).
  int fileDescriptor() const { return reader_ || filling_ ? -1 : fd_; }
  // The SHA-256 digest of every byte, as 64 lower-case hex digits. The
  // spool takes no more bytes after.
  const std::string& sha256() const;

 private:
  Status moveToFile();

  std::string folder_;
  std::string memory_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  bool hashing_ = true;  // false when the digest was given
  // Of a spool being filled: the filler alone touches size_ and writes the
  // file; readers read up to ready_, which it moves on after each write.
  bool filling_ = false;
  std::uint64_t expectedSize_ = 0;
  std::atomic<std::uint64_t> ready_{0};
  std::atomic<bool> finished_{false};
  std::atomic<bool> failed_{false};
  Reader reader_;  // of a spool reading from where content is kept
  // Finished, and so no longer fed, when sha256_ is first asked for.
  mutable Sha256 digest_;
  mutable std::optional<std::string> sha256_;
};

}  // namespace server
