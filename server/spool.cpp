/*
 * Holds content that arrives in pieces, in memory while small and in an unnamed file once it
 * outgrows kMemoryBytes. A negative fd_ means the bytes are still in memory, and both append() and
 * readAt() go by it. While hashing, append() also feeds the digest, so the first sha256() ends the
 * appending.
 */
#include "server/spool.hpp"

#include <cerrno>
#include <unistd.h>

#include "platform/local_files.hpp"
#include "platform/write_all.hpp"

namespace server {
namespace {

Result<int> openUnnamedSpool(const std::string& folder) {
  int fd = openUnnamedFile(folder);
  if (fd < 0) return Error{"cannot make a spool file in " + folder + ": " + systemReason(errno)};
  return fd;
}

Status writeSpool(int fd, std::string_view bytes) {
  if (int error = writeAll(fd, bytes)) return Error{"cannot write a spool file: " + systemReason(error)};
  return Status::success();
}

}  // namespace

Spool::Spool(std::string folder) : folder_(std::move(folder)) {}

// With hashing off, append() stays allowed although the digest is already set.
Spool::Spool(std::string folder, std::string knownSha256)
    : folder_(std::move(folder)), hashing_(false), sha256_(std::move(knownSha256)) {}

Spool::~Spool() {
  if (fd_ >= 0) ::close(fd_);
}

Status Spool::moveToFile() {
  auto fd = openUnnamedSpool(folder_);
  if (!fd.ok()) return fd.error();
  fd_ = fd.value();
  Status written = writeSpool(fd_, memory_);
  // The swap frees the buffer, which clear() would keep.
  std::string().swap(memory_);
  return written;
}

Status Spool::append(std::string_view bytes) {
  if (hashing_ && sha256_) return Error{"cannot add to a spool whose digest is taken"};
  // Exactly kMemoryBytes still stays in memory; one byte more moves everything.
  if (fd_ < 0 && memory_.size() + bytes.size() > kMemoryBytes) {
    if (auto err = moveToFile(); !err.ok()) return err;
  }
  if (fd_ < 0) {
    memory_.append(bytes);
  } else if (auto err = writeSpool(fd_, bytes); !err.ok()) {
    return err;
  }
  size_ += bytes.size();
  if (hashing_) digest_.update(bytes);
  return Status::success();
}

const std::string& Spool::sha256() const {
  if (!sha256_) sha256_ = digest_.finishHex();
  return *sha256_;
}

Result<std::size_t> Spool::readAt(std::uint64_t offset, char* buffer, std::size_t capacity) const {
  // This also keeps copy() from throwing on an offset past the end.
  if (offset >= size_) return std::size_t{0};
  if (fd_ < 0) return memory_.copy(buffer, capacity, static_cast<std::size_t>(offset));
  for (;;) {
    // pread leaves the file position alone and may return fewer bytes than asked.
    ssize_t n = ::pread(fd_, buffer, capacity, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{"cannot read a spool file: " + systemReason(errno)};
    return static_cast<std::size_t>(n);
  }
}

}  // namespace server
