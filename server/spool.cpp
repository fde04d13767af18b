#include "server/spool.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace server {
namespace {

// An unnamed file in `folder`; where the file system cannot make one, a
// named one that is unlinked at once.
Result<int> openUnnamedFile(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string name = folder + "/spool-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return Error{"cannot make a spool file in " + folder + ": " + systemReason(errno)};
  ::unlink(name.c_str());
  return fd;
}

Status writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{"cannot write a spool file: " + systemReason(errno)};
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Status::success();
}

}  // namespace

Spool::Spool(std::string folder) : folder_(std::move(folder)) {}

Spool::~Spool() {
  if (fd_ >= 0) ::close(fd_);
}

Status Spool::moveToFile() {
  auto fd = openUnnamedFile(folder_);
  if (!fd.ok()) return fd.error();
  fd_ = fd.value();
  Status written = writeAll(fd_, memory_);
  std::string().swap(memory_);
  return written;
}

Status Spool::append(std::string_view bytes) {
  if (sha256_) return Error{"cannot add to a spool whose digest is taken"};
  if (fd_ < 0 && memory_.size() + bytes.size() > kMemoryBytes) {
    if (auto err = moveToFile(); !err.ok()) return err;
  }
  if (fd_ < 0) {
    memory_.append(bytes);
  } else if (auto err = writeAll(fd_, bytes); !err.ok()) {
    return err;
  }
  size_ += bytes.size();
  digest_.update(bytes);
  return Status::success();
}

const std::string& Spool::sha256() const {
  if (!sha256_) sha256_ = digest_.finishHex();
  return *sha256_;
}

Result<std::size_t> Spool::readAt(std::uint64_t offset, char* buffer, std::size_t capacity) const {
  if (offset >= size_) return std::size_t{0};
  if (fd_ < 0) return memory_.copy(buffer, capacity, static_cast<std::size_t>(offset));
  for (;;) {
    ssize_t n = ::pread(fd_, buffer, capacity, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{"cannot read a spool file: " + systemReason(errno)};
    return static_cast<std::size_t>(n);
  }
}

}  // namespace server
